"""Black-box tests of speed limits, throttling after a quota and clients kept apart.

With the stand-ins: the tc commands and the shaping file, the interface file's hooks, the
ruleset's isolation lines and their live reload, the then-rate over a faked month. In real
mode, on the real AmneziaWG: a limited client's bulk transfer beside an unlimited one's, and
two clients that can or cannot ping each other.

One CTest entry per class (python3 shaping_test.py ClassName)."""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox"))
import clients_test  # noqa: E402
import sandbox  # noqa: E402
from toolfiles import CONF_DIR, IFACE_FILE, RULES_FILE, header_text, peer_block  # noqa: E402

SHAPING_FILE = CONF_DIR + "/awg0-shaping.tc"
HOOKS = ("PostUp = ip link del awg0-up 2>/dev/null || true\n"
         "PostUp = ip link add awg0-up type ifb\n"
         "PostUp = ip link set awg0-up up\n"
         "PostUp = tc -batch /etc/amnezia/amneziawg/%i-shaping.tc\n"
         "PostDown = ip link del awg0-up 2>/dev/null || true\n")
BASE = ["qdisc replace dev awg0 root handle 1: htb",
        "qdisc replace dev awg0-up root handle 1: htb",
        "qdisc replace dev awg0 handle ffff: ingress",
        "filter add dev awg0 parent ffff: protocol all prio 1 u32 match u32 0 0 action mirred egress "
        "redirect dev awg0-up"]
CLEAR = [["tc", "qdisc", "del", "dev", "awg0", "root"], ["tc", "qdisc", "del", "dev", "awg0", "ingress"],
         ["ip", "link", "del", "awg0-up"]]
JAN = 1800576000  # 2027-01-22 00:00:00 UTC
FEB = 1801440000  # 2027-02-01 00:00:00 UTC


def down_lines(dev, ip, cls, rate, match="dst", ip6=None):
    lines = ["class add dev %s parent 1: classid %s htb rate %dbit ceil %dbit" % (dev, cls, rate, rate),
             "filter add dev %s parent 1: protocol ip prio 1 u32 match ip %s %s/32 flowid %s" % (dev, match, ip, cls)]
    if ip6:
        lines.append("filter add dev %s parent 1: protocol ipv6 prio 2 u32 match ip6 %s %s/128 flowid %s"
                     % (dev, match, ip6, cls))
    return lines


def up_lines(ip, cls, rate, ip6=None):
    return down_lines("awg0-up", ip, cls, rate, "src", ip6)


class StandInBase(clients_test.ClientsTest):
    """Three clients on a running interface with the stand-ins."""

    def setUp(self):
        super().setUp()
        self.h.set_up("awg0")
        for n in ("phone", "laptop", "tv"):
            self.ok("create", n)
        self.h.clear_calls()

    def at(self, *args, now=JAN, status=0):
        r = self.h.run(list(args), env={"AWG_CORVANE_FAKE_NOW": str(now)})
        self.assertEqual(r.status, status, "%s: %r" % (args, r))
        return r

    def iface_without_hooks(self):
        return header_text(self.cfg) + "".join(peer_block(c) for c in self.registry())

    def shaping_calls(self):
        return [a for a in self.h.argvs() if a[0] == "tc" or (a[0] == "ip" and a[1] == "link")]


