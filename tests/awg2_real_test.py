"""The tool's AmneziaWG 2.0 servers on the real implementation in the sandbox's real mode: the
files it writes, what their clients put on the wire (captured in cli), fresh parameter sets, a
1.0 server moved to 2.0 and back, and 1.0 servers and clients on the 2.0 build.

One CTest entry per class (python3 awg2_real_test.py ClassName), so they run side by side."""

import concurrent.futures
import json
import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox"))
import awgwire  # noqa: E402
import sandbox  # noqa: E402
from awgwire import Params, interface_values, le32, parse_range  # noqa: E402
from toolfiles import IFACE_FILE, RULES_FILE, config_file_text, header_text, peer_block, rules_text, server_config  # noqa: E402

REGISTRY = "/data/awg_clients.json"
V2_CLIENT_KEYS = ["Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4", "H1", "H2", "H3", "H4"]
SIGNATURE_KEYS = ["I1", "I2", "I3", "I4", "I5"]
V2_ONLY = ("S3", "S4") + tuple(SIGNATURE_KEYS)
TUNNEL_MTU = 1420  # the tool's default MTU answer
LINK_PAYLOAD = 1472  # the largest UDP payload of one 1500-byte IPv4 frame


def file_keys(text):
    """The keys of the [Interface] section of an awg-quick file, in file order."""
    return list(interface_values(text))


def registry(h):
    return json.loads(h.read(h.prog_dir + REGISTRY))


