"""What a failure or a hostile file may not do, run inside the sandbox: links planted where
the tool writes or serves files are refused and left alone, a removal that cannot tell whether
the interface is up changes nothing, and a full filesystem leaves every file whole."""

import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox"))
import sandbox  # noqa: E402
from clients_test import ClientsTest  # noqa: E402
from toolfiles import CONF_DIR, IFACE_FILE, RULES_FILE, header_text, peer_block, registry_entry  # noqa: E402

SECRET = "root:only:secret\n"


def not_followed(op, path):
    return "%s %s: is a symbolic link, not followed" % (op, path)


class LinkTest(ClientsTest):
    """A link planted in the client directory or the configuration directory."""

    def setUp(self):
        super().setUp()
        self.target = self.prog + "/secret"
        self.h.write(self.target, SECRET, 0o600)
        self.h.write(self.prog + "/data/awg_clients.json", "[]", 0o600)

    def plant(self, path):
        self.h.check(["ln", "-sfn", self.target, path])

    def assertTargetUntouched(self, link):
        self.assertEqual(self.h.read(self.target), SECRET)
        self.assertEqual(self.h.exec(["readlink", link]).stdout, self.target + "\n", "the link stays a link")

    def test_create_refuses_a_planted_client_file(self):
        for planted in ("victim.conf", "victim.png"):
            with self.subTest(planted=planted):
                link = self.prog + "/awg_clients/" + planted
                self.h.check(["mkdir", "-p", self.prog + "/awg_clients"])
                self.plant(link)
                self.addCleanup(self.h.remove, link)
                before = self.snapshot()
                self.fails(["create", "victim"], "Failed to write client config: " + not_followed("write", link))
                self.assertTargetUntouched(link)
                self.assertEqual(self.snapshot(), before)
                self.assertEqual(self.h.listdir(self.prog + "/awg_clients"), [planted])
                self.h.remove(link)

    def test_downloads_refuse_a_planted_client_file(self):
        self.ok("create", "phone")
        w = self.h.start_web()
        for ext, route, what in ((".conf", "config", "config file"), (".png", "qr", "QR image")):
            with self.subTest(route=route):
                link = self.prog + "/awg_clients/phone" + ext
                self.plant(link)
                r = w.get("/api/clients/1/" + route)
                self.assertEqual(r.status, 400, r)
                self.assertEqual(r.json(), {"error": "%s for phone: %s" % (what, not_followed("open", link))})
                self.assertNotIn(b"secret", r.body)

    def test_interface_file_and_ruleset_links_refused(self):
        self.ok("create", "phone")
        self.ok("sync-config")  # writes the ruleset
        w = self.h.start_web()
        # create writes no ruleset, so only the interface file's link stops it.
        cases = [(IFACE_FILE, "Failed to write %s: %s" % (IFACE_FILE, not_followed("write", IFACE_FILE)),
                  (["disable", "1"], ["create", "other"])),
                 (RULES_FILE, "Failed to write nft ruleset: " + not_followed("write", RULES_FILE),
                  (["disable", "1"],))]
        for link, message, refused in cases:
            with self.subTest(link=link):
                kept = link + ".kept"
                self.h.check(["mv", link, kept])
                self.plant(link)
                r = self.run_tool("sync-config")
                self.assertEqual((r.status, r.stderr), (1, "ERROR: %s\n" % message), r)
                r = w.post("/api/server/sync", {"restart": False})
                self.assertEqual((r.status, r.json()), (400, {"error": message}))
                for cmd in refused:
                    self.assertEqual(self.run_tool(*cmd).status, 1, cmd)
                self.assertTargetUntouched(link)
                if link == IFACE_FILE:
                    # Refused before the registry changed. The ruleset comes last, after an interface
                    # file and a registry that agree.
                    self.assertEqual([c["name"] for c in self.registry()], ["phone"])
                    self.assertEqual(self.client("phone")["is_enabled"], "ACTIVE")
                self.h.check(["mv", kept, link])


