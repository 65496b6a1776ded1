"""The web server tried as an attacker would, inside the sandbox: rebound host names, framing,
reads from other sites, slow clients, password guessing, credentials in children, the audit
trail and TLS. Every hostile row has its legitimate twin, which must still work.

Run one group with `web_security_test.py GROUP`; every test prints its figures on standard
error.
"""

import base64
import os
import re
import resource
import select
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox"))
from api_test import WebCase, jtext, JSON_TYPE  # noqa: E402
from toolfiles import registry_entry  # noqa: E402
import sandbox  # noqa: E402

AUTH = ("admin", "pa55-w0rd")
AUTH_ENV = {"AWG_WEB_USER": AUTH[0], "AWG_WEB_PASS": AUTH[1]}
REFUSED = jtext({"error": "cross-site request refused"})
LOCKED = jtext({"error": "too many failed logins; try again later"})


def figure(text):
    sys.stderr.write("FIGURES: %s\n" % text)
    sys.stderr.flush()


def unknown(name):
    return jtext({"error": "unknown host: %s" % name})


def raw(w, data, source=None, timeout=10):
    """Sends data as it is and returns everything the server answers until it closes."""
    s = w.host.ns.socket()
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect(("127.0.0.1", w.port))
    s.sendall(data)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    s.close()
    return out


def server_pid(h):
    """The pid of the host's one web server (the Popen runs nsenter, whose child it is)."""
    for line in h.check(["/bin/ps", "-eo", "pid,args"]).splitlines():
        pid, _, args = line.strip().partition(" ")
        if args.startswith(h._binary() + " web"):
            return int(pid)
    raise AssertionError("server not found")


def resident_mb(h):
    status = h.read("/proc/%d/status" % server_pid(h))
    return int(re.search(r"^VmRSS:\s+(\d+) kB$", status, re.M).group(1)) / 1024


def start_upload(w, length, source=None):
    """An authenticated POST /api/restore of length bytes whose headers were admitted (the
    server asked for the body), with no body byte sent yet."""
    up = w.host.ns.socket()
    up.settimeout(30)
    if source:
        up.bind((source, 0))
    up.connect(("127.0.0.1", w.port))
    token = base64.b64encode(("%s:%s" % AUTH).encode()).decode()
    up.sendall(("POST /api/restore HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n"
                "Content-Length: %d\r\nExpect: 100-continue\r\n\r\n" % (token, length)).encode())
    head = up.recv(100)
    assert head.startswith(b"HTTP/1.1 100"), head
    return up


def reply_head(s):
    """The status line and headers the server sends on s, b"" when it closes without."""
    reply = b""
    try:
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    except ConnectionResetError:
        pass
    return reply


class Case(WebCase):
    def setUp(self):
        super().setUp()
        self.init_server([registry_entry(1, "phone", "10.0.0.2")])
        for ext, data in (("conf", b"[Interface]\nPrivateKey = secret-key\n"), ("png", b"\x89PNG fake")):
            with open(self.prog_path("awg_clients", "phone." + ext), "wb") as f:
                f.write(data)


