"""AmneziaWG 2.0 servers in the sandbox: init-server's protocol and signature questions, the
files a 2.0 server writes, server-set moving a server between the protocols, the web form and
routes, what status, metrics and restore show and check, and the refusals on a 1.0-only host
that write nothing."""

import json
import os
import re
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox"))
import sandbox  # noqa: E402

CONF_DIR = "/etc/amnezia/amneziawg"
IFACE_FILE = CONF_DIR + "/awg0.conf"
RULES_FILE = CONF_DIR + "/awg0-rules.nft"
PUBLIC_IP = "198.51.100.7"
APPS2 = "AmneziaVPN 4.8.12.9 or later, or the AmneziaWG app"
DEPS_STATE = {"deps_installed": True, "installed_at": "2026-01-02T03:04:05Z", "os_id": "debian",
              "os_version": "12"}
V2_KEYS = ("AWG_VERSION", "AWG_S3", "AWG_S4", "AWG_SIGNATURE", "AWG_I1", "AWG_I2", "AWG_I3", "AWG_I4",
           "AWG_I5")


def init_answers(version="", signature="", port="51820", mtu="1420"):
    """proceed, the six settings, no IPv6, the nine drawn obfuscation values, the protocol, the
    signature (asked for 2 only), clients not kept apart."""
    asks_signature = version != "1"  # the default on these hosts is 2
    return ("y\nawg0\n10.0.0.0/24\n%s\n%s\n1.1.1.1\n%s\nnone\n" % (port, PUBLIC_IP, mtu) + "\n" * 9
            + "%s\n" % version + ("%s\n" % signature if asks_signature else "") + "no\n")


def new_host(test, awg=2, **kw):
    h = sandbox.Host(os="debian", awg=awg, **kw)
    h.start()
    test.addCleanup(h.close)
    h.write(h.prog_dir + "/awg_state.json", json.dumps(DEPS_STATE), 0o600)
    return h


def ok(test, h, args, stdin=None):
    r = h.run(args, stdin=stdin)
    test.assertEqual(r.status, 0, r)
    return r


def config(h):
    out = {}
    for line in h.read(h.prog_dir + "/awg_config").splitlines():
        m = re.fullmatch(r'([A-Z0-9_]+)="(.*)"', line)
        if m:
            out[m.group(1)] = m.group(2)
    return out


def file_lines(text):
    """"Key = value" lines of an interface or client file as {key: value}, in order."""
    out = {}
    for line in text.splitlines():
        k, eq, v = line.partition(" = ")
        if eq:
            out[k] = v
    return out


def header_range(text):
    lo, _, hi = text.partition("-")
    return int(lo), int(hi or lo)


def tool_files(h):
    files = {p: h.read(p) for p in (h.prog_dir + "/awg_config", IFACE_FILE, RULES_FILE)}
    for name in h.listdir(h.prog_dir + "/awg_clients"):
        p = h.prog_dir + "/awg_clients/" + name
        files[p] = h.read_bytes(p)
    return files


class Checks:
    def assertV2Files(self, h, clients):
        """Every file of a 2.0 server agrees with its awg_config and the 2.0 rules."""
        c = config(h)
        self.assertEqual(c["AWG_VERSION"], "2")
        mtu = int(c["SERVER_MTU"]) - int(c["AWG_S4"])
        self.assertTrue(1 <= int(c["AWG_S4"]) <= 31, c)
        ranges = sorted(header_range(c["AWG_H%d" % i]) for i in range(1, 5))
        self.assertGreater(ranges[0][0], 4, ranges)
        for (lo, hi), (lo2, _) in zip(ranges, ranges[1:]):
            self.assertLess(hi, lo2, ranges)
        for lo, hi in ranges:
            self.assertGreater(hi - lo, 65534)
        shared = ["S1", "S2", "S3", "S4", "H1", "H2", "H3", "H4"]
        iface = file_lines(h.read(IFACE_FILE))
        self.assertEqual(iface["MTU"], str(mtu))
        self.assertEqual([k for k in iface if k in shared + ["Jc", "Jmin", "Jmax"]],
                         ["Jc", "Jmin", "Jmax"] + shared)
        self.assertFalse([k for k in iface if k.startswith("I")], iface)
        for k in shared:
            self.assertEqual(iface[k], c["AWG_" + k], k)
        self.assertIn("maxseg size set %d\n" % (mtu - 40), h.read(RULES_FILE))
        signatures = [k for k in ("I1", "I2", "I3", "I4", "I5") if c.get("AWG_" + k)]
        for name in clients:
            path = h.prog_dir + "/awg_clients/%s.conf" % name
            text = h.read(path)
            lines = file_lines(text)
            self.assertEqual(lines["MTU"], str(mtu), name)
            self.assertEqual([k for k in lines if k in shared or k.startswith("I") or k.startswith("J")],
                             ["Jc", "Jmin", "Jmax"] + shared + signatures, name)
            for k in shared + signatures:
                self.assertEqual(lines[k], c["AWG_" + k], k)
            self.assertEqual(h.decode_qr(h.prog_dir + "/awg_clients/%s.png" % name), text.encode())


