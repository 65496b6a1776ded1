#!/usr/bin/python3
"""Run after the suite: fails when a sandbox host left anything behind.

Looks under AWG_SANDBOX_ROOT for host directories, mounts and processes
(carrying a host's AWG_SANDBOX mark) that belong to no running test, reports
them and removes them, so that one leaking test does not spoil the next run.
Hosts of tests that are still running are left alone.
"""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402


def under(path, dirs):
    return any(path == d or path.startswith(d + "/") for d in dirs)


def orphans(root, live):
    """Processes marked with a host directory under root that is not live."""
    found = []
    prefix = (sandbox.MARK + "=").encode()
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % d, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % d, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        for e in env:
            if e.startswith(prefix):
                host = e[len(prefix):].decode(errors="replace")
                if under(host, [root]) and not under(host, live):
                    found.append((int(d), cmd))
                break
    return found


def main():
    root = sandbox.ROOT
    live = sandbox.live_dirs(root)
    leaks = ["host directory %s" % d for d in sandbox.stale_dirs(root)]
    leaks += ["mount %s" % m for m in sandbox._mounts_under(root) if m != root and not under(m, live)]
    procs = orphans(root, live)
    leaks += ["process %d: %s" % p for p in procs]
    for line in leaks:
        print("LEAK: " + line)
    sandbox.reap_stale(root)
    for pid, _ in orphans(root, live):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    print("%d leftovers under %s (%d hosts of running tests left alone)" % (len(leaks), root, len(live)))
    return 1 if leaks else 0


if __name__ == "__main__":
    sys.exit(main())
