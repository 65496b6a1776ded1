"""In-memory stand-in for `awg_corvane web`, used to develop the page while no real server runs.

It serves a theme folder with the data-theme stamp and answers the JSON API with the same
routes, bodies, status codes and messages as the real server. State lives in one MockState.
"""

import gzip
import json
import re
import struct
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

ONLINE_WINDOW = 150


def sanitize(name):
    return re.sub(r"[^A-Za-z0-9._-]", "_", name)


def fake_key(seed):
    raw = zlib.crc32(seed.encode()).to_bytes(4, "big") * 8
    import base64
    return base64.b64encode(raw).decode()


def qr_png(seed, modules=29, scale=4):
    """A QR-looking PNG (finder squares and pseudo-random modules); not a real code."""
    rnd = zlib.crc32(seed.encode()) or 1
    grid = [[0] * modules for _ in range(modules)]
    for y in range(modules):
        for x in range(modules):
            rnd = (rnd * 1103515245 + 12345) & 0x7FFFFFFF
            grid[y][x] = (rnd >> 16) & 1
    for ox, oy in ((0, 0), (modules - 7, 0), (0, modules - 7)):
        for y in range(-1, 8):
            for x in range(-1, 8):
                gx, gy = ox + x, oy + y
                if 0 <= gx < modules and 0 <= gy < modules:
                    ring = max(abs(x - 3), abs(y - 3))
                    grid[gy][gx] = 1 if ring in (3, 1, 0) else 0
    quiet = 2
    size = (modules + 2 * quiet) * scale
    rows = []
    for py in range(size):
        y = py // scale - quiet
        line = bytearray([0])
        for px in range(size):
            x = px // scale - quiet
            on = 0 <= x < modules and 0 <= y < modules and grid[y][x]
            line.append(0 if on else 255)
        rows.append(bytes(line))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