class InitTest(Checks, unittest.TestCase):
    def test_default_on_a_2_0_host_is_2_with_the_port_s_preset(self):
        cases = [("51820", "", "stun", b"\x00\x01\x00\x00\x21\x12\xa4\x42"),
                 ("443", "", "quic", None), ("53", "", "dns", None),
                 ("51820", "none", "none", None)]
        for port, answer, preset, starts in cases:
            with self.subTest(port=port, answer=answer):
                h = new_host(self)
                r = ok(self, h, ["init-server"], stdin=init_answers(signature=answer, port=port))
                self.assertIn("AmneziaWG protocol version (2: current apps; 1: apps older than "
                              "AmneziaVPN 4.8.12.9) [2]: ", r.stdout)
                self.assertIn("Signature packets (quic, dns, stun, none or custom:<tags>) [%s]: " %
                              {"443": "quic", "53": "dns"}.get(port, "stun"), r.stdout)
                self.assertIn("Client files import into " + APPS2, r.stdout)
                c = config(h)
                self.assertEqual(c["AWG_SIGNATURE"], preset)
                self.assertEqual("AWG_I1" in c, preset != "none")
                if starts:
                    # A STUN Binding Request: type 0x0001, no attributes, the magic cookie.
                    self.assertTrue(c["AWG_I1"].startswith("<b 0x%s>" % starts.hex()), c["AWG_I1"])
                ok(self, h, ["create", "phone"])
                self.assertV2Files(h, ["phone"])
                h.close()

    def test_answer_1_on_a_2_0_host_writes_a_1_0_server(self):
        h = new_host(self)
        r = ok(self, h, ["init-server"], stdin=init_answers(version="1"))
        self.assertNotIn("Signature packets", r.stdout)
        c = config(h)
        for k in V2_KEYS:
            self.assertNotIn(k, c)
        for k in ("AWG_H1", "AWG_H2", "AWG_H3", "AWG_H4"):
            self.assertTrue(c[k].isdigit(), c)
        self.assertNotIn("S3 = ", h.read(IFACE_FILE))
        self.assertIn("MTU = 1420\n", h.read(IFACE_FILE))

    def test_junk_answers_stay_and_are_checked_as_2_0(self):
        h = new_host(self)
        stdin = ("y\nawg0\n10.0.0.0/24\n51820\n%s\n1.1.1.1\n1420\nnone\n0\n0\n0\n20\n70\n\n\n\n\n2\nnone\n\n" % PUBLIC_IP)
        ok(self, h, ["init-server"], stdin=stdin)
        c = config(h)
        # No junk is no line.
        self.assertEqual((c["AWG_JC"], c["AWG_JMIN"], c["AWG_JMAX"], c["AWG_S1"], c["AWG_S2"]),
                         ("", "", "", "20", "70"))
        # By line: a key's base64 may hold "Jc" anywhere.
        lines = h.read(IFACE_FILE).split("\n")
        self.assertEqual([l for l in lines if l.startswith(("Jc ", "Jmin ", "Jmax "))], [])

    def test_refusals_write_nothing(self):
        cases = [
            (1, init_answers(version="2"),
             "ERROR: AmneziaWG 2.0 is not available: the installed awg speaks AmneziaWG 1.0; install "
             "AmneziaWG 2.0 (amneziawg-tools and amneziawg-go, or the kernel module, of a 2.0 release), "
             "or keep protocol 1\n"),
            (2, init_answers(version="3"), 'ERROR: Invalid AmneziaWG protocol version "3": expected 1 or 2\n'),
            (2, init_answers(version="2", signature="custom:<r -1>"),
             'ERROR: Invalid signature "custom:<r -1>": <r -1> needs a count from 1 to 65507\n'),
            (2, init_answers(version="2", signature="http"),
             'ERROR: Invalid signature "http": expected none, quic, dns, stun or custom:TEMPLATE\n'),
            (2, init_answers(version="2", mtu="590"), None),  # S4 leaves room only above 576
        ]
        for awg, stdin, err in cases:
            with self.subTest(awg=awg, stdin=stdin[-30:]):
                h = new_host(self, awg=awg)
                r = h.run(["init-server"], stdin=stdin)
                if err is None:
                    # A small MTU still gets a 2.0 set that fits it.
                    self.assertEqual(r.status, 0, r)
                    self.assertGreaterEqual(590 - int(config(h)["AWG_S4"]), 576)
                    h.close()
                    continue
                self.assertEqual(r.status, 1, r)
                self.assertTrue(r.stderr.endswith(err), r.stderr)
                self.assertFalse(h.exists(h.prog_dir + "/awg_config"))
                self.assertEqual(h.listdir(CONF_DIR), [])
                self.assertEqual([a for a in h.argvs() if a[:2] != ["awg", "show"]], [])
                if awg == 1:
                    self.assertIn("INFO: The installed awg speaks AmneziaWG 1.0: to offer protocol 2", r.stdout)
                    self.assertIn("AmneziaVPN 4.8.12.9) [1]: ", r.stdout)
                h.close()


