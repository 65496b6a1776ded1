"""The tool against the real AmneziaWG in the sandbox's real mode: the server in srv, a client
in cli, the Internet behind wan. What only the real implementation shows: a 1.0 server's nine
obfuscation parameters live on the interface and on the wire (2.0 servers: awg2_real_test.py),
the tool's clients working end to end through the real awg-quick, the real dump and its
counters, live peer changes under load.

One CTest entry per class (python3 real_test.py ClassName), so they run side by side."""

import concurrent.futures
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox"))
import sandbox  # noqa: E402
from awgwire import interface_values, le32  # noqa: E402
from toolfiles import IFACE_FILE  # noqa: E402

PORT = 51820
PARAMS = sandbox.Host.OBFUSCATION  # Jc .. H4


class RealTest(unittest.TestCase):
    """A fresh real-mode host per test."""

    def setUp(self):
        self.h = sandbox.Host(real=True)
        self.h.start()
        self.addCleanup(self.h.close)

    def ok(self, *args, stdin=None):
        r = self.h.run(list(args), stdin=stdin)
        self.assertEqual(r.status, 0, "%s: %r" % (args, r))
        return r

    def server_with_client(self, name="phone"):
        """init-server, create name, the client up in cli from its own .conf and one reply through the tunnel."""
        self.h.init_server()
        self.ok("create", name)
        self.h.client_up(self.h.client_file(name))
        self.addCleanup(self.h.client_down)
        self.h.wait_ping()

    def assertParamsLive(self, h):
        """The nine parameters of awg_config are those of the interface file and of the running interface."""
        want = h.obfuscation()
        conf = interface_values(h.read(IFACE_FILE))
        self.assertEqual({k: int(conf[k]) for k in PARAMS}, want, "interface file")
        dump = h.awg_dump()
        self.assertEqual(dump.fields, sandbox.Dump.FIELDS[h.awg_version])
        self.assertEqual({k: dump.interface[k.lower()] for k in PARAMS}, want, "awg show dump")
        return want, dump

    def assertNoPing(self, target="10.0.0.1", count=2):
        r = self.h.ping(target, count=count, timeout=1)
        self.assertNotEqual(r.status, 0, "a reply came through: %r" % r)


@sandbox.skip_unless_real(amnezia=True)
class InitLiveTest(RealTest):
    def test_init_server_brings_up_the_nine_parameters_ruleset_and_forwarding(self):
        h = self.h
        cfg = h.init_server()
        want, dump = self.assertParamsLive(h)
        self.assertEqual((dump.interface["public_key"], dump.interface["listen_port"]),
                         (cfg["SERVER_PUBLIC_KEY"], str(PORT)))
        show = h.check(["awg", "show", "awg0"])
        for k in PARAMS:
            self.assertIn("\n  %s: %d\n" % (k.lower(), want[k]), show)
        rules = h.check(["nft", "list", "table", "inet", "awg_awg0"])
        for rule in ('iif "awg0" oif "eth0" masquerade', 'iif "awg0" accept', "tcp option maxseg size set 1380"):
            self.assertIn(rule, rules)
        self.assertEqual(h.sysctl("net.ipv4.ip_forward"), "1")
        self.assertTrue(h.daemons(), "amneziawg-go runs the interface")


