"""Black-box tests of a client's own settings (client-set, create's options, the settings
route, backup and restore), run inside the sandbox."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clients_test  # noqa: E402
import move_test  # noqa: E402
import real_test  # noqa: E402
from clients_test import client_conf_text  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox"))
import sandbox  # noqa: E402


def with_lines(text, **lines):
    """text with the value of each named line replaced; None drops the line."""
    out = []
    for line in text.splitlines(True):
        key = line.split(" = ", 1)[0]
        if key in lines:
            if lines[key] is not None:
                out.append("%s = %s\n" % (key, lines[key]))
        else:
            out.append(line)
    return "".join(out)


class SettingsBase(clients_test.ClientsTest):

    def setUp(self):
        super().setUp()
        self.ok("create", "phone")
        self.ok("create", "tv")

    def conf(self, name):
        return self.h.read(self.prog + "/awg_clients/%s.conf" % name)

    def qr(self, name):
        return self.h.decode_qr(self.prog + "/awg_clients/%s.png" % name).decode()


class ClientSetTest(SettingsBase):

    def test_each_setting_in_the_file_and_the_qr_code(self):
        cases = [
            (["--allowed-ips", "vpn-only"], {"AllowedIPs": "10.0.0.0/24"},
             {"allowed_ips": "10.0.0.0/24"}, "allowed IPs 0.0.0.0/0, ::/0 (default: all) → 10.0.0.0/24"),
            (["--allowed-ips", "private"], {"AllowedIPs": "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16"},
             {"allowed_ips": "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16"}, None),
            (["--allowed-ips", "192.168.1.7/24,fd00::/64"], {"AllowedIPs": "192.168.1.0/24, fd00::/64"},
             {"allowed_ips": "192.168.1.0/24, fd00::/64"}, None),
            (["--dns", "9.9.9.9 2620:FE::FE"], {"DNS": "9.9.9.9, 2620:fe::fe"},
             {"dns": "9.9.9.9, 2620:fe::fe"}, "DNS 1.1.1.1 (the server's) → 9.9.9.9, 2620:fe::fe"),
            (["--keepalive", "60"], {"PersistentKeepalive": "60"}, {"keepalive": 60},
             "keepalive 25 s (default) → 60 s"),
            (["--keepalive", "off"], {"PersistentKeepalive": None}, {"keepalive": 0},
             "keepalive 25 s (default) → off"),
            (["--keepalive", "0"], {"PersistentKeepalive": None}, {"keepalive": 0}, None),
            (["--rate", "10mbit/2mbit"], {}, {"rate_down": 10000000, "rate_up": 2000000},
             "rate no limit → 10mbit down, 2mbit up"),
            (["--rate", "1.5mbit"], {}, {"rate_down": 1500000, "rate_up": 1500000}, None),
            (["--reachable", "on"], {}, {"reachable": True}, "reachable off → on"),
        ]
        for args, lines, members, said in cases:
            with self.subTest(args=args):
                before = self.client("phone")
                want = with_lines(client_conf_text(self.cfg, before), **lines)
                r = self.ok("client-set", "1", *args)
                if said:
                    self.assertIn("INFO: Client 1 (phone): " + said, r.stdout)
                self.assertEqual(self.conf("phone"), want)
                self.assertEqual(self.qr("phone"), want)
                c = self.client("phone")
                for k, v in members.items():
                    self.assertEqual(c[k], v)
                self.assertEqual(self.conf("tv"), client_conf_text(self.cfg, self.client("tv")),
                                 "another client's file is left alone")
                # Back to the defaults: the registry entry and the file as create made them.
                self.ok("client-set", "1", "--allowed-ips", "default", "--dns", "default",
                        "--keepalive", "default", "--rate", "off", "--reachable", "off")
                self.assertEqual(self.client("phone"), before)
                self.assertEqual(self.conf("phone"), client_conf_text(self.cfg, before))

    def test_defaults_leave_every_file_byte_identical(self):
        files, peers = self.snapshot()
        r = self.ok("client-set", "1", "--allowed-ips", "all", "--dns", "default", "--keepalive",
                    "default", "--rate", "off", "--reachable", "off")
        self.assertIn("INFO: Client 1 (phone): nothing changed", r.stdout)
        self.assertEqual(self.snapshot(), (files, peers))
        self.assertEqual(self.conf("phone"), client_conf_text(self.cfg, self.client("phone")))

    def test_show(self):
        r = self.ok("client-set", "1")
        self.assertEqual(r.stdout, "Client 1 (phone)\n"
                         "  allowed IPs  0.0.0.0/0, ::/0 (default: all)\n"
                         "  DNS          1.1.1.1 (the server's)\n"
                         "  keepalive    25 s (default)\n"
                         "  rate         no limit\n"
                         "  reachable    off\n")
        self.ok("client-set", "1", "--allowed-ips", "10.0.0.0/24", "--dns", "10.0.0.1",
                "--keepalive", "off", "--rate", "500kbit/1gbit", "--reachable", "on")
        r = self.ok("client-set", "1")
        self.assertEqual(r.stdout, "Client 1 (phone)\n"
                         "  allowed IPs  10.0.0.0/24\n"
                         "  DNS          10.0.0.1\n"
                         "  keepalive    off\n"
                         "  rate         500kbit down, 1gbit up\n"
                         "  reachable    on\n")

    def test_refusals_change_nothing(self):
        cases = [
            (["1", "--allowed-ips", "10.0.0.0/33"],
             'Invalid allowed IPs "10.0.0.0/33": "10.0.0.0/33" is not an IPv4 or IPv6 network'),
            (["1", "--allowed-ips", "10.0.0.0/24\nPostUp = touch /x"],
             'Invalid allowed IPs "10.0.0.0/24\\nPostUp = touch /x": "PostUp" is not an IPv4 or IPv6 network'),
            (["1", "--allowed-ips", "10.0.0.0/24, 10.0.0.1/24"],
             'Invalid allowed IPs "10.0.0.0/24, 10.0.0.1/24": 10.0.0.0/24 is listed twice'),
            (["1", "--dns", "dns.example"],
             'Invalid DNS "dns.example": "dns.example" is not an IPv4 or IPv6 address'),
            (["1", "--keepalive", "70000"],
             'Invalid keepalive "70000": expected seconds from 0 to 65535, or off'),
            (["1", "--rate", "10mbps"],
             'Invalid rate "10mbps": expected bits per second such as 10mbit, 500kbit or 1gbit'),
            (["1", "--rate", "10mbit/5"], 'Invalid rate "5": must be from 1kbit to 100gbit'),
            (["1", "--reachable", "yes"], 'Invalid reachable "yes": expected on or off'),
            (["1", "--dns", "9.9.9.9", "--keepalive", "-1"],
             'Invalid keepalive "-1": expected seconds from 0 to 65535, or off'),
            (["1", "--rate"], "--rate requires a value (DOWN[/UP] such as 10mbit/2mbit, or off)"),
            (["1", "--speed", "1mbit"], "Unknown option: --speed"),
            (["9", "--dns", "9.9.9.9"], "Client with ID 9 not found"),
            (["x"], "Invalid ID"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                before = self.snapshot()
                self.fails(["client-set"] + args, message)
                self.assertEqual(self.snapshot(), before)

    def test_create_takes_the_options(self):
        r = self.ok("create", "laptop", "--allowed-ips", "vpn-only", "--dns", "10.0.0.1",
                    "--keepalive", "15", "--rate", "20mbit")
        self.assertIn("INFO: Client 3 (laptop): keepalive 25 s (default) → 15 s", r.stdout)
        c = self.client("laptop")
        self.assertEqual((c["allowed_ips"], c["dns"], c["keepalive"], c["rate_down"], c["rate_up"]),
                         ("10.0.0.0/24", "10.0.0.1", 15, 20000000, 20000000))
        want = with_lines(client_conf_text(self.cfg, c), AllowedIPs="10.0.0.0/24", DNS="10.0.0.1",
                          PersistentKeepalive="15")
        self.assertEqual(self.conf("laptop"), want)
        self.assertEqual(self.qr("laptop"), want)
        before = self.snapshot()
        self.fails(["create", "desk", "--dns", "x"], 'Invalid DNS "x": "x" is not an IPv4 or IPv6 address')
        self.fails(["create", "desk", "extra"], "Unexpected argument: extra")
        self.assertEqual(self.snapshot(), before)

    def test_server_set_keeps_a_clients_own_dns_and_routing(self):
        self.ok("client-set", "1", "--dns", "9.9.9.9", "--allowed-ips", "private", "--keepalive", "15")
        self.ok("server-set", "--dns", "8.8.8.8", "--endpoint", "vpn.example.org")
        cfg = dict(self.cfg, DNS="8.8.8.8", PublicIP="vpn.example.org")
        self.assertEqual(self.conf("tv"), client_conf_text(cfg, self.client("tv")))
        want = with_lines(client_conf_text(cfg, self.client("phone")), DNS="9.9.9.9",
                          AllowedIPs="10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16", PersistentKeepalive="15")
        self.assertEqual(self.conf("phone"), want)
        self.assertEqual(self.qr("phone"), want)

    def test_registry_without_settings_is_rewritten_as_it_was(self):
        text = self.h.read_bytes(self.prog + "/data/awg_clients.json")
        self.ok("client-set", "2", "--dns", "8.8.8.8")
        self.ok("client-set", "2", "--dns", "default")
        self.assertEqual(self.h.read_bytes(self.prog + "/data/awg_clients.json"), text)


class StoredSettingsTest(SettingsBase):

    def test_a_bad_stored_setting_is_refused_on_load(self):
        cases = [("keepalive", 70000), ("rate_down", 5), ("allowed_ips", "all"), ("dns", "x"),
                 ("reachable", "yes")]
        for key, value in cases:
            with self.subTest(key=key):
                reg = self.registry()
                good = json.dumps(reg, indent=2)
                reg[0][key] = value
                self.seed_registry(reg)
                self.fails(["list"], "Registry JSON is invalid")
                self.seed_registry(json.loads(good))
                self.ok("list")


class SettingsRouteTest(SettingsBase):
    """POST /api/clients/{id}/settings."""

    def setUp(self):
        super().setUp()
        self.h.set_up("awg0")
        self.web = self.h.start_web()

    def post(self, body, cid=1):
        return self.web.post("/api/clients/%d/settings" % cid, body)

    def test_set_and_reset(self):
        r = self.post({"allowed_ips": "vpn-only", "dns": "9.9.9.9", "keepalive": 30,
                       "rate_down": "10mbit", "rate_up": 2000000, "reachable": True})
        self.assertEqual(r.status, 200, r.text)
        c = r.json()
        self.assertEqual((c["id"], c["allowed_ips"], c["dns"], c["keepalive"], c["rate_down"],
                          c["rate_up"], c["reachable"]),
                         (1, "10.0.0.0/24", "9.9.9.9", 30, 10000000, 2000000, True))
        self.assertEqual(self.conf("phone"), with_lines(client_conf_text(self.cfg, self.client("phone")),
                                                        AllowedIPs="10.0.0.0/24", DNS="9.9.9.9",
                                                        PersistentKeepalive="30"))
        listed = {x["id"]: x for x in self.web.get("/api/clients").json()}
        self.assertEqual(listed[1]["rate_down"], 10000000)
        for k in ("allowed_ips", "dns", "keepalive", "rate_down", "rate_up", "reachable"):
            self.assertNotIn(k, listed[2], "members only when set")
        # A missing member is no change; null resets.
        r = self.post({"dns": None})
        self.assertEqual(r.status, 200, r.text)
        c = r.json()
        self.assertNotIn("dns", c)
        self.assertEqual(c["keepalive"], 30)
        r = self.post({"allowed_ips": None, "keepalive": None, "rate_down": None, "rate_up": None,
                       "reachable": None})
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(self.conf("phone"), client_conf_text(self.cfg, self.client("phone")))

    def test_refusals_name_the_field(self):
        cases = [
            ({"keepalive": 70000}, "keepalive"),
            ({"keepalive": "25"}, "keepalive"),
            ({"allowed_ips": "10.0.0.0/33"}, "allowed IPs"),
            ({"allowed_ips": 5}, "allowed_ips"),
            ({"dns": "dns.example"}, "DNS"),
            ({"rate_down": "10mbps"}, "rate_down"),
            ({"rate_up": -1}, "rate_up"),
            ({"reachable": "yes"}, "reachable"),
            ({"speed": 1}, "speed"),
        ]
        for body, field in cases:
            with self.subTest(body=body):
                before = self.snapshot()
                r = self.post(body)
                self.assertEqual(r.status, 400, r.text)
                self.assertIn(field, r.json()["error"])
                self.assertEqual(self.snapshot(), before)
        r = self.post({"dns": "9.9.9.9"}, cid=9)
        self.assertEqual((r.status, r.json()), (400, {"error": "Client with ID 9 not found"}))
        r = self.web.post("/api/clients/1/settings", [])
        self.assertEqual((r.status, r.json()), (400, {"error": "invalid JSON body: expected an object"}))


class BackupTest(SettingsBase):

    def test_backup_carries_and_restore_checks_the_settings(self):
        self.ok("client-set", "1", "--allowed-ips", "vpn-only", "--dns", "9.9.9.9",
                "--keepalive", "off", "--rate", "5mbit/1mbit", "--reachable", "on")
        conf = self.conf("phone")
        path = self.prog + "/b.tar.gz"
        self.ok("backup", path)
        self.ok("install-deps")
        reg = json.loads(dict(move_test.members_of(self.h.read_bytes(path)))["data/awg_clients.json"])
        self.assertEqual((reg[0]["allowed_ips"], reg[0]["keepalive"], reg[0]["reachable"]),
                         ("10.0.0.0/24", 0, True))
        self.ok("restore", path, "--force")
        self.assertEqual(self.conf("phone"), conf)
        self.assertEqual(self.client("phone")["rate_up"], 1000000)

    def test_restore_refuses_a_bad_setting_naming_the_client(self):
        path = self.prog + "/b.tar.gz"
        self.ok("backup", path)
        self.ok("install-deps")
        cases = [
            ({"keepalive": 70000},
             'data/awg_clients.json is not a valid client registry: client 1: member "keepalive" holds 70000'),
            ({"dns": "9.9.9.9,8.8.8.8"},
             'registry client 1 (phone): DNS "9.9.9.9,8.8.8.8" not in the form client-set writes'),
        ]
        for members, message in cases:
            with self.subTest(members=members):
                bad = rewrite_backup(self.h.read_bytes(path), members)
                self.h.write(self.prog + "/bad.tar.gz", bad)
                r = self.run_tool("restore", self.prog + "/bad.tar.gz", "--force")
                self.assertEqual(r.status, 1, r)
                self.assertIn(message, r.stderr)


@sandbox.skip_unless_real()
class RealSettingsTest(real_test.RealTest):
    """The settings through the real awg-quick in cli, against the real server in srv."""

    reach_internet = real_test.LifecycleTest.reach_internet  # the source address wan sees

    def up(self, name):
        self.h.client_up(self.h.client_file(name))
        self.addCleanup(self.h.client_down)
        self.h.wait_ping()

    def test_vpn_only_reaches_the_tunnel_but_not_wan_through_it(self):
        h = self.h
        h.init_server()
        self.ok("create", "split", "--allowed-ips", "vpn-only")
        self.ok("create", "full")
        self.up("split")  # the server's tunnel address answers through the tunnel
        self.assertNotIn("dev cli0", h.cli.check(["ip", "route", "get", h.internet_ip]))
        self.assertIn("dev cli0", h.cli.check(["ip", "route", "get", "10.0.0.1"]))
        self.assertEqual(self.reach_internet(), "203.0.113.2", "wan is reached beside the tunnel")
        h.client_down()
        # The same host with a client of the default: wan is reached through the server.
        self.up("full")
        self.assertIn("dev cli0", h.cli.check(["ip", "route", "get", h.internet_ip]))
        self.assertEqual(self.reach_internet(), h.public_ip)

    def test_dns_and_keepalive_reach_the_client(self):
        h = self.h
        h.init_server()
        self.ok("create", "phone", "--dns", "9.9.9.9, 2620:fe::fe", "--keepalive", "40")
        self.up("phone")
        [call] = [c for c in h.cli.calls("resolvconf") if c.stdin]
        self.assertEqual([l for l in call.stdin.splitlines() if l.startswith("nameserver")],
                         ["nameserver 9.9.9.9", "nameserver 2620:fe::fe"])
        [peer] = h.awg_dump("cli0", ns=h.cli).peers.values()
        self.assertEqual(str(peer["keepalive"]), "40")


def rewrite_backup(data, members):
    """The backup with members set on its first client, its manifest made to match."""
    reg = json.loads(dict(move_test.members_of(data))["data/awg_clients.json"])
    reg[0].update(members)
    return move_test.repack(data, {"data/awg_clients.json": json.dumps(reg, indent=2).encode()})


if __name__ == "__main__":
    unittest.main()
