"""Web accounts in the sandbox: the user and token commands, sign-in with and without a
second factor, the session cookie, the viewer role on every route, bearer tokens, and the
environment's user beside the accounts.
"""

import base64
import hashlib
import hmac
import json
import os
import re
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox"))
from api_test import WebCase, jtext  # noqa: E402
from toolfiles import registry_entry  # noqa: E402

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
PASSWORDS = {"alice": "alice-long-password", "bob": "bob-long-password", "carol": "carol-long-password"}
ENV_AUTH = ("envadmin", "env-pa55-word")
ENV = {"AWG_WEB_USER": ENV_AUTH[0], "AWG_WEB_PASS": ENV_AUTH[1]}


def totp(secret_b32, at=None, step_offset=0):
    """The six-digit code an authenticator app shows for the secret now (RFC 6238)."""
    key = base64.b32decode(secret_b32 + "=" * (-len(secret_b32) % 8))
    counter = int((time.time() if at is None else at) // 30) + step_offset
    mac = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    off = mac[-1] & 15
    return "%06d" % ((struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF) % 1000000)


def every_route():
    """(method, pattern) of every route the API registers, read from its sources."""
    routes = []
    for name in ("web/api.cpp", "web/monitoring.cpp", "web/accountroutes.cpp", "web/sharepage.cpp"):
        with open(os.path.join(SRC, name)) as f:
            routes += re.findall(r'r\.handle\("(\w+)", "([^"]+)"', f.read())
    return routes


class AccountsCase(WebCase):
    def add_user(self, name, role=None, password=None):
        args = ["user", "add", name, "--password-stdin"] + (["--role", role] if role else [])
        r = self.h.run(args, stdin=(password or PASSWORDS[name]) + "\n")
        self.assertEqual(r.status, 0, r)
        return r

    def text(self, *parts):
        with open(self.prog_path(*parts)) as f:
            return f.read()

    def write_client_file(self):
        with open(self.prog_path("awg_clients", "phone.conf"), "w") as f:
            f.write("[Interface]\n")

    def accounts(self):
        with open(self.prog_path("data", "awg_accounts.json")) as f:
            return json.load(f)

    def login(self, w, name, password=None, code=None, headers=None, source=None):
        body = {"name": name, "password": PASSWORDS[name] if password is None else password}
        if code is not None:
            body["code"] = code
        return w.post("/api/login", body, headers=headers, source=source)

    def cookie(self, reply):
        return reply.headers["set-cookie"].split(";")[0]

    def signed_in(self, w, name):
        r = self.login(w, name)
        self.assertEqual(r.status, 200, r)
        return {"Cookie": self.cookie(r)}


class UserCommandTest(AccountsCase):
    def test_accounts_file_holds_hashes_only_with_mode_0600(self):
        self.add_user("alice")
        self.add_user("bob")
        self.assertEqual(self.h.mode(self.prog_path("data", "awg_accounts.json")), 0o600)
        users = {u["name"]: u for u in self.accounts()["accounts"]}
        self.assertEqual(users["alice"]["role"], "admin")  # the first account administers
        self.assertEqual(users["bob"]["role"], "viewer")
        text = self.text("data", "awg_accounts.json")
        for name, password in PASSWORDS.items():
            self.assertNotIn(password, text)
        self.assertTrue(users["alice"]["password_hash"].startswith("$argon2id$v=19$m=65536,t=3,p=1$"))
        listed = self.h.run(["user", "list"]).stdout
        self.assertRegex(listed, r"(?m)^alice +admin +off ")
        self.assertRegex(listed, r"(?m)^bob +viewer +off ")

    def test_refusals(self):
        self.add_user("alice")
        cases = [
            (["user", "add", "bad name", "--password-stdin"], "x" * 12,
             "ERROR: Invalid name \"bad name\": use 1 to 64 letters, digits, '.', '_', '-' or '@'\n"),
            (["user", "add", "bob", "--password-stdin"], "short\n",
             "ERROR: Password too short: use at least 10 characters\n"),
            (["user", "add", "alice", "--password-stdin"], "x" * 12,
             "ERROR: An account named \"alice\" exists already\n"),
            (["user", "add", "bob", "--role", "root", "--password-stdin"], "x" * 12,
             "ERROR: Invalid role \"root\" (choose: admin, viewer)\n"),
            (["user", "del", "alice"], None,
             "ERROR: alice is the last admin: give another account the admin role first\n"),
            (["user", "role", "alice", "viewer"], None,
             "ERROR: alice is the last admin: give another account the admin role first\n"),
            (["user", "del", "nobody"], None, "ERROR: No account named \"nobody\"\n"),
            (["token", "add", "t", "--expires", "2001-01-01"], None,
             "ERROR: Invalid expiry: 2001-01-01 is in the past\n"),
        ]
        before = self.accounts()
        for args, stdin, err in cases:
            r = self.h.run(args, stdin=stdin)
            self.assertEqual((r.status, r.stderr), (1, err), args)
        self.assertEqual(self.accounts(), before)

    def test_last_admin_goes_once_another_admin_exists(self):
        self.add_user("alice")
        self.add_user("bob", role="admin")
        r = self.h.run(["user", "del", "alice"])
        self.assertEqual(r.status, 0, r)
        r = self.h.run(["user", "role", "bob", "viewer"])
        self.assertEqual(r.status, 1, r)
        self.assertEqual([u["name"] for u in self.accounts()["accounts"]], ["bob"])

    def test_totp_is_switched_on_by_one_right_code(self):
        self.add_user("alice")
        for right in (False, True):
            p = self.h.popen([self.h._binary(), "user", "totp", "alice"], stdin=-1, stdout=-1, stderr=-1,
                             env={"AWG_CORVANE_DIR": self.prog})
            line = p.stdout.readline() + p.stdout.readline()
            secret = re.search(r"secret=([A-Z2-7]+)&", line.decode()).group(1)
            out, err = p.communicate(((totp(secret) if right else "000000") + "\n").encode(), timeout=30)
            user = self.accounts()["accounts"][0]
            if right:
                self.assertEqual(p.returncode, 0, err)
                self.assertEqual(user["totp_secret"], secret)
                self.assertIn(b"INFO: Two-step sign-in is on for alice", out)
            else:
                self.assertEqual(p.returncode, 1)
                self.assertEqual(user["totp_secret"], "")
        self.assertTrue(line.decode().startswith(
            "Add this to an authenticator app (the secret is shown only now):\n"
            "otpauth://totp/AmneziaWG%20Corvane:alice?secret="), line)
        # The secret went to qrencode on its standard input, never in its arguments.
        for argv in self.h.argvs("qrencode"):
            self.assertNotIn(secret, " ".join(argv))


class SignInTest(AccountsCase):
    def setUp(self):
        super().setUp()
        self.init_server([registry_entry(1, "phone", "10.8.0.2")])
        self.add_user("alice")
        self.add_user("bob")

    def test_sign_in_cookie_and_sign_out(self):
        w = self.h.start_web()
        self.assertIn("INFO: sign-in with accounts enabled (2 accounts)\n", w.output()[0])
        self.assertEqual(w.get("/api/clients").status, 401)
        self.assertEqual(w.get("/api/clients").body, jtext({"error": "sign-in required"}))
        self.assertEqual(w.get("/").status, 200)  # the page, to show its sign-in form
        self.assertEqual(self.login(w, "alice", "wrong-password!").status, 401)
        r = self.login(w, "alice")
        self.assertEqual((r.status, r.json()), (200, {"name": "alice", "role": "admin"}))
        cookie = r.headers["set-cookie"]
        self.assertRegex(cookie, r"^awg_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict; Max-Age=604800$")
        headers = {"Cookie": self.cookie(r)}
        self.assertEqual(w.get("/api/clients", headers=headers).status, 200)
        self.assertEqual(w.get("/api/session", headers=headers).json(),
                         {"accounts": True, "name": "alice", "role": "admin"})
        out = w.post("/api/logout", headers=headers)
        self.assertEqual(out.status, 200)
        self.assertIn("Max-Age=0", out.headers["set-cookie"])
        self.assertEqual(w.get("/api/clients", headers=headers).status, 401)
        stdout = w.output()[0]
        for line in ("audit: 127.0.0.1 alice POST /api/login 401", "audit: 127.0.0.1 alice POST /api/login 200",
                     "audit: 127.0.0.1 alice POST /api/logout 200"):
            self.assertIn(line, stdout)
        self.assertNotIn("wrong-password", stdout + w.output()[1])
        # A name that is no account stays out of the trail: it may be a password typed there.
        self.login(w, "alice", "x").status
        self.assertEqual(w.post("/api/login", {"name": "alice-long-password", "password": "x"}).status, 401)
        self.assertNotIn("alice-long-password", w.output()[0])

    def test_secure_cookie_behind_tls(self):
        cert, key = "/tmp/c.pem", "/tmp/c.key"
        self.h.check(["/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                      "-keyout", key, "-out", cert])
        self.h.start_web(["--tls-cert", cert, "--tls-key", key], port=8443)
        r = self.h.exec(["curl", "-s", "-D", "-", "-o", "/dev/null", "--cacert", cert, "-H", "Content-Type: application/json",
                         "--data", json.dumps({"name": "alice", "password": PASSWORDS["alice"]}),
                         "https://127.0.0.1:8443/api/login"])
        self.assertRegex(r.stdout, r"(?mi)^set-cookie: __Host-awg_session=[0-9a-f]{64}; Path=/; HttpOnly; "
                                   r"SameSite=Strict; Secure; Max-Age=604800$")
        # Over TLS the unprefixed name, which any plain page of the host could set, is not taken.
        token = re.search(r"__Host-awg_session=([0-9a-f]+)", r.stdout).group(1)
        for name, want in (("__Host-awg_session", "200"), ("awg_session", "401")):
            r = self.h.exec(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", cert,
                             "-b", "%s=%s" % (name, token), "https://127.0.0.1:8443/api/clients"])
            self.assertEqual(r.stdout, want, name)

    def test_two_step_code_and_no_replay(self):
        self.accounts_set_totp("alice", "JBSWY3DPEHPK3PXP")
        w = self.h.start_web()
        r = self.login(w, "alice")
        self.assertEqual((r.status, r.json()), (401, {"code_required": True, "error": "code required"}))
        self.assertNotIn("set-cookie", r.headers)
        r = self.login(w, "alice", code="%06d" % ((int(totp("JBSWY3DPEHPK3PXP")) + 1) % 1000000))
        self.assertEqual((r.status, r.json()), (401, {"error": "wrong or already used code"}))
        code = totp("JBSWY3DPEHPK3PXP")
        self.assertEqual(self.login(w, "alice", code=code).status, 200)
        r = self.login(w, "alice", code=code)
        self.assertEqual((r.status, r.json()), (401, {"error": "wrong or already used code"}))
        self.assertGreater(self.accounts()["accounts"][0]["last_sign_in"], 0)

    def accounts_set_totp(self, name, secret):
        data = self.accounts()
        for u in data["accounts"]:
            if u["name"] == name:
                u["totp_secret"] = secret
        with open(self.prog_path("data", "awg_accounts.json"), "w") as f:
            json.dump(data, f)

    def test_password_or_role_change_ends_sessions(self):
        self.add_user("carol")
        w = self.h.start_web()
        cases = [
            ("bob", ["user", "passwd", "bob", "--password-stdin"], "another-long-password\n"),
            ("carol", ["user", "role", "carol", "admin"], None),
        ]
        for name, args, stdin in cases:
            headers = self.signed_in(w, name)
            other = self.signed_in(w, "alice")
            self.assertEqual(w.get("/api/status", headers=headers).status, 200)
            r = self.h.run(args, stdin=stdin)
            self.assertEqual(r.status, 0, r)
            self.assertEqual(w.get("/api/status", headers=headers).status, 401, name)
            self.assertEqual(w.get("/api/status", headers=other).status, 200, name)

    def test_account_budget_meets_a_guesser_rotating_addresses(self):
        w = self.h.start_web()
        sources = ["127.0.0.%d" % i for i in range(2, 6)]
        for i in range(20):
            r = self.login(w, "alice", "wrong-password-%d" % i, source=sources[i % len(sources)])
            self.assertEqual(r.status, 401, i)
        # From a fresh address, and with the right password: the account's sign-in waits.
        r = self.login(w, "alice", source="127.0.0.9")
        self.assertEqual(r.status, 429, r)
        self.assertGreater(int(r.headers["retry-after"]), 60)
        # Another account is not affected.
        self.assertEqual(self.login(w, "bob", source="127.0.0.9").status, 200)


class RoleTest(AccountsCase):
    ADMIN_ONLY = {
        ("POST", "/api/clients"), ("DELETE", "/api/clients/{id}"), ("POST", "/api/clients/{id}/enable"),
        ("POST", "/api/clients/{id}/disable"), ("POST", "/api/clients/{id}/comment"),
        ("POST", "/api/clients/{id}/stats/reset"), ("GET", "/api/clients/{id}/config"),
        ("GET", "/api/clients/{id}/qr"), ("POST", "/api/server/start"), ("POST", "/api/server/stop"),
        ("POST", "/api/server/restart"), ("POST", "/api/server/sync"), ("POST", "/api/install-deps"),
        ("POST", "/api/init-server"), ("POST", "/api/clients/{id}/limits"), ("POST", "/api/clients/{id}/rename"),
        ("GET", "/api/backup"), ("POST", "/api/restore"), ("POST", "/api/server/settings"),
        ("POST", "/api/clients/{id}/settings"),
        ("GET", "/api/accounts"), ("POST", "/api/accounts"), ("POST", "/api/accounts/{id}/role"),
        ("DELETE", "/api/accounts/{id}"), ("POST", "/api/clients/{id}/share"), ("DELETE", "/api/shares/{id}"),
    }
    VIEWER = {
        ("GET", "/api/setup-status"), ("GET", "/api/status"), ("GET", "/api/clients"), ("GET", "/metrics"),
        ("GET", "/api/history"), ("GET", "/api/clients/{id}/history"), ("GET", "/api/clients/{id}/shares"),
    }

    def setUp(self):
        super().setUp()
        self.init_server([registry_entry(1, "phone", "10.8.0.2")])
        self.add_user("alice")
        self.add_user("bob")

    def test_every_route_is_in_one_table(self):
        routes = set(every_route())
        self.assertEqual(routes - self.ADMIN_ONLY - self.VIEWER, set(), "a route no table names")
        self.assertEqual((self.ADMIN_ONLY | self.VIEWER) - routes, set(), "a table names a route that is gone")

    def test_viewer_gets_403_on_every_admin_route(self):
        w = self.h.start_web()
        headers = self.signed_in(w, "bob")
        before = self.text("data", "awg_clients.json")
        for method, pattern in sorted(self.ADMIN_ONLY):
            path = pattern.replace("{id}", "1")
            r = w.request(method, path, body={}, headers=headers)
            self.assertEqual((r.status, r.body), (403, jtext({"error": "admin role required"})), path)
            # No spelling of the path gets around it.
            r = w.request(method, "/api/status/.." + path[4:], body={}, headers=headers)
            self.assertNotEqual(r.status, 200, path)
        for method, pattern in sorted(self.VIEWER):
            r = w.request(method, pattern.replace("{id}", "1"), headers=headers)
            self.assertEqual(r.status, 200, (pattern, r))
        self.assertEqual(self.text("data", "awg_clients.json"), before)
        self.assertEqual(w.get("/api/session", headers=headers).json(),
                         {"accounts": True, "name": "bob", "role": "viewer"})
        # The admin passes the same gate.
        self.write_client_file()
        admin = self.signed_in(w, "alice")
        self.assertEqual(w.get("/api/clients/1/config", headers=admin).status, 200)


class AccountRoutesTest(AccountsCase):
    def setUp(self):
        super().setUp()
        self.add_user("alice")

    def test_admin_manages_accounts_from_the_page(self):
        w = self.h.start_web()
        admin = self.signed_in(w, "alice")
        r = w.post("/api/accounts", {"name": "bob", "password": PASSWORDS["bob"], "role": "viewer"}, headers=admin)
        self.assertEqual(r.status, 201, r)
        self.assertEqual(set(r.json()), {"created_at", "last_sign_in", "name", "role", "two_step"})
        refusals = [
            ({"name": "bob", "password": PASSWORDS["bob"]}, "An account named \"bob\" exists already"),
            ({"name": "carol", "password": "short"}, "Password too short: use at least 10 characters"),
            ({"name": "carol", "password": PASSWORDS["carol"], "role": "root"},
             "Invalid role \"root\" (choose: admin, viewer)"),
        ]
        for body, msg in refusals:
            r = w.post("/api/accounts", body, headers=admin)
            self.assertEqual((r.status, r.json()), (400, {"error": msg}), body)
        listed = w.get("/api/accounts", headers=admin).json()
        self.assertEqual([(a["name"], a["role"], a["two_step"]) for a in listed],
                         [("alice", "admin", False), ("bob", "viewer", False)])
        self.assertNotIn("argon2", w.get("/api/accounts", headers=admin).text)
        bob = self.signed_in(w, "bob")
        r = w.request("DELETE", "/api/accounts/alice", headers=admin)
        self.assertEqual((r.status, r.json()), (400, {"error": "alice is the last admin: give another account the admin role first"}))
        # A role change ends that account's sessions; the admin changing their own stays in.
        r = w.post("/api/accounts/bob/role", {"role": "admin"}, headers=admin)
        self.assertEqual((r.status, r.json()["role"]), (200, "admin"))
        self.assertEqual(w.get("/api/status", headers=bob).status, 401)
        r = w.post("/api/accounts/alice/role", {"role": "viewer"}, headers=admin)
        self.assertEqual(r.status, 200, r)
        alice = {"Cookie": self.cookie(r)}
        self.assertEqual(w.get("/api/status", headers=admin).status, 401)
        self.assertEqual(w.get("/api/session", headers=alice).json()["role"], "viewer")
        self.assertEqual(w.get("/api/accounts", headers=alice).status, 403)
        bob = self.signed_in(w, "bob")
        self.assertEqual(w.request("DELETE", "/api/accounts/alice", headers=bob).status, 200)
        self.assertEqual(w.get("/api/status", headers=alice).status, 401)
        self.assertEqual([u["name"] for u in self.accounts()["accounts"]], ["bob"])
        self.assertIn("audit: 127.0.0.1 bob DELETE /api/accounts/alice 200", w.output()[0])


class TokenTest(AccountsCase):
    def setUp(self):
        super().setUp()
        self.init_server([registry_entry(1, "phone", "10.8.0.2")])
        self.add_user("alice")

    def add_token(self, *args):
        r = self.h.run(["token", "add", *args])
        self.assertEqual(r.status, 0, r)
        return r.stdout.splitlines()[0]

    def test_bearer_tokens_by_role_and_expiry(self):
        viewer = self.add_token("prometheus")
        admin = self.add_token("deploy", "--role", "admin")
        expired = self.add_token("old", "--expires", "1h")
        data = self.accounts()
        for t in data["tokens"]:
            self.assertNotIn(t["digest"], (viewer, admin))
            if t["name"] == "old":
                t["expires_at"] = 1000
        with open(self.prog_path("data", "awg_accounts.json"), "w") as f:
            json.dump(data, f)
        self.assertNotIn(viewer, self.text("data", "awg_accounts.json"))
        self.write_client_file()
        w = self.h.start_web()
        bearer = lambda t: {"Authorization": "Bearer " + t}  # noqa: E731
        cases = [
            (viewer, "GET", "/metrics", 200),
            (viewer, "GET", "/api/clients", 200),
            (viewer, "POST", "/api/server/sync", 403),
            (viewer, "GET", "/api/clients/1/config", 403),
            (admin, "POST", "/api/server/sync", 200),
            (admin, "GET", "/api/clients/1/config", 200),
            (expired, "GET", "/metrics", 401),
            ("awgc_" + "0" * 64, "GET", "/metrics", 401),
        ]
        for token, method, path, want in cases:
            r = w.request(method, path, body={} if method == "POST" else None, headers=bearer(token))
            self.assertEqual(r.status, want, (token[:12], path, r))
        self.assertIn("audit: 127.0.0.1 deploy POST /api/server/sync 200", w.output()[0])
        listed = self.h.run(["token", "list"]).stdout
        self.assertRegex(listed, r"(?m)^prometheus +viewer ")
        self.assertEqual(self.h.run(["token", "del", "prometheus"]).status, 0)
        self.assertEqual(w.get("/metrics", headers=bearer(viewer)).status, 401)


class BrokenFileTest(AccountsCase):
    def test_unreadable_accounts_file_stops_the_server_and_refuses_requests(self):
        self.add_user("alice")
        path = self.prog_path("data", "awg_accounts.json")
        with open(path, "w") as f:
            f.write("{broken")
        r = self.h.run(["web"], timeout=30)
        self.assertEqual((r.status, r.stderr), (1, "ERROR: Accounts file %s is invalid: not a JSON object\n" % path))
        # Broken while serving: every request is refused, none falls back to no authentication.
        with open(path, "w") as f:
            f.write("{}")
        w = self.h.start_web()
        with open(path, "w") as f:
            f.write("{broken")
        r = w.get("/api/status")
        self.assertEqual((r.status, r.json()), (500, {"error": "Accounts file %s is invalid: not a JSON object" % path}))


class EnvironmentUserTest(AccountsCase):
    def setUp(self):
        super().setUp()
        self.init_server([registry_entry(1, "phone", "10.8.0.2")])

    def test_environment_user_beside_accounts(self):
        # Without accounts: Basic authentication exactly as before.
        w = self.h.start_web(env=ENV)
        self.assertIn("INFO: HTTP Basic auth enabled (AWG_WEB_USER/AWG_WEB_PASS)\n", w.output()[0])
        r = w.get("/api/status")
        self.assertEqual((r.status, r.headers.get("www-authenticate")), (401, 'Basic realm="awg-corvane"'))
        self.assertEqual(w.get("/api/status", auth=ENV_AUTH).status, 200)
        self.assertEqual(w.get("/api/session", auth=ENV_AUTH).json(),
                         {"accounts": False, "name": "envadmin", "role": "admin"})
        w.stop()
        # With accounts: the environment's user is one more admin.
        self.add_user("bob", role="viewer", password=PASSWORDS["bob"])
        w = self.h.start_web(env=ENV, port=8081)
        self.assertEqual(w.post("/api/server/sync", {}, auth=ENV_AUTH).status, 200)
        self.assertEqual(w.post("/api/server/sync", {}, auth=(ENV_AUTH[0], "wrong")).status, 401)
        self.assertIn("audit: 127.0.0.1 envadmin POST /api/server/sync 200", w.output()[0])
        # It signs in through the page's form too, as an admin.
        self.assertEqual(w.post("/api/login", {"name": ENV_AUTH[0], "password": "wrong"}).status, 401)
        r = w.post("/api/login", {"name": ENV_AUTH[0], "password": ENV_AUTH[1]})
        self.assertEqual((r.status, r.json()), (200, {"name": "envadmin", "role": "admin"}))
        headers = {"Cookie": self.cookie(r)}
        self.assertEqual(w.get("/api/clients/1/config", headers=headers).status, 400)  # no file, but allowed
        self.assertEqual(w.post("/api/logout", headers=headers).status, 200)
        self.assertEqual(w.get("/api/status", headers=headers).status, 401)


if __name__ == "__main__":
    unittest.main()