@sandbox.skip_unless_real(awg=2)
class Protocol2Test(RealTest):
    def test_new_2_0_server_and_its_client_pass_traffic(self):
        h = self.h
        cfg = h.init_server(awg_version="")  # the default on a host that runs 2.0
        self.assertEqual(cfg["AWG_VERSION"], "2")
        self.ok("create", "phone")
        h.client_up(h.client_file("phone"))
        self.addCleanup(h.client_down)
        h.wait_ping()
        self.assertEqual(h.ping(count=3, size=1200).status, 0)
        dump = h.awg_dump()
        self.assertEqual(dump.fields, 20)
        for k in ("S3", "S4", "H1", "H4"):
            self.assertEqual(str(dump.interface[k.lower()]), cfg["AWG_" + k], k)
        peer = next(iter(dump.peers.values()))
        self.assertGreater(peer["latest_handshake"], 0)
        self.assertGreater(peer["rx"], 0)
        mtu = int(cfg["SERVER_MTU"]) - int(cfg["AWG_S4"])
        self.assertIn("mtu %d " % mtu, h.check(["ip", "link", "show", "dev", "awg0"]))

    def test_full_size_packets_with_the_largest_s4_leave_unfragmented(self):
        # An MTU of 1440 leaves a 1500-byte path no room for S4 = 30 unless the tunnel runs
        # with the MTU less S4: a full-size packet is then 32 + 30 + 1410 = 1472 bytes of UDP.
        h = self.h
        h.init_server(awg_version=2, signature="none")
        path = os.path.join(h.prog_dir, "awg_config")
        # S1 to S3 are fixed too: a drawn one may put a handshake message at a transport
        # packet's size once S4 is 30, which the tool rightly refuses.
        with open(path) as f:
            text = f.read()
        for key, value in (("S1", 20), ("S2", 40), ("S3", 20), ("S4", 30)):
            text = re.sub(r'AWG_%s="\d+"' % key, 'AWG_%s="%d"' % (key, value), text)
        with open(path, "w") as f:
            f.write(text)
        self.ok("server-set", "--mtu", "1440")
        self.ok("create", "phone")
        h.client_up(h.client_file("phone"))
        self.addCleanup(h.client_down)
        h.wait_ping()
        # The largest packet the client's interface sends whole.
        link = h.cli.exec(["ip", "link", "show", "dev", "cli0"]).stdout
        mtu = int(re.search(r" mtu (\d+) ", link).group(1))
        with h.capture() as cap:
            r = h.cli.exec(["ping", "-n", "-c", "3", "-i", "0.2", "-W", "2", "-M", "do", "-s", str(mtu - 28),
                            "10.0.0.1"])
            self.assertEqual(r.status, 0, r)
        sizes = [len(d.payload) for d in cap.udp(port=PORT) if d.outgoing]
        self.assertEqual(max(sizes, default=0), 1472, sizes)  # fragments are no whole datagram


@sandbox.skip_unless_real(amnezia=True)
class GeneratedParamsTest(RealTest):
    def setUp(self):
        pass  # every round makes its own host
    def test_twenty_generated_parameter_sets_each_give_a_working_tunnel(self):
        # Each round a fresh host: init-server draws the parameters, the real awg must accept
        # them and a client of the tool must get through with them. Four hosts at a time.
        def round_(i):
            with sandbox.Host(real=True) as h:
                try:
                    h.init_server()
                    want, _ = self.assertParamsLive(h)
                    r = h.run(["create", "c%d" % i])
                    self.assertEqual(r.status, 0, r)
                    h.client_up(h.client_file("c%d" % i))
                    h.wait_ping()
                    return want
                except Exception as e:
                    drawn = h.obfuscation() if os.path.exists(os.path.join(h.prog_dir, "awg_config")) else None
                    raise AssertionError("round %d with %s: %s" % (i, drawn, e)) from e

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            seen = list(pool.map(round_, range(20)))
        self.assertEqual(len(seen), 20)
        self.assertGreater(len({tuple(sorted(p.items())) for p in seen}), 15, "parameters are drawn afresh")


