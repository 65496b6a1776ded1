"""Black-box tests of IPv6 inside the tunnel on stand-ins: the files, the ruleset, forwarding,
the addresses and turning it on and off, run inside the sandbox."""

import ipaddress
import subprocess
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox"))
import sandbox  # noqa: E402
from toolfiles import IFACE_FILE, RULES_FILE  # noqa: E402

SYSCTL_FILE = "/etc/sysctl.d/99-amneziawg.conf"
NETWORK6 = "2001:db8:1::/64"


def ok(test, h, args, stdin=None):
    r = h.run(args, stdin=stdin)
    test.assertEqual(r.status, 0, r)
    return r


def config_value(h, key):
    return h.server_config().get(key)


def add_ipv6_uplink(h, proto=None):
    """eth0 with an IPv6 default route (as router advertisements leave it when proto is "ra")."""
    h.add_default_route("eth0")
    h.check(["ip", "-6", "addr", "add", "2001:db8:f::2/64", "dev", "eth0", "nodad"])
    route = ["ip", "-6", "route", "add", "default", "via", "2001:db8:f::1", "dev", "eth0"]
    h.check(route + (["proto", proto] if proto else []))


def tool_files(h, names):
    files = {"iface": h.read(IFACE_FILE), "rules": h.read(RULES_FILE), "config": h.read(h.prog_dir + "/awg_config")}
    for n in names:
        files[n] = h.read(h.client_file(n))
    return files


class FilesTest(unittest.TestCase):
    def setUp(self):
        self.h = sandbox.Host(os="debian")
        self.h.start()
        self.addCleanup(self.h.close)

    def new_server(self, ipv6, clients=("phone", "laptop")):
        cfg = self.h.init_server(ipv6=ipv6)
        for name in clients:
            ok(self, self.h, ["create", name])
        return cfg

    def test_generated_prefix_reaches_every_file_and_the_live_peers(self):
        h = self.h
        add_ipv6_uplink(h)
        cfg = self.new_server("")  # the default answer: a generated unique local /64
        net = ipaddress.IPv6Network(cfg["SERVER_NETWORK6"])
        self.assertEqual((net.prefixlen, net.network_address.packed[0]), (64, 0xFD))
        srv6, phone6, laptop6 = net[1], net[2], net[3]

        iface = h.read(IFACE_FILE)
        self.assertIn("\nAddress = 10.0.0.1/24, %s/64\n" % srv6, iface)
        self.assertIn("\nAllowedIPs = 10.0.0.2/32, %s/128\n" % phone6, iface)
        self.assertIn("\nAllowedIPs = 10.0.0.3/32, %s/128\n" % laptop6, iface)
        conf = h.read(h.client_file("laptop"))
        self.assertIn("\nAddress = 10.0.0.3/32, %s/128\n" % laptop6, conf)
        self.assertIn("\nAllowedIPs = 0.0.0.0/0, ::/0\n", conf)
        sets = [a for a in h.argvs("awg") if a[1:2] == ["set"]]
        self.assertEqual([a[-1] for a in sets], ["10.0.0.2/32,%s/128" % phone6, "10.0.0.3/32,%s/128" % laptop6])
        self.assertEqual(sorted(p["allowed_ips"].replace(" ", "") for p in h.peers().values()),
                         sorted(["10.0.0.2/32,%s/128" % phone6, "10.0.0.3/32,%s/128" % laptop6]))

        self.assertEqual(h.read(SYSCTL_FILE), "net.ipv4.ip_forward=1\nnet.ipv6.conf.all.forwarding=1\n")
        self.assertEqual(h.sysctl("net.ipv6.conf.all.forwarding"), "1")

        r = ok(self, h, ["list"])
        self.assertIn("ID  NAME    IP        IP6", r.stdout)
        self.assertIn("\n2   laptop  10.0.0.3  %s" % laptop6, r.stdout)

    def test_ruleset_for_each_uplink_loads_in_nft(self):
        # (set-up, lines the ruleset must hold, lines it must not)
        cases = [
            ("uplink", ['iif "awg0" oif "eth0" meta nfproto ipv4 masquerade',
                        'iif "awg0" oif "eth0" meta nfproto ipv6 masquerade',
                        'iif "awg0" meta nfproto ipv6 tcp flags syn / syn,rst tcp option maxseg size set 1360',
                        'iif "awg0" oif "eth0" ip6 hoplimit set 64'],
             ["reject"]),
            ("none", ['iif "awg0" oif != "awg0" meta nfproto ipv6 reject with icmpv6 type admin-prohibited',
                      'iif "awg0" oif "eth0" meta nfproto ipv4 masquerade'],
             ["ipv6 masquerade"]),
        ]
        for setup, present, absent in cases:
            with self.subTest(setup=setup), sandbox.Host(os="debian") as h:
                h.add_default_route("eth0")
                if setup == "uplink":
                    h.check(["ip", "-6", "addr", "add", "2001:db8:f::2/64", "dev", "eth0", "nodad"])
                    h.check(["ip", "-6", "route", "add", "default", "via", "2001:db8:f::1"])
                r = h.run(["install-deps"])
                self.assertEqual(r.status, 0, r)
                h.init_server(ipv6=NETWORK6)
                rules = h.read(RULES_FILE)
                for line in present:
                    self.assertIn("        %s\n" % line, rules)
                for text in absent:
                    self.assertNotIn(text, rules)
                # nft takes it, as the interface's PostUp will (its names must exist for that).
                h.check(["ip", "link", "add", "awg0", "type", "veth", "peer", "name", "awg0-peer"])
                h.check(["nft", "-c", "-f", RULES_FILE])

    def test_router_advertised_route_keeps_being_accepted(self):
        h = self.h
        add_ipv6_uplink(h, proto="ra")
        self.new_server(NETWORK6, clients=())
        self.assertEqual(h.read(SYSCTL_FILE), "net.ipv4.ip_forward=1\nnet.ipv6.conf.all.forwarding=1\n"
                                             "net.ipv6.conf.eth0.accept_ra=2\n")
        self.assertEqual(h.sysctl("net.ipv6.conf.eth0.accept_ra"), "2")

    def test_none_leaves_every_file_as_an_ipv4_server_has_it(self):
        h = self.h
        h.add_default_route("eth0")
        self.new_server("none")
        self.assertNotIn("SERVER_NETWORK6", h.read(h.prog_dir + "/awg_config"))
        self.assertIn("\nAddress = 10.0.0.1/24\n", h.read(IFACE_FILE))
        self.assertIn("\nAllowedIPs = 10.0.0.2/32\n", h.read(IFACE_FILE))
        self.assertIn("\nAddress = 10.0.0.2/32\n", h.read(h.client_file("phone")))
        self.assertNotIn("ipv6", h.read(RULES_FILE))
        self.assertEqual(h.read(SYSCTL_FILE), "net.ipv4.ip_forward=1\n")
        self.assertNotIn("IP6", ok(self, h, ["list"]).stdout)