class ServerSetTest(Checks, unittest.TestCase):
    CLIENTS = ("phone", "laptop")

    def make(self, awg=2, version="1"):
        h = new_host(self, awg=awg)
        ok(self, h, ["init-server"], stdin=init_answers(version=version))
        for name in self.CLIENTS:
            ok(self, h, ["create", name])
        return h

    def test_awg_2_then_back_to_1(self):
        h = self.make()
        before = config(h)
        reg = h.read(h.prog_dir + "/data/awg_clients.json")
        h.clear_calls()
        r = ok(self, h, ["server-set", "--awg", "2", "--signature", "quic"])
        self.assertIn("The server now speaks AmneziaWG 2.0: its client files import into " + APPS2, r.stdout)
        self.assertIn("2 client configurations rewritten", r.stdout)
        self.assertIn(["systemctl", "stop", "awg-quick@awg0"], h.argvs())
        self.assertIn(["systemctl", "start", "awg-quick@awg0"], h.argvs())
        c = config(h)
        for k in ("SERVER_PRIVATE_KEY", "SERVER_PUBLIC_KEY", "SERVER_NETWORK", "SERVER_PUBLIC_PORT"):
            self.assertEqual(c[k], before[k], k)
        self.assertEqual(c["AWG_SIGNATURE"], "quic")
        self.assertTrue(c["AWG_I1"].startswith("<b 0xc"), c["AWG_I1"])  # a QUIC long header
        self.assertEqual(h.read(h.prog_dir + "/data/awg_clients.json"), reg)
        self.assertV2Files(h, self.CLIENTS)

        r = ok(self, h, ["server-set", "--awg", "1"])
        self.assertIn("The server now speaks AmneziaWG 1.0", r.stdout)
        back = config(h)
        for k in V2_KEYS:
            self.assertNotIn(k, back)
        self.assertNotEqual(back["AWG_H1"], before["AWG_H1"])  # fresh values, not the old ones
        for name in self.CLIENTS:
            text = h.read(h.prog_dir + "/awg_clients/%s.conf" % name)
            self.assertNotIn("S3 = ", text)
            self.assertIn("MTU = 1420\n", text)
            self.assertIn("H1 = %s\n" % back["AWG_H1"], text)

    def test_signature_alone_rewrites_the_clients_only(self):
        h = self.make(version="2")
        iface, rules = h.read(IFACE_FILE), h.read(RULES_FILE)
        before = config(h)
        h.clear_calls()
        r = ok(self, h, ["server-set", "--signature", "dns"])
        self.assertNotIn("restarted", r.stdout)
        self.assertFalse([a for a in h.argvs() if a[0] == "systemctl"], h.argvs())
        self.assertEqual((h.read(IFACE_FILE), h.read(RULES_FILE)), (iface, rules))
        c = config(h)
        self.assertEqual(c["AWG_SIGNATURE"], "dns")
        self.assertNotEqual(c["AWG_I1"], before["AWG_I1"])
        for k in ("AWG_S1", "AWG_S4", "AWG_H1", "AWG_H4"):
            self.assertEqual(c[k], before[k])
        self.assertV2Files(h, self.CLIENTS)

        ok(self, h, ["server-set", "--signature", "custom:<b 0x1234><r 10>"])
        self.assertEqual((config(h)["AWG_SIGNATURE"], config(h)["AWG_I1"]), ("custom", "<b 0x1234><r 10>"))
        ok(self, h, ["server-set", "--signature", "none"])
        self.assertNotIn("AWG_I1", config(h))
        self.assertV2Files(h, self.CLIENTS)

    def test_refusals_write_nothing(self):
        cases = [
            (1, "1", ["--awg", "2"], "ERROR: AmneziaWG 2.0 is not available: the installed awg speaks "
                                     "AmneziaWG 1.0; "),
            (2, "1", ["--signature", "quic"], 'ERROR: Invalid signature "quic": signature packets need '
                                              'AmneziaWG protocol 2 (give --awg 2)\n'),
            (2, "2", ["--signature", "custom:<x 1>"], 'ERROR: Invalid signature "custom:<x 1>": unknown tag <x>\n'),
            (2, "2", ["--awg", "two"], 'ERROR: Invalid AmneziaWG protocol version "two": expected 1 or 2\n'),
            (2, "2", ["--mtu", "600"], 'ERROR: Invalid S4 '),
            (2, "1", ["--awg", "1", "--signature", "stun"], 'ERROR: Invalid signature "stun": '),
            (2, "2", ["--awg", "2"], "ERROR: Nothing to change: the server already speaks AmneziaWG 2.0\n"),
        ]
        for awg, version, args, err in cases:
            with self.subTest(args=args, awg=awg):
                h = self.make(awg=awg, version=version)
                if args == ["--mtu", "600"]:
                    h.write(h.prog_dir + "/awg_config",
                            re.sub(r'AWG_S4="\d+"', 'AWG_S4="30"', h.read(h.prog_dir + "/awg_config")), 0o600)
                before = tool_files(h)
                h.clear_calls()
                r = h.run(["server-set"] + args)
                self.assertEqual(r.status, 1, r)
                self.assertIn(err, r.stderr)
                self.assertEqual(tool_files(h), before)
                self.assertEqual([a for a in h.argvs() if a[:2] != ["awg", "show"]], [])
                h.close()