@sandbox.skip_unless_real(amnezia=True)
class WireTest(RealTest):
    def test_junk_then_initiation_and_response_of_their_sizes_and_no_wireguard_types(self):
        h = self.h
        h.init_server()
        p = h.obfuscation()
        self.ok("create", "phone")
        with h.capture() as cap:
            h.client_up(h.client_file("phone"))
            self.addCleanup(h.client_down)
            h.wait_ping()
            self.assertEqual(h.ping(count=3).status, 0)
        grams = cap.udp(PORT)
        out = [d for d in grams if d.outgoing]
        self.assertGreater(len(out), p["Jc"], grams)
        junk, init = out[:p["Jc"]], out[p["Jc"]]
        # 1.0 draws junk sizes below Jmax (raised by one when equal to Jmin); 2.0 up to Jmax.
        top = p["Jmax"] if h.awg_version == 2 else max(p["Jmax"], p["Jmin"] + 1) - 1
        for d in junk:
            self.assertTrue(p["Jmin"] <= len(d.payload) <= top, (p, d))
        self.assertEqual(len(init.payload), 148 + p["S1"], (p, init))
        self.assertEqual(le32(init.payload, p["S1"]), p["H1"], "H1 after S1 junk bytes")
        response = [d for d in grams if not d.outgoing][0]
        self.assertEqual(len(response.payload), 92 + p["S2"], (p, response))
        self.assertEqual(le32(response.payload, p["S2"]), p["H2"])
        transport = [d for d in grams if d.time > response.time]
        self.assertTrue(transport)
        self.assertEqual({le32(d.payload) for d in transport}, {p["H4"]}, "transport packets begin with H4")
        starts = [le32(d.payload) for d in grams if len(d.payload) >= 4]
        self.assertFalse([s for s in starts if 1 <= s <= 4], "a datagram starts with a WireGuard message type")

    def test_server_without_junk_writes_no_junk_lines_and_its_client_sends_none(self):
        h = self.h
        h.init_server(obfuscation={"Jc": 0, "Jmin": 0, "Jmax": 0})
        p = h.obfuscation()
        self.ok("create", "phone")
        for path in (IFACE_FILE, h.client_file("phone")):
            self.assertFalse([k for k in interface_values(h.read(path)) if k in ("Jc", "Jmin", "Jmax")], path)
        with h.capture() as cap:
            h.client_up(h.client_file("phone"))
            self.addCleanup(h.client_down)
            h.wait_ping()
        first = [d for d in cap.udp(PORT) if d.outgoing][0]
        self.assertEqual(len(first.payload), 148 + p["S1"], "the initiation comes first, no junk before it")
        self.assertEqual(le32(first.payload, p["S1"]), p["H1"])

    def test_client_with_another_h1_gets_no_handshake(self):
        h = self.h
        h.init_server()
        p = h.obfuscation()
        self.ok("create", "phone")
        conf = h.read(h.client_file("phone"))
        other = next(v for v in range(5, 100) if v not in (p["H2"], p["H3"], p["H4"], p["H1"]))
        conf = re.sub(r"(?m)^H1 = \d+$", "H1 = %d" % other, conf)
        with h.capture() as cap:
            h.client_up(conf)
            self.addCleanup(h.client_down)
            self.assertNoPing(count=3)
        grams = cap.udp(PORT)
        sent = [d for d in grams if d.outgoing and len(d.payload) == 148 + p["S1"]]
        self.assertTrue(sent, "the client sent initiations")
        self.assertEqual({le32(d.payload, p["S1"]) for d in sent}, {other})
        self.assertEqual([d for d in grams if not d.outgoing], [], "the server never answered")
        for ns in (h.ns, h.cli):
            self.assertEqual([x["latest_handshake"] for x in h.awg_dump("cli0" if ns is h.cli else "awg0",
                                                                         ns).peers.values()], [0])


