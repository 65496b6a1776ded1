"""Black-box tests of awg_corvane web as a server, run inside the sandbox: options and their
errors, themes and modes of the page, Basic authentication, the listening failure, the
cross-site refusal and the body limit."""

import ctypes
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox"))
import sandbox  # noqa: E402
from api_test import WebCase, jtext, JSON_TYPE  # noqa: E402

# The page tree the build lays out and compiles in (build/webroot/<theme folder>/).
WEBROOT = os.environ.get("AWG_WEBROOT") or os.path.join(
    os.path.dirname(os.path.abspath(os.environ.get("AWG_CORVANE_BIN", "build/awg_corvane"))), "webroot")
NO_AUTH = "WARN: no auth set — bind to 127.0.0.1 or set AWG_WEB_USER/AWG_WEB_PASS\n"
AUTH_ON = "INFO: HTTP Basic auth enabled (AWG_WEB_USER/AWG_WEB_PASS)\n"
HOST_HINT = ("INFO: answering requests for IP addresses and localhost only; add --host NAME for a DNS name or a "
             "reverse proxy\n")
TYPES = {"app.js": "text/javascript; charset=utf-8", "style.css": "text/css; charset=utf-8"}


def page_file(folder, name):
    with open(os.path.join(WEBROOT, folder, name), "rb") as f:
        return f.read()


def stamped(folder, mode):
    return page_file(folder, "index.html").replace(b'<html lang="en"', b'<html lang="en" data-theme="%s"' % mode.encode(), 1)


def listening(theme, mode, addr="127.0.0.1:8080"):
    return "INFO: AmneziaWG web UI listening on http://%s (theme: %s, ui-mode: %s)\n" % (addr, theme, mode)


class OptionsTest(WebCase):
    def test_option_errors(self):
        cases = [
            (["--addr=0.0.0.0:8080"], {}, "Unknown web option: --addr=0.0.0.0:8080"),
            (["--addr", "127.0.0.1:9", "extra"], {}, "Unknown web option: extra"),
            (["--addr"], {}, "--addr requires a value (e.g. 0.0.0.0:8080)"),
            (["-addr"], {}, "--addr requires a value (e.g. 0.0.0.0:8080)"),
            (["-theme"], {}, "--theme requires a value (classic or glass)"),
            (["--theme", "glass", "--theme"], {}, "--theme requires a value (classic or glass)"),
            (["-ui-mode"], {}, "--ui-mode requires a value (dark, light or auto)"),
            (["--theme", "Glass"], {}, 'Unknown theme "Glass" (choose: classic, glass)'),
            (["--ui-mode", "Dark"], {}, 'Unknown ui-mode "Dark" (choose: dark, light, auto)'),
            (["--ui-mode", "dim", "--theme", "neon"], {}, 'Unknown theme "neon" (choose: classic, glass)'),
            ([], {"AWG_WEB_THEME": "neon"}, 'Unknown theme "neon" (choose: classic, glass)'),
            ([], {"AWG_WEB_MODE": "dim"}, 'Unknown ui-mode "dim" (choose: dark, light, auto)'),
            (["--theme", "-x"], {}, 'Unknown theme "-x" (choose: classic, glass)'),
        ]
        for args, env, msg in cases:
            r = self.h.run(["web"] + args, env=env, timeout=20)
            self.assertEqual((r.status, r.stdout, r.stderr), (1, "", "ERROR: %s\n" % msg), args)

    def test_defaults(self):
        """No options and an empty environment: 127.0.0.1:8080, classic, dark, no auth."""
        out = os.path.join(self.h.dir, "default.out")
        with open(out, "w") as o:
            p = self.h.popen([self.h._binary(), "web"], stdin=subprocess.DEVNULL, stdout=o, stderr=subprocess.PIPE)
        w = sandbox.Web(self.h, p, 8080, out, out)
        self.h._webs.append(w)
        self.wait_listening(w)
        self.assertEqual(w.output()[0], listening("classic", "dark") + NO_AUTH)
        page = w.get("/")
        self.assertEqual((page.status, page.headers["content-type"], page.body),
                         (200, "text/html; charset=utf-8", stamped("webui", "dark")))
        self.assertIn(b'<html lang="en" data-theme="dark"', page.body)

    def wait_listening(self, w):
        deadline = time.time() + 15
        while True:
            self.assertIsNone(w.proc.poll(), "web exited: %s" % (w.output(),))
            s = self.h.ns.socket()
            try:
                s.connect(("127.0.0.1", w.port))
                return
            except OSError:
                self.assertLess(time.time(), deadline, "web did not listen")
                time.sleep(0.05)
            finally:
                s.close()

    def test_themes_and_modes(self):
        cases = [
            (["--theme", "glass"], {}, "glass", "dark"),
            (["-ui-mode", "light", "-theme", "glass"], {}, "glass", "light"),
            ([], {"AWG_WEB_THEME": "glass", "AWG_WEB_MODE": "auto"}, "glass", "auto"),
            (["--theme", "classic"], {"AWG_WEB_THEME": "glass"}, "classic", "dark"),
            (["--ui-mode", "auto", "--ui-mode", "light"], {"AWG_WEB_MODE": "dark"}, "classic", "light"),
            ([], {"AWG_WEB_THEME": "", "AWG_WEB_MODE": ""}, "classic", "dark"),
            (["--ui-mode", "auto"], {}, "classic", "auto"),
        ]
        for i, (args, env, theme, mode) in enumerate(cases):
            port = 8100 + i
            w = self.h.start_web(args, env=env, port=port)
            name = (args, env)
            self.assertEqual(w.output()[0], listening(theme, mode, "127.0.0.1:%d" % port) + NO_AUTH, name)
            folder = {"classic": "webui", "glass": "webui_glass"}[theme]
            want = stamped(folder, mode)
            for method, path in (("GET", "/"), ("GET", "/index.html"), ("POST", "/"), ("POST", "/index.html")):
                r = w.request(method, path)
                self.assertEqual((r.status, r.headers["content-type"], r.body),
                                 (200, "text/html; charset=utf-8", want), (name, method, path))
            for f, ctype in TYPES.items():
                r = w.get("/" + f)
                self.assertEqual((r.status, r.headers["content-type"], r.body),
                                 (200, ctype, page_file(folder, f)), (name, f))
            r = w.get("/favicon.ico")
            self.assertEqual((r.status, r.body), (404, b"404 page not found\n"), name)
            w.stop()

    def test_glass_page_keeps_its_variant_attribute(self):
        w = self.h.start_web(["--theme", "glass", "--ui-mode", "light"])
        start = w.get("/").body.split(b">", 2)[1]
        self.assertTrue(start.startswith(b'\n<html lang="en" data-theme="light"'), start)
        self.assertIn(b'data-theme-variant="glass"', start)