class RevocationTest(ClientsTest):
    """The interface exists (a link named awg0 in the host's namespace) and is up, but awg
    cannot answer whether it is."""

    def setUp(self):
        super().setUp()
        self.h.set_up("awg0")
        self.ok("create", "phone")
        self.pub = self.client("phone")["public_key"]
        self.h.check(["ip", "link", "add", "awg0", "type", "veth", "peer", "name", "awg0p"])

    def assertNothingRevoked(self, before):
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.client("phone")["is_enabled"], "ACTIVE")
        self.assertIn(self.pub, self.h.peers(), "still live")

    def fail_set_and_kill_show(self):
        # The removal's set, which changes nothing when it fails, and then the question
        # whether the interface is up, which is never answered.
        self.h.fail("awg", args=["set"], stderr="")
        self.h.fail("awg", args=["show"], signal=signal.SIGKILL)

    def test_awg_killed_or_missing(self):
        no_awg = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
        ways = [("killed", "signal: killed", None),
                ("missing from PATH", 'exec: "awg": executable file not found in $PATH', no_awg)]
        for way, why, env in ways:
            for cmd in (["disable", "1"], ["delete", "1"]):
                with self.subTest(way=way, cmd=cmd):
                    if env is None:
                        self.fail_set_and_kill_show()
                    before = self.snapshot()
                    r = self.h.run(cmd, env=env)
                    self.assertEqual((r.status, r.stderr), (
                        1, "ERROR: Cannot tell whether awg0 is up (awg show awg0: %s) — nothing changed\n" % why), r)
                    self.assertNothingRevoked(before)

    def test_a_set_that_succeeds_needs_no_answer(self):
        # The removal's own success says the interface is up: awg show is not asked at all.
        self.h.fail("awg", args=["show"], signal=signal.SIGKILL)
        self.ok("disable", "1")
        self.assertEqual(self.client("phone")["is_enabled"], "DISABLED")
        self.assertNotIn(self.pub, self.h.peers())
        self.assertNotIn(["awg", "show", "awg0"], self.h.argvs("awg"))

    def test_web_revocation_fails_closed(self):
        w = self.h.start_web()
        for method, path in (("POST", "/api/clients/1/disable"), ("DELETE", "/api/clients/1")):
            with self.subTest(path=path):
                before = self.snapshot()
                self.fail_set_and_kill_show()
                r = w.request(method, path)
                self.assertEqual(r.status, 400, r)
                self.assertEqual(r.json(), {"error": "Cannot tell whether awg0 is up (awg show awg0: signal: "
                                                     "killed) — nothing changed"})
                self.assertNothingRevoked(before)
        self.assertEqual(w.post("/api/clients/1/disable").status, 200, "goes through once awg answers")
        self.assertNotIn(self.pub, self.h.peers())

    def test_no_interface_means_down(self):
        self.h.check(["ip", "link", "del", "awg0"])
        self.h.fail("awg", args=["show"], signal=signal.SIGKILL)
        self.ok("disable", "1")
        self.assertEqual(self.client("phone")["is_enabled"], "DISABLED")


class FullFilesystemTest(ClientsTest):
    """/etc/amnezia/amneziawg on a 32 KiB tmpfs, filled up: every operation that rewrites the
    interface file fails, and leaves it whole and as the registry says."""

    def setUp(self):
        super().setUp()
        self.clients = [registry_entry(i, "c%d" % i, "10.0.0.%d" % (i + 1)) for i in range(1, 41)]
        self.clients[-1]["is_enabled"] = "DISABLED"
        self.h.write(self.prog + "/data/awg_clients.json", json.dumps(self.clients, indent=2), 0o600)
        self.h.write(self.prog + "/awg_clients/.keep", "")
        self.ok("sync-config")  # the interface file and the ruleset from the registry
        r = self.h.exec(["/bin/bash", "-c",
                         'set -e; d="$1"; cp -a "$d" /tmp/conf.keep; '
                         'mount -t tmpfs -o size=32k,mode=0755 tmpfs "$d"; cp -a /tmp/conf.keep/. "$d"/; '
                         'dd if=/dev/zero of="$d/filler" bs=1k 2>/dev/null || true; '
                         'dd if=/dev/zero of="$d/filler2" bs=1 2>/dev/null || true',
                         "fill", CONF_DIR])
        self.assertEqual(r.status, 0, r)
        self.addCleanup(self.h.exec, ["umount", CONF_DIR])

    def expected_iface(self):
        return header_text(self.cfg) + "".join(peer_block(c) for c in self.registry()
                                               if c["is_enabled"] == "ACTIVE")

    def assertWholeAndConsistent(self, what):
        self.assertEqual(self.h.read(IFACE_FILE), self.expected_iface(), what)
        self.assertEqual([n for n in self.h.listdir(CONF_DIR) if n.endswith(".tmp")], [], what)

    def test_every_rewrite_fails_whole(self):
        registry = self.h.read(self.prog + "/data/awg_clients.json")
        enospc = "No space left on device\n"
        for cmd, message in ((["create", "new"], "ERROR: Failed to append peer to %s: write " % IFACE_FILE),
                             (["enable", "40"], "ERROR: Failed to write %s: write " % IFACE_FILE),
                             (["disable", "1"], "ERROR: Failed to write %s: write " % IFACE_FILE),
                             (["delete", "2"], "ERROR: Failed to write %s: write " % IFACE_FILE),
                             (["sync-config"], "ERROR: Failed to write %s: write " % IFACE_FILE)):
            with self.subTest(cmd=cmd):
                r = self.run_tool(*cmd)
                self.assertEqual(r.status, 1, r)
                self.assertTrue(r.stderr.startswith(message) and r.stderr.endswith(enospc), r.stderr)
                self.assertEqual(self.h.read(self.prog + "/data/awg_clients.json"), registry)
                self.assertWholeAndConsistent(cmd)
        self.assertEqual(sorted(self.h.listdir(self.prog + "/awg_clients")), [".keep"])

        # The file as it stands brings the interface up with the registry's ACTIVE peers.
        self.ok("server-start")
        self.assertEqual(set(self.h.peers()), {c["public_key"] for c in self.clients if c["is_enabled"] == "ACTIVE"})

        # With room again every operation goes through, each file still whole.
        self.h.check(["rm", "-f", CONF_DIR + "/filler", CONF_DIR + "/filler2"])
        for cmd in (["create", "new"], ["enable", "40"], ["disable", "1"], ["delete", "2"]):
            self.ok(*cmd)
            self.assertWholeAndConsistent(cmd)


if __name__ == "__main__":
    unittest.main()