class ServerSetTest(unittest.TestCase):
    def setUp(self):
        self.h = sandbox.Host(os="debian")
        self.h.start()
        self.addCleanup(self.h.close)
        self.h.add_default_route("eth0")
        self.h.init_server()  # IPv4 only, as servers made before IPv6 was offered
        for name in ("phone", "laptop"):
            ok(self, self.h, ["create", name])
        self.names = ("phone", "laptop")

    def test_on_then_off_returns_every_file_byte_for_byte(self):
        h = self.h
        before = tool_files(h, self.names)
        registry = h.read(h.prog_dir + "/data/awg_clients.json")
        h.clear_calls()
        r = ok(self, h, ["server-set", "--ipv6", NETWORK6])
        self.assertIn("IPv6 in the tunnel: %s" % NETWORK6, r.stdout)
        self.assertIn("every client must import its new configuration", r.stdout)
        self.assertIn(["systemctl", "stop", "awg-quick@awg0"], h.argvs("systemctl"))
        on = tool_files(h, self.names)
        self.assertIn("\nAddress = 10.0.0.1/24, 2001:db8:1::1/64\n", on["iface"])
        self.assertIn("\nAllowedIPs = 10.0.0.3/32, 2001:db8:1::3/128\n", on["iface"])
        self.assertIn("\nAddress = 10.0.0.2/32, 2001:db8:1::2/128\n", on["phone"])
        self.assertIn("meta nfproto ipv6 reject", on["rules"])
        # Keys and IPv4 addresses stay: only the address lines differ.
        for n in self.names:
            self.assertEqual([l for l in before[n].splitlines() if not l.startswith("Address")],
                             [l for l in on[n].splitlines() if not l.startswith("Address")])
        self.assertEqual(h.read(h.prog_dir + "/data/awg_clients.json"), registry)
        self.assertIn("net.ipv6.conf.all.forwarding=1\n", h.read(SYSCTL_FILE))

        r = ok(self, h, ["server-set", "--ipv6", "off"])
        self.assertIn("IPv6 in the tunnel: off", r.stdout)
        after = tool_files(h, self.names)
        after["config"] = after["config"].split("\n", 2)[2]  # the time it was written
        before["config"] = before["config"].split("\n", 2)[2]
        self.assertEqual(after, before)

    def test_auto_generates_and_bad_prefixes_change_nothing(self):
        h = self.h
        before = tool_files(h, self.names)
        for bad, named in [("fe80::/64", "unique local"), ("2001:db8:1::/40", "/48 to /112"),
                           ("2001:db8:1::5/64", "beyond the prefix"), ("10.0.0.0/24", "/48 to /112")]:
            with self.subTest(bad=bad):
                r = h.run(["server-set", "--ipv6", bad])
                self.assertEqual(r.status, 1, r)
                self.assertIn("Invalid Network6", r.stderr)
                self.assertIn(named, r.stderr)
                self.assertEqual(tool_files(h, self.names), before)
        ok(self, h, ["server-set", "--ipv6", "auto"])
        net = ipaddress.IPv6Network(config_value(h, "SERVER_NETWORK6"))
        self.assertEqual((net.prefixlen, net.network_address.packed[0]), (64, 0xFD))
        self.assertIn("\nAddress = 10.0.0.3/32, %s/128\n" % net[3], h.read(h.client_file("laptop")))

    def test_web_shows_ip6_only_when_set(self):
        h = self.h
        w = h.start_web()
        clients = w.get("/api/clients").json()
        self.assertEqual([("ip6" in c) for c in clients], [False, False])
        self.assertNotIn("network6", w.get("/api/status").json())
        r = w.post("/api/server/settings", {"ipv6": NETWORK6})
        self.assertEqual(r.status, 200, r)
        clients = w.get("/api/clients").json()
        self.assertEqual([(c["ip"], c["ip6"]) for c in clients],
                         [("10.0.0.2", "2001:db8:1::2"), ("10.0.0.3", "2001:db8:1::3")])
        self.assertEqual(list(clients[0])[:4], ["id", "name", "ip", "ip6"])
        r = w.post("/api/clients", {"name": "tab"})
        self.assertEqual((r.status, r.json()["ip"], r.json()["ip6"]), (201, "10.0.0.4", "2001:db8:1::4"))
        self.assertEqual(w.get("/api/status").json()["network6"], NETWORK6)
        r = w.post("/api/server/settings", {"ipv6": "fe80::/64"})
        self.assertEqual(r.status, 400, r)
        self.assertIn("Invalid Network6", r.json()["error"])