class RebindingTest(Case):
    def test_foreign_host_refused_before_anything(self):
        """A page whose name was rebound to this server is refused on every method and path,
        with or without authentication, before any route runs."""
        for env, auth in ((None, None), (AUTH_ENV, AUTH)):
            w = self.h.start_web(env=env, port=8080 if env is None else 8081)
            self.h.clear_calls()
            rebound = {"Host": "evil.example:%d" % w.port, "Sec-Fetch-Site": "same-origin"}
            rows = [("GET", "/api/clients/1/config", None), ("GET", "/api/clients/1/qr", None),
                    ("POST", "/api/clients", '{"name":"evil"}'), ("POST", "/api/server/stop", "x"),
                    ("DELETE", "/api/clients/1", None), ("POST", "/api/clients/1/comment", '{"comment":"x"}'),
                    ("PUT", "/api/clients", "x"), ("GET", "/api/status", None)]
            for method, path, body in rows:
                headers = dict(rebound, **({"Content-Type": "text/plain"} if body else {}))
                r = w.request(method, path, body=body, headers=headers, auth=auth)
                self.assertEqual((r.status, r.headers.get("content-type"), r.body),
                                 (421, JSON_TYPE, unknown("evil.example")), (env, method, path))
            for method in ("GET", "POST", "HEAD"):
                r = w.request(method, "/", headers={"Host": "Evil.Example."}, auth=auth)
                body = b"" if method == "HEAD" else b"unknown host: evil.example\n"
                self.assertEqual((r.status, r.body), (421, body), (env, method))
            self.assertEqual(self.h.calls(), [], "a refused request ran a program")
            self.assertEqual([c["name"] for c in self.registry()], ["phone"])

            # The other way: IP literals, localhost, no Host at all.
            for host in ("127.0.0.1:%d" % w.port, "127.0.0.1", "[::1]:%d" % w.port, "localhost:%d" % w.port,
                         "LOCALHOST."):
                r = w.get("/api/clients/1/config", headers={"Host": host}, auth=auth)
                self.assertEqual(r.status, 200, (env, host, r))
            head = b"GET /api/status HTTP/1.0\r\n"
            if auth:
                head += b"Authorization: Basic YWRtaW46cGE1NS13MHJk\r\n"
            reply = raw(w, head + b"\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.") and b" 200 " in reply[:20], reply[:200])
            w.stop()

    def test_listed_names(self):
        w = self.h.start_web(["--host", "VPN.example.com", "--host", "proxy.internal."],
                             env={"AWG_WEB_HOSTS": "ignored.example"})
        self.assertIn("INFO: answering requests for IP addresses, localhost and vpn.example.com, proxy.internal\n",
                      w.output()[0])
        for host, status in (("vpn.example.com", 200), ("VPN.EXAMPLE.COM.:443", 200), ("proxy.internal:8080", 200),
                             ("ignored.example", 421), ("example.com", 421), ("vpn.example.com.evil", 421)):
            r = w.get("/api/status", headers={"Host": host})
            self.assertEqual(r.status, status, host)
        w.stop()
        w = self.h.start_web(env={"AWG_WEB_HOSTS": " a.example , b.example,"}, port=8082)
        self.assertEqual([w.get("/", headers={"Host": h}).status for h in ("a.example", "b.example", "c.example")],
                         [200, 200, 421])
        for args, env, msg in ((["--host", "vpn.example.com:443"], None,
                                'Invalid --host "vpn.example.com:443": give a DNS name without scheme or port '
                                '(e.g. vpn.example.com)'),
                               (["--host", "https://x"], None,
                                'Invalid --host "https://x": give a DNS name without scheme or port '
                                '(e.g. vpn.example.com)'),
                               ([], {"AWG_WEB_HOSTS": "ok.example,bad name"},
                                'Invalid AWG_WEB_HOSTS entry "bad name": give a DNS name without scheme or port '
                                '(e.g. vpn.example.com)'),
                               (["--host"], None, "--host requires a value (e.g. vpn.example.com)")):
            r = self.h.run(["web"] + args, env=env, timeout=20)
            self.assertEqual((r.status, r.stdout, r.stderr), (1, "", "ERROR: %s\n" % msg), args)


class HeadersTest(Case):
    def test_every_reply_is_kept_out_of_frames_and_caches(self):
        w = self.h.start_web(env=AUTH_ENV)
        rows = [("/", AUTH, 200, "page"), ("/index.html", AUTH, 200, "page"), ("/app.js", AUTH, 200, "file"),
                ("/style.css", AUTH, 200, "file"), ("/missing", AUTH, 404, "file"),
                ("/api/status", AUTH, 200, "api"), ("/api/clients/1/config", AUTH, 200, "api"),
                ("/api/clients/1/qr", AUTH, 200, "api"), ("/api/clients/9/qr", AUTH, 400, "api"),
                ("/", None, 401, "file"), ("/api/clients", None, 401, "api")]
        for path, auth, status, kind in rows:
            r = w.get(path, auth=auth)
            name = (path, auth)
            self.assertEqual(r.status, status, name)
            self.assertEqual(r.headers.get("x-frame-options"), "DENY", name)
            self.assertEqual(r.headers.get("x-content-type-options"), "nosniff", name)
            self.assertEqual(r.headers.get("referrer-policy"), "no-referrer", name)
            self.assertEqual(r.headers.get("cross-origin-resource-policy"), "same-origin", name)
            csp = r.headers.get("content-security-policy", "")
            self.assertIn("frame-ancestors 'none'", csp, name)
            self.assertNotIn("unsafe", csp, name)
            if kind == "page":
                self.assertIn("default-src 'self'", csp)
                self.assertIn("img-src 'self' data:", csp)
            if kind == "api":
                self.assertEqual(r.headers.get("cache-control"), "no-store", name)
        # A revalidated page keeps its policy: the 304's headers replace the cached ones.
        etag = w.get("/", auth=AUTH).headers["etag"]
        r = w.get("/", auth=AUTH, headers={"If-None-Match": etag})
        self.assertEqual(r.status, 304)
        self.assertEqual(r.headers.get("content-security-policy"),
                         w.get("/", auth=AUTH).headers["content-security-policy"])