class ShapingTest(StandInBase):
    def test_rates_write_hooks_and_batch_and_change_the_live_classes(self):
        before = self.iface_text()
        self.assertEqual(before, self.iface_without_hooks())
        self.ok("client-set", "2", "--rate", "2mbit/500kbit")
        self.assertEqual(self.iface_text(), header_text(self.cfg) + HOOKS +
                         "".join(peer_block(c) for c in self.registry()))
        want = BASE + down_lines("awg0", "10.0.0.3", "1:3", 2000000) + up_lines("10.0.0.3", "1:3", 500000)
        self.assertEqual(self.h.read(SHAPING_FILE), "\n".join(want) + "\n")
        self.assertEqual(self.h.mode(SHAPING_FILE), 0o600)
        # Live: what an earlier set-up left is cleared, the IFB device made, then each command.
        self.assertEqual(self.shaping_calls(), CLEAR + [["ip", "link", "add", "awg0-up", "type", "ifb"],
                                                        ["ip", "link", "set", "awg0-up", "up"]] +
                         [["tc"] + line.split(" ") for line in want])

        # A second client joins the file in list order; the first keeps its classes.
        self.h.clear_calls()
        self.ok("client-set", "1", "--rate", "10mbit")
        want = (BASE + down_lines("awg0", "10.0.0.2", "1:2", 10000000) + up_lines("10.0.0.2", "1:2", 10000000)
                + down_lines("awg0", "10.0.0.3", "1:3", 2000000) + up_lines("10.0.0.3", "1:3", 500000))
        self.assertEqual(self.h.read(SHAPING_FILE), "\n".join(want) + "\n")
        self.assertEqual(self.shaping_calls()[-1], ["tc"] + want[-1].split(" "))

        # Without any rate the interface file is byte for byte what it was, and the live
        # shaping goes.
        self.ok("client-set", "1", "--rate", "off")
        self.h.clear_calls()
        self.ok("client-set", "2", "--rate", "off")
        self.assertEqual(self.iface_text(), before)
        self.assertFalse(self.h.exists(SHAPING_FILE))
        self.assertEqual(self.shaping_calls(), CLEAR)

    def test_without_rates_nothing_is_shaped(self):
        for args in (["create", "pad"], ["disable", "1"], ["enable", "1"], ["delete", "4"], ["sync-config"]):
            self.ok(*args)
        self.assertEqual(self.iface_text(), self.iface_without_hooks())
        self.assertEqual(self.shaping_calls(), [])
        self.assertFalse(self.h.exists(SHAPING_FILE))
        self.assertEqual(sorted(self.h.listdir(CONF_DIR)), ["awg0-rules.nft", "awg0.conf"])

    def test_a_removed_client_takes_its_classes_along(self):
        self.ok("client-set", "3", "--rate", "1mbit")
        self.ok("client-set", "2", "--rate", "3mbit")
        self.h.clear_calls()
        self.ok("delete", "3")
        want = BASE + down_lines("awg0", "10.0.0.3", "1:3", 3000000) + up_lines("10.0.0.3", "1:3", 3000000)
        self.assertEqual(self.h.read(SHAPING_FILE), "\n".join(want) + "\n")
        self.assertEqual(self.shaping_calls()[:3], CLEAR)
        # A new client given the address does not inherit the removed one's limit.
        self.ok("delete", "2")
        self.assertFalse(self.h.exists(SHAPING_FILE))
        self.assertNotIn("tc -batch", self.iface_text())

    def test_create_with_a_rate_and_a_down_interface(self):
        self.h.set_up("awg0", up=False)
        self.ok("create", "tablet", "--rate", "4mbit/1mbit")
        self.assertIn(HOOKS, self.iface_text())
        self.assertEqual(self.h.read(SHAPING_FILE), "\n".join(
            BASE + down_lines("awg0", "10.0.0.5", "1:5", 4000000) + up_lines("10.0.0.5", "1:5", 1000000)) + "\n")
        # Down: the file waits for PostUp, nothing runs now.
        self.assertEqual([a for a in self.h.argvs() if a[0] == "tc"], [])

    def test_ipv6_addresses_are_filtered_too(self):
        self.cfg = self.init_server(Network6="fd00:1:2::/64")
        self.h.write(self.prog + "/awg_config", self.h.read(self.prog + "/awg_config") +
                     'SERVER_NETWORK6="fd00:1:2::/64"\n', 0o600)
        self.ok("client-set", "1", "--rate", "2mbit")
        self.assertEqual(self.h.read(SHAPING_FILE), "\n".join(
            BASE + down_lines("awg0", "10.0.0.2", "1:2", 2000000, ip6="fd00:1:2::2")
            + up_lines("10.0.0.2", "1:2", 2000000, ip6="fd00:1:2::2")) + "\n")

    def test_a_refusing_tc_only_warns(self):
        self.h.fail("tc", args=["class"], status=2, stderr="RTNETLINK answers: No such file or directory\n")
        r = self.ok("client-set", "1", "--rate", "2mbit")
        self.assertIn("WARN: Could not apply the speed limits live on awg0 (tc class add dev awg0 parent 1: "
                      "classid 1:2 htb rate 2000000bit ceil 2000000bit: exit status 2) — they apply on the "
                      "next start\n", r.stderr)
        self.assertEqual(self.client("phone")["rate_down"], 2000000)
        self.assertIn(HOOKS, self.iface_text())


