"""Black-box tests of create, list, disable, enable and delete, run inside the sandbox."""

import json
import re
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox"))
import sandbox  # noqa: E402
from toolfiles import (CONF_DIR, IFACE_FILE, RULES_FILE, config_file_text, header_text,  # noqa: E402
                       peer_block, server_config)

def client_conf_text(cfg, c):
    return "".join(l + "\n" for l in [
        "# Client: " + c["name"], "# ID: %d" % c["id"], "", "[Interface]",
        "PrivateKey = " + c["private_key"], "Address = %s/32" % c["ip"], "DNS = " + cfg["DNS"],
        "MTU = " + cfg["MTU"], ""] + ["%s = %s" % (k, cfg[k]) for k in
                                      ("Jc", "Jmin", "Jmax", "S1", "S2", "H1", "H2", "H3", "H4")] + [
        "", "[Peer]", "PublicKey = " + cfg["ServerPub"], "PresharedKey = " + c["psk_key"],
        "AllowedIPs = 0.0.0.0/0, ::/0", "Endpoint = %s:%s" % (cfg["PublicIP"], cfg["Port"]),
        "PersistentKeepalive = 25"])


class ClientsTest(unittest.TestCase):
    """One initialised server per test: awg_config and the header-only interface file."""

    real = False

    def setUp(self):
        self.h = sandbox.Host(real=self.real)
        self.h.start()
        self.addCleanup(self.h.close)
        self.prog = self.h.prog_dir
        self.cfg = self.init_server()

    def init_server(self, **over):
        cfg = server_config(**over)
        self.h.write(self.prog + "/awg_config", config_file_text(cfg), 0o600)
        self.h.write_config("awg0.conf", header_text(cfg), 0o600)
        return cfg

    def run_tool(self, *args):
        return self.h.run(list(args))

    def ok(self, *args):
        r = self.run_tool(*args)
        self.assertEqual(r.status, 0, "%s: %r" % (args, r))
        return r

    @staticmethod
    def own_lines(stdout):
        """stdout without the host detection line of the preparatory steps."""
        return [l for l in stdout.splitlines() if not l.startswith("INFO: Detected OS: ")]

    def fails(self, args, message):
        r = self.run_tool(*args)
        self.assertEqual((r.status, r.stderr), (1, "ERROR: " + message + "\n"), "%s: %r" % (args, r))
        return r

    def registry(self):
        return json.loads(self.h.read(self.prog + "/data/awg_clients.json"))

    def client(self, name):
        found = [c for c in self.registry() if c["name"] == name]
        self.assertEqual(len(found), 1, "client %s in %s" % (name, self.registry()))
        return found[0]

    def iface_text(self):
        return self.h.read(IFACE_FILE)

    def snapshot(self):
        """Everything a refused command must leave as it was."""
        files = {}
        for d in (self.prog + "/data", self.prog + "/awg_clients", CONF_DIR):
            if self.h.exists(d):
                for n in self.h.listdir(d):
                    if n != ".lock":  # made by the first operation, and empty
                        files[d + "/" + n] = self.h.read_bytes(d + "/" + n)
        return files, self.h.peers()

    def seed_registry(self, clients):
        self.h.write(self.prog + "/data/awg_clients.json", json.dumps(clients, indent=2), 0o600)
        self.h.write(self.prog + "/awg_clients/.keep", "")