@sandbox.skip_unless_real(amnezia=True)
class PresharedKeyTest(RealTest):
    """The real AmneziaWG's awg gets a live peer's preshared key on its standard input."""

    def setUp(self):
        self.h = sandbox.Host(real=True, log_tools=True)
        self.h.start()
        self.addCleanup(self.h.close)

    def test_key_through_standard_input_reaches_the_interface(self):
        h = self.h
        h.init_server()
        h.clear_calls()
        self.ok("create", "phone")
        c = json.loads(h.read(h.prog_dir + "/data/awg_clients.json"))[0]
        [add] = [x for x in h.calls("awg") if x.args[:1] == ["set"]]
        self.assertEqual(add.args, ["set", "awg0", "peer", c["public_key"], "preshared-key", "/dev/stdin",
                                    "allowed-ips", c["ip"] + "/32"])
        self.assertEqual(add.stdin, c["psk_key"])
        self.assertEqual(add.files, {}, "no file holds the key")
        self.assertEqual([x.args for x in h.calls("awg") if x.args[:1] == ["show"]], [],
                         "the set that took the peer is the interface check")
        self.assertEqual(h.awg_dump().peers[c["public_key"]]["preshared_key"], c["psk_key"])
        self.assertEqual(h.tmp_files("awg-psk-"), [])
        # A handshake needs the same key on both sides.
        h.client_up(h.client_file("phone"))
        self.addCleanup(h.client_down)
        h.wait_ping()

    def test_create_while_down_only_warns(self):
        # The real awg refuses a set on a missing interface; that is the warning, not awg's words.
        h = self.h
        h.init_server()
        self.ok("server-stop")
        h.clear_calls()
        r = self.ok("create", "phone")
        self.assertEqual(r.stderr, "WARN: Interface awg0 is down — peer will be active on next start\n")
        calls = [x.args[0] for x in h.calls("awg")]
        self.assertEqual((sorted(calls[:3]), calls[3:]), (["genkey", "genpsk", "pubkey"], ["set", "show"]))
        self.ok("server-start")
        c = json.loads(h.read(h.prog_dir + "/data/awg_clients.json"))[0]
        self.assertEqual(h.awg_dump().peers[c["public_key"]]["preshared_key"], c["psk_key"])


