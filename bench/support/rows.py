"""One row of the table `make bench` ends with: every benchmark that covers
a goal appends its figure, the reference measured in the same run, their
ratio, the goal and pass or miss to the file named by BENCH_ROWS (set by
bench/run.sh; without it a script run alone prints only its own lines)."""
import os
import sys


def row(measure, figure, reference, ratio, goal, ok):
    path = os.environ.get("BENCH_ROWS")
    if not path:
        return
    with open(path, "a") as f:
        f.write("\t".join([measure, figure, reference, ratio, goal, "pass" if ok else "miss"]) + "\n")


def print_table(path, out=sys.stdout):
    rows = [line.rstrip("\n").split("\t") for line in open(path) if line.strip()]
    head = ["measure", "figure", "reference (same run)", "ratio", "goal", "result"]
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    for r in [head] + rows:
        out.write("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() + "\n")


if __name__ == "__main__":
    print_table(sys.argv[1])