class CreateTest(ClientsTest):

    def test_first_client_with_interface_down(self):
        r = self.ok("create", "my phone")
        self.assertEqual(self.own_lines(r.stdout),
                         ["INFO: Client config created: my_phone.conf",
                          "INFO: Client registered: id=1 name=my_phone ip=10.0.0.2",
                          "INFO: Peer appended to %s" % IFACE_FILE])
        self.assertEqual(r.stderr, "WARN: Interface awg0 is down — peer will be active on next start\n")

        [c] = self.registry()
        self.assertEqual((c["id"], c["name"], c["ip"], c["is_enabled"]), (1, "my_phone", "10.0.0.2", "ACTIVE"))
        self.assertNotIn("comment", c)
        self.assertLessEqual(abs(c["created_at"] - time.time()), 120)
        self.assertEqual(self.h.mode(self.prog + "/data/awg_clients.json"), 0o600)

        conf = self.prog + "/awg_clients/my_phone.conf"
        self.assertEqual(self.h.read(conf), client_conf_text(self.cfg, c))
        self.assertEqual(self.h.mode(conf), 0o600)
        self.assertTrue(self.h.read_bytes(self.prog + "/awg_clients/my_phone.png").startswith(b"\x89PNG"))
        self.assertEqual(self.iface_text(), header_text(self.cfg) + peer_block(c))

        # Keys come from awg (genpsk beside genkey and pubkey), the public key from the private
        # key on standard input; no live add.
        argvs = self.h.argvs()
        self.assertEqual(sorted(argvs[:3]), [["awg", "genkey"], ["awg", "genpsk"], ["awg", "pubkey"]])
        self.assertLess(argvs.index(["awg", "genkey"]), argvs.index(["awg", "pubkey"]))
        self.assertEqual(argvs[3], ["qrencode", "-s", "8", "-o", argvs[3][4], "-r", conf])
        # qrencode draws into a temporary file beside the image, which then takes its place.
        self.assertRegex(argvs[3][4], r"^%s/awg_clients/\.my_phone\.png-\d+\.tmp$" % re.escape(self.prog))
        [pubkey] = [x for x in self.h.calls("awg") if x.args == ["pubkey"]]
        self.assertEqual(pubkey.stdin, c["private_key"])
        # The live add is tried; awg refuses it for a missing interface, and awg show then tells
        # that the interface is down, not that awg failed.
        self.assertEqual(argvs[4:], [["awg", "set", "awg0", "peer", c["public_key"], "preshared-key", "/dev/stdin",
                                      "allowed-ips", "10.0.0.2/32"], ["awg", "show", "awg0"]])
        self.assertEqual(self.h.peers(), {})
        self.assertEqual(self.h.tmp_files("awg-psk-"), [])

    def test_live_add_with_the_key_on_standard_input(self):
        self.h.set_up("awg0")
        r = self.ok("create", "phone")
        self.assertEqual(r.stderr, "")
        self.assertTrue(r.stdout.endswith("INFO: Peer added live to awg0 (10.0.0.2)\n"), r.stdout)
        c = self.client("phone")
        peer = self.h.peers()[c["public_key"]]
        self.assertEqual((peer["preshared_key"], peer["allowed_ips"]), (c["psk_key"], "10.0.0.2/32"))

        [add] = [x for x in self.h.calls("awg") if x.args[:1] == ["set"]]
        self.assertEqual(add.args, ["set", "awg0", "peer", c["public_key"], "preshared-key", "/dev/stdin",
                                    "allowed-ips", "10.0.0.2/32"])
        self.assertEqual(add.stdin, c["psk_key"])
        self.assertEqual(add.files, {})
        self.assertEqual(self.h.tmp_files("awg-psk-"), [])
        self.assertEqual(self.iface_text(), header_text(self.cfg) + peer_block(c))

    def test_ids_and_addresses_after_deletes(self):
        for n in ("a", "b", "c"):
            self.ok("create", n)
        self.assertEqual([(c["id"], c["ip"]) for c in self.registry()],
                         [(1, "10.0.0.2"), (2, "10.0.0.3"), (3, "10.0.0.4")])
        self.ok("delete", "3")  # the highest: its ID and address come back
        self.ok("create", "d")
        self.assertEqual((self.client("d")["id"], self.client("d")["ip"]), (3, "10.0.0.4"))
        self.ok("delete", "2")  # a gap that is never filled
        self.ok("create", "e")
        self.assertEqual([(c["name"], c["id"], c["ip"]) for c in self.registry()],
                         [("a", 1, "10.0.0.2"), ("d", 3, "10.0.0.4"), ("e", 4, "10.0.0.5")])
        self.assertEqual(self.iface_text(), header_text(self.cfg) + "".join(peer_block(c) for c in self.registry()))

    def test_taken_name_refused_with_nothing_written(self):
        self.h.set_up("awg0")
        self.ok("create", "my phone")
        before = self.snapshot()
        self.h.clear_calls()
        self.fails(["create", "my+phone"], "Client my_phone already exists")
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.h.argvs(), [])
        self.ok("create", "other")  # no ID or address was used up
        self.assertEqual((self.client("other")["id"], self.client("other")["ip"]), (2, "10.0.0.3"))

    def test_argument_errors_change_nothing(self):
        self.ok("list")  # prepares the storage, as every create does before its worker
        before = self.snapshot()
        for args, msg in ((["create"], "Client name required"), (["create", ""], "Client name required"),
                          (["create", "a", "b"], "Unexpected argument: b")):
            self.fails(args, msg)
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.h.calls("awg"), [])

    def seed_clients(self, addresses, first_id=1):
        """One ACTIVE client per address, IDs counting up from first_id."""
        base = {"public_key": "", "private_key": sandbox.make_key(), "psk_key": sandbox.make_key(),
                "is_enabled": "ACTIVE", "created_at": 1}
        clients = [dict(base, id=first_id + i, name="c%d" % (first_id + i), ip=ip,
                        public_key=sandbox.make_key()) for i, ip in enumerate(addresses)]
        self.seed_registry(clients)
        return clients

    def test_taken_sequence_address_gives_the_lowest_free(self):
        base = {"public_key": sandbox.make_key(), "private_key": sandbox.make_key(),
                "psk_key": sandbox.make_key(), "is_enabled": "ACTIVE", "created_at": 1}
        # The highest ID decides the sequence; its next address is held by another client.
        self.seed_registry([dict(base, id=7, name="x", ip="10.0.0.253"), dict(base, id=2, name="y", ip="10.0.0.254")])
        self.ok("create", "next")
        self.assertEqual((self.client("next")["id"], self.client("next")["ip"]), (8, "10.0.0.2"))

    def test_full_pool_refused_with_its_size_and_deleted_address_reused(self):
        self.seed_clients(["10.0.0.%d" % i for i in range(2, 255)])
        before = self.snapshot()
        self.fails(["create", "more"], "IP pool exhausted: all 253 client addresses of 10.0.0.0/24 are taken")
        self.assertEqual(self.snapshot(), before)
        self.ok("delete", "100")  # held 10.0.0.101
        self.ok("create", "more")
        self.assertEqual((self.client("more")["id"], self.client("more")["ip"]), (254, "10.0.0.101"))

    def test_254th_client_on_a_23(self):
        self.cfg = self.init_server(Network="10.0.0.0/23")
        self.seed_clients(["10.0.0.%d" % i for i in range(2, 255)])
        for name, ip in (("c254", "10.0.0.255"), ("c255", "10.0.1.0"), ("c256", "10.0.1.1")):
            self.ok("create", name)
            self.assertEqual(self.client(name)["ip"], ip)
        conf = self.h.read(self.prog + "/awg_clients/c254.conf")
        self.assertIn("\nAddress = 10.0.0.255/32\n", conf)
        self.assertIn("AllowedIPs = 10.0.1.1/32\n", self.iface_text())

    def test_interface_address_carries_the_network_prefix(self):
        for network, address in (("10.0.0.0/23", "10.0.0.1/23"), ("10.8.0.0/16", "10.8.0.1/16"),
                                 ("10.0.0.4/30", "10.0.0.5/30"), ("10.0.0.0/8", "10.0.0.1/24")):
            with self.subTest(network=network):
                self.cfg = self.init_server(Network=network)
                self.seed_registry([])
                self.ok("create", "phone")
                self.ok("disable", "1")  # rebuilds the whole interface file
                self.assertIn("\nAddress = %s\n" % address, self.iface_text())

    def test_missing_interface_file_only_warns(self):
        self.h.remove(IFACE_FILE)
        r = self.ok("create", "phone")
        self.assertIn("WARN: %s not found — skipping conf update\n" % IFACE_FILE, r.stderr)
        self.assertEqual(self.client("phone")["ip"], "10.0.0.2")
        self.assertFalse(self.h.exists(IFACE_FILE))

    def test_non_ascii_name(self):
        self.ok("create", "äöü")
        self.assertEqual(self.client("___")["ip"], "10.0.0.2")
        self.assertTrue(self.h.exists(self.prog + "/awg_clients/___.conf"))