class Awg2Test(unittest.TestCase):
    """A fresh real-mode host per test (awg: the build srv runs; client_awg: cli's)."""

    awg, client_awg = None, None

    def setUp(self):
        self.h = self.host()

    def host(self, **kw):
        kw.setdefault("awg", self.awg)
        kw.setdefault("client_awg", self.client_awg)
        h = sandbox.Host(real=True, **kw)
        h.start()
        self.addCleanup(h.close)
        return h

    def ok(self, *args, stdin=None, h=None):
        r = (h or self.h).run(list(args), stdin=stdin)
        self.assertEqual(r.status, 0, "%s: %r" % (args, r))
        return r

    def assertNoHandshake(self, h, conf, pub):
        """conf up in cli: no ping reply, the server's peer pub shows no handshake and nothing
        came back to the client."""
        with h.capture() as cap:
            h.client_up(conf)
            try:
                r = h.ping(count=3, timeout=1)
            finally:
                h.client_down()
        self.assertNotEqual(r.status, 0, "a reply came through: %r" % r)
        self.assertEqual(h.awg_dump().peers[pub]["latest_handshake"], 0)
        self.assertTrue([d for d in cap.udp() if d.outgoing], "the client sent nothing")
        self.assertEqual([d for d in cap.udp() if not d.outgoing], [], "the server answered")

    def assertRules(self, cfg):
        """The rules of the real 2.0 implementation, and the sizes that keep a packet in one frame."""
        v = {k: int(cfg["AWG_" + k.upper()]) for k in ("Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4")}
        # Measured with a hand-written pair, S2 = S4+36 and an H2 of 2^28 values: 14% of 56-byte
        # pings lost, each end taking some of them for a response.
        self.assertEqual(awgwire.size_clashes(Params({**v, "MTU": TUNNEL_MTU - v["S4"]})), [], v)
        self.assertTrue(1 <= v["Jc"] and 1 <= v["Jmin"] <= v["Jmax"] <= LINK_PAYLOAD, v)
        self.assertTrue(148 + v["S1"] <= LINK_PAYLOAD and 92 + v["S2"] <= LINK_PAYLOAD and
                        64 + v["S3"] <= LINK_PAYLOAD, v)
        ranges = sorted(parse_range(cfg["AWG_H%d" % n]) for n in range(1, 5))
        for lo, hi in ranges:
            self.assertTrue(4 < lo and hi <= 0xFFFFFFFF, "clear of WireGuard's types: %s" % ranges)
            self.assertGreaterEqual(hi - lo, 255, "wide enough to vary per packet: %s" % ranges)
        for (_, hi), (lo, _) in zip(ranges, ranges[1:]):
            self.assertLess(hi, lo, "ranges that overlap or share an end: %s" % ranges)

    def assertV2Files(self, h, cfg, client):
        """awg_config, the interface file, the client's file and the running interface hold the
        same 2.0 set; returns the client file's Params."""
        self.assertEqual(cfg.get("AWG_VERSION"), "2", cfg)
        self.assertRules(cfg)
        for k in V2_CLIENT_KEYS + ["SIGNATURE"]:
            self.assertIn("AWG_" + k.upper(), cfg)
        for n in range(1, 5):
            self.assertRegex(cfg["AWG_H%d" % n], r"^\d+-\d+$", "a header range")
        text = h.read(h.client_file(client))
        have = interface_values(text)
        signatures = [k for k in SIGNATURE_KEYS if cfg.get("AWG_" + k.upper())]
        # The order the AmneziaWG apps and `awg showconf` use.
        self.assertEqual([k for k in file_keys(text) if k in V2_CLIENT_KEYS + SIGNATURE_KEYS],
                         V2_CLIENT_KEYS + signatures, "client file")
        self.assertEqual({k: have[k] for k in V2_CLIENT_KEYS + signatures},
                         {k: cfg["AWG_" + k.upper()] for k in V2_CLIENT_KEYS + signatures}, "client file")
        iface = h.read(IFACE_FILE)
        self.assertEqual([k for k in file_keys(iface) if k in V2_CLIENT_KEYS + SIGNATURE_KEYS], V2_CLIENT_KEYS,
                         "the interface file: the client's set without the signature packets")
        mtu = TUNNEL_MTU - int(cfg["AWG_S4"])
        self.assertEqual((int(interface_values(iface)["MTU"]), int(have["MTU"])), (mtu, mtu),
                         "the MTU is lowered by what S4 adds to every transport packet")
        self.assertIn("mtu %d " % mtu, h.check(["ip", "link", "show", cfg["SERVER_INTERFACE"]]))
        dump = h.awg_dump(cfg["SERVER_INTERFACE"])
        self.assertEqual(dump.fields, sandbox.Dump.FIELDS[2])
        self.assertEqual({k: str(dump.interface[k.lower()]) for k in V2_CLIENT_KEYS},
                         {k: cfg["AWG_" + k.upper()] for k in V2_CLIENT_KEYS}, "the running interface")
        self.assertEqual([dump.interface[k.lower()] for k in SIGNATURE_KEYS], [None] * 5,
                         "the server sends no signature packets")
        return Params.from_conf(text)

    def assertWire(self, grams, p, preset=None, handshakes=1):
        """What a 2.0 client of p and its server sent, as the implementation's rules say; returns
        the messages by kind."""
        shakes = awgwire.handshakes(grams, p)
        self.assertGreaterEqual(len(shakes), handshakes, grams)
        sigs = p.signatures()
        for pre, init in shakes:
            self.assertEqual(len(pre), len(sigs) + p.jc, "signature packets and junk before %r: %r" % (init, pre))
            for template, d in zip(sigs, pre):
                self.assertEqual(awgwire.template_mismatches(template, d.payload), [], (template, d))
            if preset in awgwire.PRESET_PROBLEMS:
                self.assertEqual(awgwire.PRESET_PROBLEMS[preset](pre[0].payload), [], pre[0].payload.hex())
            for d in pre[len(sigs):]:
                self.assertTrue(p.jmin <= len(d.payload) <= p.jmax, "junk of Jmin..Jmax bytes: %r %r" % (d, p))
        kinds = {}
        for kind, d in awgwire.messages(grams, p):
            self.assertIsNotNone(kind, "a datagram that is no message of %r: %r" % (p, d))
            kinds.setdefault(kind, []).append(d)
        for kind, want in (("init", True), ("response", False)):
            self.assertEqual([d for d in kinds.get(kind, ()) if d.outgoing != want], [],
                             "taken for a %s by the receiver: %s" % (kind, awgwire.size_clashes(p)))
        self.assertGreaterEqual(len(kinds.get("response", ())), handshakes)
        transport = kinds.get("transport", [])
        for outgoing in (True, False):
            self.assertGreater(len([d for d in transport if d.outgoing == outgoing]), 3, "transport both ways")
        heads = [awgwire.header(d.payload, p, "transport") for d in transport]
        self.assertGreater(len(set(heads)), len(heads) - 2, "a fresh H4 in every packet: %s" % heads)
        inits = [awgwire.header(d.payload, p, "init") for d in kinds["init"]]
        self.assertEqual(len(set(inits)), len(inits), "a fresh H1 in every initiation: %s" % inits)
        starts = [le32(d.payload) for d in grams if len(d.payload) >= 4]
        self.assertFalse([s for s in starts if s in awgwire.WIREGUARD_TYPES], "a datagram starts with a WireGuard type")
        return kinds

    def assertCookieReplies(self, h, grams, p, port):
        """One captured initiation sent again and again from cli puts the server under load, and it
        answers with cookie replies of 64+S3 bytes, H3 at offset S3 and varying."""
        init = awgwire.handshakes(grams, p)[0][1]
        sock = h.cli.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind((init.src, 0))
        # The server counts itself under load only while its handshake queue is long, which a
        # busy machine may keep it from seeing in one burst: a few bursts, until it answers.
        replies = []
        for _ in range(5):
            with h.capture() as cap:
                for _ in range(20000):
                    sock.sendto(init.payload, (init.dst, port))
            replies = [d for d in cap.udp(port) if not d.outgoing]
            if replies:
                break
        self.assertTrue(replies, "no answer to the replayed initiations")
        self.assertEqual({awgwire.kind_of(d.payload, p) for d in replies}, {"cookie"}, replies[:3])
        self.assertEqual({len(d.payload) for d in replies}, {64 + p.s3})
        heads = {awgwire.header(d.payload, p, "cookie") for d in replies}
        self.assertGreater(len(heads), min(len(replies), 200) // 2, "a fresh H3 in every reply")

    def client_traffic(self, h, conf, p, port, reconnect=True):
        """conf up in cli, pings of 100 bytes and one of the full tunnel MTU with DF, then (with
        reconnect) down, up and a ping again, all captured; returns the datagrams to or from port
        and the IP fragments seen."""
        with h.capture() as cap:
            h.client_up(conf)
            h.wait_ping()
            self.assertEqual(h.ping(count=4, size=100).status, 0)
            full = h.cli.exec(["ping", "-n", "-c1", "-W5", "-M", "do", "-s", str(p.mtu - 28), "10.0.0.1"])
            self.assertEqual(full.status, 0, "a full-size packet through the tunnel: %r" % full)
            if reconnect:
                h.client_reconnect()
                h.wait_ping()
                self.assertEqual(h.ping(count=2, size=100).status, 0)
        return cap.udp(port), awgwire.ip_fragments(cap)


@sandbox.skip_unless_real(amnezia=True, awg=2)
class HandWrittenPairTest(Awg2Test):
    """The wire checks against a 2.0 server and client written by hand from the implementation's
    rules, with one signature packet of each kind: what the checks of the tool's servers rely on."""

    OBFUSCATION = {"Jc": 3, "Jmin": 40, "Jmax": 90, "S1": 20, "S2": 30, "S3": 40, "S4": 12,
                   "H1": "100000-200000", "H2": "300000-400000", "H3": "500000-600000", "H4": "700000-800000"}
    SIGNATURES = [  # preset, template: a QUIC v1 Initial of 1200 bytes, a DNS query, a STUN request
        ("quic", "<b 0xc300000001><b 0x08><r 8><b 0x0000><b 0x449e><r 1182>"),
        ("dns", "<r 2><b 0x01000001000000000000><b 0x076578616d706c6503636f6d00><b 0x00010001>"),
        ("stun", "<b 0x00010000><b 0x2112a442><r 12>"),
    ]
    MTU = TUNNEL_MTU - 12

    def pair(self, h):
        keys = []
        for _ in range(2):
            priv = h.check(["awg", "genkey"]).strip()
            keys.append((priv, h.check(["awg", "pubkey"], stdin=priv + "\n").strip()))
        (spriv, spub), (cpriv, cpub) = keys
        ob = "".join("%s = %s\n" % kv for kv in self.OBFUSCATION.items())
        h.write_config("awg0.conf", "[Interface]\nPrivateKey = %s\nAddress = 10.0.0.1/24\nListenPort = 51820\n"
                       "MTU = %d\n%s\n[Peer]\nPublicKey = %s\nAllowedIPs = 10.0.0.2/32\n" % (spriv, self.MTU, ob, cpub))
        h.check(["awg-quick", "up", "awg0"])
        sigs = "".join("I%d = %s\n" % (n, t) for n, (_, t) in enumerate(self.SIGNATURES, 1))
        return ("[Interface]\nPrivateKey = %s\nAddress = 10.0.0.2/32\nMTU = %d\n%s%s\n[Peer]\nPublicKey = %s\n"
                "Endpoint = %s:51820\nAllowedIPs = 10.0.0.1/32\n" % (cpriv, self.MTU, ob, sigs, spub, h.public_ip))

    def test_messages_signatures_and_junk_of_a_hand_written_pair(self):
        h = self.h
        conf = self.pair(h)
        p = Params.from_conf(conf)
        grams, fragments = self.client_traffic(h, conf, p, 51820)
        self.assertEqual(fragments, [])
        self.assertWire(grams, p, handshakes=2)
        self.assertCookieReplies(h, grams, p, 51820)
        for pre, _ in awgwire.handshakes(grams, p):
            for (preset, _), d in zip(self.SIGNATURES, pre):
                self.assertEqual(awgwire.PRESET_PROBLEMS[preset](d.payload), [], preset)
            # Each checker refuses the other protocols' packets.
            for (preset, _), d in zip(self.SIGNATURES, pre[1:] + pre[:1]):
                self.assertNotEqual(awgwire.PRESET_PROBLEMS[preset](d.payload), [], preset)

    def test_transport_packets_as_long_as_a_response_are_lost(self):
        # S2 = S4+36: a response is as long as the transport packet of a 56-byte ping, and with
        # 2^28 values in H2 one in sixteen such packets carries a value of H2 where a response
        # has its header; each end takes it for a response and drops it.
        for s2, clash in ((self.OBFUSCATION["S4"] + 36, True), (self.OBFUSCATION["S4"] + 37, False)):
            with self.subTest(S2=s2):
                h = self.host()
                self.OBFUSCATION = dict(HandWrittenPairTest.OBFUSCATION, S2=s2, H2="300000000-568435455")
                conf = self.pair(h)
                self.assertEqual(bool(awgwire.size_clashes(Params.from_conf(conf))), clash)
                h.client_up(conf)
                h.wait_ping()
                r = h.cli.exec(["ping", "-n", "-q", "-c", "1000", "-i", "0.002", "-W", "1", "10.0.0.1"], timeout=60)
                received = int(re.search(r"(\d+) received", r.stdout).group(1))
                if clash:
                    self.assertLess(received, 970, r.stdout)
                else:
                    self.assertGreater(received, 990, r.stdout)


@sandbox.skip_unless_real(amnezia=True, awg=2)
class NewServerWireTest(Awg2Test):
    """A new 2.0 server for each signature choice: the files, a working tunnel, and on the wire
    the padded and ranged messages, the signature packets and the junk before each handshake."""

    CASES = [  # port, signature answer, the preset it stands for
        (443, "", "quic"),
        (53, "", "dns"),
        (51820, "", "stun"),
        (51820, "quic", "quic"),
        (51820, "none", "none"),
        (51820, "custom:<b 0xc0ffee00><r 16><rd 4><t>", "custom"),
    ]

    def setUp(self):
        pass  # a host per case

    def test_each_signature_choice_on_the_wire(self):
        for port, answer, preset in self.CASES:
            with self.subTest(port=port, signature=answer):
                self.one_server(self.host(), port, answer, preset)

    def one_server(self, h, port, answer, preset):
        cfg = h.init_server(awg_version="", signature=answer, port=port)
        self.assertEqual(cfg["AWG_SIGNATURE"].partition(":")[0], preset, cfg)
        if preset == "custom":
            self.assertEqual(cfg["AWG_I1"], answer.partition(":")[2])
        self.assertEqual(bool(cfg.get("AWG_I1")), preset != "none", cfg)
        self.ok("create", "phone", h=h)
        p = self.assertV2Files(h, cfg, "phone")
        grams, fragments = self.client_traffic(h, h.client_file("phone"), p, port)
        self.assertEqual(fragments, [], "every datagram fits one frame")
        kinds = self.assertWire(grams, p, preset, handshakes=2)
        for kind, base, s, _ in awgwire.MESSAGES[:2]:
            self.assertEqual({len(d.payload) for d in kinds[kind]}, {base + getattr(p, s.lower())}, kind)
        sizes = {len(d.payload) for d in kinds["transport"]}
        # A 100-byte ping is a 128-byte packet, already a multiple of 16; the full one the MTU.
        for data in (128, p.mtu):
            self.assertIn(32 + p.s4 + data, sizes, "transport of 32+S4+data bytes")
        self.assertLessEqual(max(len(d.payload) for d in grams), LINK_PAYLOAD)
        peer = h.awg_dump().peers[registry(h)[0]["public_key"]]
        self.assertGreater(peer["latest_handshake"], 0)
        self.assertGreater(peer["rx"], p.mtu)
        h.client_down()  # the replayed initiations go beside the tunnel, not into it
        self.assertCookieReplies(h, grams, p, port)


@sandbox.skip_unless_real(amnezia=True, awg=2)
class GeneratedSetsTest(Awg2Test):
    """Twenty freshly drawn 2.0 sets, four hosts at a time: each passes the implementation's rules,
    the real awg takes it, and a client of the tool gets through with it."""

    PORTS = (443, 53, 51820, 8443)
    PRESETS = {443: "quic", 53: "dns"}

    def setUp(self):
        pass  # a host per round

    def test_twenty_generated_sets_each_give_a_working_tunnel(self):
        def round_(i):
            port = self.PORTS[i % len(self.PORTS)]
            with sandbox.Host(real=True) as h:
                cfg = {}
                try:
                    cfg = h.init_server(awg_version="", port=port)
                    self.assertEqual(cfg["AWG_SIGNATURE"], self.PRESETS.get(port, "stun"))
                    self.ok("create", "c%d" % i, h=h)
                    p = self.assertV2Files(h, cfg, "c%d" % i)
                    grams, fragments = self.client_traffic(h, h.client_file("c%d" % i), p, port, reconnect=False)
                    self.assertEqual(fragments, [])
                    self.assertWire(grams, p, cfg["AWG_SIGNATURE"])
                    return tuple(cfg.get("AWG_" + k.upper()) for k in V2_CLIENT_KEYS + ["I1"])
                except Exception as e:
                    raise AssertionError("round %d on port %d with %s: %s" % (
                        i, port, {k: v for k, v in cfg.items() if k.startswith("AWG_")}, e)) from e

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            seen = list(pool.map(round_, range(20)))
        self.assertEqual(len(set(seen)), 20, "every set drawn afresh")


@sandbox.skip_unless_real(amnezia=True, awg=2)
class MoveToV2Test(Awg2Test):
    """server-set --awg 2 on a running 1.0 server with clients and --awg 1 back; --signature on a
    running 2.0 server."""

    def test_move_to_2_and_back_keeps_the_server_and_its_clients(self):
        h = self.h
        cfg1 = h.init_server(awg_version=1)
        self.assertNotEqual(cfg1.get("AWG_VERSION", "1"), "2")
        self.assertFalse([k for k in cfg1 if k[4:] in V2_ONLY + ("SIGNATURE",)], cfg1)
        names = ("phone", "laptop")
        for name in names:
            self.ok("create", name)
        h.clients_ping(names)
        clients = registry(h)
        old = {n: h.read(h.client_file(n)) for n in names}
        daemons = h.daemons()

        self.ok("server-set", "--awg", "2", stdin="y\n")
        cfg2 = h.server_config()
        for k in ("SERVER_PRIVATE_KEY", "SERVER_PUBLIC_KEY", "SERVER_NETWORK", "SERVER_PUBLIC_PORT",
                  "SERVER_PUBLIC_IP"):
            self.assertEqual(cfg2[k], cfg1[k], k)
        self.assertEqual(registry(h), clients, "the clients are kept")
        self.assertNotEqual(h.daemons(), daemons, "the interface restarted")
        self.assertEqual(set(h.awg_dump().peers), {c["public_key"] for c in clients})
        for name in names:
            p = self.assertV2Files(h, cfg2, name)
            self.assertNotEqual(h.read(h.client_file(name)), old[name])
            self.assertEqual(h.decode_qr(h.client_file(name, "png")).decode(), h.read(h.client_file(name)))
        for name, c in zip(names, clients):
            self.assertNoHandshake(h, old[name], c["public_key"])
        grams, _ = self.client_traffic(h, h.client_file(names[0]), p, int(cfg2["SERVER_PUBLIC_PORT"]),
                                       reconnect=False)
        h.client_down()
        self.assertWire(grams, p, cfg2["AWG_SIGNATURE"])
        h.clients_ping(names)

        v2 = {n: h.read(h.client_file(n)) for n in names}
        self.ok("server-set", "--awg", "1", stdin="y\n")
        cfg3 = h.server_config()
        self.assertNotEqual(cfg3.get("AWG_VERSION", "1"), "2")
        self.assertEqual(cfg3["SERVER_PUBLIC_KEY"], cfg1["SERVER_PUBLIC_KEY"])
        self.assertEqual(registry(h), clients)
        for name in names:
            text = h.read(h.client_file(name))
            self.assertFalse([k for k in file_keys(text) if k in V2_ONLY], text)
            self.assertFalse(re.search(r"(?m)^H\d = \d+-", text), text)
        self.assertEqual(h.awg_dump().interface["s4"], 0)
        for name, c in zip(names, clients):
            self.assertNoHandshake(h, v2[name], c["public_key"])
        h.clients_ping(names)

    def test_signature_change_keeps_the_shared_set_and_the_old_files_working(self):
        h = self.h
        cfg = h.init_server(awg_version="")
        self.assertEqual(cfg["AWG_SIGNATURE"], "stun")
        self.ok("create", "phone")
        old = h.read(h.client_file("phone"))
        self.ok("server-set", "--signature", "quic", stdin="y\n")
        new = h.server_config()
        self.assertEqual(new["AWG_SIGNATURE"], "quic")
        shared = ["AWG_" + k.upper() for k in V2_CLIENT_KEYS] + ["SERVER_PUBLIC_KEY", "AWG_VERSION"]
        self.assertEqual({k: new[k] for k in shared}, {k: cfg[k] for k in shared}, "only the signature changes")
        p = self.assertV2Files(h, new, "phone")
        self.assertNotEqual(h.read(h.client_file("phone")), old)
        grams, _ = self.client_traffic(h, h.client_file("phone"), p, int(new["SERVER_PUBLIC_PORT"]), reconnect=False)
        self.assertWire(grams, p, "quic")
        # A client that has not imported its new file yet still connects: the signature packets
        # are the sender's own.
        h.client_reconnect(old)
        h.wait_ping()


@sandbox.skip_unless_real(amnezia=True, awg=(1, 2))
class V1OnV2BuildTest(Awg2Test):
    """1.0 servers on the 2.0 build: one an earlier version of the tool wrote keeps its files, and
    1.0 clients get through."""

    def setUp(self):
        pass  # each test makes the host it needs

    def earlier_server(self, h):
        """awg_config, the interface file and its ruleset as the tool wrote them before 2.0, an
        empty registry."""
        priv = h.check(["awg", "genkey"]).strip()
        cfg = server_config(ServerPriv=priv, ServerPub=h.check(["awg", "pubkey"], stdin=priv + "\n").strip(),
                            PublicIP=h.public_ip)
        h.write(h.prog_dir + "/awg_config", config_file_text(cfg, head=""), 0o600)
        h.write(IFACE_FILE, header_text(cfg), 0o600)
        h.write(RULES_FILE, rules_text("awg0", "eth0", 1380), 0o600)
        h.write(h.prog_dir + REGISTRY, "[]", 0o644)
        return cfg

    def test_earlier_server_keeps_its_files_and_serves_both_clients(self):
        for client_awg in (2, 1):
            with self.subTest(client_awg=client_awg):
                h = self.host(client_awg=client_awg)
                cfg = self.earlier_server(h)
                stored = h.read(h.prog_dir + "/awg_config")
                self.ok("server-start", h=h)
                self.ok("create", "phone", h=h)
                c = registry(h)[0]
                text = h.read(h.client_file("phone"))
                self.assertFalse([k for k in file_keys(text) if k in V2_ONLY], text)
                for k in ("Jc", "Jmin", "Jmax", "S1", "S2", "H1", "H2", "H3", "H4"):
                    self.assertEqual(interface_values(text)[k], cfg[k], k)
                h.client_up(h.client_file("phone"))
                self.addCleanup(h.client_down)
                h.wait_ping()
                for args in (["server-status"], ["show-config"], ["server-restart"]):
                    self.ok(*args, h=h)
                h.client_reconnect()
                h.wait_ping()
                self.assertEqual(h.read(h.prog_dir + "/awg_config"), stored, "awg_config byte for byte")
                self.assertEqual(h.read(IFACE_FILE), header_text(cfg) + peer_block(c))
                dump = h.awg_dump()
                self.assertEqual((dump.interface["s3"], dump.interface["s4"], dump.interface["h1"]),
                                 (0, 0, int(cfg["H1"])))
                self.assertGreater(dump.peers[c["public_key"]]["latest_handshake"], 0)

    def test_new_v1_server_serves_a_v1_client(self):
        h = self.host(client_awg=1)
        cfg = h.init_server(awg_version=1)
        self.assertFalse([k for k in cfg if k[4:] in V2_ONLY + ("SIGNATURE",)], cfg)
        self.ok("create", "phone", h=h)
        h.client_up(h.client_file("phone"))
        self.addCleanup(h.client_down)
        h.wait_ping()
        self.assertEqual(h.ping(count=3, size=1000).status, 0)

    def test_v1_only_host_refuses_version_2(self):
        h = self.host(awg=1)
        cfg = h.init_server(awg_version="")  # the default on a host that speaks 1.0 only
        self.assertNotEqual(cfg.get("AWG_VERSION", "1"), "2")
        stored = h.read(h.prog_dir + "/awg_config")
        r = h.run(["server-set", "--awg", "2"], stdin="y\n")
        self.assertNotEqual(r.status, 0, r)
        self.assertIn("2.0", r.stderr)
        self.assertEqual(h.read(h.prog_dir + "/awg_config"), stored)
        self.ok("create", "phone", h=h)
        h.client_up(h.client_file("phone"))
        self.addCleanup(h.client_down)
        h.wait_ping()


if __name__ == "__main__":
    unittest.main()