@sandbox.skip_unless_real()
class LifecycleTest(RealTest):
    """One client from create to delete, each step checked on the running interface."""

    def api_client(self, web, cid=1):
        r = web.get("/api/clients")
        self.assertEqual(r.status, 200, r)
        found = [c for c in r.json() if c["id"] == cid]
        self.assertEqual(len(found), 1, r.json())
        return found[0]

    def reach_internet(self):
        """A TCP connection from cli to wan's address through the tunnel; returns the source wan sees."""
        h = self.h
        lst = h.wan.socket()
        lst.bind((h.internet_ip, 0))
        lst.listen(1)
        lst.settimeout(15)
        port = lst.getsockname()[1]
        script = "exec 3<>/dev/tcp/%s/%d && echo hello >&3" % (h.internet_ip, port)
        sender = threading.Thread(target=h.cli.exec, args=(["/bin/bash", "-c", script],), kwargs={"timeout": 20})
        sender.start()
        try:
            conn, peer = lst.accept()
            conn.settimeout(10)
            data = conn.recv(64)
            conn.close()
        finally:
            lst.close()
            sender.join()
        self.assertEqual(data, b"hello\n")
        return peer[0]

    def test_create_connect_report_disable_enable_restart_sync_delete(self):
        h = self.h
        h.init_server()
        web = h.start_web()
        self.ok("create", "phone")
        conf_path, png = h.client_file("phone"), h.client_file("phone", "png")
        with open(conf_path, "rb") as f:
            conf = f.read()
        self.assertEqual(h.decode_qr(png), conf, "the QR code holds the .conf byte for byte")
        pub = json.loads(h.read(h.prog_dir + "/data/awg_clients.json"))[0]["public_key"]

        # Up from its own file, unchanged, through the real awg-quick: DNS handed to resolvconf.
        h.client_up(conf_path)
        self.addCleanup(h.client_down)
        self.assertIn("nameserver 1.1.1.1", h.cli.calls("resolvconf")[0].stdin)
        h.wait_ping()
        self.assertIn("dev cli0", h.cli.check(["ip", "route", "get", h.internet_ip]))
        self.assertEqual(self.reach_internet(), h.public_ip, "wan sees the server's address (NAT)")

        # Reported online with its endpoint; counters grow.
        listed = self.ok("list").stdout
        self.assertRegex(listed, r"(?m)^1\s+phone\s+10\.0\.0\.2\s+ACTIVE\s*$")
        first = self.api_client(web)
        self.assertTrue(first["online"], first)
        self.assertTrue(first["endpoint"].startswith("203.0.113.2:"), first)
        self.assertGreater(first["transfer_rx"], 0)
        status = self.ok("server-status").stdout
        self.assertIn("peer: " + pub, status)
        self.assertIn("endpoint: " + first["endpoint"], status)
        self.assertEqual(h.ping(count=5, size=1000).status, 0)
        later = self.api_client(web)
        self.assertGreater(later["transfer_rx"], first["transfer_rx"] + 5000)
        self.assertGreater(later["transfer_tx"], first["transfer_tx"] + 5000)
        self.assertGreater(later["total_rx"], first["total_rx"])

        # disable cuts it off at once; enable brings it back without restarting the interface.
        daemon = h.daemons()
        self.ok("disable", "1")
        self.assertNotIn(pub, h.awg_dump().peers)
        self.assertNoPing()
        off = self.api_client(web)
        self.assertEqual((off["is_enabled"], off["online"]), ("DISABLED", False))
        self.ok("enable", "1")
        peer = h.awg_dump().peers[pub]
        self.assertEqual(peer["allowed_ips"], "10.0.0.2/32")
        h.client_reconnect()  # the server forgot the session with the re-added peer
        h.wait_ping()
        self.assertEqual(h.daemons(), daemon, "no restart")

        # server-restart: the interface counts from zero again, the stored totals go on.
        self.assertEqual(h.ping(count=3, size=1000).status, 0)
        before = self.api_client(web)
        self.ok("server-restart")
        self.assertNotEqual(h.daemons(), daemon)
        h.client_reconnect(h.decode_qr(png).decode())  # this time from the QR code
        h.wait_ping()
        after = self.api_client(web)
        self.assertLess(after["transfer_rx"], before["transfer_rx"])
        self.assertEqual(after["total_rx"], before["total_rx"] + after["transfer_rx"], (before, after))
        self.assertEqual(after["stats_since"], before["stats_since"])

        # sync-config rebuilds a hand-edited interface file and the restart applies it.
        good = h.read(IFACE_FILE)
        broken = re.sub(r"(?s)\n\[Peer\].*", "\n", good).replace("MTU = 1420", "MTU = 1280")
        h.write_config("awg0.conf", broken)
        self.ok("server-restart")
        self.assertEqual(h.awg_dump().peers, {}, "the edited file is what runs")
        self.ok("sync-config", stdin="y\n")
        self.assertEqual(h.read(IFACE_FILE), good)
        self.assertEqual(list(h.awg_dump().peers), [pub])
        self.assertIn("mtu 1420", h.check(["ip", "link", "show", "awg0"]))
        h.client_reconnect(conf_path)
        h.wait_ping()

        # delete takes the peer off the interface, the files and the registry away.
        self.ok("delete", "1", stdin="y\n")
        self.assertEqual(h.awg_dump().peers, {})
        self.assertNoPing()
        self.assertFalse(os.path.exists(conf_path) or os.path.exists(png))
        self.assertNotIn(pub, h.read(IFACE_FILE))
        self.assertEqual(json.loads(h.read(h.prog_dir + "/data/awg_clients.json")), [])
        self.assertEqual(h.tmp_files("awg-psk-"), [])


@sandbox.skip_unless_real()
class FirewallReloadTest(RealTest):
    """A firewall reload (nft flush ruleset) takes the interface's table with it; stopping and
    restarting the service must still work and bring the table back."""

    def test_restart_and_stop_after_the_ruleset_was_flushed(self):
        h = self.h
        self.server_with_client()
        h.check(["nft", "flush", "ruleset"])
        self.ok("server-restart")
        self.assertIn('oif "eth0" masquerade', h.check(["nft", "list", "table", "inet", "awg_awg0"]))
        h.client_reconnect()
        h.wait_ping()
        h.check(["nft", "flush", "ruleset"])
        self.ok("server-stop")
        self.assertNotEqual(h.exec(["awg", "show", "awg0"]).status, 0)
        self.assertEqual(h.daemons(), [])


