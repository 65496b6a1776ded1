"""Share links in the sandbox: the share and unshare commands, the public page and its files at
/c/TOKEN, uses and expiry on a faked clock, revocation, the one 404 for every dead token, the
links' own listener, the guessing budget, the admin routes, backup and restore, and that no
token reaches a log line.

The clock is set through AWG_CORVANE_FAKE_NOW, the path of a file that the server reads at
every call.
"""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clients_test  # noqa: E402

NOW = 1800576000  # 2027-01-22 00:00:00 UTC
LINK = re.compile(r"^(https?://[^/]+)/c/([A-Za-z0-9_-]{22})$")
SHARE_PORT = 8443


class ShareCase(clients_test.ClientsTest):
    """A running interface with two clients, a faked clock and helpers for links."""

    def setUp(self):
        super().setUp()
        self.clock = self.prog + "/fake_now"
        self.set_now(NOW)
        self.h.set_up("awg0")
        for n in ("phone", "laptop"):
            self.ok("create", n)

    def set_now(self, t):
        self.now = t
        self.h.write(self.clock, str(t))

    def env(self):
        return {"AWG_CORVANE_FAKE_NOW": self.clock}

    def run_tool(self, *args):
        return self.h.run(list(args), env=self.env())

    def share(self, *args):
        """A new link from the command line: (base, token)."""
        r = self.ok("share", *args)
        m = LINK.match(r.stdout.splitlines()[0])
        self.assertIsNotNone(m, r.stdout)
        return m.group(1), m.group(2)

    def web(self, *args, env=None):
        e = self.env()
        e.update(env or {})
        self.w = self.h.start_web(list(args), env=e)
        return self.w

    def links(self):
        path = self.prog + "/data/awg_shares.json"
        return json.loads(self.h.read(path))["links"] if self.h.exists(path) else []

    def gone_page(self):
        with open(os.environ["AWG_WEBROOT"] + "/share/gone.html", "rb") as f:
            return f.read()

    def assertGone(self, r, what):
        self.assertEqual((r.status, r.body), (404, self.gone_page()), what)


class CommandTest(ShareCase):

    def test_share_list_unshare(self):
        base, token = self.share("1")
        self.assertEqual(base, "https://" + self.cfg["PublicIP"])
        [l] = self.links()
        self.assertEqual(self.h.mode(self.prog + "/data/awg_shares.json"), 0o600)
        phone = self.client("phone")
        self.assertEqual((l["client_id"], l["client_key"], l["created_at"], l["expires_at"], l["uses_left"]),
                         (1, phone["public_key"], NOW, NOW + 86400, 1))
        self.assertEqual(len(l["digest"]), 64)
        self.assertNotIn(token, self.h.read(self.prog + "/data/awg_shares.json"))
        self.assertEqual(l["id"], l["digest"][:8])
        self.assertNotEqual(l["id"], token[:8])

        base, token2 = self.share("2", "--expires", "7d", "--uses", "unlimited", "--url", "https://vpn.example.com:8443/")
        self.assertEqual(base, "https://vpn.example.com:8443")
        base, _ = self.share("1", "--uses", "3")
        self.assertEqual(base, "https://vpn.example.com:8443", "the --url given once is kept")
        listed = self.ok("share", "--list").stdout.splitlines()
        self.assertEqual(listed[0].split(), ["ID", "CLIENT", "CREATED", "EXPIRES", "USES", "LEFT", "LAST", "USED", "FROM"])
        self.assertEqual(len(listed), 4)
        self.assertIn("2 (laptop)", listed[2])
        self.assertIn("unlimited", listed[2])
        self.assertIn("2027-01-29 00:00 UTC", listed[2])
        for line in listed:
            self.assertNotIn(token, line)
            self.assertNotIn(token2, line)

        r = self.ok("unshare", l["id"])
        self.assertIn("INFO: Share link %s of client 1 revoked" % l["id"], r.stdout)
        self.ok("unshare", token2)
        self.assertEqual([x["client_id"] for x in self.links()], [1])
        r = self.ok("unshare", "1")
        self.assertIn("INFO: 1 share link of client 1 (phone) revoked", r.stdout)
        self.assertEqual(self.links(), [])

    def test_bad_values_change_nothing(self):
        self.share("1")
        self.ok("disable", "2")
        before = self.snapshot()
        cases = [
            (["share", "1", "--expires", "soon"], 'Invalid expires value "soon": expected a date (2027-01-31), '
             'a date and time (2027-01-31T18:00, UTC unless a zone such as +02:00 follows) or a duration (30d, 12h, 2w)'),
            (["share", "1", "--expires", "2027-01-01"], 'Invalid expires value "2027-01-01": that time has passed'),
            (["share", "1", "--uses", "0"], 'Invalid uses value "0": give a number from 1 to 1000, or unlimited'),
            (["share", "1", "--uses", "1001"], 'Invalid uses value "1001": give a number from 1 to 1000, or unlimited'),
            (["share", "1", "--url", "vpn.example.com"], 'Invalid share URL "vpn.example.com": give the scheme and '
             'host the phones reach, e.g. https://vpn.example.com or https://203.0.113.5:8443'),
            (["share", "1", "--uses"], "--uses requires a value"),
            (["share", "1", "--forever"], "Unknown share option: --forever"),
            (["share", "9"], "Client with ID 9 not found"),
            (["share", "2"], "Client 2 (laptop) is DISABLED: enable it before sharing its configuration"),
            (["share"], "Missing client ID: share <id> [options] or share --list"),
            (["unshare", "0123abcd"], "No share link has that ID or token"),
            (["unshare", "AAAAAAAAAAAAAAAAAAAAAA"], "No share link has that ID or token"),
            (["unshare", "9"], "Client with ID 9 not found"),
        ]
        for args, message in cases:
            self.fails(args, message)
        self.assertEqual(self.snapshot(), before)