class MockState:
    def __init__(self, preset="fresh"):
        self.lock = threading.Lock()
        self.down = False  # web-stop: every request is dropped unanswered
        self.deps_installed = preset in ("deps", "ready")
        self.installed_at = "2026-12-22T06:00:00Z" if self.deps_installed else ""
        self.config = None
        self.iface_up = False
        self.clients = []
        self.peers = {}   # public key -> live peer dict
        self.totals = {}  # public key -> {"rx", "tx", "since"}
        if preset == "ready":
            self.init_server({})

    # ---- operations, all with self.lock held ----
    def init_server(self, p):
        if p.get("network") and not re.fullmatch(r"\d+\.\d+\.\d+\.\d+/\d+", p["network"]):
            raise ApiError("network: invalid CIDR %s" % json.dumps(p["network"]))
        self.config = {
            "interface": p.get("interface") or "awg0",
            "network": p.get("network") or "10.0.0.0/24",
            "port": p.get("port") or "51820",
            "public_ip": p.get("public_ip") or "203.0.113.7",
            "dns": p.get("dns") or "1.1.1.1",
            "mtu": p.get("mtu") or "1420",
            "public_key": fake_key("server"),
        }
        self.iface_up = True
        return self.config

    def find(self, id_text):
        if not re.fullmatch(r"\d+", id_text or ""):
            raise ApiError("Invalid ID")
        cid = int(id_text)
        for c in self.clients:
            if c["id"] == cid:
                return c
        raise ApiError("Client with ID %d not found" % cid)

    def create(self, name, raw=False):
        stored = name if raw else sanitize(name)
        if any(c["name"] == stored for c in self.clients):
            raise ApiError("Client %s already exists" % json.dumps(stored))
        cid = max((c["id"] for c in self.clients), default=0) + 1
        base = self.config["network"].split("/")[0].rsplit(".", 1)[0]
        last = max((int(c["ip"].rsplit(".", 1)[1]) for c in self.clients), default=1)
        c = {"id": cid, "name": stored, "ip": "%s.%d" % (base, last + 1),
             "public_key": fake_key("client%d%s" % (cid, stored)), "is_enabled": "ACTIVE",
             "created_at": int(time.time()), "comment": ""}
        self.clients.append(c)
        return c

    def set_enabled(self, c, on):
        want = "ACTIVE" if on else "DISABLED"
        if c["is_enabled"] == want:
            raise ApiError("Client %d (%s) is already %s" % (c["id"], c["name"], want))
        c["is_enabled"] = want
        if not on:
            self.peers.pop(c["public_key"], None)

    def sample(self):
        now = int(time.time())
        for key, peer in self.peers.items():
            t = self.totals.setdefault(key, {"rx": 0, "tx": 0, "since": now, "lrx": 0, "ltx": 0})
            t["rx"] += max(0, peer["rx"] - t["lrx"])
            t["tx"] += max(0, peer["tx"] - t["ltx"])
            t["lrx"], t["ltx"] = peer["rx"], peer["tx"]

    def client_out(self, c):
        peer = self.peers.get(c["public_key"]) if self.iface_up else None
        tot = self.totals.get(c["public_key"])
        now = int(time.time())
        hs = peer["handshake"] if peer else 0
        return {
            "id": c["id"], "name": c["name"], "ip": c["ip"], "public_key": c["public_key"],
            "is_enabled": c["is_enabled"], "created_at": c["created_at"], "comment": c["comment"],
            "online": bool(peer and hs and now - hs <= ONLINE_WINDOW),
            "endpoint": peer["endpoint"] if peer else "",
            "latest_handshake": hs,
            "transfer_rx": peer["rx"] if peer else 0, "transfer_tx": peer["tx"] if peer else 0,
            "total_rx": tot["rx"] if tot else 0, "total_tx": tot["tx"] if tot else 0,
            "stats_since": tot["since"] if tot else 0,
        }

    # ---- test controls (what a person would do on the host) ----
    def control(self, cmd, args):
        with self.lock:
            if cmd == "cli":
                verb, rest = args[0], args[1:]
                if verb == "create":
                    return self.create(rest[0])["id"]
                if verb in ("enable", "disable"):
                    self.set_enabled(self.find(rest[0]), verb == "enable")
                    return None
                if verb == "delete":
                    c = self.find(rest[0])
                    self.clients.remove(c)
                    return None
                raise ApiError("unknown cli verb " + verb)
            if cmd == "many-clients":
                n = int(args[0])
                for i in range(1, n + 1):
                    name = "client%05d" % i if i < n else "last-client"
                    self.clients.append({"id": i, "name": name, "ip": "10.9.%d.%d" % (i // 256, i % 256),
                                         "public_key": fake_key(name), "is_enabled": "ACTIVE",
                                         "created_at": 1760000000 + i, "comment": ""})
                return None
            if cmd == "raw-client":
                return self.create(args[0], raw=True)["id"]
            if cmd == "peer":
                # peer NAME AGE_SECONDS RX TX: the named client's peer handshook AGE seconds ago
                c = next(c for c in self.clients if c["name"] == args[0])
                age, rx, tx = int(args[1]), int(args[2]), int(args[3])
                self.peers[c["public_key"]] = {"handshake": int(time.time()) - age if age >= 0 else 0,
                                               "rx": rx, "tx": tx, "endpoint": "198.51.100.%d:4%04d" % (c["id"], c["id"])}
                return None
            if cmd in ("web-stop", "web-start"):
                self.down = cmd == "web-stop"
                return None
            raise ApiError("unknown control " + cmd)


class ApiError(Exception):
    def __init__(self, message, status=400):
        super().__init__(message)
        self.status = status


def make_handler(state, root, mode):
    page = (root / "index.html").read_text(encoding="utf-8")
    page = page.replace('<html lang="en"', '<html lang="en" data-theme="%s"' % mode, 1)
    page_bytes = page.encode("utf-8")

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def send(self, status, body, ctype, extra=None):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def json(self, status, value):
            text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
            text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            self.send(status, (text + "\n").encode(), "application/json; charset=utf-8")

        def body(self, lenient=False):
            n = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(n) if n else b""
            try:
                v = json.loads(raw or b"null")
                if not isinstance(v, dict):
                    raise ValueError
                return {k.lower(): val for k, val in v.items()}
            except ValueError:
                if lenient:
                    return {}
                raise ApiError("invalid JSON body")

        def do_GET(self):
            self.route("GET")

        def do_HEAD(self):
            self.route("GET")

        def do_POST(self):
            self.route("POST")

        def do_DELETE(self):
            self.route("DELETE")

        def route(self, method):
            path = self.path.split("?", 1)[0]
            if state.down:
                self.close_connection = True
                return
            try:
                with state.lock:
                    if self.api(method, path):
                        return
            except ApiError as e:
                self.json(e.status, {"error": str(e)})
                return
            if path in ("/", "/index.html"):
                self.send(200, page_bytes, "text/html; charset=utf-8")
                return
            name = path.lstrip("/")
            types = {"app.js": "text/javascript; charset=utf-8", "style.css": "text/css; charset=utf-8"}
            if name in types:
                self.send(200, (root / name).read_bytes(), types[name])
                return
            self.send(404, b"404 page not found\n", "text/plain; charset=utf-8")

        def need_config(self):
            if state.config is None:
                raise ApiError("Config not found: run 'init-server' first")

        def api(self, method, path):
            s = state
            if method == "GET" and path == "/api/setup-status":
                self.json(200, {"deps_installed": s.deps_installed, "deps_installed_at": s.installed_at,
                                "server_initialized": s.config is not None})
            elif method == "GET" and path == "/api/status":
                if s.config is None:
                    self.json(200, {"initialized": False})
                    return True
                s.sample()
                now = int(time.time())
                cfg = s.config
                self.json(200, {
                    "active_clients": sum(c["is_enabled"] == "ACTIVE" for c in s.clients),
                    "dns": cfg["dns"], "initialized": True, "interface": cfg["interface"],
                    "interface_up": s.iface_up, "mtu": cfg["mtu"], "network": cfg["network"], "awg_version": 1,
                    "online_clients": sum(1 for p in s.peers.values() if s.iface_up and p["handshake"] and now - p["handshake"] <= ONLINE_WINDOW),
                    "port": cfg["port"], "public_ip": cfg["public_ip"], "public_key": cfg["public_key"],
                    "total_clients": len(s.clients)})
            elif method == "GET" and path == "/api/clients":
                self.need_config()
                s.sample()
                self.json(200, [s.client_out(c) for c in s.clients])
            elif method == "POST" and path == "/api/clients":
                name = str(self.body().get("name") or "").strip()
                if not name:
                    raise ApiError("client name required")
                self.need_config()
                c = s.create(name)
                out = s.client_out(c)
                out.update(online=False, endpoint="", latest_handshake=0, transfer_rx=0, transfer_tx=0,
                           total_rx=0, total_tx=0, stats_since=0)
                self.json(201, out)
            elif method == "POST" and path == "/api/install-deps":
                s.deps_installed = True
                s.installed_at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
                self.json(200, {"status": "installed"})
            elif method == "POST" and path == "/api/init-server":
                params = self.body()
                if s.config is not None:
                    raise ApiError("server already initialized", 409)
                cfg = s.init_server({k: str(params.get(k) or "").strip() for k in ("interface", "network", "port", "public_ip", "dns", "mtu")})
                self.json(200, {"interface": cfg["interface"], "public_key": cfg["public_key"], "status": "initialized"})
            elif method == "POST" and path in ("/api/server/start", "/api/server/stop", "/api/server/restart"):
                self.need_config()
                verb = path.rsplit("/", 1)[1]
                s.iface_up = verb != "stop"
                self.json(200, {"status": {"start": "started", "stop": "stopped", "restart": "restarted"}[verb]})
            elif method == "POST" and path == "/api/server/sync":
                restart = bool(self.body(lenient=True).get("restart"))
                self.need_config()
                if restart:
                    s.iface_up = True
                self.json(200, {"restarted": restart, "status": "synced"})
            elif method == "GET" and path == "/api/backup":
                # A stand-in archive: the state as gzip-compressed JSON.
                self.need_config()
                data = gzip.compress(json.dumps({"config": s.config, "clients": s.clients}).encode())
                stamp = time.strftime("%Y%m%d-%H%M%S", time.gmtime())
                self.send(200, data, "application/gzip", {
                    "Content-Disposition": 'attachment; filename="awg-corvane-backup-%s.tar.gz"' % stamp,
                    "Cache-Control": "no-store"})
            elif method == "POST" and path == "/api/restore":
                raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if s.config is not None:
                    raise ApiError("server already initialized", 409)
                try:
                    saved = json.loads(gzip.decompress(raw))
                except (OSError, ValueError):
                    raise ApiError("Backup refused: not a tar.gz archive")
                s.config, s.clients, s.iface_up = saved["config"], saved["clients"], True
                self.json(200, {"active_clients": sum(c["is_enabled"] == "ACTIVE" for c in s.clients),
                                "clients": len(s.clients),
                                "endpoint": "%s:%s" % (s.config["public_ip"], s.config["port"]),
                                "interface": s.config["interface"], "status": "restored"})
            elif method == "POST" and path == "/api/server/settings":
                p = {k: str(v or "").strip() for k, v in self.body().items()}
                self.need_config()
                change = {"public_ip": p.get("endpoint"), "port": p.get("port"), "dns": p.get("dns"),
                          "mtu": p.get("mtu")}
                change = {k: v for k, v in change.items() if v}
                if not change:
                    raise ApiError("Nothing to change: give --endpoint, --port, --dns or --mtu")
                if "port" in change and not (change["port"].isdigit() and 1 <= int(change["port"]) <= 65535):
                    raise ApiError("Invalid Port %s: expected a number from 1 to 65535" % json.dumps(change["port"]))
                restart = any(k in change and change[k] != s.config[k] for k in ("port", "mtu"))
                s.config.update(change)
                self.json(200, {"restarted": restart and s.iface_up, "rewritten": len(s.clients), "status": "updated"})
            else:
                m = re.fullmatch(r"/api/clients/([^/]+)(/[a-z/]+)?", path)
                if not m:
                    return False
                id_text, tail = m.group(1), m.group(2) or ""
                if method == "DELETE" and tail == "":
                    self.need_config()
                    c = s.find(id_text)
                    s.clients.remove(c)
                    s.peers.pop(c["public_key"], None)
                    s.totals.pop(c["public_key"], None)
                    self.json(200, {"status": "deleted"})
                elif method == "POST" and tail in ("/enable", "/disable"):
                    self.need_config()
                    s.set_enabled(s.find(id_text), tail == "/enable")
                    self.json(200, {"status": tail[1:] + "d"})
                elif method == "POST" and tail == "/comment":
                    comment = str(self.body().get("comment") or "").strip()
                    self.need_config()
                    c = s.find(id_text)
                    c["comment"] = comment
                    self.json(200, {"comment": comment, "status": "updated"})
                elif method == "POST" and tail == "/stats/reset":
                    self.need_config()
                    c = s.find(id_text)
                    peer = s.peers.get(c["public_key"])
                    rec = {"rx": 0, "tx": 0, "since": int(time.time()),
                           "lrx": peer["rx"] if peer else 0, "ltx": peer["tx"] if peer else 0}
                    s.totals[c["public_key"]] = rec
                    self.json(200, {"stats_since": rec["since"], "status": "reset", "total_rx": 0, "total_tx": 0})
                elif method == "GET" and tail == "/config":
                    self.need_config()
                    c = s.find(id_text)
                    text = "[Interface]\nAddress = %s\nDNS = %s\n\n[Peer]\nEndpoint = %s:%s\n" % (
                        c["ip"], s.config["dns"], s.config["public_ip"], s.config["port"])
                    self.send(200, text.encode(), "text/plain; charset=utf-8",
                              {"Content-Disposition": 'attachment; filename="%s.conf"' % c["name"]})
                elif method == "GET" and tail == "/qr":
                    self.need_config()
                    c = s.find(id_text)
                    self.send(200, qr_png(c["public_key"]), "image/png")
                else:
                    return False
            return True

    return Handler


def serve(theme_dir, mode, preset, host="127.0.0.1", port=0):
    """Starts the mock in a background thread; returns (server, state, url)."""
    state = MockState(preset)
    server = ThreadingHTTPServer((host, port), make_handler(state, Path(theme_dir), mode))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, state, "http://%s:%d" % server.server_address
