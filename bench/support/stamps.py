"""Reads the stamps that bench/support/syscall_stamps.c leaves in the file
named by SYSCALL_STAMPS_OUT: 8 bytes giving the length of the text that starts
at byte 64, then one "<kind> <ns>" line per stamp. A stamp whose line is not
written yet (the worker is still running) is left out."""


def read_stamps(path):
    """Every stamp so far, in order, as (kind, ns)."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if len(head) < 8:
                return []
            text = f.read(int.from_bytes(head[:8], "little"))
    except FileNotFoundError:
        return []
    out = []
    for line in text.split(b"\n"):
        parts = line.split()
        if len(parts) == 2 and len(parts[0]) == 1 and parts[1].isdigit():
            out.append((parts[0].decode(), int(parts[1])))
    return out