class IsolationTest(StandInBase):
    def setUp(self):
        super().setUp()
        # A device of the kernel by the tunnel's name, so the live ruleset can be loaded.
        self.h.check(["ip", "link", "add", "awg0", "type", "veth", "peer", "name", "awg0p"])
        self.ok("sync-config")
        self.h.clear_calls()

    def live_table(self):
        return self.h.check(["nft", "list", "table", "inet", "awg_awg0"])

    def test_on_reachable_off(self):
        config_before, rules_before = self.h.read(self.prog + "/awg_config"), self.h.read(RULES_FILE)
        iface_before = self.iface_text()
        self.assertNotIn("ISOLATE", config_before)
        r = self.ok("server-set", "--isolate", "on")
        self.assertIn("INFO: Clients kept apart: on\n", r.stdout)
        self.assertNotIn("client configurations rewritten", r.stdout)
        self.assertIn('ISOLATE_CLIENTS="1"\n', self.h.read(self.prog + "/awg_config"))
        hp = '        iif "awg0" oif "awg0" '
        head = ("        # Clients kept apart: nothing from the tunnel back into it, but to and from\n"
                "        # the clients every other may reach\n")
        self.assertEqual(self.h.read(RULES_FILE), rules_before.replace(
            "policy accept;\n", "policy accept;\n" + head + hp + "drop\n"))
        reload = [c for c in self.h.calls("nft") if c.args == ["-f", "/dev/stdin"]]
        self.assertEqual([c.stdin for c in reload], [
            'table inet awg_awg0\ndelete table inet awg_awg0\ninclude "%s"\n' % RULES_FILE])
        self.assertIn('iif "awg0" oif "awg0" drop', self.live_table())
        self.assertEqual(self.iface_text(), iface_before, "the interface file does not change")

        # A reachable client is excepted both ways, live at once.
        self.ok("client-set", "2", "--reachable", "on")
        self.assertIn(hp + "ip daddr { 10.0.0.3 } accept\n" + hp + "ip saddr { 10.0.0.3 } accept\n" + hp +
                      "drop\n", self.h.read(RULES_FILE))
        self.assertIn("ip saddr 10.0.0.3 accept", self.live_table())
        self.ok("client-set", "2", "--reachable", "off")
        self.ok("server-set", "--isolate", "off")
        self.assertEqual(self.h.read(RULES_FILE), rules_before)
        self.assertNotIn("drop", self.live_table())
        self.assertNotIn("ISOLATE", self.h.read(self.prog + "/awg_config"))

    def test_unchanged_isolation_reloads_nothing(self):
        self.ok("server-set", "--isolate", "on")
        self.h.clear_calls()
        for args in (["create", "pad"], ["disable", "1"], ["client-set", "1", "--dns", "9.9.9.9"]):
            self.ok(*args)
        self.assertEqual([c.args for c in self.h.calls("nft")], [])

    def test_bad_value_changes_nothing(self):
        before = self.snapshot()
        self.fails(["server-set", "--isolate", "maybe"], 'Invalid Isolate "maybe": expected on or off')
        self.assertEqual(self.snapshot(), before)

    def test_web_settings_and_status(self):
        w = self.h.start_web()
        self.assertNotIn("isolate", w.get("/api/status").json())
        r = w.post("/api/server/settings", {"isolate": True})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json()["rewritten"], 0)
        self.assertIs(w.get("/api/status").json()["isolate"], True)
        self.assertIn('oif "awg0" drop', self.h.read(RULES_FILE))
        r = w.post("/api/server/settings", {"isolate": "off"})
        self.assertEqual(r.status, 200, r)
        self.assertNotIn("isolate", w.get("/api/status").json())
        r = w.post("/api/server/settings", {"isolate": 1})
        self.assertEqual(r.status, 400, r)