class BackupTest(unittest.TestCase):
    def test_restore_brings_back_the_ipv6_addresses(self):
        with sandbox.Host(os="debian") as a, sandbox.Host(os="debian") as b:
            a.add_default_route("eth0")
            a.init_server(ipv6=NETWORK6)
            for name in ("phone", "laptop"):
                ok(self, a, ["create", name])
            ok(self, a, ["backup", "moving.tar.gz"])
            archive = a.read_bytes(a.prog_dir + "/moving.tar.gz")
            ok(self, b, ["install-deps"])
            b.add_default_route("eth0")
            b.write(b.prog_dir + "/moving.tar.gz", archive, mode=0o600)
            ok(self, b, ["restore", "moving.tar.gz"])
            self.assertEqual(tool_files(b, ("phone", "laptop")), tool_files(a, ("phone", "laptop")))
            self.assertEqual(sorted(p["allowed_ips"].replace(" ", "") for p in b.peers().values()),
                             ["10.0.0.2/32,2001:db8:1::2/128", "10.0.0.3/32,2001:db8:1::3/128"])
            self.assertEqual(b.read(SYSCTL_FILE), a.read(SYSCTL_FILE))


# The address wan answers on for "the Internet" over IPv6, and the server's IPv6 uplink.
INTERNET6 = "2001:db8:ff::1"
SRV6 = "2001:db8:1::2"

# Accepts one TCP connection on INTERNET6 and prints the address it came from.
ACCEPT_ONE = """
import socket, sys
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 8080))
s.listen(1)
print("listening", flush=True)
c, peer = s.accept()
print(peer[0], flush=True)
"""

# Connects to [argv1]:argv2 and prints "connected" or the errno name of the failure; a
# time-out (no answer at all) prints "timeout".
CONNECT = """
import errno, socket, sys
s = socket.socket(socket.AF_INET6)
s.settimeout(30)
try:
    s.connect((sys.argv[1], int(sys.argv[2])))
    print("connected")
except socket.timeout:
    print("timeout")
except OSError as e:
    print(errno.errorcode.get(e.errno, str(e.errno)))
"""