@sandbox.skip_unless_real()
class DumpTest(RealTest):
    def test_dump_parses_and_totals_survive_a_crashed_daemon(self):
        h = self.h
        self.server_with_client()
        web = h.start_web()
        self.assertEqual(web.get("/api/clients").status, 200)  # first sight
        self.assertEqual(h.ping(count=5, size=1000).status, 0)
        live = h.awg_dump()
        if h.amnezia:
            self.assertEqual(live.fields, sandbox.Dump.FIELDS[h.awg_version])
        (pub, peer), = live.peers.items()
        seen = web.get("/api/clients").json()[0]
        self.assertEqual((seen["public_key"], seen["endpoint"], seen["latest_handshake"]),
                         (pub, peer["endpoint"], peer["latest_handshake"]))
        # Keepalives may pass between the two reads; nothing else does.
        self.assertLessEqual(abs(seen["transfer_rx"] - peer["rx"]), 64, (seen, peer))
        self.assertGreater(seen["total_rx"], 5000)

        base = web.get("/api/clients").json()[0]  # the last sample before the crash
        for pid in h.daemons():
            os.kill(pid, 9)
        deadline = time.time() + 10
        while h.exec(["awg", "show", "awg0"]).status == 0 and time.time() < deadline:
            time.sleep(0.1)
        self.assertNotEqual(h.exec(["awg", "show", "awg0"]).status, 0, "the interface went with its daemon")
        down = web.get("/api/clients").json()[0]
        self.assertEqual((down["online"], down["total_rx"], down["total_tx"]),
                         (False, base["total_rx"], base["total_tx"]), "no live peer, totals kept")
        self.ok("server-start")
        h.client_reconnect()
        h.wait_ping()
        self.assertEqual(h.ping(count=3, size=1000).status, 0)
        after = web.get("/api/clients").json()[0]
        self.assertLess(after["transfer_rx"], seen["transfer_rx"])
        self.assertGreater(after["transfer_rx"], 3000)
        self.assertEqual(after["total_rx"], base["total_rx"] + after["transfer_rx"], (base, after))
        self.assertEqual(after["total_tx"], base["total_tx"] + after["transfer_tx"], (base, after))


