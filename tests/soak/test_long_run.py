"""The long run: LONG_RUN_UNITS units (100,000 under `make soak`) through the
worker, with its resident memory, open files and threads sampled every
LONG_RUN_SAMPLE seconds (10). After the warm-up none of them grows: the
last quarter of the samples stays within a small band of the second. The
samples and a gnuplot chart of them land in SOAK_OUT (long-run.csv,
long-run.svg). LONG_RUN_BIN names the worker to run (the release build under
`make soak`); without LONG_RUN_UNITS the test is skipped. The worker waits
for the GPU's baseline after every unit with one sample per
LONG_RUN_BASELINE_POLL (10ms here, 500 ms in normal use), so that the units
come at the pace of the worker's own work rather than two a second."""

import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from manager_sim import ManagerSim  # noqa: E402
from worker_proc import WorkerProcess  # noqa: E402

WORKER_KEY = "wk-long-run"
UNITS = int(os.environ.get("LONG_RUN_UNITS", "0"))
EVERY = float(os.environ.get("LONG_RUN_SAMPLE", "10"))
BASELINE_POLL = os.environ.get("LONG_RUN_BASELINE_POLL", "10ms")
IN_FLIGHT = 8


def sample(pid):
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return (int(fields["VmRSS"].split()[0]) / 1024.0, len(os.listdir("/proc/%d/fd" % pid)),
            int(fields["Threads"].strip()))


def plot(csv, svg):
    script = """set terminal svg size 900,600 dynamic
set output '%s'
set datafile separator ','
set key outside top center horizontal
set multiplot layout 3,1 title 'worker over the long run'
set xlabel 'units answered'
set ylabel 'resident MB'
plot '%s' using 2:3 every ::1 with lines title 'resident memory'
set ylabel 'open files'
plot '%s' using 2:4 every ::1 with lines title 'open files'
set ylabel 'threads'
plot '%s' using 2:5 every ::1 with lines title 'threads'
unset multiplot
""" % (svg, csv, csv, csv)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


@pytest.mark.skipif(UNITS <= 0, reason="LONG_RUN_UNITS not set (make soak runs it)")
def test_long_run(tmp_path, fake_engine, monkeypatch):
    assert shutil.which("gnuplot"), "gnuplot missing: run scripts/install-deps.sh"
    out = os.environ.get("SOAK_OUT") or str(tmp_path)
    os.makedirs(out, exist_ok=True)
    engine = fake_engine(parallel=IN_FLIGHT)
    if os.environ.get("LONG_RUN_BIN"):
        monkeypatch.setenv("MORVALIN_BIN", os.environ["LONG_RUN_BIN"])
    samples = []  # (seconds, units answered, rss MB, fds, threads)
    # Each sample is written as it is taken, so a run cut short (the machine
    # stopped hours in) still leaves its record; `plot` charts any such file.
    csv = os.path.join(out, "long-run.csv")
    record = open(csv, "w", buffering=1)
    record.write("seconds,units,rss_mb,open_files,threads\n")

    def keep(s):
        samples.append(s)
        record.write("%.1f,%d,%.1f,%d,%d\n" % s)
    with ManagerSim(worker_key=WORKER_KEY) as sim:
        w = WorkerProcess(tmp_path, args=["--manager-url", sim.ws_url], env={
            "CLUSTER_WORKER_KEY": WORKER_KEY, "WORKER_LLM_URL": engine.url,
            "CLUSTER_CLIENT_AUTO_APPROVE": "true", "LOG_LEVEL": "info",
            "MORVALIN_BASELINE_POLL": BASELINE_POLL,
            # A sanitizer build (the short form under `make test`) keeps freed
            # memory aside for a while; without that its resident memory
            # reflects what the worker holds.
            "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0:quarantine_size_mb=0"}).start()
        try:
            sim.wait_for_connection(timeout=60)
            w.wait_for_log("worker processing loop started", timeout=60)
            done = threading.Event()
            answered = [0]
            start = time.monotonic()

            def sampler():
                while not done.wait(EVERY):
                    keep((time.monotonic() - start, answered[0]) + sample(w.proc.pid))

            t = threading.Thread(target=sampler, daemon=True)
            keep((0.0, 0) + sample(w.proc.pid))
            t.start()
            seen = 0  # messages looked at so far
            sent = 0
            while answered[0] < UNITS:
                while sent < UNITS and sent - answered[0] < IN_FLIGHT:
                    sim.send({"type": "work_unit", "id": "lr-%d" % sent, "model": "m1", "target_role": "",
                              "stream": False, "params": {"max_tokens": 4},
                              "messages": [{"role": "user", "content": "unit %d" % sent}]})
                    sent += 1
                sim.wait_until(lambda: len(sim.messages(since=seen)) > 0, timeout=60, what="an answer")
                news = sim.messages(since=seen)
                seen += len(news)
                for m in news:
                    if m.type in ("result", "error"):
                        assert m.type == "result", m.data
                        answered[0] += 1
            done.set()
            t.join()
            keep((time.monotonic() - start, answered[0]) + sample(w.proc.pid))
            assert w.proc.poll() is None
        finally:
            w.stop()
            record.close()

    plot(csv, os.path.join(out, "long-run.svg"))
    print("long run: %d units in %.0f s, %d samples, csv %s" % (answered[0], samples[-1][0], len(samples), csv))

    # Flat after the warm-up: the last quarter against the second.
    n = len(samples)
    assert n >= 8, "too few samples for a trend (%d); raise LONG_RUN_UNITS or lower LONG_RUN_SAMPLE" % n
    second, last = samples[n // 4:n // 2], samples[3 * n // 4:]
    rss2, rss4 = statistics.median(s[2] for s in second), statistics.median(s[2] for s in last)
    assert rss4 <= rss2 * 1.10 + 4, "resident memory grew: %.1f MB -> %.1f MB" % (rss2, rss4)
    assert max(s[3] for s in last) <= max(s[3] for s in second) + 2, "open files grew"
    assert max(s[4] for s in last) <= max(s[4] for s in second) + 2, "threads grew"