class WebTest(Checks, unittest.TestCase):
    def test_init_form_and_routes(self):
        cases = [(2, {}, 200, "2", "stun"), (2, {"awg_version": 1}, 200, None, None),
                 (2, {"awg_version": "2", "signature": "quic"}, 200, "2", "quic"),
                 (1, {}, 200, None, None),
                 (1, {"awg_version": 2}, 400, "AmneziaWG 2.0 is not available", None),
                 (2, {"awg_version": 1, "signature": "dns"}, 400, "signature packets need", None),
                 (2, {"awg_version": [2]}, 400, "invalid JSON body", None),
                 (2, {"signature": "custom:<b 0xzz>"}, 400, "Invalid signature", None)]
        for awg, body, status, want, preset in cases:
            with self.subTest(awg=awg, body=body):
                h = new_host(self, awg=awg)
                w = h.start_web()
                r = w.post("/api/init-server", dict(body, public_ip=PUBLIC_IP))
                self.assertEqual(r.status, status, r)
                if status != 200:
                    self.assertIn(want, r.json()["error"])
                    self.assertFalse(h.exists(h.prog_dir + "/awg_config"))
                    h.close()
                    continue
                self.assertEqual(config(h).get("AWG_VERSION"), want)
                s = w.get("/api/status").json()
                self.assertEqual(s["awg_version"], 2 if want else 1)
                self.assertEqual(s.get("signature"), preset)
                metrics = w.get("/metrics").body.decode()
                self.assertIn('awg_corvane_build_info{protocol="%s",' % ("2.0" if want else "1.0"), metrics)
                h.close()

    def test_settings_route_moves_the_server(self):
        h = new_host(self)
        ok(self, h, ["init-server"], stdin=init_answers(version="1"))
        ok(self, h, ["create", "phone"])
        w = h.start_web()
        r = w.post("/api/server/settings", {"awg_version": 2, "signature": "stun"})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json()["rewritten"], 1)
        self.assertEqual(w.get("/api/status").json()["signature"], "stun")
        self.assertV2Files(h, ["phone"])
        before = tool_files(h)
        r = w.post("/api/server/settings", {"signature": "bogus"})
        self.assertEqual(r.status, 400, r)
        self.assertEqual(tool_files(h), before)