class ListTest(ClientsTest):

    def test_empty(self):
        r = self.ok("list")
        self.assertEqual((r.stdout, r.stderr), ("No clients registered\n", ""))

    def test_two_clients(self):
        common = {"public_key": "k", "private_key": "p", "psk_key": "s", "created_at": 5}
        self.seed_registry([dict(common, id=1, name="phone", ip="10.0.0.2", is_enabled="ACTIVE", comment="hidden"),
                            dict(common, id=12, name="laptop", ip="10.0.0.13", is_enabled="DISABLED")])
        r = self.ok("list", "ignored")
        self.assertEqual(r.stdout, "ID  NAME    IP         STATUS\n"
                                   "1   phone   10.0.0.2   ACTIVE\n"
                                   "12  laptop  10.0.0.13  DISABLED\n")


class FullOutputTest(ClientsTest):
    """Standard output on a full device: the report is lost, so the command fails and says so."""

    def run_to_full(self, *args):
        return self.h.exec(["/bin/bash", "-c", 'exec "$0" "$@" > /dev/full', self.h._binary()] + list(args))

    def test_reports_that_cannot_be_written_fail(self):
        self.ok("create", "phone")
        cases = [("list",), ("show-config",), ("history",), ("history", "1", "--days", "3"),
                 ("limit", "1"), ("server-status",), ("version",), ("help",)]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_to_full(*args)
                self.assertEqual(r.status, 1, r)
                self.assertTrue(r.stderr.endswith("ERROR: cannot write output: No space left on device\n"), r)

    def test_empty_list_to_a_full_device_fails(self):
        r = self.run_to_full("list")
        self.assertEqual((r.status, r.stderr), (1, "ERROR: cannot write output: No space left on device\n"))