@sandbox.skip_unless_real()
class ParallelCreateTest(RealTest):
    def test_fifty_api_creates_beside_a_pinging_client(self):
        h = self.h
        self.server_with_client()
        web = h.start_web()
        # Pings every 50 ms from before the first create until after the last; a reply's
        # sequence number missing between the first and the last reply is a lost ping.
        pinger = h.cli.popen(["ping", "-n", "-i", "0.05", "-W", "1", "10.0.0.1"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        replies = []
        reader = threading.Thread(target=lambda: replies.extend(
            int(m.group(1)) for m in map(re.compile(r"icmp_seq=(\d+) ttl=").search, pinger.stdout) if m))
        reader.start()
        deadline = time.time() + 10
        while len(replies) < 5 and time.time() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(len(replies), 5, "the client pings before the creates")

        def create(i):
            return web.post("/api/clients", {"name": "p%02d" % i}, timeout=120)

        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            answers = list(pool.map(create, range(50)))
        during = len(replies)
        time.sleep(1)
        pinger.send_signal(signal.SIGINT)
        pinger.wait(10)
        reader.join(10)
        self.assertEqual([r.status for r in answers], [201] * 50, [r for r in answers if r.status != 201][:3])
        self.assertGreater(len(replies), during, "replies after the last create")
        lost = sorted(set(range(replies[0], replies[-1] + 1)) - set(replies))
        self.assertLessEqual(len(lost), 1, "lost pings %s of %d" % (lost, replies[-1]))

        clients = web.get("/api/clients").json()
        self.assertEqual(len(clients), 51)
        self.assertEqual(len({c["ip"] for c in clients}), 51)
        registry = json.loads(h.read(h.prog_dir + "/data/awg_clients.json"))
        peers = h.awg_dump().peers
        self.assertEqual(set(peers), {c["public_key"] for c in registry})
        for c in registry:
            self.assertEqual((peers[c["public_key"]]["allowed_ips"], peers[c["public_key"]]["preshared_key"]),
                             (c["ip"] + "/32", c["psk_key"]), c["name"])
        self.assertEqual(h.read(IFACE_FILE).count("\n[Peer]\n"), 51)
        self.assertEqual(h.tmp_files("awg-psk-"), [])



@sandbox.skip_unless_real()
class ReinitTest(RealTest):
    """init-server again on a running server with clients: the interface takes the new key and
    parameters at once, and every client works again with its rewritten configuration."""

    def test_reinit_of_a_running_server_with_clients(self):
        h = self.h
        h.init_server()
        names = ("phone", "tab")
        for name in names:
            self.ok("create", name)
        h.clients_ping(names)
        old = h.server_config()

        r = self.ok("init-server", stdin="y\n" + "\n" * 16 + "1\n\n")
        self.assertIn("INFO: Client configurations rewritten: 2 ", r.stdout)
        new = h.server_config()
        self.assertNotEqual(new["SERVER_PUBLIC_KEY"], old["SERVER_PUBLIC_KEY"])
        dump = h.awg_dump()
        self.assertEqual(dump.interface["public_key"], new["SERVER_PUBLIC_KEY"], "the running interface")
        self.assertEqual(len(dump.peers), 2)
        if h.amnezia:
            self.assertEqual(str(dump.interface["h1"]), new["AWG_H1"])
        h.clients_ping(names)

        # And after the next restart too: the interface file holds every client.
        self.ok("server-restart")
        h.clients_ping(names)


@sandbox.skip_unless_real()
class HostNetTest(RealTest):
    """Host set-ups the ruleset and the client files must live with."""

    def test_default_route_without_gateway(self):
        h = self.h
        # A route without gateway, as on a point-to-point link or behind a provider's proxy ARP:
        # wan answers on the link for every address it routes.
        h.wan.check(["/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/conf/srv/proxy_arp"])
        h.check(["ip", "route", "replace", "default", "dev", "eth0"])
        h.init_server()
        self.assertIn('oif "eth0" masquerade', h.check(["nft", "list", "table", "inet", "awg_awg0"]))
        self.ok("create", "phone")
        h.client_up(h.client_file("phone"))
        self.addCleanup(h.client_down)
        h.wait_ping(h.internet_ip)

    def test_client_ipv6_stays_inside_the_tunnel(self):
        h = self.h
        # cli has IPv6 to the Internet beside its IPv4: a dual-stack phone.
        ip = sandbox.IP
        h.wan.check([ip, "-6", "addr", "add", "2001:db8:c::1/64", "dev", "cli", "nodad"])
        h.wan.check([ip, "-6", "addr", "add", "2001:db8:ff::1/128", "dev", "lo"])
        h.cli.check([ip, "-6", "addr", "add", "2001:db8:c::2/64", "dev", "eth0", "nodad"])
        h.cli.check([ip, "-6", "route", "add", "default", "via", "2001:db8:c::1"])
        outside = "2001:db8:ff::1"
        r = h.ping(outside, timeout=5)
        self.assertEqual(r.status, 0, "no IPv6 path to begin with: %r" % r)
        h.init_server()
        self.ok("create", "phone")
        h.client_up(h.client_file("phone"))
        self.addCleanup(h.client_down)
        h.wait_ping(h.internet_ip)
        # With the tunnel up, IPv6 goes into it (where nothing answers it), never beside it.
        r = h.ping(outside, count=2, timeout=1)
        self.assertNotEqual(r.status, 0, "IPv6 left beside the tunnel: %r" % r)


if __name__ == "__main__":
    unittest.main()