class ShownTest(unittest.TestCase):
    def test_status_and_show_config(self):
        h = new_host(self)
        ok(self, h, ["init-server"], stdin=init_answers(version="2", signature="quic"))
        c = config(h)
        r = ok(self, h, ["server-status"])
        for line in ("  Protocol:    AmneziaWG 2.0\n",
                     "  Padding:     S1=%s S2=%s S3=%s S4=%s\n" % (c["AWG_S1"], c["AWG_S2"], c["AWG_S3"], c["AWG_S4"]),
                     "  Headers:     H1=%s H2=%s H3=%s H4=%s\n" % (c["AWG_H1"], c["AWG_H2"], c["AWG_H3"], c["AWG_H4"]),
                     "  Signature:   quic\n"):
            self.assertIn(line, r.stdout)
        r = ok(self, h, ["show-config"])
        for k in ("AWG_VERSION", "AWG_S3", "AWG_S4", "AWG_H1", "AWG_SIGNATURE", "AWG_I1"):
            self.assertIn('%s="%s"\n' % (k, c[k]), r.stdout)
        self.assertNotIn(c["SERVER_PRIVATE_KEY"], r.stdout)


class BackupTest(Checks, unittest.TestCase):
    def test_2_0_backup_restores_on_2_0_and_is_refused_on_1_0(self):
        a = new_host(self)
        ok(self, a, ["init-server"], stdin=init_answers(version="2"))
        ok(self, a, ["create", "phone"])
        ok(self, a, ["backup", "b.tar.gz"])
        archive = a.read_bytes(a.prog_dir + "/b.tar.gz")

        old = new_host(self, awg=1)
        old.write(old.prog_dir + "/b.tar.gz", archive, mode=0o600)
        r = old.run(["restore", "b.tar.gz"])
        self.assertEqual(r.status, 1, r)
        self.assertIn("AmneziaWG 2.0 is not available", r.stderr)
        self.assertFalse(old.exists(old.prog_dir + "/awg_config"))
        self.assertEqual(old.listdir(CONF_DIR), [])

        b = new_host(self)
        b.write(b.prog_dir + "/b.tar.gz", archive, mode=0o600)
        ok(self, b, ["restore", "b.tar.gz"])
        self.assertEqual(config(b), config(a))
        self.assertEqual(b.read(IFACE_FILE), a.read(IFACE_FILE))
        self.assertV2Files(b, ["phone"])

    def test_1_0_backup_stays_1_0_on_a_2_0_host(self):
        a = new_host(self, awg=1)
        ok(self, a, ["init-server"], stdin=init_answers())
        ok(self, a, ["create", "phone"])
        ok(self, a, ["backup", "b.tar.gz"])
        b = new_host(self)
        b.write(b.prog_dir + "/b.tar.gz", a.read_bytes(a.prog_dir + "/b.tar.gz"), mode=0o600)
        ok(self, b, ["restore", "b.tar.gz"])
        self.assertEqual(b.read(b.prog_dir + "/awg_config"), a.read(a.prog_dir + "/awg_config"))
        self.assertEqual(b.read(IFACE_FILE), a.read(IFACE_FILE))
        self.assertEqual(b.read(b.prog_dir + "/awg_clients/phone.conf"), a.read(a.prog_dir + "/awg_clients/phone.conf"))
        self.assertEqual(b.run(["server-status"]).stdout.count("Protocol:"), 0)

    def test_restore_checks_the_2_0_members(self):
        a = new_host(self)
        ok(self, a, ["init-server"], stdin=init_answers(version="2"))
        good = a.read(a.prog_dir + "/awg_config")
        cases = [('AWG_H2="', 'AWG_H2="1-', 'Invalid H2 "1-'),
                 ('AWG_SIGNATURE="', 'AWG_SIGNATURE="x', "AWG_SIGNATURE is none of none, quic, dns, stun and custom"),
                 ('AWG_VERSION="2"', 'AWG_VERSION="3"', "AWG_VERSION is neither 1 nor 2")]
        for old, new, err in cases:
            with self.subTest(new=new):
                a.write(a.prog_dir + "/awg_config", good.replace(old, new, 1), 0o600)
                r = a.run(["backup", "x.tar.gz"])
                if r.status == 0:
                    r = a.run(["restore", "--force", "x.tar.gz"])
                self.assertEqual(r.status, 1, r)
                self.assertIn(err, r.stderr)
        a.write(a.prog_dir + "/awg_config", good, 0o600)


if __name__ == "__main__":
    unittest.main()
