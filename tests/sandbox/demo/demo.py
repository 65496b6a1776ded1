"""Runs awg_corvane web on a simulated host for people to click through (scripts/demo).

The tool runs inside a sandbox host (private mount namespace over /etc, private network
namespace, every program that would change the machine stood in), so nothing on this
machine changes. The page is relayed to 127.0.0.1:PORT here. While it runs, peers on the
simulated interface come alive: each one shakes hands and moves traffic, so the dashboard
shows online clients and growing totals. Ctrl-C stops everything and removes the host.
"""

import argparse
import os
import random
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import sandbox  # noqa: E402

TICK = 2.0          # seconds between simulated traffic updates
HANDSHAKE = 60      # seconds between simulated handshakes of a peer


class Relay:
    """Accepts on a loopback port of this machine and relays each connection into the host."""

    def __init__(self, ns, listen_port, target_port):
        self.ns, self.target = ns, target_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", listen_port))
        self.listener.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            try:
                s = self.ns.socket()
                s.connect(("127.0.0.1", self.target))
            except OSError:
                c.close()
                continue
            for a, b in ((c, s), (s, c)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        finally:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.listener.close()


def simulate_life(host, rng):
    """One step of simulated traffic on every peer of every running interface.

    Only peers that exist are changed, under the stand-ins' own lock, so a peer that was
    just removed never comes back.
    """
    now = int(time.time())
    with sandbox._StateLock(host.state_dir):
        state = host._load("awg.json", {})
        changed = False
        for iface in state.values():
            if not iface.get("up"):
                continue
            for peer in iface["peers"].values():
                if peer["endpoint"] == "(none)":
                    peer["endpoint"] = "198.51.100.%d:%d" % (rng.randint(10, 250), rng.randint(20000, 60000))
                if now - int(peer["latest_handshake"]) >= HANDSHAKE:
                    peer["latest_handshake"] = now
                peer["rx"] = int(peer["rx"]) + rng.randint(2_000, 400_000)
                peer["tx"] = int(peer["tx"]) + rng.randint(20_000, 3_000_000)
                changed = True
        if changed:
            host._save("awg.json", state)


def copy_new(path, offset, out):
    """Writes what path gained since offset to out; returns the new offset."""
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read()
    except FileNotFoundError:
        return offset
    if data:
        out.buffer.write(data)
        out.flush()
    return offset + len(data)


def startup_lines_end(path):
    """Offset past the web server's listening and authentication lines at the start of path."""
    with open(path, "rb") as f:
        data = f.read()
    end = 0
    for prefix in (b"INFO: AmneziaWG web UI listening on ", (b"WARN: no auth set", b"INFO: HTTP Basic auth")):
        nl = data.find(b"\n", end)
        if nl < 0 or not data[end:].startswith(prefix):
            break
        end = nl + 1
    return end


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True, help="the built awg_corvane")
    ap.add_argument("--port", type=int, default=8080, help="port on 127.0.0.1 of this machine (default 8080)")
    ap.add_argument("--os", default="ubuntu", choices=("ubuntu", "debian", "alpine"), help="simulated distribution")
    ap.add_argument("web_args", nargs="*", help="more options for awg_corvane web, e.g. --theme glass")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("scripts/demo needs root: it makes namespaces and mounts for the simulated host")

    # Ctrl-C and termination both end in the host's clean-up.
    def stop(*_):
        raise KeyboardInterrupt
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop)
    # The simulated awg speaks AmneziaWG 2.0, as a current host does.
    host = sandbox.Host(os=args.os, binary=os.path.abspath(args.binary), awg=2)
    relay = None
    try:
        host.start()
        # A default route, so that setup finds the host's outward interface.
        host.add_default_route(kind="veth")
        # Names resolve to nothing at once, so the public-address lookup of setup gives up
        # quickly instead of waiting on a network the simulated host does not have.
        host.remove("/etc/resolv.conf")
        host.write("/etc/resolv.conf", "nameserver 127.0.0.1\n")
        web = host.start_web(args.web_args, port=8080)
        try:
            relay = Relay(host.ns, args.port, 8080)
        except OSError as e:
            sys.exit("cannot listen on 127.0.0.1:%d here: %s (try --port)" % (args.port, e.strerror))
        # The server's own two start-up lines name the address inside the simulated host
        # and warn about an exposure that the relay on 127.0.0.1 does not have: the
        # banner says both rightly instead.
        offsets = [startup_lines_end(web._out), 0]
        print("\n  AmneziaWG Corvane demo on a simulated %s host: http://127.0.0.1:%d\n"
              "  No login is asked: the page is reachable from this machine only.\n"
              "  Nothing on this machine changes. Press Ctrl-C to stop.\n" % (args.os, args.port), flush=True)
        rng = random.Random()
        while True:
            if web.proc.poll() is not None:
                copy_new(web._out, offsets[0], sys.stdout)
                copy_new(web._err, offsets[1], sys.stderr)
                sys.exit("awg_corvane web stopped with status %s" % web.proc.returncode)
            offsets[0] = copy_new(web._out, offsets[0], sys.stdout)
            offsets[1] = copy_new(web._err, offsets[1], sys.stderr)
            simulate_life(host, rng)
            time.sleep(TICK)
    except KeyboardInterrupt:
        print("\nStopping the demo...", flush=True)
    finally:
        if relay:
            relay.close()
        host.close()


if __name__ == "__main__":
    main()