class StateTest(ClientsTest):

    def setUp(self):
        super().setUp()
        self.h.set_up("awg0")
        for n in ("a", "b", "c"):
            self.ok("create", n)
        self.a, self.b, self.c = (self.client(n) for n in ("a", "b", "c"))

    def blocks(self, *clients):
        return header_text(self.cfg) + "".join(peer_block(c) for c in clients)

    def test_disable_then_enable(self):
        r = self.ok("disable", "2", "extra")
        self.assertEqual(self.own_lines(r.stdout), ["INFO: Peer removed live from awg0",
                                                    "INFO: NFT ruleset written: %s" % RULES_FILE,
                                                    "INFO: Client 2 (b): ACTIVE → DISABLED"])
        self.assertEqual(self.client("b")["is_enabled"], "DISABLED")
        self.assertNotIn(self.b["public_key"], self.h.peers())
        self.assertEqual(self.iface_text(), self.blocks(self.a, self.c))
        self.assertTrue(self.h.exists(RULES_FILE))

        r = self.ok("enable", "2")
        self.assertEqual(self.own_lines(r.stdout), ["INFO: Peer added live to awg0 (10.0.0.3)",
                                                    "INFO: NFT ruleset written: %s" % RULES_FILE,
                                                    "INFO: Client 2 (b): DISABLED → ACTIVE"])
        self.assertEqual(self.client("b")["is_enabled"], "ACTIVE")
        peer = self.h.peers()[self.b["public_key"]]
        self.assertEqual((peer["preshared_key"], peer["allowed_ips"]), (self.b["psk_key"], "10.0.0.3/32"))
        self.assertEqual(self.iface_text(), self.blocks(self.a, self.b, self.c))
        self.assertEqual(self.h.tmp_files("awg-psk-"), [])

    def test_ruleset_left_alone_only_when_it_is_what_the_write_leaves(self):
        # A command that changes nothing in the ruleset keeps the file (the same inode) when it
        # is what the write would leave; any other file is replaced as the write replaces it
        # (the mode kept).
        self.ok("disable", "2")
        want = self.h.read(RULES_FILE)
        stamp = lambda: self.h.check(["stat", "-c", "%i %a %h %u", RULES_FILE]).split()  # noqa: E731
        cases = (("unchanged", lambda: None, True, "600"),
                 ("another mode, kept by the write too", lambda: self.h.exec(["chmod", "0644", RULES_FILE]),
                  True, "644"),
                 ("edited by hand", lambda: self.h.write(RULES_FILE, want + "# mine\n", 0o600), False, "600"),
                 ("emptied", lambda: self.h.write(RULES_FILE, "", 0o600), False, "600"),
                 ("another owner", lambda: self.h.exec(["chown", "1:1", RULES_FILE]), False, "600"),
                 ("a second name", lambda: self.h.exec(["ln", "-f", RULES_FILE, RULES_FILE + ".old"]), False,
                  "600"))
        for i, (name, change, kept, mode) in enumerate(cases):
            with self.subTest(name):
                self.h.exec(["chmod", "0600", RULES_FILE])
                change()
                before = stamp()
                r = self.ok("enable" if i % 2 == 0 else "disable", "2")
                self.assertIn("INFO: NFT ruleset written: %s" % RULES_FILE, self.own_lines(r.stdout))
                self.assertEqual(self.h.read(RULES_FILE), want)
                self.assertEqual(stamp()[1:], [mode, "1", "0"])
                self.assertEqual(stamp()[0] == before[0], kept)

    def test_rebuild_leaves_out_other_statuses(self):
        reg = self.registry()
        reg[2]["is_enabled"] = "active"
        self.seed_registry(reg)
        self.ok("disable", "1")
        self.assertEqual(self.iface_text(), self.blocks(self.b))

    def test_delete(self):
        stats = {"peers": {c["public_key"]: {"public_key": c["public_key"], "since": 1, "updated_at": 2,
                                             "total_rx": 10, "total_tx": 20, "last_rx": 1, "last_tx": 2}
                           for c in (self.a, self.b)}}
        self.h.write(self.prog + "/data/awg_stats.json", json.dumps(stats), 0o600)
        r = self.ok("delete", "2")
        self.assertEqual(self.own_lines(r.stdout), ["INFO: Peer removed live from awg0",
                                                    "INFO: NFT ruleset written: %s" % RULES_FILE,
                                                    "INFO: Client 2 (b) removed"])
        self.assertEqual([c["name"] for c in self.registry()], ["a", "c"])
        self.assertEqual(sorted(self.h.listdir(self.prog + "/awg_clients")),
                         ["a.conf", "a.png", "c.conf", "c.png"])
        self.assertEqual(sorted(self.h.peers()), sorted([self.a["public_key"], self.c["public_key"]]))
        self.assertEqual(self.iface_text(), self.blocks(self.a, self.c))
        left = json.loads(self.h.read(self.prog + "/data/awg_stats.json"))["peers"]
        self.assertEqual(list(left), [self.a["public_key"]])

    def test_delete_with_files_gone_and_interface_down(self):
        self.h.remove(self.prog + "/awg_clients/b.conf")
        self.h.remove(self.prog + "/awg_clients/b.png")
        self.h.set_up("awg0", up=False)
        self.h.clear_calls()
        r = self.ok("delete", "2")
        self.assertEqual(r.stdout.splitlines()[-1], "INFO: Client 2 (b) removed")
        self.assertNotIn("Peer removed", r.stdout)
        self.assertEqual(r.stderr, "")
        # The removal's set fails on the missing interface, which awg show then finds down.
        self.assertEqual([a for a in self.h.argvs() if a[:2] in (["awg", "set"], ["awg", "show"])],
                         [["awg", "set", "awg0", "peer", self.b["public_key"], "remove"], ["awg", "show", "awg0"]])
        self.assertEqual(self.iface_text(), self.blocks(self.a, self.c))

    def test_already_refusals_change_nothing(self):
        self.ok("disable", "3")
        reg = self.registry()
        reg[0]["is_enabled"] = "weird"
        self.seed_registry(reg)
        before = self.snapshot()
        self.h.clear_calls()
        for args, msg in ((["disable", "3"], "Client 3 (c) is already DISABLED"),
                          (["enable", "2"], "Client 2 (b) is already ACTIVE"),
                          (["disable", "1"], "Client 1 (a) is already DISABLED"),
                          (["enable", "1"], "Client 1 (a) is already ACTIVE")):
            self.fails(args, msg)
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.h.argvs(), [])

    def test_invalid_and_unknown_ids(self):
        before = self.snapshot()
        for cmd in ("disable", "enable", "delete"):
            for args in (["-1"], ["3x"], [], [" 3"]):
                self.fails([cmd] + args, "Invalid ID")
            self.fails([cmd, "0"], "Client with ID 0 not found")
            self.fails([cmd, "99"], "Client with ID 99 not found")
        self.assertEqual(self.snapshot(), before)

    def test_order_of_effects_when_live_step_fails(self):
        # disable: off the live interface first, so a failed removal changes nothing and the
        # client is still ACTIVE for the next try.
        before = self.snapshot()
        self.h.fail("awg", status=1, args=["set"], stderr="")
        r = self.run_tool("disable", "2")
        self.assertEqual((r.status, r.stderr), (1, "ERROR: awg set (peer remove) failed: exit status 1\n"), r)
        self.assertEqual(self.client("b")["is_enabled"], "ACTIVE")
        self.assertIn(self.b["public_key"], self.h.peers())
        self.assertEqual(self.snapshot(), before)
        self.ok("disable", "2")
        self.assertNotIn(self.b["public_key"], self.h.peers())

        # enable: the files and the registry first, then the live addition.
        self.ok("disable", "3")
        self.assertEqual(self.iface_text(), self.blocks(self.a))
        self.h.fail("awg", status=1, args=["set"], stderr="")
        r = self.run_tool("enable", "3")
        self.assertEqual(r.status, 1, r)
        self.assertIn("ERROR: awg set (peer add) failed: exit status 1", r.stderr)
        self.assertEqual(self.client("c")["is_enabled"], "ACTIVE")
        self.assertNotIn(self.c["public_key"], self.h.peers())
        self.assertEqual(self.iface_text(), self.blocks(self.a, self.c))
        self.assertEqual(self.h.tmp_files("awg-psk-"), [])

        # delete: off the live interface first, as for disable: a failed removal leaves the
        # record, the files and the totals as they were.
        stats = {"peers": {self.a["public_key"]: {"public_key": self.a["public_key"], "total_rx": 7}}}
        self.h.write(self.prog + "/data/awg_stats.json", json.dumps(stats), 0o600)
        before = self.snapshot()
        self.h.fail("awg", status=1, args=["set"], stderr="")
        r = self.run_tool("delete", "1")
        self.assertEqual((r.status, r.stderr), (1, "ERROR: awg set (peer remove) failed: exit status 1\n"), r)
        self.assertEqual(self.snapshot(), before)
        self.assertIn(self.a["public_key"], self.h.peers())