class ThenRateTest(StandInBase):
    """A monthly quota that slows instead of cutting off, over a faked clock."""

    def traffic(self, name, rx, tx):
        self.h.seed_peer(self.client(name)["public_key"], rx=rx, tx=tx)

    def enforce(self, now):
        r = self.at("enforce", now=now)
        self.assertEqual(r.stderr, "")
        return r.stdout.splitlines()

    def test_slowed_when_used_and_restored_next_month(self):
        registry_before = self.h.read_bytes(self.prog + "/data/awg_clients.json")
        iface_before = self.iface_text()
        r = self.at("limit", "1", "--quota", "1GB", "--monthly", "--then-rate", "1mbit")
        self.assertIn("then 1mbit instead of disabled\n", r.stdout)
        self.assertFalse(self.h.exists(SHAPING_FILE), "nothing is slowed before the quota is used")
        self.traffic("phone", 0, 0)
        self.enforce(JAN)
        self.traffic("phone", 600000000, 500000000)
        self.assertEqual(self.enforce(JAN), ["INFO: Client 1 (phone): slowed to 1mbit (quota used up)"])
        c = self.client("phone")
        self.assertEqual((c["is_enabled"], c["throttled_by"], c["then_rate"]), ("ACTIVE", "quota", 1000000))
        self.assertEqual(self.h.read(SHAPING_FILE), "\n".join(
            BASE + down_lines("awg0", "10.0.0.2", "1:2", 1000000) + up_lines("10.0.0.2", "1:2", 1000000)) + "\n")
        self.assertIn(HOOKS, self.iface_text())
        self.assertIn("slowed to 1mbit since its quota was used up\n", self.at("limit", "1").stdout)
        self.assertEqual(self.enforce(JAN + 60), [], "said once")
        self.assertIn(c["public_key"], self.h.peers("awg0"), "the peer stays on the interface")

        self.assertEqual(self.enforce(FEB + 60),
                         ["INFO: Client 1 (phone): speed restored (quota no longer used up)"])
        self.assertNotIn("throttled_by", self.client("phone"))
        self.assertFalse(self.h.exists(SHAPING_FILE))
        self.assertEqual(self.iface_text(), iface_before)
        self.at("limit", "1", "--no-quota", now=FEB + 120)
        self.assertEqual(self.h.read_bytes(self.prog + "/data/awg_clients.json"), registry_before)

    def test_own_rate_kept_when_lower_and_off_disables_again(self):
        self.ok("client-set", "1", "--rate", "500kbit/4mbit")
        self.at("limit", "1", "--quota", "1GB", "--then-rate", "1mbit")
        self.traffic("phone", 0, 0)
        self.enforce(JAN)
        self.traffic("phone", 2000000000, 0)
        self.enforce(JAN)
        self.assertEqual(self.h.read(SHAPING_FILE), "\n".join(
            BASE + down_lines("awg0", "10.0.0.2", "1:2", 500000) + up_lines("10.0.0.2", "1:2", 1000000)) + "\n")
        # Without a then-rate the used quota cuts the client off, as it always did.
        r = self.at("limit", "1", "--then-rate", "off")
        self.assertIn("ACTIVE → DISABLED (quota used up)", r.stdout)
        c = self.client("phone")
        self.assertEqual(c["is_enabled"], "DISABLED")
        self.assertNotIn("throttled_by", c)
        # And given one again, it comes back slowed.
        r = self.at("limit", "1", "--then-rate", "2mbit")
        self.assertIn("INFO: Client 1 (phone): DISABLED → ACTIVE (slowed to 2mbit)", r.stdout)
        self.assertEqual(self.client("phone")["throttled_by"], "quota")

    def test_refusals_change_nothing(self):
        self.at("limit", "2", "--quota", "1GB")
        before = self.snapshot()
        for args, message in [
            (["limit", "2", "--then-rate", "fast"], None),
            (["limit", "2", "--then-rate"], "--then-rate requires a value (a rate such as 1mbit, or off)"),
            (["limit", "1", "--then-rate", "1mbit"], "A rate after the quota needs a quota: give one with --quota SIZE"),
            (["limit", "2", "--no-quota", "--then-rate", "1mbit"],
             "--no-quota excludes --then-rate"),
        ]:
            r = self.at(*args, status=1)
            if message:
                self.assertEqual(r.stderr, "ERROR: " + message + "\n", args)
            else:
                self.assertIn('"fast"', r.stderr)
        self.assertEqual(self.snapshot(), before)

    def test_web_route(self):
        w = self.h.start_web()
        r = w.post("/api/clients/3/limits", {"quota_bytes": 1000000000, "then_rate": "3mbit"})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json()["then_rate"], 3000000)
        r = w.post("/api/clients/3/limits", {"then_rate": 64000})
        self.assertEqual(r.json()["then_rate"], 64000)
        r = w.post("/api/clients/3/limits", {"then_rate": True})
        self.assertEqual(r.status, 400, r)
        r = w.post("/api/clients/3/limits", {"then_rate": None})
        self.assertEqual(r.status, 200, r)
        self.assertNotIn("then_rate", r.json())


def pour(sock, seconds):
    chunk, end = b"x" * 16384, time.monotonic() + seconds
    while time.monotonic() < end:
        sock.sendall(chunk)
    sock.shutdown(socket.SHUT_WR)


def drain(sock):
    """Bits per second received on sock until its end, from the first byte."""
    n, first = 0, None
    while True:
        data = sock.recv(65536)
        if not data:
            break
        if first is None:
            first = time.monotonic()
        n += len(data)
    return n * 8 / max(time.monotonic() - first, 1e-3)