class PublicPageTest(ShareCase):

    def admin_download(self, w, what="config"):
        r = w.get("/api/clients/1/" + what)
        self.assertEqual(r.status, 200, r)
        return r

    def test_the_link_serves_the_current_configuration(self):
        _, token = self.share("1", "--uses", "unlimited")
        w = self.web()
        page = w.get("/c/" + token)
        self.assertEqual(page.status, 200, page)
        self.assertIn(b"<strong id=\"clientName\">phone</strong>", page.body)
        self.assertNotIn(b"app.js", page.body)
        for name, want in [("cache-control", "no-store"), ("referrer-policy", "no-referrer"),
                           ("x-robots-tag", "noindex, nofollow"), ("x-frame-options", "DENY")]:
            self.assertEqual(page.headers.get(name), want, name)
        csp = page.headers["content-security-policy"]
        self.assertIn("script-src 'self'", csp)
        self.assertNotIn("unsafe-inline", csp)
        self.assertIn("default-src 'none'", csp)
        self.assertNotIn(b"<script>", page.body, "no inline script")

        for what in ("config", "qr"):
            mine, theirs = w.get("/c/%s/%s" % (token, what)), self.admin_download(w, what)
            self.assertEqual(mine.body, theirs.body, what)
            for name in ("content-type", "content-disposition"):
                self.assertEqual(mine.headers.get(name), theirs.headers.get(name), (what, name))
            self.assertEqual(mine.headers.get("cache-control"), "no-store")
        before = w.get("/c/%s/config" % token).body

        self.ok("server-set", "--endpoint", "198.51.100.77")
        after = w.get("/c/%s/config" % token)
        self.assertIn(b"Endpoint = 198.51.100.77:", after.body)
        self.assertNotEqual(after.body, before)
        self.assertEqual(after.body, self.admin_download(w).body)
        self.assertEqual(self.h.decode_qr(self.prog + "/awg_clients/phone.png"), after.body)
        self.assertEqual(w.get("/c/%s/qr" % token).body, self.admin_download(w, "qr").body)

        for path in ("/c/static/share.js", "/c/static/share.css"):
            r = w.get(path)
            self.assertEqual(r.status, 200, path)
            self.assertEqual(r.headers["cache-control"], "no-store")

    def test_uses_and_expiry_on_a_faked_clock(self):
        _, two = self.share("1", "--uses", "2")
        _, hour = self.share("2", "--expires", "1h", "--uses", "unlimited")
        w = self.web()
        fetch = lambda t, src="127.0.0.1", what="config": w.get("/c/%s/%s" % (t, what), source=src)  # noqa: E731
        steps = [
            ("the page counts no use", lambda: w.get("/c/" + two), 200, 2),
            ("nor does HEAD, which sends no body", lambda: w.request("HEAD", "/c/%s/config" % two), 200, 2),
            ("the first fetch counts", lambda: fetch(two), 200, 1),
            ("its QR within the window is the same use", lambda: fetch(two, what="qr"), 200, 1),
            ("another address counts", lambda: fetch(two, "127.0.0.2"), 200, 0),
            ("a third address finds it used up", lambda: fetch(two, "127.0.0.3"), 404, 0),
            ("the page of a used-up link is gone too", lambda: w.get("/c/" + two, source="127.0.0.3"), 404, 0),
        ]
        for what, call, status, left in steps:
            r = call()
            self.assertEqual(r.status, status, (what, r))
            self.assertEqual([l["uses_left"] for l in self.links() if l["client_id"] == 1], [left], what)
        [used] = [l for l in self.links() if l["client_id"] == 1]
        self.assertEqual((used["last_used_at"], used["last_used_from"]), (NOW, "127.0.0.2"))

        self.set_now(NOW + 600)
        self.assertGone(fetch(two, "127.0.0.2"), "the window has closed")
        self.assertEqual(fetch(hour).status, 200)
        self.set_now(NOW + 3600)
        self.assertGone(fetch(hour), "expired")
        self.assertGone(w.get("/c/" + hour), "expired page")
        listed = self.ok("share", "--list").stdout
        self.assertIn("2027-01-22 01:00 UTC (expired)", listed)
        self.assertRegex(listed, r"2 \(laptop\) .* 2027-01-22 00:10 UTC +127\.0\.0\.1")

    def test_revoked_by_unshare_delete_disable_and_limits(self):
        w = self.web()
        cases = [
            ("unshare by ID", lambda t: self.ok("unshare", [l["id"] for l in self.links()][-1])),
            ("unshare by token", lambda t: self.ok("unshare", t)),
            ("disable", lambda t: self.ok("disable", "1")),
            ("disable through the API", lambda t: w.post("/api/clients/1/disable")),
            ("an expiry the enforcement meets", lambda t: (self.ok("limit", "1", "--expires", "1h"),
                                                           self.set_now(self.now + 3600), self.ok("enforce"))),
            ("delete", lambda t: self.ok("delete", "1")),
        ]
        for what, revoke in cases:
            self.set_now(NOW)
            if what != cases[0][0]:
                self.ok("limit", "1", "--no-expiry")
                if self.client("phone")["is_enabled"] == "DISABLED":
                    self.ok("enable", "1")
            _, token = self.share("1", "--uses", "unlimited")
            self.assertEqual(w.get("/c/%s/config" % token).status, 200, what)
            revoke(token)
            self.assertEqual([l for l in self.links() if l["client_id"] == 1], [], what)
            for path in ("/c/" + token, "/c/%s/config" % token, "/c/%s/qr" % token):
                self.assertGone(w.get(path, source="127.0.0.5"), (what, path))
        _, token = self.share("2", "--uses", "unlimited")
        self.assertEqual(w.delete("/api/clients/2").status, 200)
        self.assertEqual(self.links(), [], "delete through the API")
        self.assertGone(w.get("/c/%s/config" % token), "delete through the API")

    def test_link_not_inherited_by_a_new_client_of_the_same_id(self):
        _, token = self.share("2", "--uses", "unlimited")
        links = self.h.read(self.prog + "/data/awg_shares.json")
        self.ok("delete", "2")
        self.ok("create", "tablet")
        self.assertEqual(self.client("tablet")["id"], 2)
        # Even a links file that kept the record (written back by hand) serves nothing.
        self.h.write(self.prog + "/data/awg_shares.json", links, 0o600)
        w = self.web()
        self.assertGone(w.get("/c/%s/config" % token), "another client's configuration")

    def test_every_dead_token_gets_the_same_page(self):
        _, used = self.share("1")
        _, expired = self.share("1", "--expires", "1h")
        _, revoked = self.share("1")
        _, live = self.share("2")
        self.ok("unshare", revoked)
        w = self.web()
        self.assertEqual(w.get("/c/%s/config" % used).status, 200)
        self.set_now(NOW + 3600)
        tokens = [("used up", used, "127.0.0.9"), ("expired", expired, None), ("revoked", revoked, None),
                  ("unknown", "A" * 22, None), ("not a token", "abc", None), ("too long", "A" * 64, None),
                  ("live token's digest", self.links()[-1]["digest"][:22], None)]
        for what, t, src in tokens:
            for path in ("/c/" + t, "/c/%s/config" % t, "/c/%s/qr" % t):
                r = w.get(path, source=src) if src else w.get(path)
                self.assertGone(r, (what, path))
                self.assertEqual((r.headers["cache-control"], r.headers["x-robots-tag"]), ("no-store", "noindex, nofollow"))
        self.assertEqual(w.get("/c/%s/config" % live).status, 200, "the live one still serves")
        for path in ("/c/", "/c/%s/" % live, "/c/%s/config/x" % live, "/c/%s/../%s" % (live, live), "/c//" + live):
            self.assertEqual(w.get(path).status, 404, path)
        self.assertEqual(w.post("/c/%s/config" % live).status, 404)