class StoredMTUTest(ClientsTest):
    """An awg_config of an earlier version, whose MTU the checks of today refuse."""

    def test_client_operations_run_on_the_nearest_usable_mtu(self):
        cases = [("500", "576"), ("65535", "9000"), ("jumbo", "1420")]
        steps = [(["disable", "2"], ["a"]), (["enable", "2"], ["a", "b"]),
                 (["delete", "1"], ["b"]), (["sync-config"], ["b"])]
        for stored, used in cases:
            with self.subTest(stored=stored):
                self.replace_host()
                self.cfg = self.init_server(MTU=stored)
                self.h.set_up("awg0")
                self.ok("create", "a")
                self.ok("create", "b")
                config = self.h.read_bytes(self.prog + "/awg_config")
                for args, active in steps:
                    r = self.h.run(args, stdin="n\n")
                    self.assertEqual(r.status, 0, "%s: %r" % (args, r))
                    self.assertEqual(r.stderr.count("WARN: SERVER_MTU \"%s\" of awg_config" % stored), 1, r.stderr)
                    self.assertEqual(self.iface_text(), header_text(self.cfg, mtu=used) + "".join(
                        peer_block(self.client(n)) for n in active), args)
                    self.assertIn("maxseg size set %d\n" % (int(used) - 40), self.h.read(RULES_FILE))
                    self.assertEqual([c["name"] for c in self.registry() if c["is_enabled"] == "ACTIVE"], active)
                    self.assertEqual(self.h.read_bytes(self.prog + "/awg_config"), config, "the file is kept")
                self.assertEqual(sorted(self.h.peers()), [self.client("b")["public_key"]])

    def replace_host(self):
        """A fresh host for the next case."""
        self.h.close()
        self.h = sandbox.Host(real=self.real)
        self.h.start()
        self.addCleanup(self.h.close)
        self.prog = self.h.prog_dir