def unbrotli(data):
    """data Brotli-decoded by Debian's libbrotlidec, which the server's own encoder comes with."""
    lib = ctypes.CDLL("libbrotlidec.so.1")
    out = ctypes.create_string_buffer(1 << 21)
    size = ctypes.c_size_t(len(out))
    rc = lib.BrotliDecoderDecompress(ctypes.c_size_t(len(data)), data, ctypes.byref(size), out)
    if rc != 1:
        raise ValueError("not a Brotli stream")
    return out.raw[:size.value]


class PageOnTheWireTest(WebCase):
    """The page and its files are sent Brotli- or gzip-compressed to a browser that takes either,
    with a strong validator, and not at all again while the browser holds the current version."""

    def test_encodings_validators_and_304(self):
        import gzip
        w = self.h.start_web(["--ui-mode", "light"])
        encodings = (("gzip, deflate, br", "br", unbrotli), ("br;q=0, gzip", "gzip", gzip.decompress),
                     ("gzip, deflate", "gzip", gzip.decompress), ("deflate", None, None))
        for path, want in (("/", stamped("webui", "light")), ("/app.js", page_file("webui", "app.js")),
                           ("/style.css", page_file("webui", "style.css"))):
            with self.subTest(path=path):
                plain = w.get(path)
                self.assertEqual((plain.status, plain.body), (200, want))
                self.assertIsNone(plain.headers.get("content-encoding"))
                tag = plain.headers["etag"]
                self.assertRegex(tag, r'^"[0-9a-f]{32}"$')
                self.assertEqual(plain.headers["cache-control"], "no-cache")
                self.assertEqual(plain.headers["vary"], "Accept-Encoding")
                sizes = {}
                for accept, coding, decode in encodings:
                    packed = w.get(path, headers={"Accept-Encoding": accept})
                    self.assertEqual(packed.headers.get("content-encoding"), coding, accept)
                    self.assertEqual(packed.headers["vary"], "Accept-Encoding")
                    self.assertEqual(decode(packed.body) if decode else packed.body, want, accept)
                    self.assertEqual(packed.headers["etag"], tag)
                    sizes[coding] = len(packed.body)
                self.assertLess(sizes["gzip"], len(want) / 2)
                self.assertLess(sizes["br"], sizes["gzip"])
                again = w.get(path, headers={"If-None-Match": tag, "Accept-Encoding": "gzip, br"})
                self.assertEqual((again.status, again.body), (304, b""))
                self.assertEqual(again.headers["etag"], tag)
                stale = w.get(path, headers={"If-None-Match": '"0123"'})
                self.assertEqual((stale.status, stale.body), (200, want))
        # The page is stamped with its mode, so each mode's page has a validator of its own.
        light = w.get("/").headers["etag"]
        other = self.h.start_web(["--ui-mode", "dark"], port=8081)
        self.assertNotEqual(other.get("/").headers["etag"], light)
        self.assertEqual(other.get("/app.js").headers["etag"], w.get("/app.js").headers["etag"])