class ListenerTest(ShareCase):

    ADMIN_PATHS = [
        ("GET", "/"), ("GET", "/index.html"), ("GET", "/app.js"), ("GET", "/style.css"), ("GET", "/metrics"),
        ("GET", "/api/status"), ("GET", "/api/clients"), ("GET", "/api/clients/1/config"),
        ("GET", "/api/clients/1/qr"), ("GET", "/api/backup"), ("POST", "/api/clients"),
        ("DELETE", "/api/clients/1"), ("POST", "/api/login"), ("GET", "/api/session"),
        ("POST", "/api/clients/1/share"), ("GET", "/api/clients/1/shares"), ("GET", "/c/../api/clients"),
        ("GET", "/c/static/../../api/clients"), ("GET", "/c/static/app.js"), ("GET", "/c/static/index.html"),
        ("GET", "/C/static/share.js"), ("GET", "/api/../c/static/share.js"),
    ]

    def test_the_share_listener_serves_links_only(self):
        _, token = self.share("1", "--uses", "unlimited")
        w = self.web("--share-addr", "127.0.0.1:%d" % SHARE_PORT)
        out = w.output()[0]
        self.assertIn("INFO: share links listening on http://127.0.0.1:%d (only /c/...)" % SHARE_PORT, out)
        pub = clients_test.sandbox.Web(self.h, w.proc, SHARE_PORT, w._out, w._err)
        before = self.snapshot()
        for method, path in self.ADMIN_PATHS:
            r = pub.request(method, path, body={} if method == "POST" else None)
            self.assertEqual(r.status, 404, (method, path, r))
            self.assertNotIn(b"phone", r.body, path)
        self.assertEqual(self.snapshot()[0], before[0], "nothing changed")
        self.assertEqual(pub.get("/c/%s/config" % token).body, w.get("/api/clients/1/config").body)
        self.assertEqual(pub.get("/c/" + token, headers={"Host": "evil.example"}).status, 421)
        self.assertEqual(pub.get("/c/" + token, headers={"Host": "127.0.0.1:%d" % SHARE_PORT}).status, 200)
        # The admin listener serves the links too.
        self.assertEqual(w.get("/c/%s/config" % token).status, 200)

    def test_the_share_listener_speaks_the_same_tls(self):
        key, cert = "/tmp/share.key", "/tmp/share.pem"
        self.h.check(["/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                      "-keyout", key, "-out", cert])
        w = self.web("--tls-cert", cert, "--tls-key", key, "--share-addr", "127.0.0.1:%d" % SHARE_PORT)
        self.assertIn("INFO: share links listening on https://127.0.0.1:%d (only /c/...)" % SHARE_PORT, w.output()[0])
        made = self.h.exec(["curl", "-s", "--cacert", cert, "-X", "POST", "-H", "Content-Type: application/json",
                            "-d", "{}", "https://127.0.0.1:8080/api/clients/1/share"])
        link = json.loads(made.stdout)["link"]
        self.assertEqual(link.rsplit("/c/", 1)[0], "https://%s:%d" % (self.cfg["PublicIP"], SHARE_PORT))
        url = "https://127.0.0.1:%d/c/%s/config" % (SHARE_PORT, link.rsplit("/c/", 1)[1])
        r = self.h.exec(["curl", "-s", "--cacert", cert, url])
        self.assertEqual((r.status, r.stdout), (0, self.h.read(self.prog + "/awg_clients/phone.conf")))
        r = self.h.exec(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:%d/c/x" % SHARE_PORT])
        self.assertNotEqual(r.stdout, "404", "no plain HTTP beside TLS")

    def test_env_variable_and_default_base(self):
        w = self.web(env={"AWG_WEB_SHARE_ADDR": "127.0.0.1:%d" % SHARE_PORT})
        r = w.post("/api/clients/1/share", {})
        self.assertEqual(r.status, 201, r)
        self.assertEqual(r.json()["link"].rsplit("/c/", 1)[0], "http://%s:%d" % (self.cfg["PublicIP"], SHARE_PORT))
        w.stop()
        w = self.web("--host", "vpn.example.com", "--share-addr", "127.0.0.1:443")
        self.assertEqual(w.post("/api/clients/1/share", {}).json()["link"].rsplit("/c/", 1)[0],
                         "http://vpn.example.com:443")

    def test_with_accounts_the_links_need_no_sign_in(self):
        r = self.h.run(["user", "add", "alice", "--password-stdin"], stdin="alice-long-password\n")
        self.assertEqual(r.status, 0, r)
        _, token = self.share("1")
        w = self.web()
        self.assertEqual(w.get("/api/clients/1/config").status, 401)
        self.assertEqual(w.get("/c/" + token).status, 200)
        self.assertEqual(w.get("/c/%s/config" % token).status, 200)
        self.assertEqual(w.get("/c/static/share.js").status, 200)


class GuessingTest(ShareCase):

    def test_budget_of_unknown_tokens_then_429_and_a_warn_line(self):
        _, token = self.share("1", "--uses", "unlimited")
        w = self.web()
        for i in range(20):
            self.assertEqual(w.get("/c/%021dA" % i).status, 404, i)
        r = w.get("/c/" + "B" * 22)
        self.assertEqual(r.status, 429)
        self.assertIn("retry-after", r.headers)
        self.assertEqual(w.get("/c/%s/config" % token).status, 429, "the budget holds for a real token too")
        self.assertEqual(w.get("/c/%s/config" % token, source="127.0.0.2").status, 200, "another address is not affected")
        err = w.output()[1]
        self.assertRegex(err, r"(?m)^WARN: unknown share link from 127\.0\.0\.1$")
        self.assertLessEqual(err.count("unknown share link"), 3, "reported at most every 10 s per address")


class APITest(ShareCase):

    def test_make_list_revoke_through_the_api(self):
        w = self.web()
        r = w.post("/api/clients/1/share", {"expires": "7d", "uses": 3})
        self.assertEqual(r.status, 201, r)
        made = r.json()
        m = LINK.match(made["link"])
        self.assertIsNotNone(m, made)
        token = m.group(2)
        self.assertEqual((made["client_id"], made["expires_at"], made["uses_left"]), (1, NOW + 7 * 86400, 3))
        self.assertTrue(made["qr"].startswith("data:image/png;base64,"))
        self.assertEqual(r.headers["cache-control"], "no-store")
        self.assertEqual(w.post("/api/clients/1/share", {"uses": "unlimited"}).json()["uses_left"], -1)

        listed = w.get("/api/clients/1/shares")
        self.assertEqual(listed.status, 200)
        self.assertEqual([l["id"] for l in listed.json()], [l["id"] for l in self.links()])
        self.assertNotIn(token.encode(), listed.body)
        self.assertEqual(w.get("/api/clients/2/shares").json(), [])
        clients = {c["id"]: c for c in w.get("/api/clients").json()}
        self.assertEqual(clients[1].get("shares"), 2)
        self.assertNotIn("shares", clients[2], "a client without links reads as before")

        cases = [
            ({"uses": 0}, 'Invalid uses value "0": give a number from 1 to 1000, or unlimited'),
            ({"expires": "yesterday"}, None),
            ({"uses": True}, "invalid JSON body"),
            ([], "invalid JSON body"),
        ]
        for body, msg in cases:
            r = w.post("/api/clients/1/share", body)
            self.assertEqual(r.status, 400, body)
            if msg:
                self.assertEqual(r.json()["error"], msg)
        self.assertEqual(w.delete("/api/shares/" + made["id"]).json(), {"id": made["id"], "status": "revoked"})
        self.assertEqual(w.delete("/api/shares/" + made["id"]).status, 400)
        self.assertEqual(w.delete("/api/shares/" + token).status, 400, "never a token in an admin URL")
        self.assertGone(w.get("/c/%s/config" % token), "revoked through the API")
        self.assertIn("audit: 127.0.0.1 - DELETE /api/shares/%s 200" % made["id"], w.output()[0])

    def test_a_broken_links_file_takes_down_the_links_only(self):
        _, token = self.share("1")
        path = self.prog + "/data/awg_shares.json"
        self.h.write(path, "{broken", 0o600)
        w = self.web()
        self.assertEqual(w.get("/api/clients").status, 200, "the dashboard still lists the clients")
        r = w.post("/api/clients/1/share", {})
        self.assertEqual(r.json(), {"error": "Share links file %s is invalid: not a JSON object" % path})
        self.assertEqual(w.get("/c/%s/config" % token).status, 503)
        self.assertIn("WARN: share link: Share links file %s is invalid: not a JSON object" % path, w.output()[1])

    def test_viewer_lists_but_neither_makes_nor_revokes(self):
        tokens = {}
        for name, role in (("ops", "admin"), ("watch", "viewer")):
            r = self.h.run(["token", "add", name, "--role", role])
            self.assertEqual(r.status, 0, r)
            tokens[role] = {"Authorization": "Bearer " + r.stdout.splitlines()[0]}
        w = self.web()
        made = w.post("/api/clients/1/share", {}, headers=tokens["admin"]).json()
        self.assertEqual(w.get("/api/clients/1/shares", headers=tokens["viewer"]).status, 200)
        self.assertEqual(w.post("/api/clients/1/share", {}, headers=tokens["viewer"]).status, 403)
        self.assertEqual(w.delete("/api/shares/" + made["id"], headers=tokens["viewer"]).status, 403)
        self.assertEqual(len(self.links()), 1)


class LogTest(ShareCase):

    def test_no_token_in_any_log_line(self):
        _, cli = self.share("1", "--uses", "unlimited")
        w = self.web()
        api = LINK.match(w.post("/api/clients/2/share", {"uses": "unlimited"}).json()["link"]).group(2)
        tokens = [cli, api]
        for t in tokens:
            for path in ("/c/" + t, "/c/%s/config" % t, "/c/%s/qr" % t, "/c/%s/config" % t):
                w.get(path)
            w.get("/c/%s/nothing" % t)
            w.post("/c/%s/config" % t)
            w.post("/c/%s/../../api/clients" % t)  # audited as an API path, the token left out
        self.ok("unshare", cli)
        w.get("/c/%s/config" % cli)
        for i in range(25):
            w.get("/c/%s%02d" % (cli[:20], i))
        out, err = w.output()
        for t in tokens:
            self.assertNotIn(t, out + err)
            self.assertNotIn(t[:12], out + err)
        self.assertNotIn(cli, self.h.read(self.prog + "/data/awg_shares.json"))
        ids = {l["client_id"]: l["id"] for l in self.links()}
        self.assertIn("audit: 127.0.0.1 - GET /c/link:%s/config 200 client 2 (laptop)" % ids[2], out)
        self.assertIn("audit: 127.0.0.1 - GET /c/link:%s/qr 200 client 2 (laptop) same use" % ids[2], out)


class BackupTest(ShareCase):

    def test_backup_carries_the_links_and_restore_keeps_them(self):
        self.ok("install-deps")
        _, token = self.share("1", "--uses", "5")
        links = self.h.read(self.prog + "/data/awg_shares.json")
        self.ok("backup", self.prog + "/b.tar.gz")
        self.ok("unshare", "1")
        r = self.run_tool("restore", self.prog + "/b.tar.gz", "--force")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.h.read(self.prog + "/data/awg_shares.json"), links)
        w = self.web()
        self.assertEqual(w.get("/c/%s/config" % token).status, 200)

    def test_restore_refuses_a_bad_link_record_naming_it(self):
        import tarfile, io, hashlib  # noqa: E401
        self.share("1")
        self.ok("backup", self.prog + "/b.tar.gz")
        with tarfile.open(self.prog + "/b.tar.gz") as t:
            members = {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}
        data = json.loads(members["data/awg_shares.json"])
        data["links"][0]["client_id"] = 7
        members["data/awg_shares.json"] = json.dumps(data).encode()
        manifest = json.loads(members["manifest.json"])
        for m in manifest["members"]:
            if m["name"] == "data/awg_shares.json":
                m["size"] = len(members["data/awg_shares.json"])
                m["sha256"] = hashlib.sha256(members["data/awg_shares.json"]).hexdigest()
        members["manifest.json"] = json.dumps(manifest).encode()
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz") as t:
            for name, body in members.items():
                info = tarfile.TarInfo(name)
                info.size = len(body)
                t.addfile(info, io.BytesIO(body))
        self.h.write(self.prog + "/bad.tar.gz", buf.getvalue(), 0o600)
        before = self.snapshot()
        self.fails(["restore", self.prog + "/bad.tar.gz", "--force"],
                   'Backup refused: data/awg_shares.json: link "%s" names no client of the backup' % data["links"][0]["id"])
        self.assertEqual(self.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