class RaceTest(ClientsTest):

    def start(self, *args):
        return self.h.popen([self.h._binary()] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_all(self, procs):
        for p in procs:
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, "%s %s" % (out, err))

    def peer_names(self):
        text = self.iface_text()
        return sorted(l[2:] for l in text.splitlines() if l.startswith("# "))

    def test_twenty_creates_at_once(self):
        self.h.set_up("awg0")
        self.wait_all([self.start("create", "c%02d" % i) for i in range(20)])
        reg = self.registry()
        self.assertEqual(sorted(c["id"] for c in reg), list(range(1, 21)))
        self.assertEqual(sorted(c["ip"] for c in reg), sorted("10.0.0.%d" % i for i in range(2, 22)))
        self.assertEqual(sorted(c["name"] for c in reg), ["c%02d" % i for i in range(20)])
        self.assertEqual(self.peer_names(), ["c%02d" % i for i in range(20)])
        self.assertEqual(self.iface_text().count("[Peer]"), 20)
        self.assertEqual(len(self.h.peers()), 20)

    def test_creates_racing_deletes(self):
        for i in range(10):
            self.ok("create", "old%d" % i)
        procs = []
        for i in range(10):
            procs.append(self.start("create", "new%d" % i))
            procs.append(self.start("delete", str(i + 1)))
        self.wait_all(procs)
        names = ["new%d" % i for i in range(10)]
        reg = self.registry()
        self.assertEqual(sorted(c["name"] for c in reg), names)
        self.assertEqual(len({c["id"] for c in reg}), 10)
        self.assertEqual(len({c["ip"] for c in reg}), 10)
        self.assertEqual(self.peer_names(), names)
        self.assertEqual(sorted(self.h.listdir(self.prog + "/awg_clients")),
                         sorted([n + ".conf" for n in names] + [n + ".png" for n in names]))


