"""The real `awg_corvane web` on a private sandbox host, with host-side controls for serve.py."""

import base64
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))
import sandbox  # noqa: E402


def start(theme, mode, preset):
    """Returns (url, control, stop) for a host prepared as preset says."""
    if not os.environ.get("AWG_CORVANE_BIN"):
        raise SystemExit("AWG_CORVANE_BIN must name the built awg_corvane (CTest sets it)")
    host = sandbox.Host(os="ubuntu").start()
    web_args = ["--theme", theme, "--ui-mode", mode]
    try:
        web = host.start_web(web_args)
        if preset in ("deps", "ready"):
            expect(web.post("/api/install-deps"), 200)
        if preset == "ready":
            expect(web.post("/api/init-server", {"interface": "", "network": "", "port": "",
                                                 "public_ip": "203.0.113.7", "dns": "", "mtu": ""}), 200)
        url = web.url()
    except BaseException:
        host.close()
        raise
    # The relay behind url stays while the server behind it is stopped and started again.
    current = {"web": web}

    def clients():
        return expect(current["web"].get("/api/clients"), 200).json()

    def by_name(name):
        for c in clients():
            if c["name"] == name:
                return c
        raise KeyError("no client named %r" % name)

    def control(cmd, args):
        if cmd == "cli":
            r = host.run(args)
            if r.status != 0:
                raise RuntimeError("awg_corvane %s: status %s: %s%s" % (" ".join(args), r.status, r.stdout, r.stderr))
            return None
        if cmd == "cli-input":
            # The same, with args[0] as its standard input (a password).
            r = host.run(args[1:], stdin=args[0])
            if r.status != 0:
                raise RuntimeError("awg_corvane %s: status %s: %s" % (" ".join(args[1:]), r.status, r.stderr))
            return None
        if cmd == "two-step":
            # The account args[0] signs in with codes from the base32 secret args[1], as
            # `user totp` leaves it once confirmed.
            path = os.path.join(host.prog_dir, "data", "awg_accounts.json")
            data = json.loads(host.read(path))
            for u in data["accounts"]:
                if u["name"] == args[0]:
                    u["totp_secret"] = args[1]
            host.write(path, json.dumps(data, indent=2), 0o600)
            return None
        if cmd == "peer":
            # The client's peer last shook hands `age` seconds ago and has counted rx/tx bytes.
            name, age, rx, tx = args[0], int(args[1]), int(args[2]), int(args[3])
            c = by_name(name)
            iface = expect(current["web"].get("/api/status"), 200).json()["interface"]
            host.seed_peer(c["public_key"], name=iface, latest_handshake=int(time.time()) - age if age >= 0 else 0,
                           rx=rx, tx=tx, endpoint="198.51.100.%d:%d" % (c["id"] % 250 + 1, 40000 + c["id"]))
            return None
        if cmd == "raw-client":
            # A registry entry whose name never went through sanitising, as a hand-edited file would hold.
            host.run(["create", "rawclient"])
            path = os.path.join(host.prog_dir, "data", "awg_clients.json")
            entries = json.loads(host.read(path))
            for e in entries:
                if e.get("name") == "rawclient":
                    e["name"] = args[0]
            host.write(path, json.dumps(entries, indent=2), 0o600)
            return None
        if cmd == "many-clients":
            # A registry of args[0] clients, as years of use leave one: all but the last written
            # straight into it (made-up keys, addresses of a /16), the last made by `create`, so
            # that it is a real peer the server can disable and enable.
            n = int(args[0])
            host.run(["create", "last-client"])
            path = os.path.join(host.prog_dir, "data", "awg_clients.json")
            real = json.loads(host.read(path))[-1]
            key = lambda: base64.b64encode(os.urandom(32)).decode()  # noqa: E731
            entries = [{"id": i, "name": "client%05d" % i, "ip": "10.9.%d.%d" % (i // 256, i % 256),
                        "public_key": key(), "private_key": key(), "psk_key": key(),
                        "is_enabled": "ACTIVE", "created_at": 1760000000 + i} for i in range(1, n)]
            real["id"] = n
            host.write(path, json.dumps(entries + [real]), 0o600)
            return None
        if cmd == "web-stop":
            # The server goes away as a crash or a stopped service would take it.
            p = current["web"].proc
            p.terminate()
            p.wait(10)
            return None
        if cmd == "web-start":
            current["web"] = host.start_web(web_args)
            return None
        raise ValueError("unknown control " + cmd)

    return url, control, host.close


def expect(resp, status):
    if resp.status != status:
        raise RuntimeError("HTTP %s (wanted %s): %s" % (resp.status, status, resp.body[:300]))
    return resp
