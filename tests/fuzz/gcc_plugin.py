#!/usr/bin/env python3
"""Makes afl's GCC plugin usable with this machine's GCC, for `make fuzz`.

    gcc_plugin.py <dir>

afl's GCC plugin compares the compiler's version record with the one it was
built against, configure line included. A distribution's point release of the
same GCC (same version, same date stamp) changes only the package name and
the build path in that line, and the plugin refuses it ("GCC and plugin have
incompatible versions, expected GCC 12.2.0, is 12.2.0"), although the
compiler's internals it works with are the same.

Exit status 0: <dir> holds a copy of afl's files whose plugin works with this
GCC; point AFL_PATH at it. It is made only when the installed plugin refuses
this compiler and both versions are the same: then the one call of the
version check in the plugin's start is replaced by "compatible", and the copy
is tried on a small program before it is used. Exit status 1: nothing to do
(the installed plugin works) or nothing that can be done (another version);
<dir> is then not to be used.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

PLUGIN = "afl-gcc-pass.so"
CHECK = "plugin_default_version_check"


def afl_lib_dir():
    for d in ("/usr/lib/afl", "/usr/local/lib/afl"):
        if os.path.isfile(os.path.join(d, PLUGIN)):
            return d
    return None


def probe(afl_path):
    """Compiles a small program with afl-gcc-fast; returns (ok, stderr)."""
    env = dict(os.environ)
    env.pop("AFL_PATH", None)
    if afl_path:
        env["AFL_PATH"] = afl_path
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "p.c")
        with open(src, "w") as f:
            f.write("int main(void) { return 0; }\n")
        r = subprocess.run(["afl-gcc-fast", "-o", os.path.join(tmp, "p"), src],
                           env=env, capture_output=True, text=True)
        # afl colours its messages: keep the text alone.
        text = re.sub(r"\x1b(\[[0-9;?]*[A-Za-z]|\)B)|\x0f", "", r.stdout + r.stderr)
        return r.returncode == 0, text


def first_line(text):
    lines = [l.strip() for l in text.splitlines() if l.strip()]
    return next((l for l in lines if "ABORT" in l or "error" in l), lines[0] if lines else "?")


def check_call_offset(plugin):
    """File offset of the one call of the version check, or None."""
    dis = subprocess.run(["objdump", "-d", plugin], capture_output=True, text=True, check=True).stdout
    calls = re.findall(r"^\s*([0-9a-f]+):\s+e8(?: [0-9a-f]{2}){4}\s+call\s+[0-9a-f]+ <" + CHECK + r"@plt>",
                       dis, re.M)
    if len(calls) != 1:
        return None
    vma = int(calls[0], 16)
    # Map the address to its place in the file through the section that holds it.
    heads = subprocess.run(["objdump", "-h", plugin], capture_output=True, text=True, check=True).stdout
    for m in re.finditer(r"^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", heads, re.M):
        size, addr, offset = int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16)
        if addr <= vma < addr + size:
            return vma - addr + offset
    return None


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    dest = os.path.abspath(sys.argv[1])
    if os.path.isfile(os.path.join(dest, PLUGIN)) and probe(dest)[0]:
        return 0
    ok, err = probe(None)
    if ok:
        return 1
    m = re.search(r"expected GCC (\S+), is (\S+)", err)
    if not m or m.group(1) != m.group(2):
        print("afl's GCC plugin does not work with this compiler:", first_line(err))
        return 1
    src = afl_lib_dir()
    if not src:
        return 1
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    for name in os.listdir(src):
        if name != PLUGIN:
            os.symlink(os.path.join(src, name), os.path.join(dest, name))
    plugin = os.path.join(dest, PLUGIN)
    shutil.copyfile(os.path.join(src, PLUGIN), plugin)
    offset = check_call_offset(plugin)
    if offset is None:
        print(f"afl's GCC plugin: no single call of {CHECK} found")
        return 1
    with open(plugin, "r+b") as f:
        f.seek(offset)
        if f.read(1) != b"\xe8":
            return 1
        f.seek(offset)
        f.write(b"\xb8\x01\x00\x00\x00")  # mov $1, %eax: the versions are compatible
    ok, err = probe(dest)
    if not ok:
        print("afl's GCC plugin still refuses this compiler:", first_line(err))
        return 1
    print(f"afl's GCC plugin: GCC {m.group(1)} of another package build accepted (copy in {dest})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