class RealTest(ClientsTest):
    """The tool against real WireGuard in the srv namespace, a client in cli."""

    real = True

    def init_server(self):
        priv = self.h.check(["awg", "genkey"]).strip()
        pub = self.h.check(["awg", "pubkey"], stdin=priv).strip()
        cfg = server_config(ServerPriv=priv, ServerPub=pub, PublicIP=self.h.public_ip)
        self.h.write(self.prog + "/awg_config", config_file_text(cfg), 0o600)
        self.h.write_config("awg0.conf", header_text(cfg), 0o600)
        self.h.write_config("awg0-rules.nft", "table inet awg_awg0 {\n}\n", 0o600)
        self.h.check(["awg-quick", "up", "awg0"])
        return cfg

    def test_client_from_written_conf_reaches_server(self):
        r = self.ok("create", "phone")
        self.assertIn("INFO: Peer added live to awg0 (10.0.0.2)\n", r.stdout)
        c = self.client("phone")
        live = self.h.check(["awg", "show", "awg0", "allowed-ips"])
        self.assertIn("%s\t10.0.0.2/32" % c["public_key"], live)

        conf_path = self.prog + "/awg_clients/phone.conf"
        conf = self.h.read_bytes(conf_path)
        self.assertEqual(conf.decode(), client_conf_text(self.cfg, c))
        qr = subprocess.run(["zbarimg", "--nodbus", "--raw", "-q", "-Sbinary", self.prog + "/awg_clients/phone.png"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.assertEqual(qr.returncode, 0)
        self.assertEqual(qr.stdout, conf)

        self.h.client_up(conf.decode())
        self.addCleanup(self.h.client_down)
        for _ in range(20):
            if self.h.cli.exec(["ping", "-c", "1", "-W", "1", "10.0.0.1"]).status == 0:
                break
        else:
            self.fail("no ping reply from 10.0.0.1 through the tunnel")
        shakes = self.h.check(["awg", "show", "awg0", "latest-handshakes"]).split()
        self.assertEqual(shakes[0], c["public_key"])
        self.assertGreater(int(shakes[1]), 0)


if __name__ == "__main__":
    unittest.main()