class AuthTest(WebCase):
    def test_both_set_guards_every_path(self):
        w = self.h.start_web(env={"AWG_WEB_USER": "admin", "AWG_WEB_PASS": "s3cret:x"})
        out, err = w.output()
        self.assertEqual(out, listening("classic", "dark") + AUTH_ON)
        # Each kind of wrong credentials from an address of its own, so none is locked out.
        for i, auth in enumerate((None, ("admin", "wrong"), ("Admin", "s3cret:x"), ("admin", "s3cret"), ("", ""))):
            for method, path in (("GET", "/"), ("GET", "/app.js"), ("GET", "/api/status"), ("POST", "/api/clients"),
                                 ("GET", "/nothing"), ("DELETE", "/api/clients/1"), ("HEAD", "/index.html")):
                r = w.request(method, path, auth=auth, source="127.0.0.%d" % (10 + i))
                body = b"" if method == "HEAD" else b"Unauthorized\n"
                self.assertEqual((r.status, r.headers.get("www-authenticate"), r.body),
                                 (401, 'Basic realm="awg-corvane"', body), (auth, method, path))
        r = w.request("GET", "/", headers={"Authorization": "Basic !!!"})
        self.assertEqual(r.status, 401)
        good = ("admin", "s3cret:x")
        self.assertEqual(w.get("/", auth=good).body, stamped("webui", "dark"))
        self.assertEqual(w.get("/app.js", auth=good).body, page_file("webui", "app.js"))
        r = w.get("/api/status", auth=good)
        self.assertEqual((r.status, r.body), (200, b'{"initialized":false}\n'))
        self.assertEqual(w.get("/nothing", auth=good).status, 404)
        out, err = w.output()
        self.assertNotIn("s3cret", out + err)

    def test_one_variable_alone_means_no_auth(self):
        for i, env in enumerate(({"AWG_WEB_USER": "admin"}, {"AWG_WEB_PASS": "pw"},
                                 {"AWG_WEB_USER": "admin", "AWG_WEB_PASS": ""})):
            w = self.h.start_web(env=env, port=8200 + i)
            self.assertEqual(w.output()[0], listening("classic", "dark", "127.0.0.1:%d" % (8200 + i)) + NO_AUTH, env)
            r = w.get("/app.js")
            self.assertEqual((r.status, r.body), (200, page_file("webui", "app.js")), env)
            w.stop()