class CrossSiteReadTest(Case):
    def test_downloads_refused_to_other_sites(self):
        w = self.h.start_web()
        for path in ("/api/clients/1/config", "/api/clients/1/qr", "/api/clients", "/api/status"):
            for headers in ({"Sec-Fetch-Site": "cross-site"}, {"Sec-Fetch-Site": "same-site"},
                            {"Origin": "http://evil.example"}):
                for method in ("GET", "HEAD"):
                    r = w.request(method, path, headers=headers)
                    body = b"" if method == "HEAD" else REFUSED
                    self.assertEqual((r.status, r.body), (403, body), (method, path, headers))
            # The other way: the page itself, the address bar, curl.
            for headers in ({"Sec-Fetch-Site": "same-origin"}, {"Sec-Fetch-Site": "none"}, {},
                            {"Origin": "http://127.0.0.1:8080"}):
                self.assertEqual(w.get(path, headers=headers).status, 200, (path, headers))
        r = w.get("/api/clients/1/config", headers={"Sec-Fetch-Site": "same-origin"})
        self.assertEqual((r.body, r.headers["cache-control"]), (b"[Interface]\nPrivateKey = secret-key\n", "no-store"))
        r = self.h.exec(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:8080/api/clients/1/qr"])
        self.assertEqual(r.stdout, "200")


class GuessingTest(Case):
    def test_lockout_and_its_end(self):
        w = self.h.start_web(env=AUTH_ENV)
        attacker, other = "127.0.0.20", "127.0.0.21"
        for i in range(10):
            r = w.get("/api/status", auth=("admin", "guess%d" % i), source=attacker)
            self.assertEqual(r.status, 401, i)
        t0 = time.time()
        for auth in (("admin", "guess-again"), AUTH):
            r = w.get("/api/status", auth=auth, source=attacker)
            self.assertEqual((r.status, r.body), (429, LOCKED), auth)
            self.assertTrue(55 <= int(r.headers["retry-after"]) <= 60, r.headers)
        r = w.get("/", auth=AUTH, source=attacker)
        self.assertEqual((r.status, r.body), (429, b"too many failed logins; try again later\n"))
        # Other addresses, and requests without credentials, are not affected.
        self.assertEqual(w.get("/api/status", auth=AUTH, source=other).status, 200)
        for _ in range(15):
            self.assertEqual(w.get("/api/status", source=other).status, 401)
        self.assertEqual(w.get("/api/status", auth=AUTH, source=other).status, 200)
        # One line per address per 10 s, naming the address and nothing else.
        out, err = w.output()
        self.assertEqual(re.findall(r"^WARN: authentication failed from .*$", err, re.M),
                         ["WARN: authentication failed from %s" % attacker])
        self.assertNotIn(AUTH[1], out + err)
        self.assertNotIn("guess", out + err)
        time.sleep(max(0, t0 + 61 - time.time()))
        self.assertEqual(w.get("/api/status", auth=AUTH, source=attacker).status, 200)
        r = w.get("/api/status", auth=("admin", "after"), source=attacker)
        self.assertEqual(r.status, 401)
        self.assertEqual(len(re.findall(r"^WARN: authentication failed from 127\.0\.0\.20$", w.output()[1], re.M)), 2)
        figure("guessing: 10 failures locked the address out for 60 s (429, Retry-After), other addresses served; "
               "one warning per address per 10 s")


    def test_rotation_through_one_ipv6_network(self):
        """Nine guesses from each /64 of one /56 in turn: the /56 is locked out after 30."""
        nets = ["2001:db8:7:1%02x::1" % i for i in range(5)]
        for a in nets + ["2001:db8:7:1ff::1", "2001:db8:8::1"]:
            self.h.ns.check(["/usr/sbin/ip", "-6", "addr", "add", a + "/128", "dev", "lo", "nodad"])
        w = self.h.start_web(["--addr", ":8080"], env=AUTH_ENV)

        def attempt(source, auth):
            s = w.host.ns.socket(socket.AF_INET6)
            s.settimeout(10)
            s.bind((source, 0))
            s.connect(("::1", w.port))
            token = base64.b64encode(("%s:%s" % auth).encode()).decode()
            s.sendall(("GET /api/status HTTP/1.1\r\nHost: [::1]\r\nAuthorization: Basic %s\r\n"
                       "Connection: close\r\n\r\n" % token).encode())
            head = reply_head(s)
            s.close()
            return int(head.split(b" ")[1])

        statuses = [attempt(nets[i // 9], ("admin", "guess%d" % i)) for i in range(36)]
        self.assertEqual(statuses, [401] * 30 + [429] * 6)
        self.assertEqual(attempt("2001:db8:7:1ff::1", AUTH), 429)  # a /64 not used yet, in that /56
        self.assertEqual(attempt("2001:db8:8::1", AUTH), 200)      # another /48
        figure("guessing from one IPv6 /56, nine per /64: %d of %d guesses answered before the lock-out of the /56"
               % (statuses.count(401), len(statuses)))


class CredentialsTest(Case):
    def test_children_never_see_the_credentials(self):
        w = self.h.start_web(env=AUTH_ENV)
        self.h.clear_calls()
        self.assertEqual(w.post("/api/clients", {"name": "tablet"}, auth=AUTH).status, 201)
        self.assertEqual(w.post("/api/server/restart", auth=AUTH).status, 200)
        self.assertEqual(w.post("/api/install-deps", auth=AUTH).status, 200)
        calls = self.h.calls()
        self.assertEqual({c["prog"] for c in calls} >= {"awg", "qrencode", "systemctl", "apt-get"}, True,
                         sorted({c["prog"] for c in calls}))
        for c in calls:
            self.assertFalse({"AWG_WEB_USER", "AWG_WEB_PASS"} & set(c["env"]), (c["prog"], c["args"]))
            self.assertNotIn(AUTH[1], repr(c["env"]))
        environ = self.h.read_bytes("/proc/%d/environ" % server_pid(self.h))
        self.assertNotIn(AUTH[1].encode(), environ)
        self.assertIn(b"AWG_CORVANE_DIR=", environ)


class AuditTest(Case):
    def test_one_line_per_state_changing_request(self):
        w = self.h.start_web(env=AUTH_ENV)
        w.post("/api/clients", {"name": "tablet"}, auth=AUTH)
        w.post("/api/clients/9/disable", auth=AUTH)
        w.delete("/api/clients/2", auth=AUTH)
        w.post("/api/server/stop", auth=("admin", "nope"))
        w.post("/api/server/stop", auth=AUTH, headers={"Sec-Fetch-Site": "cross-site"})
        w.post("/api/clients/1/comment", {"comment": "secret note"}, auth=AUTH, headers={"Host": "evil.example"})
        w.get("/api/clients", auth=AUTH)
        w.get("/api/clients/1/config", auth=AUTH)
        w.post("/", auth=AUTH)
        out = w.output()[0]
        lines = re.findall(r"^INFO: audit: .*$", out, re.M)
        self.assertEqual(lines, ["INFO: audit: 127.0.0.1 admin POST /api/clients 201",
                                 "INFO: audit: 127.0.0.1 admin POST /api/clients/9/disable 400",
                                 "INFO: audit: 127.0.0.1 admin DELETE /api/clients/2 200",
                                 "INFO: audit: 127.0.0.1 - POST /api/server/stop 401",
                                 "INFO: audit: 127.0.0.1 - POST /api/server/stop 403",
                                 "INFO: audit: 127.0.0.1 - POST /api/clients/1/comment 421"])
        for secret in (AUTH[1], "nope", "secret note", "tablet\""):
            self.assertNotIn(secret, out + w.output()[1])
        w.stop()
        w = self.h.start_web(port=8081)
        w.post("/api/server/sync", {"restart": False})
        self.assertEqual(re.findall(r"^INFO: audit: .*$", w.output()[0], re.M),
                         ["INFO: audit: 127.0.0.1 - POST /api/server/sync 200"])


    def test_refusals_are_counted_not_logged_one_by_one(self):
        w = self.h.start_web(env=AUTH_ENV)
        attacker, n = "127.0.0.30", 300
        t0 = time.time()
        for i in range(n):
            self.assertEqual(w.post("/api/server/stop", source=attacker).status, 401, i)
        flood = time.time() - t0
        for i in range(3):
            self.assertEqual(w.post("/api/clients/9/disable", auth=AUTH, source=attacker).status, 400)
        refused = "INFO: audit: %s - POST /api/server/stop 401" % attacker
        admitted = "INFO: audit: %s admin POST /api/clients/9/disable 400" % attacker
        out = w.output()[0]
        lines = re.findall(r"^INFO: audit: .*$", out, re.M)
        self.assertEqual(lines[-3:], [admitted] * 3)
        self.assertEqual(lines[0], refused)
        self.assertLessEqual(len(lines) - 3, 1 + int(flood // 10), lines[:3])
        # After the pause the next refusal is logged with the count of those left out.
        time.sleep(max(0, t0 + 10.5 - time.time()))
        w.post("/api/server/stop", source=attacker)
        last = re.findall(r"^INFO: audit: .*$", w.output()[0], re.M)[-1]
        self.assertRegex(last, "^" + re.escape(refused) + r" and [0-9,]+ more$")
        if flood < 10:
            self.assertEqual(last, refused + " and %d more" % (n - 1))
        figure("audit: %d refused requests in %.1f s from one address gave %d line(s), then one with the count; "
               "every admitted request its own line" % (n, flood, len(lines) - 3))



class SlowClientsTest(Case):
    """1,100 unauthenticated connections that send a byte every 6 s, while an authenticated
    client from another address is served."""

    def setUp(self):
        super().setUp()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4096:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))

    def flood(self, w, sources, n=1100, seconds=25):
        """Opens n slow connections round-robin from sources and keeps them trickling; returns
        the figures: connections held at 1 s, at 16 s and at the end, and the latencies of the
        authenticated requests made meanwhile."""
        conns = []
        start = time.time()
        for i in range(n):
            s = w.host.ns.socket()
            s.bind((sources[i % len(sources)], 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", w.port))
            s.setblocking(False)
            conns.append(s)
        # Half announce a body and never send it, half send their headers byte by byte.
        heads = [b"POST /api/clients HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n",
                 b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100]
        start = time.time()  # the flood is on
        poller = select.poll()
        by_fd = {}
        for i, s in enumerate(conns):
            by_fd[s.fileno()] = i
            poller.register(s, select.POLLIN)
        sent = [0] * n
        open_ = set(range(n))
        held = {}
        latencies, statuses = [], []
        stop = threading.Event()

        def legit():
            while not stop.is_set():
                t = time.time()
                r = w.get("/api/status", auth=AUTH, timeout=30)
                latencies.append(time.time() - t)
                statuses.append(r.status)
                stop.wait(1)

        client = threading.Thread(target=legit)
        client.start()
        next_byte = start
        try:
            while time.time() - start < seconds:
                now = time.time()
                if now >= next_byte:
                    for i in list(open_):
                        head = heads[i % 2]
                        if i % 2 == 0 and sent[i] == 0:
                            chunk = head
                        elif i % 2 == 1 and sent[i] < len(head):
                            chunk = head[sent[i]:sent[i] + 1]
                        else:
                            chunk = b"x"
                        try:
                            sent[i] += conns[i].send(chunk)
                        except (BlockingIOError, OSError):
                            pass
                    next_byte = now + 6
                for fd, _ in poller.poll(200):
                    i = by_fd[fd]
                    try:
                        if conns[i].recv(65536) == b"":
                            open_.discard(i)
                            poller.unregister(fd)
                    except (ConnectionResetError, OSError):
                        open_.discard(i)
                        poller.unregister(fd)
                for mark in (1, 16):
                    if mark not in held and time.time() - start >= mark:
                        held[mark] = len(open_)
        finally:
            stop.set()
            client.join()
            held["end"] = len(open_)
            for s in conns:
                s.close()
        return held, latencies, statuses

    def check_flood(self, sources, most_held):
        w = self.h.start_web(env=AUTH_ENV)
        floor = []
        for _ in range(10):
            t = time.time()
            self.assertEqual(w.get("/api/status", auth=AUTH).status, 200)
            floor.append(time.time() - t)
        held, latencies, statuses = self.flood(w, sources)
        self.assertEqual(set(statuses), {200})
        self.assertLessEqual(held[1], most_held)
        self.assertEqual(held["end"], 0)
        self.assertIsNone(w.proc.poll())
        median = sorted(latencies)[len(latencies) // 2]
        figure("slow flood, 1100 connections from %d addresses: %d held after 1 s, %d after 16 s, %d after 25 s; "
               "%d authenticated GET /api/status from another address meanwhile, slowest %.0f ms, median %.0f ms "
               "(%.1fx the median of %.0f ms without the flood)" % (
                   len(sources), held[1], held[16], held["end"], len(latencies), 1000 * max(latencies),
                   1000 * median, median / sorted(floor)[5], 1000 * sorted(floor)[5]))

    def test_admitted_upload_outlives_a_flood(self):
        """An authenticated restore upload under way is never the connection a newcomer displaces."""
        w = self.h.start_web(env=AUTH_ENV)
        body = b"x" * 4096
        up = start_upload(w, len(body), source="127.0.0.40")
        up.sendall(body[:100])
        flood = []
        for i in range(600):
            s = w.host.ns.socket()
            s.bind(("127.0.0.%d" % (50 + i % 10), 0))
            s.connect(("127.0.0.1", w.port))
            s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            flood.append(s)
        # The newcomers beyond the cap displaced connections that had not been admitted.
        closed, deadline = set(), time.time() + 20
        while len(closed) < 600 + 1 - 512 and time.time() < deadline:
            for i, s in enumerate(flood):
                if i not in closed and select.select([s], [], [], 0)[0]:
                    closed.add(i)
            time.sleep(0.05)
        self.assertGreaterEqual(len(closed), 600 + 1 - 512)
        up.sendall(body[100:])
        reply = reply_head(up)
        for s in flood:
            s.close()
        up.close()
        self.assertTrue(reply.startswith(b"HTTP/1.1 409"), reply[:200])
        figure("upload under a flood: 600 unadmitted connections from 10 addresses, %d displaced; the admitted "
               "upload was answered" % len(closed))

    def test_one_restore_upload_at_a_time(self):
        """Each upload is held whole in memory: a second one waits for the first to be done."""
        w = self.h.start_web(env=AUTH_ENV)
        before = resident_mb(self.h)
        size = 60 << 20
        up = start_upload(w, size)
        up.sendall(b"x" * (size - 1))
        busy = jtext({"error": "another backup is being uploaded; try again once it is done"})
        token = base64.b64encode(("%s:%s" % AUTH).encode()).decode()
        head = ("POST /api/restore HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n"
                "Content-Length: %d\r\n\r\n" % (token, size)).encode()
        answers = []

        def blind():  # sends headers and body without waiting to be asked
            s = w.host.ns.socket()
            s.settimeout(60)
            s.connect(("127.0.0.1", w.port))
            try:
                s.sendall(head + b"y" * size)
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused before its body, as it should be
            answers.append(reply_head(s)[:12])
            s.close()

        others = [threading.Thread(target=blind) for _ in range(5)]
        for t in others:
            t.start()
        for t in others:
            t.join()
        held = resident_mb(self.h)
        # A refusal, answered or cut while the body was still on its way; never received.
        self.assertEqual([a for a in answers if a not in (b"HTTP/1.1 503", b"")], [], answers)
        r = w.request("POST", "/api/restore", body=b"y" * 1000, auth=AUTH)
        self.assertEqual((r.status, r.body, r.headers.get("retry-after")), (503, busy, "30"))
        # Without credentials nothing is learnt, and nothing is taken.
        self.assertEqual(w.post("/api/restore", body=b"z", source="127.0.0.41").status, 401)
        up.sendall(b"x")
        self.assertTrue(reply_head(up).startswith(b"HTTP/1.1 409"))
        up.close()
        # Once the first is answered the next one is received; one given up half-way frees the slot too.
        self.assertEqual(w.request("POST", "/api/restore", body=b"y" * 1000, auth=AUTH).status, 409)
        gone = start_upload(w, size)
        gone.sendall(b"x" * 1000)
        gone.close()
        deadline = time.time() + 20
        while True:
            status = w.request("POST", "/api/restore", body=b"y" * 1000, auth=AUTH).status
            if status != 503 or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(status, 409)
        self.assertLess(held - before, 2 * size / (1 << 20))
        figure("restore uploads: one of 60 MiB received while 5 more were answered 503; the server grew from "
               "%.0f MB to %.0f MB" % (before, held))

    def test_flood_from_few_addresses(self):
        """Each address keeps at most 64 connections."""
        self.check_flood(["127.0.0.%d" % i for i in range(2, 6)], 4 * 64)

    def test_flood_from_many_addresses(self):
        """The total stays at 512; newcomers displace the connections that waited longest."""
        self.check_flood(["127.0.1.%d" % i for i in range(1, 111)], 512)


class TLSTest(Case):
    def make_pair(self, name, cn="127.0.0.1", kind=("ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")):
        key, cert = "/tmp/%s.key" % name, "/tmp/%s.pem" % name
        self.h.check(["/usr/bin/openssl", "req", "-x509", "-newkey", *kind,
                      "-nodes", "-days", "2", "-subj", "/CN=%s" % cn, "-addext", "subjectAltName=IP:127.0.0.1",
                      "-keyout", key, "-out", cert])
        return cert, key

    def test_https_with_a_self_signed_pair(self):
        cert, key = self.make_pair("one")
        w = self.h.start_web(["--tls-cert", cert, "--tls-key", key], env=AUTH_ENV, port=8443)
        self.assertTrue(w.output()[0].startswith(
            "INFO: AmneziaWG web UI listening on https://127.0.0.1:8443 (theme: classic, ui-mode: dark)\n"),
            w.output())
        r = self.h.exec(["curl", "-s", "--cacert", cert, "-u", "%s:%s" % AUTH, "https://127.0.0.1:8443/"])
        self.assertEqual(r.status, 0, r)
        self.assertIn('<html lang="en" data-theme="dark"', r.stdout)
        r = self.h.exec(["curl", "-s", "--cacert", cert, "-u", "%s:%s" % AUTH,
                         "https://127.0.0.1:8443/api/clients/1/config"])
        self.assertEqual(r.stdout, "[Interface]\nPrivateKey = secret-key\n")
        # Plain HTTP to the TLS port gets no HTTP answer.
        reply = raw(w, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertFalse(reply.startswith(b"HTTP/"), reply[:100])
        # Without the CA, curl refuses the certificate.
        self.assertNotEqual(self.h.exec(["curl", "-s", "https://127.0.0.1:8443/"]).status, 0)
        # The environment names the files as well.
        w.stop()
        w = self.h.start_web(env=dict(AUTH_ENV, AWG_WEB_TLS_CERT=cert, AWG_WEB_TLS_KEY=key), port=8444)
        r = self.h.exec(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", cert, "-u", "%s:%s" % AUTH,
                         "https://127.0.0.1:8444/app.js"])
        self.assertEqual(r.stdout, "200")

    def test_only_tls_1_2_and_1_3_with_forward_secrecy(self):
        rows = [  # key of the pair, oldest and newest version the client offers, its TLS 1.2 suites, served
            ("rsa", ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1, "DEFAULT:@SECLEVEL=0", False),
            ("rsa", ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1_1, "DEFAULT:@SECLEVEL=0", False),
            ("rsa", ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2, "AES128-GCM-SHA256:AES256-GCM-SHA384", False),
            ("rsa", ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA", False),
            ("rsa", ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-AES128-GCM-SHA256", True),
            ("rsa", ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-CHACHA20-POLY1305", True),
            ("ec", ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES256-GCM-SHA384", True),
            ("ec", ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1, "DEFAULT:@SECLEVEL=0", False),
            ("rsa", ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3, "DEFAULT", True),
            ("ec", ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3, "DEFAULT", True),
        ]
        kinds = {"rsa": ("rsa:2048",), "ec": ("ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")}
        servers = {}
        for port, kind in enumerate(kinds, 8445):
            cert, key = self.make_pair(kind, kind=kinds[kind])
            servers[kind] = self.h.start_web(["--tls-cert", cert, "--tls-key", key], env=AUTH_ENV, port=port)
        seen = []
        for kind, oldest, newest, suites, served in rows:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                ctx.minimum_version, ctx.maximum_version = oldest, newest
            ctx.set_ciphers(suites)
            s = servers[kind].host.ns.socket()
            s.settimeout(10)
            s.connect(("127.0.0.1", servers[kind].port))
            try:
                with ctx.wrap_socket(s) as t:
                    got = (t.version(), t.cipher()[0])
            except (ssl.SSLError, ConnectionResetError) as e:
                got = None
                why = e
            row = (kind, oldest.name, newest.name, suites)
            self.assertEqual(got is not None, served, (row, got if got else why))
            if got:
                seen.append("%s %s" % got)
        figure("TLS: served %s; refused TLS 1.0, 1.1, RSA key exchange and CBC suites" % ", ".join(seen))

    def test_bad_pairs_stop_the_start(self):
        cert, key = self.make_pair("one")
        _, other_key = self.make_pair("two")
        self.h.write("/tmp/junk.pem", "not a certificate\n")
        rows = [
            (["--tls-cert", cert, "--tls-key", other_key], {},
             r"ERROR: TLS key /tmp/two.key and certificate /tmp/one.pem do not go together: .+\n"),
            (["--tls-cert", "/tmp/junk.pem", "--tls-key", key], {},
             r"ERROR: TLS key /tmp/one.key and certificate /tmp/junk.pem do not go together: .+\n"),
            (["--tls-cert", "/tmp/missing.pem", "--tls-key", key], {},
             r"ERROR: Cannot read the TLS certificate: open /tmp/missing.pem: No such file or directory\n"),
            (["--tls-cert", cert, "--tls-key", "/tmp"], {},
             r"ERROR: Cannot read the TLS key: read /tmp: Is a directory\n"),
            (["--tls-cert", cert], {},
             r"ERROR: --tls-cert and --tls-key go together: give both files or neither\n"),
            ([], {"AWG_WEB_TLS_KEY": key},
             r"ERROR: --tls-cert and --tls-key go together: give both files or neither\n"),
            (["--tls-key"], {}, r"ERROR: --tls-key requires a value \(a PEM private key file\)\n"),
        ]
        for args, env, pattern in rows:
            r = self.h.run(["web", "--addr", "127.0.0.1:8443"] + args, env=dict(AUTH_ENV, **env), timeout=20)
            self.assertEqual((r.status, r.stdout), (1, ""), args)
            self.assertRegex(r.stderr, "^" + pattern + "$")

    def test_public_address_needs_authentication(self):
        msg = ("ERROR: Refusing to serve 0.0.0.0:8080 without authentication: set AWG_WEB_USER and AWG_WEB_PASS, or "
               "give --insecure if something else guards that address\n")
        for addr in ("0.0.0.0:8080", ":8080", "[::]:8080", "vpn.example.com:8080"):
            r = self.h.run(["web", "--addr", addr], timeout=20)
            self.assertEqual((r.status, r.stdout, r.stderr), (1, "", msg.replace("0.0.0.0:8080", addr)), addr)
        # The other way: --insecure, authentication, and loopback addresses.
        for args, env, port in ((["--addr", "0.0.0.0:8090", "--insecure"], None, 8090),
                                (["--addr", "0.0.0.0:8091"], AUTH_ENV, 8091),
                                (["--addr", "127.0.0.2:8092"], None, 8092),
                                (["--addr", "localhost:8093"], None, 8093)):
            p = self.h.popen([self.h._binary(), "web"] + args, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            deadline = time.time() + 15
            while True:
                s = self.h.ns.socket()
                try:
                    s.connect(("127.0.0.1" if port != 8092 else "127.0.0.2", port))
                    break
                except OSError:
                    if p.poll() is not None:
                        self.fail((args, p.communicate()))
                    self.assertLess(time.time(), deadline, args)
                    time.sleep(0.05)
                finally:
                    s.close()
            p.terminate()
            out, err = p.communicate(timeout=10)
            if env:
                self.assertIn("WARN: the password crosses the network in the clear; use --tls-cert and --tls-key, "
                              "or a TLS reverse proxy\n", out)


if __name__ == "__main__":
    unittest.main()