def ipv6_wan(h, server_uplink=True, client_ipv4=True):
    """IPv6 on wan's links and loopback; srv with SRV6 and (server_uplink) an IPv6 default
    route; cli with its own IPv6 Internet access, and without IPv4 unless client_ipv4."""
    ip = sandbox.IP
    h.wan.check(["/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/all/forwarding"])
    h.wan.check([ip, "-6", "addr", "add", "2001:db8:1::1/64", "dev", "srv", "nodad"])
    h.wan.check([ip, "-6", "addr", "add", "2001:db8:c::1/64", "dev", "cli", "nodad"])
    h.wan.check([ip, "-6", "addr", "add", INTERNET6 + "/128", "dev", "lo"])
    h.check([ip, "-6", "addr", "add", SRV6 + "/64", "dev", "eth0", "nodad"])
    if server_uplink:
        h.check([ip, "-6", "route", "add", "default", "via", "2001:db8:1::1"])
    if not client_ipv4:
        h.cli.check([ip, "-4", "route", "flush", "all"])
        h.cli.check([ip, "-4", "addr", "flush", "dev", "eth0"])
    h.cli.check([ip, "-6", "addr", "add", "2001:db8:c::2/64", "dev", "eth0", "nodad"])
    h.cli.check([ip, "-6", "route", "add", "default", "via", "2001:db8:c::1"])


def connect6(h, target, port):
    return h.cli.check(["python3", "-c", CONNECT, target, str(port)]).strip()


class RealTest(unittest.TestCase):
    def setUp(self):
        self.h = sandbox.Host(real=True)
        self.h.start()
        self.addCleanup(self.h.close)

    def connect_client(self, **answers):
        h = self.h
        cfg = h.init_server(ipv6="", **answers)
        ok(self, h, ["create", "phone"])
        h.client_up(h.client_file("phone"))
        self.addCleanup(h.client_down)
        h.wait_ping("10.0.0.1")
        server6 = str(ipaddress.IPv6Network(cfg["SERVER_NETWORK6"])[1])
        h.wait_ping(server6)
        return cfg


@sandbox.skip_unless_real(amnezia=True)
class RealUplinkTest(RealTest):
    def test_client_ipv6_leaves_through_the_tunnel_as_the_servers_address(self):
        h = self.h
        ipv6_wan(h)
        # Before the tunnel the client reaches the Internet over IPv6 from its own address.
        self.assertEqual(h.ping(INTERNET6).status, 0)
        self.connect_client()
        listener = h.wan.popen(["python3", "-c", ACCEPT_ONE, INTERNET6], stdout=subprocess.PIPE, text=True)
        self.assertEqual(listener.stdout.readline().strip(), "listening")
        self.assertEqual(connect6(h, INTERNET6, 8080), "connected")
        # NAT66: wan sees the server's uplink address, neither the tunnel's unique local one
        # nor the client's own 2001:db8:c::2, which never leaves beside the tunnel.
        self.assertEqual(listener.stdout.readline().strip(), SRV6)

    def test_client_on_an_ipv6_only_network_reaches_an_ipv6_endpoint(self):
        h = self.h
        ipv6_wan(h, client_ipv4=False)
        self.assertNotEqual(h.ping("198.51.100.2").status, 0, "the client network still has IPv4")
        self.connect_client(public_ip=SRV6)
        self.assertIn("\nEndpoint = [%s]:51820\n" % SRV6, h.read(h.client_file("phone")))
        # IPv4 inside the tunnel, over an IPv6-only network.
        h.wait_ping(h.internet_ip)


@sandbox.skip_unless_real(amnezia=True)
class RealNoUplinkTest(RealTest):
    def test_ipv6_bound_beyond_the_server_is_refused_at_once(self):
        h = self.h
        # (set-up of the server, the errors that say the server answered with a refusal)
        cases = [
            ("no IPv6 route", {"EACCES", "ENETUNREACH"}),
            # A route that is not a default one: the ruleset's reject is what answers.
            ("a route but no default", {"EACCES"}),
        ]
        ipv6_wan(h, server_uplink=False)
        self.connect_client()
        route = h.cli.check([sandbox.IP, "-6", "route", "get", INTERNET6])
        self.assertIn("dev cli0", route)  # the client sends it into the tunnel
        for setup, refusals in cases:
            with self.subTest(setup=setup):
                if setup == "a route but no default":
                    h.check([sandbox.IP, "-6", "route", "add", "2001:db8:ff::/48", "via", "2001:db8:1::1"])
                self.assertIn(connect6(h, INTERNET6, 80), refusals)
        self.assertIn("meta nfproto ipv6 reject", h.read(RULES_FILE))


if __name__ == "__main__":
    unittest.main()