class ListenTest(WebCase):
    def test_port_in_use(self):
        first = self.h.start_web()
        r = self.h.run(["web", "--addr", "127.0.0.1:8080"], timeout=20)
        self.assertEqual((r.status, r.stdout, r.stderr),
                         (1, listening("classic", "dark") + NO_AUTH,
                          "ERROR: web server error: listen tcp 127.0.0.1:8080: bind: address already in use\n"))
        self.assertEqual(first.get("/api/status").status, 200)

    def test_bad_addresses(self):
        cases = [("127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address", ""),
                 ("::1:8080", "listen tcp ::1:8080: address ::1:8080: too many colons in address", ""),
                 ("192.0.2.77:8080", "listen tcp 192.0.2.77:8080: bind: cannot assign requested address", HOST_HINT)]
        for addr, msg, hint in cases:
            r = self.h.run(["web", "--addr", addr, "--insecure"], timeout=30)
            self.assertEqual((r.status, r.stdout, r.stderr),
                             (1, listening("classic", "dark", addr) + NO_AUTH + hint,
                              "ERROR: web server error: %s\n" % msg), addr)
        r = self.h.run(["web", "--addr", "no-such-host.invalid:8080", "--insecure"], timeout=60)
        self.assertEqual(r.status, 1)
        self.assertTrue(r.stderr.startswith("ERROR: web server error: listen tcp no-such-host.invalid:8080: lookup "
                                            "no-such-host.invalid: "), r.stderr)

    def test_ipv6_loopback(self):
        p = self.h.popen([self.h._binary(), "web", "--addr", "[::1]:8090"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(p.kill)
        deadline = time.time() + 15
        while True:
            s = self.h.ns.socket(family=sandbox.socket.AF_INET6)
            try:
                s.connect(("::1", 8090))
                s.sendall(b"GET /api/status HTTP/1.0\r\n\r\n")
                data = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                break
            except OSError:
                self.assertLess(time.time(), deadline)
                time.sleep(0.05)
            finally:
                s.close()
        self.assertTrue(data.startswith(b"HTTP/1.0 200") or data.startswith(b"HTTP/1.1 200"), data)
        self.assertTrue(data.endswith(b'\r\n\r\n{"initialized":false}\n'), data)


class CrossSiteTest(WebCase):
    def setUp(self):
        super().setUp()
        self.init_server()

    def test_refused_and_accepted(self):
        w = self.h.start_web()
        refused = jtext({"error": "cross-site request refused"})
        for headers in ({"Sec-Fetch-Site": "cross-site"}, {"Sec-Fetch-Site": "same-site"},
                        {"Origin": "http://evil.example"}, {"Origin": "http://127.0.0.1:9999"},
                        {"Origin": "null"}, {"Sec-Fetch-Site": "cross-site", "Origin": "http://127.0.0.1:8080"}):
            r = w.post("/api/clients", {"name": "x"}, headers=headers)
            self.assertEqual((r.status, r.headers["content-type"], r.body), (403, JSON_TYPE, refused), headers)
        self.assertEqual(self.registry(), [])

        for i, headers in enumerate(({}, {"Sec-Fetch-Site": "same-origin"}, {"Sec-Fetch-Site": "none"},
                                     {"Origin": "http://127.0.0.1:8080"},
                                     {"Sec-Fetch-Site": "same-origin", "Origin": "http://127.0.0.1:8080"})):
            r = w.post("/api/clients", {"name": "c%d" % i}, headers=headers)
            self.assertEqual(r.status, 201, (headers, r))
        self.assertEqual(len(self.registry()), 5)

        r = w.delete("/api/clients/1", headers={"Sec-Fetch-Site": "cross-site"})
        self.assertEqual((r.status, r.body), (403, refused))
        r = w.delete("/api/clients/1", headers={"Origin": "https://evil.example"})
        self.assertEqual((r.status, r.body), (403, refused))
        self.assertEqual(len(self.registry()), 5)
        # Reads of the API are refused too; the page is not.
        r = w.get("/api/clients", headers={"Sec-Fetch-Site": "cross-site", "Origin": "http://evil.example"})
        self.assertEqual((r.status, r.body), (403, refused))
        self.assertEqual(w.get("/", headers={"Sec-Fetch-Site": "cross-site"}).status, 200)
        self.assertEqual(w.delete("/api/clients/1", headers={"Sec-Fetch-Site": "same-origin"}).status, 200)

    def test_refused_before_the_lock(self):
        w = self.h.start_web()
        self.h.delay("systemctl", 8, args=("stop",))
        done = threading.Event()
        threading.Thread(target=lambda: (w.post("/api/server/restart", timeout=60), done.set())).start()
        deadline = time.time() + 20
        while not any(c["args"][:1] == ["stop"] for c in self.h.calls("systemctl")):
            self.assertLess(time.time(), deadline, "restart never reached systemctl")
            time.sleep(0.05)
        r = w.post("/api/server/stop", headers={"Sec-Fetch-Site": "cross-site"})
        self.assertFalse(done.is_set(), "the refusal should not wait for the running restart")
        self.assertEqual(r.status, 403)
        done.wait(60)


class BodyLimitTest(WebCase):
    def test_large_bodies_refused(self):
        self.init_server()
        w = self.h.start_web()
        big = '{"name":"%s"}' % ("a" * 70000)
        r = w.post("/api/clients", big)
        self.assertEqual((r.status, r.body), (413, jtext({"error": "request body too large"})))
        # The same without a length up front, sent in chunks.
        c = w.connection()
        c.request("POST", "/api/clients", body=iter([big[i:i + 8192].encode() for i in range(0, len(big), 8192)]),
                  encode_chunked=True)
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (413, jtext({"error": "request body too large"})))
        c.close()
        self.assertEqual(self.registry(), [])
        self.assertEqual(w.post("/api/clients", {"name": "a" * 200}).status, 201)


if __name__ == "__main__":
    unittest.main()
