"""Black-box tests of the JSON API of awg_corvane web, run inside the sandbox: every route's
reply byte for byte, the error replies, HEAD, downloads, 404 fallbacks and concurrency."""

import fcntl
import gzip
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox"))
import sandbox  # noqa: E402
from toolfiles import CONF_DIR, config_file_text, header_text, registry_entry, server_config  # noqa: E402,F401

JSON_TYPE = "application/json; charset=utf-8"


def jtext(value, sort=True):
    """A reply body as the server writes it: compact, <>& escaped, one line feed."""
    s = json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=sort)
    return (s.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026") + "\n").encode()


def client_out(c, live=None, totals=None):
    """The API's client record for registry entry c, members in their fixed order."""
    live = live or {}
    totals = totals or {}
    online = bool(live.get("latest_handshake")) and time.time() - live["latest_handshake"] <= 150
    endpoint = live.get("endpoint", "")
    return {"id": c["id"], "name": c["name"], "ip": c["ip"], "public_key": c["public_key"],
            "is_enabled": c["is_enabled"], "created_at": c["created_at"], "comment": c.get("comment", ""),
            "online": online, "endpoint": "" if endpoint == "(none)" else endpoint,
            "latest_handshake": live.get("latest_handshake", 0), "transfer_rx": live.get("rx", 0),
            "transfer_tx": live.get("tx", 0), "total_rx": totals.get("total_rx", 0),
            "total_tx": totals.get("total_tx", 0), "stats_since": totals.get("since", 0),
            **({"last_seen": live["latest_handshake"]} if live.get("latest_handshake") else {})}


class WebCase(unittest.TestCase):
    """One sandbox host per test, with helpers for an initialised server."""

    def setUp(self):
        self.h = sandbox.Host()
        self.h.start()
        self.addCleanup(self.h.close)
        self.prog = self.h.prog_dir

    def prog_path(self, *parts):
        return os.path.join(self.prog, *parts)

    def init_server(self, clients=(), up=True, **over):
        """awg_config, the interface file, the registry and, when up, the running interface."""
        cfg = server_config(**over)
        with open(self.prog_path("awg_config"), "w") as f:
            f.write(config_file_text(cfg))
        os.chmod(self.prog_path("awg_config"), 0o600)
        self.h.write_config(cfg["Interface"] + ".conf", header_text(cfg))
        os.makedirs(self.prog_path("data"), exist_ok=True)
        os.makedirs(self.prog_path("awg_clients"), exist_ok=True)
        self.save_registry(list(clients))
        if up:
            self.h.set_up(cfg["Interface"], private_key=cfg["ServerPriv"], listen_port=cfg["Port"])
        self.cfg = cfg
        return cfg

    def save_registry(self, clients):
        with open(self.prog_path("data", "awg_clients.json"), "w") as f:
            json.dump(clients, f, indent=2)

    def registry(self):
        with open(self.prog_path("data", "awg_clients.json")) as f:
            return json.load(f)

    def stats(self):
        try:
            with open(self.prog_path("data", "awg_stats.json")) as f:
                return json.load(f)["peers"]
        except FileNotFoundError:
            return {}

    def assertReply(self, r, status, body, ctype=JSON_TYPE):
        self.assertEqual((r.status, r.headers.get("content-type"), r.body), (status, ctype, body))

    def assertError(self, r, status, msg):
        self.assertReply(r, status, jtext({"error": msg}))


class SetupTest(WebCase):
    def test_before_initialisation(self):
        w = self.h.start_web()
        self.assertReply(w.get("/api/status"), 200, b'{"initialized":false}\n')
        self.assertReply(w.get("/api/setup-status"), 200,
                         b'{"deps_installed":false,"deps_installed_at":"","server_initialized":false}\n')
        self.assertError(w.get("/api/clients"), 400, "Config not found: run 'init-server' first")
        self.assertError(w.post("/api/clients/1/stats/reset"), 400, "Config not found: run 'init-server' first")

    def test_install_then_initialise(self):
        self.h.add_default_route(kind="veth")
        w = self.h.start_web()
        self.assertReply(w.post("/api/install-deps"), 200, b'{"status":"installed"}\n')
        with open(self.prog_path("awg_state.json")) as f:
            state = json.load(f)
        self.assertReply(w.get("/api/setup-status"), 200, jtext(
            {"deps_installed": True, "deps_installed_at": state["installed_at"], "server_initialized": False}))

        self.assertError(w.post("/api/init-server", "nope"), 400, "invalid JSON body")
        self.assertError(w.post("/api/init-server", {"port": 51820}), 400, "invalid JSON body")
        self.assertFalse(os.path.exists(self.prog_path("awg_config")))

        r = w.post("/api/init-server", {"Interface": "awg3", "PUBLIC_IP": "198.51.100.7", "mtu": " 1400 "})
        with open(self.prog_path("awg_config")) as f:
            config = f.read()
        pub = [l.split("=", 1)[1].strip('"') for l in config.splitlines() if l.startswith("SERVER_PUBLIC_KEY=")][0]
        self.assertReply(r, 200, jtext({"interface": "awg3", "public_key": pub, "status": "initialized"}))
        self.assertIn('SERVER_PUBLIC_IP="198.51.100.7"', config)
        self.assertReply(w.get("/api/setup-status"), 200, jtext(
            {"deps_installed": True, "deps_installed_at": state["installed_at"], "server_initialized": True}))

        calls = len(self.h.calls())
        self.assertError(w.post("/api/init-server", {}), 409, "server already initialized")
        with open(self.prog_path("awg_config")) as f:
            self.assertEqual(f.read(), config)
        self.assertEqual(len(self.h.calls()), calls)

    def test_failed_init_is_400_and_server_goes_on(self):
        w = self.h.start_web()
        self.assertError(w.post("/api/init-server", {}), 400, "Dependencies not installed — run install-deps first")
        self.assertReply(w.get("/api/status"), 200, b'{"initialized":false}\n')


class ReadRoutesTest(WebCase):
    def setUp(self):
        super().setUp()
        now = int(time.time())
        self.clients = [registry_entry(1, "phone", "10.0.0.2"), registry_entry(2, "laptop", "10.0.0.3", comment="a<b>&c"),
                        registry_entry(4, "old", "10.0.0.5", enabled="DISABLED")]
        self.init_server(self.clients)
        c1, c2 = self.clients[0]["public_key"], self.clients[1]["public_key"]
        self.h.seed_peer(c1, endpoint="198.51.100.20:40000", latest_handshake=now - 10, rx=1000, tx=2000,
                         allowed_ips="10.0.0.2/32")
        self.h.seed_peer(c2, latest_handshake=now - 3600, rx=5, tx=6, allowed_ips="10.0.0.3/32")
        self.stranger = sandbox.make_key()
        self.h.seed_peer(self.stranger, latest_handshake=now, rx=1, tx=1)

    def test_status(self):
        w = self.h.start_web()
        cfg = self.cfg
        want = {"initialized": True, "interface": "awg0", "network": "10.0.0.0/24", "port": "51820",
                "public_ip": "203.0.113.9", "public_key": cfg["ServerPub"], "dns": "1.1.1.1", "mtu": "1420",
                "awg_version": 1, "interface_up": True, "total_clients": 3, "active_clients": 2, "online_clients": 2}
        r = w.get("/api/status")
        self.assertReply(r, 200, jtext(want))

        # HEAD answers with the same headers and no body.
        head = w.request("HEAD", "/api/status")
        self.assertEqual((head.status, head.headers["content-type"], head.body), (200, JSON_TYPE, b""))
        self.assertEqual(head.headers["content-length"], str(len(r.body)))

        self.h.set_up("awg0", up=False)
        want.update(interface_up=False, online_clients=0)
        self.assertReply(w.get("/api/status"), 200, jtext(want))

    def test_status_keeps_stored_texts(self):
        self.init_server(self.clients, MTU="", Port="0051820")
        w = self.h.start_web()
        body = w.get("/api/status").json()
        self.assertEqual((body["mtu"], body["port"]), ("", "0051820"))

    def test_clients_live_and_totals(self):
        w = self.h.start_web()
        c1, c2, c3 = self.clients
        peers = self.h.peers()
        r = w.get("/api/clients")
        stats = self.stats()
        # First sight of a peer starts its totals at zero from the present counters.
        for c in (c1, c2):
            self.assertEqual((stats[c["public_key"]]["total_rx"], stats[c["public_key"]]["last_rx"]),
                             (0, peers[c["public_key"]]["rx"]))
        self.assertNotIn(c3["public_key"], stats)
        want = [client_out(c1, peers[c1["public_key"]], stats[c1["public_key"]]),
                client_out(c2, peers[c2["public_key"]], stats[c2["public_key"]]),
                client_out(c3)]
        self.assertReply(r, 200, jtext(want, sort=False))
        self.assertNotIn(b"private_key", r.body)
        self.assertNotIn(b"psk", r.body)

        self.h.seed_peer(c1["public_key"], rx=1500, tx=2600)
        r = w.get("/api/clients")
        stats = self.stats()
        self.assertEqual((stats[c1["public_key"]]["total_rx"], stats[c1["public_key"]]["total_tx"]), (500, 600))
        peers = self.h.peers()
        want[0] = client_out(c1, peers[c1["public_key"]], stats[c1["public_key"]])
        self.assertReply(r, 200, jtext(want, sort=False))

    def test_clients_list_compressed_and_not_sent_again_unchanged(self):
        w = self.h.start_web()
        plain = w.get("/api/clients")
        self.assertEqual((plain.status, plain.headers.get("content-encoding")), (200, None))
        tag = plain.headers["etag"]
        self.assertIn("Accept-Encoding", plain.headers["vary"])
        self.assertEqual(plain.headers["cache-control"], "no-store")
        for accept, encoded in (("gzip", True), ("br, gzip;q=0.5", True), ("gzip;q=0", False), ("identity", False)):
            with self.subTest(accept=accept):
                r = w.get("/api/clients", headers={"Accept-Encoding": accept})
                self.assertEqual((r.status, r.headers.get("content-encoding"), r.headers["etag"]),
                                 (200, "gzip" if encoded else None, tag))
                self.assertEqual(gzip.decompress(r.body) if encoded else r.body, plain.body)
        for accept in ("gzip", "identity"):
            with self.subTest(unchanged=accept):
                r = w.get("/api/clients", headers={"If-None-Match": tag, "Accept-Encoding": accept})
                self.assertEqual((r.status, r.body, r.headers["etag"]), (304, b"", tag))
        # New counters make a new list, which a poll naming the old one receives whole.
        self.h.seed_peer(self.clients[0]["public_key"], rx=9999, tx=9999)
        r = w.get("/api/clients", headers={"If-None-Match": tag})
        self.assertEqual(r.status, 200)
        self.assertNotEqual(r.headers["etag"], tag)
        self.assertEqual(r.json()[0]["transfer_rx"], 9999)

    def test_empty_registry_is_empty_array(self):
        self.save_registry([])
        w = self.h.start_web()
        self.assertReply(w.get("/api/clients"), 200, b"[]\n")
        self.save_registry(None)
        self.assertReply(w.get("/api/clients"), 200, b"[]\n")

    def test_downloads(self):
        conf = b"# Client: phone\n[Interface]\nPrivateKey = x\n"
        png = b"\x89PNG\r\n\x1a\n\x00binary\xff"
        with open(self.prog_path("awg_clients", "phone.conf"), "wb") as f:
            f.write(conf)
        with open(self.prog_path("awg_clients", "phone.png"), "wb") as f:
            f.write(png)
        w = self.h.start_web()
        r = w.get("/api/clients/1/config")
        self.assertEqual((r.status, r.headers["content-type"], r.headers["content-disposition"], r.body),
                         (200, "text/plain; charset=utf-8", 'attachment; filename="phone.conf"', conf))
        r = w.get("/api/clients/1/qr")
        self.assertEqual((r.status, r.headers["content-type"], r.body), (200, "image/png", png))
        head = w.request("HEAD", "/api/clients/1/qr")
        self.assertEqual((head.status, head.headers["content-type"], head.headers["content-length"], head.body),
                         (200, "image/png", str(len(png)), b""))

        self.assertError(w.get("/api/clients/2/config"), 400, "config file for laptop not found")
        self.assertError(w.get("/api/clients/2/qr"), 400, "QR image for laptop not found")
        self.assertError(w.get("/api/clients/9/config"), 400, "Client with ID 9 not found")
        self.assertError(w.get("/api/clients/x/qr"), 400, "Invalid ID")
        self.assertError(w.get("/api/clients/-1/config"), 400, "Invalid ID")

    def test_stats_reset(self):
        w = self.h.start_web()
        w.get("/api/clients")
        self.h.seed_peer(self.clients[0]["public_key"], rx=4000, tx=5000)
        w.get("/api/clients")
        pub = self.clients[0]["public_key"]
        self.assertEqual(self.stats()[pub]["total_rx"], 3000)
        r = w.post("/api/clients/1/stats/reset")
        rec = self.stats()[pub]
        self.assertEqual((rec["total_rx"], rec["total_tx"], rec["last_rx"], rec["last_tx"]), (0, 0, 4000, 5000))
        self.assertReply(r, 200, jtext({"stats_since": rec["since"], "status": "reset", "total_rx": 0, "total_tx": 0}))
        # A client without a live peer restarts from zero counters.
        r = w.post("/api/clients/4/stats/reset")
        rec = self.stats()[self.clients[2]["public_key"]]
        self.assertEqual((rec["last_rx"], rec["last_tx"]), (0, 0))
        self.assertReply(r, 200, jtext({"stats_since": rec["since"], "status": "reset", "total_rx": 0, "total_tx": 0}))
        self.assertError(w.post("/api/clients/7/stats/reset"), 400, "Client with ID 7 not found")

    def test_fallbacks_are_404(self):
        w = self.h.start_web()
        for method, path in (("GET", "/api/server/start"), ("GET", "/api/clients/1/enable"), ("PUT", "/api/clients"),
                             ("POST", "/api/status"), ("GET", "/api/clients/"), ("POST", "/api/clients/1"),
                             ("GET", "/api/nothing"), ("DELETE", "/api/clients"), ("GET", "/nothing.js")):
            r = w.request(method, path)
            self.assertEqual((r.status, r.headers["content-type"], r.body),
                             (404, "text/plain; charset=utf-8", b"404 page not found\n"), (method, path))
        self.assertEqual(w.request("HEAD", "/api/server/start").status, 404)


class MutatingRoutesTest(WebCase):
    def setUp(self):
        super().setUp()
        self.init_server()

    def test_create(self):
        w = self.h.start_web()
        r = w.post("/api/clients", {"name": "  my phone  "})
        reg = self.registry()
        self.assertEqual([c["name"] for c in reg], ["my_phone"])
        self.assertReply(r, 201, jtext(client_out(reg[0]), sort=False))
        self.assertEqual(reg[0]["ip"], "10.0.0.2")
        r = w.post("/api/clients", {"NAME": "tablet"})
        reg = self.registry()
        self.assertReply(r, 201, jtext(client_out(reg[1]), sort=False))
        self.assertEqual((reg[1]["id"], reg[1]["ip"]), (2, "10.0.0.3"))
        self.assertIn(reg[1]["public_key"], self.h.peers())

    def test_create_refusals(self):
        w = self.h.start_web()
        cases = [({"name": "   "}, "client name required"), ({}, "client name required"),
                 ("null", "client name required"), ("nope", "invalid JSON body"), ("", "invalid JSON body"),
                 ({"name": 5}, "invalid JSON body"), ('["a"]', "invalid JSON body")]
        for body, msg in cases:
            self.assertError(w.post("/api/clients", body), 400, msg)
        self.assertEqual(self.registry(), [])
        self.h.fail("qrencode")
        r = w.post("/api/clients", {"name": "x"})
        self.assertEqual(r.status, 400, r)
        self.assertIn("qrencode", r.json()["error"])

    def test_delete_enable_disable(self):
        w = self.h.start_web()
        for name in ("a", "b"):
            self.assertEqual(w.post("/api/clients", {"name": name}).status, 201)
        before = self.registry()
        self.assertError(w.post("/api/clients/1/enable"), 400, "Client 1 (a) is already ACTIVE")
        self.assertEqual(self.registry(), before)
        self.assertReply(w.post("/api/clients/1/disable"), 200, b'{"status":"disabled"}\n')
        self.assertEqual(self.registry()[0]["is_enabled"], "DISABLED")
        self.assertNotIn(before[0]["public_key"], self.h.peers())
        self.assertError(w.post("/api/clients/1/disable"), 400, "Client 1 (a) is already DISABLED")
        self.assertReply(w.post("/api/clients/1/enable"), 200, b'{"status":"enabled"}\n')
        self.assertIn(before[0]["public_key"], self.h.peers())

        for path, msg in (("abc", "Invalid ID"), ("-1", "Invalid ID"), ("99", "Client with ID 99 not found")):
            self.assertError(w.delete("/api/clients/" + path), 400, msg)
            self.assertError(w.post("/api/clients/%s/enable" % path), 400, msg)
        self.assertReply(w.delete("/api/clients/1"), 200, b'{"status":"deleted"}\n')
        self.assertEqual([c["id"] for c in self.registry()], [2])
        self.assertFalse(os.path.exists(self.prog_path("awg_clients", "a.conf")))
        self.assertError(w.delete("/api/clients/1"), 400, "Client with ID 1 not found")

    def test_comment(self):
        w = self.h.start_web()
        w.post("/api/clients", {"name": "a"})
        self.assertReply(w.post("/api/clients/1/comment", {"Comment": "  <b>one & two</b>\n"}), 200,
                         b'{"comment":"\\u003cb\\u003eone \\u0026 two\\u003c/b\\u003e","status":"updated"}\n')
        self.assertEqual(self.registry()[0]["comment"], "<b>one & two</b>")
        r = w.get("/api/clients")
        self.assertIn(b'"comment":"\\u003cb\\u003eone \\u0026 two\\u003c/b\\u003e"', r.body)
        self.assertReply(w.post("/api/clients/1/comment", {"comment": ""}), 200,
                         b'{"comment":"","status":"updated"}\n')
        self.assertNotIn("comment", self.registry()[0])
        self.assertError(w.post("/api/clients/1/comment", "nope"), 400, "invalid JSON body")
        self.assertError(w.post("/api/clients/x/comment", {"comment": "c"}), 400, "Invalid ID")
        self.assertError(w.post("/api/clients/5/comment", {"comment": "c"}), 400, "Client with ID 5 not found")

    def test_service_routes(self):
        w = self.h.start_web()
        # A restart is a stop and then a start.
        for action, status, argvs in (("stop", "stopped", [["stop"]]), ("start", "started", [["start"]]),
                                      ("restart", "restarted", [["stop"], ["start"]])):
            self.h.clear_calls()
            self.assertReply(w.post("/api/server/" + action), 200, jtext({"status": status}))
            self.assertEqual(self.h.argvs("systemctl"), [["systemctl"] + a + ["awg-quick@awg0"] for a in argvs])
        self.h.fail("systemctl", args=("stop",))
        r = w.post("/api/server/restart")
        self.assertEqual(r.status, 400, r)
        self.assertIn("systemctl", r.json()["error"])

    def test_sync(self):
        w = self.h.start_web()
        w.post("/api/clients", {"name": "a"})
        for body, restart in ((None, False), ("", False), ({"restart": True}, True), ({"RESTART": True}, True),
                              ("{", False), ({"restart": "yes"}, False), ('{"restart":true} tail', True)):
            self.h.clear_calls()
            self.assertReply(w.post("/api/server/sync", body), 200, jtext({"restarted": restart, "status": "synced"}),)
            restarted = ["systemctl", "stop", "awg-quick@awg0"] in self.h.argvs("systemctl")
            self.assertEqual(restarted, restart, body)


class ConcurrencyTest(WebCase):
    def setUp(self):
        super().setUp()
        self.init_server()

    def test_twenty_creates_at_once(self):
        w = self.h.start_web()
        replies = [None] * 20

        def create(i):
            replies[i] = w.post("/api/clients", {"name": "c%02d" % i}, timeout=120)

        threads = [threading.Thread(target=create, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([r.status for r in replies], [201] * 20, [r.body for r in replies if r.status != 201])
        bodies = [r.json() for r in replies]
        self.assertEqual(sorted(b["id"] for b in bodies), list(range(1, 21)))
        self.assertEqual(len({b["ip"] for b in bodies}), 20)
        for i, b in enumerate(bodies):
            self.assertEqual(b["name"], "c%02d" % i)
        reg = self.registry()
        self.assertEqual(sorted(c["id"] for c in reg), list(range(1, 21)))
        self.assertEqual(len(self.h.peers()), 20)
        conf = self.h.read(CONF_DIR + "/awg0.conf")
        self.assertEqual(conf.count("[Peer]"), 20)

    def test_slow_change_does_not_hold_back_reads(self):
        w = self.h.start_web()
        self.h.delay("systemctl", 8, args=("stop",))
        done = threading.Event()
        result = {}

        def restart():
            result["r"] = w.post("/api/server/restart", timeout=60)
            done.set()

        t = threading.Thread(target=restart)
        t.start()
        # Wait until the stand-in is running, so the restart holds the operations lock.
        deadline = time.time() + 20
        while not any(c["args"][:1] == ["stop"] for c in self.h.calls("systemctl")):
            self.assertLess(time.time(), deadline, "restart never reached systemctl")
            time.sleep(0.05)
        status = w.get("/api/status")
        clients = w.get("/api/clients")
        self.assertFalse(done.is_set(), "the reads should have been answered while the restart was running")
        self.assertEqual((status.status, clients.status), (200, 200))
        t.join()
        self.assertReply(result["r"], 200, b'{"status":"restarted"}\n')

    def wait_call_done(self, prog, args, seen):
        """Waits for a stand-in call of prog starting with args, beyond the first seen, to end."""
        deadline = time.time() + 20
        while True:
            calls = [c for c in self.h.calls(prog) if c["args"][:len(args)] == args][seen:]
            if calls and not os.path.exists("/proc/%d" % calls[0]["pid"]):
                return
            self.assertLess(time.time(), deadline, "no %s %s call" % (prog, args))
            time.sleep(0.02)

    def test_deleted_client_stays_out_of_the_totals(self):
        """A CLI delete whose totals removal comes between a sample's look at the live peers and
        its save must not see the sample bring the deleted client's totals back. Holding the
        statistics file lock here lines them up; which of them goes first once it is free
        varies, so several rounds are run. A second read meanwhile joins the next sample."""
        w = self.h.start_web()
        rounds = 4
        for i in range(rounds):
            self.assertEqual(w.post("/api/clients", {"name": "c%d" % i}).status, 201)
        clients = self.registry()
        for c in clients:
            self.h.seed_peer(c["public_key"], latest_handshake=int(time.time()), rx=100, tx=200)
        w.get("/api/clients")
        self.assertEqual(sorted(self.stats()), sorted(c["public_key"] for c in clients))
        lock_path = self.prog_path("data", "awg_stats.lock")
        for c in clients:
            shows = len([x for x in self.h.calls("awg") if x["args"] == ["show", "awg0", "dump"]])
            fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
            fcntl.flock(fd, fcntl.LOCK_EX)
            got = {}
            # The first read's sample has seen the live peers and waits here for the file lock;
            # the second read waits for the sample after it; the delete then waits for the file
            # lock too, and may get it before the first sample saves.
            first = threading.Thread(target=lambda: got.update(s=w.get("/api/status", timeout=60)))
            first.start()
            self.wait_call_done("awg", ["show", "awg0", "dump"], shows)
            reader = threading.Thread(target=lambda: got.update(r=w.get("/api/clients", timeout=60)))
            reader.start()
            deleter = threading.Thread(target=lambda: got.update(d=self.h.run(["delete", str(c["id"])])))
            deleter.start()
            self.wait_call_done("awg", ["set", "awg0", "peer", c["public_key"], "remove"], 0)
            time.sleep(0.3)  # the delete goes on to the totals and waits for the lock
            os.close(fd)
            for t in (first, reader, deleter):
                t.join()
            self.assertEqual((got["s"].status, got["r"].status, got["d"].status), (200, 200, 0), got)
            self.assertNotIn(c["public_key"], self.stats())
        self.assertEqual(self.registry(), [])
        self.assertEqual(self.stats(), {})

    def test_cli_and_api_creates_lose_nothing(self):
        w = self.h.start_web()
        replies, results = [], []

        def api(i):
            replies.append(w.post("/api/clients", {"name": "web%d" % i}, timeout=120))

        def cli(i):
            results.append(self.h.run(["create", "cli%d" % i]))

        threads = [threading.Thread(target=api, args=(i,)) for i in range(6)]
        threads += [threading.Thread(target=cli, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([r.status for r in replies], [201] * 6, [r.body for r in replies])
        self.assertEqual([r.status for r in results], [0] * 6, [r.stderr for r in results])
        reg = self.registry()
        self.assertEqual(sorted(c["name"] for c in reg),
                         sorted(["web%d" % i for i in range(6)] + ["cli%d" % i for i in range(6)]))
        self.assertEqual(sorted(c["id"] for c in reg), list(range(1, 13)))
        self.assertEqual(len({c["ip"] for c in reg}), 12)
        self.assertEqual(self.h.read(CONF_DIR + "/awg0.conf").count("[Peer]"), 12)
        self.assertEqual(len(self.h.peers()), 12)


if __name__ == "__main__":
    unittest.main()