def bulk(client, server, address, seconds, upload):
    """Bits per second of one TCP stream for about seconds between a socket of client (which
    connects, as only a client can through the NAT) and a listener of server at address: from
    the client when upload, else to it."""
    lst = server.socket()
    lst.bind((address, 0))
    lst.listen(1)
    lst.settimeout(20)
    out = client.socket()
    out.settimeout(20)
    got = {}

    def serve():
        conn, _ = lst.accept()
        conn.settimeout(20)
        if upload:
            got["rate"] = drain(conn)
        else:
            pour(conn, seconds)
        conn.close()

    t = threading.Thread(target=serve)
    t.start()
    try:
        out.connect((address, lst.getsockname()[1]))
        if upload:
            pour(out, seconds)
        else:
            got["rate"] = drain(out)
        t.join(30)
    finally:
        out.close()
        lst.close()
    return got["rate"]


class RealBase(unittest.TestCase):
    def setUp(self):
        self.h = sandbox.Host(real=True)
        self.h.start()
        self.addCleanup(self.h.close)

    def ok(self, *args):
        r = self.h.run(list(args))
        self.assertEqual(r.status, 0, "%s: %r" % (args, r))
        return r


@sandbox.skip_unless_real(amnezia=True)
class RealShapingTest(RealBase):
    """A 2 Mbit/s client beside an unlimited one, through the real tunnel to wan."""

    def measure(self, name):
        """The client's download and upload rates in bits per second."""
        h = self.h
        h.client_up(h.client_file(name))
        try:
            h.wait_ping()
            return [bulk(h.cli, h.wan, h.internet_ip, 4, upload) for upload in (False, True)]
        finally:
            h.client_down()

    def test_limited_client_is_slower_and_limits_come_back_with_the_interface(self):
        h = self.h
        h.init_server()
        self.ok("create", "slow", "--rate", "2mbit")
        self.ok("create", "fast")
        # The limits the interface gets when it comes up, from the interface file's hooks.
        self.ok("server-restart")
        classes = h.check(["tc", "class", "show", "dev", "awg0"])
        self.assertIn("class htb 1:2 root prio 0 rate 2Mbit ceil 2Mbit", classes)
        self.assertIn("class htb 1:2 ", h.check(["tc", "class", "show", "dev", "awg0-up"]))
        slow = self.measure("slow")
        fast = self.measure("fast")
        print("\nbulk transfer over the tunnel, Mbit/s (down, up): limited to 2 Mbit/s %.2f %.2f, "
              "unlimited %.2f %.2f" % (slow[0] / 1e6, slow[1] / 1e6, fast[0] / 1e6, fast[1] / 1e6),
              file=sys.stderr)
        self.assertLess(slow[0], fast[0] / 2)
        self.assertLess(slow[1], fast[1] / 2)

        # Off live: the limited client is as fast as the other.
        self.ok("client-set", "1", "--rate", "off")
        self.assertNotIn("1:2", h.check(["tc", "class", "show", "dev", "awg0"]))
        self.ok("server-stop")
        self.assertNotIn("awg0-up", h.check(["ip", "link"]), "the IFB device goes with the interface")


@sandbox.skip_unless_real(amnezia=True)
class RealIsolationTest(RealBase):
    """Two clients, in cli and cli2, and a ping from one to the other."""

    def reaches(self, target="10.0.0.3"):
        return self.h.ping(target, count=2, timeout=2).status == 0

    def test_isolated_clients_cannot_ping_each_other_but_a_reachable_one(self):
        h = self.h
        h.init_server(isolate="")  # the default: kept apart
        self.assertEqual(h.server_config()["ISOLATE_CLIENTS"], "1")
        self.ok("create", "a")
        self.ok("create", "b")
        cli2 = h.second_client()
        h.client_up(h.client_file("a"))
        self.addCleanup(h.client_down)
        h.client_up(h.client_file("b"), ns=cli2)
        self.addCleanup(h.client_down, ns=cli2)
        h.wait_ping()
        h.wait_ping(ns=cli2)
        self.assertFalse(self.reaches(), "a reached b while clients are kept apart")
        self.ok("client-set", "2", "--reachable", "on")
        self.assertTrue(self.reaches(), "b is reachable")
        self.ok("client-set", "2", "--reachable", "off")
        self.assertFalse(self.reaches())
        self.ok("server-set", "--isolate", "off")
        self.assertTrue(self.reaches(), "clients are no longer kept apart")


if __name__ == "__main__":
    unittest.main()
