#!/usr/bin/env python3
"""Two builds of `awg_corvane web` side by side over one sandbox host, for look_compare.mjs.

    look_pair.py --preset fresh|deps|ready BIN_A BIN_B

Both servers read the same state (the same keys, clients and peers), so whatever differs
between their pages comes from the builds. Prints {"ok": true} once the host is prepared, then
answers one JSON command per line with one JSON line {"ok": bool, ...}:

    {"cmd": "serve", "args": [theme, mode]}    (re)starts both servers, result [url_a, url_b]
    {"cmd": "cli", "args": ["create", "phone"]} a command-line operation (build A)
    {"cmd": "peer", "args": [name, age, rx, tx]}  a live peer that shook hands age seconds ago
    {"cmd": "comment", "args": [id, text]}      the client's note, through build A's page route
    {"cmd": "stop"}                             both servers go away (the page loses its server)

End of input closes the host.
"""

import argparse
import json
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "sandbox"))
import sandbox  # noqa: E402
from real_target import expect  # noqa: E402


class Pair:
    def __init__(self, host, binaries):
        self.host, self.binaries, self.webs = host, binaries, []

    def serve(self, theme, mode):
        self.stop()
        for port, binary in zip((8080, 8081), self.binaries):
            self.host.binary = binary
            self.webs.append(self.host.start_web(["--theme", theme, "--ui-mode", mode], port=port))
        self.host.binary = self.binaries[0]
        return [w.url() for w in self.webs]

    def stop(self):
        for w in self.webs:
            w.stop()
        self.webs = []

    def peer(self, name, age, rx, tx):
        web = self.webs[0]
        c = next(c for c in expect(web.get("/api/clients"), 200).json() if c["name"] == name)
        iface = expect(web.get("/api/status"), 200).json()["interface"]
        self.host.seed_peer(c["public_key"], name=iface, latest_handshake=int(time.time()) - int(age), rx=int(rx), tx=int(tx),
                            endpoint="198.51.100.%d:%d" % (c["id"] % 250 + 1, 40000 + c["id"]))

    def comment(self, cid, text):
        expect(self.webs[0].post("/api/clients/%s/comment" % cid, {"comment": text}), 200)

    def cli(self, *args):
        r = self.host.run(list(args))
        if r.status != 0:
            raise RuntimeError("awg_corvane %s: status %s: %s%s" % (" ".join(args), r.status, r.stdout, r.stderr))


def prepare(pair, preset):
    """Installs (deps) and initialises (ready) the server through build A's page routes."""
    if preset == "fresh":
        return
    web = pair.host.start_web([], port=8090)
    try:
        expect(web.post("/api/install-deps"), 200)
        if preset == "ready":
            expect(web.post("/api/init-server", {"interface": "", "network": "", "port": "",
                                                 "public_ip": "203.0.113.7", "dns": "", "mtu": ""}), 200)
    finally:
        web.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--preset", default="ready", choices=["fresh", "deps", "ready"])
    p.add_argument("bin_a")
    p.add_argument("bin_b")
    args = p.parse_args()
    binaries = [str(Path(b).resolve()) for b in (args.bin_a, args.bin_b)]
    with sandbox.Host(os="ubuntu", binary=binaries[0]) as host:
        pair = Pair(host, binaries)
        prepare(pair, args.preset)
        print(json.dumps({"ok": True}), flush=True)
        commands = {"serve": pair.serve, "cli": pair.cli, "peer": pair.peer, "comment": pair.comment, "stop": pair.stop}
        for line in sys.stdin:
            if not line.strip():
                continue
            req = json.loads(line)
            try:
                reply = {"ok": True, "result": commands[req["cmd"]](*[str(a) for a in req.get("args", [])])}
            except Exception as e:  # reported to the comparison, which stops with the message
                reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
            print(json.dumps(reply), flush=True)
        pair.stop()


if __name__ == "__main__":
    main()
