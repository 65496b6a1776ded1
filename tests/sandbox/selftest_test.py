"""Tests of the sandbox itself: isolation, the stand-ins, the log, faults, web, real WireGuard, cleanup."""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402
from sandbox import Host, make_key  # noqa: E402

FAKE_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_tool.py")

SERVER_CONF = """[Interface]
PrivateKey = {priv}
Address = 10.66.0.1/24
ListenPort = 51820
MTU = 1420
SaveConfig = false

Jc = 4
Jmin = 40
Jmax = 70
S1 = 11
S2 = 22
H1 = 101
H2 = 202
H3 = 303
H4 = 404

PostUp = echo "up %i" > /tmp/hook-up
PostDown = echo "down %i" > /tmp/hook-down
{peers}"""

PEER = """
[Peer]
# {name}
PublicKey = {pub}
PresharedKey = {psk}
AllowedIPs = {ip}/32
"""


def running(pids):
    """pid -> start time of those processes that run, so a reused pid is told apart."""
    out = {}
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            out[pid] = fields[19]
    return out


def gone(procs):
    """True when none of the processes of running() runs any more; a killed one may take a moment to exit."""
    deadline = time.time() + 10
    while True:
        now = running(procs)
        if not any(now.get(p) == t for p, t in procs.items()):
            return True
        if time.time() > deadline:
            return False
        time.sleep(0.05)


def host_value(path):
    with open(path) as f:
        return f.read()


class IsolationTest(unittest.TestCase):
    def test_etc_writes_stay_inside(self):
        before = host_value("/etc/hostname")
        with Host() as h:
            h.write_config("awg0.conf", "[Interface]\n")
            h.write("/etc/hostname", "inside\n")
            self.assertEqual(h.read("/etc/amnezia/amneziawg/awg0.conf"), "[Interface]\n")
            self.assertEqual(h.mode("/etc/amnezia/amneziawg/awg0.conf"), 0o600)
            self.assertEqual(h.read("/etc/hostname"), "inside\n")
            # The upper layer shows what the tool wrote, from outside.
            self.assertTrue(os.path.exists(os.path.join(h.dir, "etc/upper/amnezia/amneziawg/awg0.conf")))
            self.assertFalse(os.path.exists("/etc/amnezia/amneziawg/awg0.conf"))
            self.assertEqual(host_value("/etc/hostname"), before)
        self.assertEqual(host_value("/etc/hostname"), before)

    def test_fixture_etc(self):
        with Host(amnezia_dir=False) as h:
            self.assertEqual(h.listdir("/etc/sysctl.d"), [])
            self.assertFalse(h.exists("/etc/amnezia"))
            self.assertTrue(h.exists("/etc/passwd"))
        with Host() as h:
            self.assertEqual(h.mode("/etc/amnezia/amneziawg"), 0o700)

    def test_os_release_variants(self):
        cases = [
            ("ubuntu", "ID=ubuntu\n", 'VERSION_ID="22.04"'),
            ("debian", "ID=debian\n", 'VERSION_ID="12"'),
            ("alpine", "ID=alpine\n", "VERSION_ID=3.19.1"),
            ("unsupported", "ID=fedora\n", "VERSION_ID=39"),
            ("ubuntu-quoted", 'ID="ubuntu"\n', 'VERSION_ID="22.04"'),
            ("ubuntu-single-quoted", "ID='ubuntu'\n", "VERSION_ID='22.04'"),
        ]
        host_release = host_value("/etc/os-release")
        for name, id_line, version_line in cases:
            with self.subTest(os=name), Host(os=name) as h:
                text = h.read("/etc/os-release")
                self.assertIn(id_line, text)
                self.assertIn(version_line, text)
        with Host(os_release="ID=custom\n") as h:
            self.assertEqual(h.read("/etc/os-release"), "ID=custom\n")
        self.assertEqual(host_value("/etc/os-release"), host_release)

    def test_sysctl_and_routes_stay_inside(self):
        before = host_value("/proc/sys/net/ipv4/ip_forward")
        host_routes = subprocess.run([sandbox.IP, "route"], stdout=subprocess.PIPE, text=True).stdout
        with Host() as h:
            self.assertEqual(h.exec(["sysctl", "-w", "net.ipv4.ip_forward=1"]).status, 0)
            self.assertEqual(h.sysctl("net.ipv4.ip_forward"), "1")
            self.assertEqual(host_value("/proc/sys/net/ipv4/ip_forward"), before)
            self.assertEqual(h.check(["ip", "route"]), "")
            h.add_default_route("eth0")
            self.assertIn("default via 192.0.2.1 dev eth0", h.check(["ip", "route"]))
            self.assertEqual(h.check(["ls", "/sys/class/net"]).split(), ["eth0", "eth0-peer", "lo"])
        self.assertEqual(subprocess.run([sandbox.IP, "route"], stdout=subprocess.PIPE, text=True).stdout, host_routes)

    def test_default_route_kinds(self):
        for kind in ("dummy", "veth"):
            with self.subTest(kind=kind), Host() as h:
                if kind == "dummy" and h.exec(["ip", "link", "add", "probe0", "type", "dummy"]).status != 0:
                    continue  # this kernel has no dummy interfaces
                h.add_default_route("ens3", kind=kind, address="203.0.113.5/24", gateway="203.0.113.1")
                self.assertIn("default via 203.0.113.1 dev ens3", h.check(["ip", "route"]))

    def test_readonly_sysctl(self):
        with Host() as h:
            h.make_sysctl_readonly()
            self.assertNotEqual(h.exec(["sysctl", "-w", "net.ipv4.ip_forward=1"]).status, 0)
            self.assertEqual(h.sysctl("net.ipv4.ip_forward"), "0")

    def test_private_tmp(self):
        with Host() as h:
            h.write("/tmp/awg-psk-abc", "k")
            self.assertEqual(h.tmp_files("awg-psk-"), ["awg-psk-abc"])
            self.assertFalse(os.path.exists("/tmp/awg-psk-abc"))
            self.assertEqual(h.listdir("/run/wireguard"), [])
            h.write("/run/wireguard/awg0.sock", "")
            self.assertFalse(os.path.exists("/run/wireguard/awg0.sock"))

    def test_two_hosts_do_not_see_each_other(self):
        with Host() as a, Host() as b:
            a.write_config("a.conf", "a\n")
            a.write("/tmp/only-a", "a")
            a.add_default_route("eth0")
            a.set_up("awg0")
            a.exec(["apt-get", "update"])
            self.assertFalse(b.exists("/etc/amnezia/amneziawg/a.conf"))
            self.assertEqual(b.tmp_files("only-"), [])
            self.assertNotIn("eth0", b.check(["ip", "link"]))
            self.assertNotEqual(b.exec(["awg", "show", "awg0"]).status, 0)
            self.assertEqual(a.exec(["awg", "show", "awg0"]).status, 0)
            self.assertEqual(b.calls("apt-get"), [])
            self.assertEqual(len(a.calls("apt-get")), 1)


class ToolRunTest(unittest.TestCase):
    def test_run_passes_args_stdin_and_program_dir(self):
        with Host(binary=FAKE_TOOL) as h:
            r = h.run(["create", "my phone"], stdin="y\n", env={"FAKE_STATUS": "3"})
            self.assertEqual(r.status, 3)
            out = json.loads(r.stdout)
            self.assertEqual(out["args"], ["create", "my phone"])
            self.assertEqual(out["stdin"], "y\n")
            self.assertEqual(out["dir"], h.prog_dir)
            self.assertEqual(out["cwd"], h.prog_dir)

    def test_missing_binary_is_reported(self):
        with Host(binary="/nonexistent/awg_corvane") as h:
            with self.assertRaises(AssertionError):
                h.run(["help"])

    def test_web_client_reaches_server_inside(self):
        with Host(binary=FAKE_TOOL) as h:
            w = h.start_web(port=8123)
            r = w.post("/api/clients", body={"name": "phone"}, auth=("admin", "pw"))
            self.assertEqual(r.status, 200)
            echo = r.json()
            self.assertEqual(echo["method"], "POST")
            self.assertEqual(json.loads(echo["body"]), {"name": "phone"})
            self.assertEqual(echo["authorization"], "Basic " + base64.b64encode(b"admin:pw").decode())
            self.assertEqual(echo["netns"], os.stat(h.ns.netns).st_ino)
            self.assertEqual(r.headers["content-type"], "application/json")
            import urllib.request
            with urllib.request.urlopen(w.url() + "/x?y=1") as u:
                self.assertEqual(json.loads(u.read())["path"], "/x?y=1")
            self.assertEqual(w.stop(), -signal.SIGTERM)
            self.assertIn("listening on 127.0.0.1:8123", w.output()[0])


    def test_qr_text_leaves_out_what_zbar_reads_from_the_padding(self):
        # zbar reads a code's padding as one more segment when the end marker is cut short:
        # readings like these came back from the tool's own images.
        text = b"[Interface]\nPrivateKey = x\nPersistentKeepalive = 25\n"
        image = subprocess.run(["qrencode", "-s", "8", "-o", "-"], input=text, capture_output=True,
                               check=True).stdout
        other = subprocess.run(["qrencode", "-s", "6", "-o", "-"], input=text, capture_output=True,
                               check=True).stdout
        cases = [  # (reading, image, scale, text)
            (text, image, 8, text),
            (text + b"331799", image, 8, text),
            (text + b"D528C", image, 8, text),
            (text + b"331799", other, 6, text),
            (text + b"331799", other, 8, text + b"331799"),  # drawn otherwise: left as read
        ]
        for reading, img, scale, want in cases:
            with self.subTest(reading=reading[-8:], scale=scale):
                self.assertEqual(sandbox.qr_text_of(reading, img, scale), want)


class StandInTest(unittest.TestCase):
    def test_keys(self):
        with Host() as h:
            keys = [h.check(["awg", c]).strip() for c in ("genkey", "genkey", "genpsk")]
            for k in keys:
                self.assertEqual(len(k), 44, k)
                self.assertTrue(k.endswith("="), k)
                self.assertEqual(len(base64.b64decode(k, validate=True)), 32)
            self.assertEqual(len(set(keys)), 3)
            pub1 = h.check(["awg", "pubkey"], stdin=keys[0]).strip()
            self.assertEqual(h.check(["awg", "pubkey"], stdin=keys[0] + "\n").strip(), pub1)
            self.assertNotEqual(h.check(["awg", "pubkey"], stdin=keys[1]).strip(), pub1)
            self.assertEqual(len(base64.b64decode(pub1)), 32)
            self.assertNotEqual(h.exec(["awg", "pubkey"], stdin="not a key").status, 0)

    def test_interface_from_file_and_dump(self):
        with Host() as h:
            peers = [(make_key(), make_key(), "10.66.0.%d" % i) for i in (2, 3)]
            h.write_config("awg0.conf", SERVER_CONF.format(priv=make_key(), peers="".join(
                PEER.format(name="c%d" % i, pub=p, psk=s, ip=ip) for i, (p, s, ip) in enumerate(peers))), 0o600)
            self.assertNotEqual(h.exec(["awg", "show", "awg0"]).status, 0)
            self.assertNotEqual(h.exec(["awg", "show", "awg0", "dump"]).status, 0)
            self.assertEqual(h.exec(["awg-quick", "up", "awg0"]).status, 0)
            self.assertNotEqual(h.exec(["awg-quick", "up", "awg0"]).status, 0)
            self.assertEqual(h.exec(["awg", "show", "awg0"]).status, 0)
            h.seed_peer(peers[1][0], latest_handshake=1700000000, rx=5000, tx=7000, endpoint="203.0.113.9:4444",
                        keepalive=25)
            lines = h.check(["awg", "show", "awg0", "dump"]).splitlines()
            self.assertEqual(len(lines), 3)
            self.assertEqual(lines[0].split("\t")[2], "51820")
            self.assertEqual(lines[1].split("\t"), [peers[0][0], peers[0][1], "(none)", "10.66.0.2/32",
                                                    "0", "0", "0", "off"])
            self.assertEqual(lines[2].split("\t"), [peers[1][0], peers[1][1], "203.0.113.9:4444", "10.66.0.3/32",
                                                    "1700000000", "5000", "7000", "25"])
            self.assertEqual(h.exec(["awg-quick", "down", "awg0"]).status, 0)
            self.assertFalse(h.is_up("awg0"))
            self.assertNotEqual(h.exec(["awg-quick", "down", "awg0"]).status, 0)
            self.assertNotEqual(h.exec(["awg-quick", "up", "wg9"]).status, 0)

    def test_awg_presents_either_protocol_version(self):
        # The dump's interface line, the version and the usage texts as each real build prints them.
        obfuscation = {1: ["4", "40", "70", "11", "22", "101", "202", "303", "404"],
                       2: ["4", "40", "70", "11", "22", "0", "0", "101", "202", "303", "404"] + ["(null)"] * 5}
        for awg, version, tools in ((None, 1, "wireguard-tools"), (1, 1, "wireguard-tools"),
                                    (2, 2, "amneziawg-tools")):
            with self.subTest(awg=awg), Host(awg=awg) as h:
                self.assertEqual(h.awg_version, version)
                self.assertTrue(h.check(["awg", "--version"]).startswith(tools + " v1.0."))
                show = h.exec(["awg", "show", "--help"])
                self.assertEqual((show.status, show.stdout), (0, ""))
                self.assertTrue(show.stderr.startswith("Usage: awg show { <interface> | all | interfaces } ["))
                shown = show.stderr.rstrip("]\n").split("[", 1)[1].split(" | ")
                self.assertEqual([k in shown for k in ("dump", "s3", "i1", "i5")], [True] + [version == 2] * 3)
                usage = h.exec(["awg", "set"])
                self.assertEqual(usage.status, 1)
                self.assertEqual("[s3 <cookie_junk>]" in usage.stderr, version == 2, usage.stderr)
                h.write_config("awg0.conf", SERVER_CONF.format(priv=make_key(), peers=""))
                h.check(["awg-quick", "up", "awg0"])
                dump = h.check(["awg", "show", "awg0", "dump"])
                head = dump.splitlines()[0].split("\t")
                self.assertEqual((len(head), head[2:-1], head[-1]),
                                 (sandbox.Dump.FIELDS[version], ["51820"] + obfuscation[version], "off"))
                self.assertEqual(sandbox.Dump(dump).interface["h4"], 404)

    def test_awg_quick_refuses_what_the_version_refuses(self):
        # 1.0 knows no 2.0 key nor a header range; 2.0 takes neither a zero junk setting.
        cases = [
            (1, {"S3": "5"}, "Line unrecognized: `S3=5'\nConfiguration parsing error"),
            (1, {"I1": "<r 8>"}, "Line unrecognized: `I1=<r8>'\nConfiguration parsing error"),
            (1, {"H1": "100-200"}, "Unable to parse H1: `100-200'\nConfiguration parsing error"),
            (1, {"Jc": "0", "Jmin": "0", "Jmax": "0"}, None),
            (2, {"Jc": "0"}, "Unable to modify interface: Invalid argument"),
            (2, {"Jmax": "0"}, "Unable to modify interface: Invalid argument"),
            (2, {"S3": "5", "S4": "7", "H1": "100-200", "I1": "<r 8>"}, None),
        ]
        for awg, values, refusal in cases:
            with self.subTest(awg=awg, values=values), Host(awg=awg) as h:
                conf = SERVER_CONF.format(priv=make_key(), peers="")
                for k, v in values.items():
                    line = "%s = %s\n" % (k, v)
                    conf = re.sub(r"(?m)^%s = .*\n" % k, line, conf) if ("\n%s = " % k) in conf else \
                        conf.replace("H4 = 404\n", "H4 = 404\n" + line)
                h.write_config("awg0.conf", conf)
                r = h.exec(["awg-quick", "up", "awg0"])
                self.assertEqual(h.is_up("awg0"), refusal is None, r)
                if refusal:
                    self.assertEqual((r.status, r.stderr), (1, "[#] awg setconf awg0 /dev/fd/63\n%s\n" % refusal))
                    continue
                shown = sandbox.Dump(h.check(["awg", "show", "awg0", "dump"])).interface
                self.assertEqual({k: str(shown[k.lower()]) for k in values}, values)

    def test_live_peer_set_and_remove(self):
        with Host() as h:
            pub, psk = make_key(), make_key()
            h.write("/tmp/awg-psk-1", psk, 0o600)
            setcmd = ["awg", "set", "awg0", "peer", pub, "preshared-key", "/tmp/awg-psk-1", "allowed-ips",
                      "10.66.0.2/32"]
            self.assertNotEqual(h.exec(setcmd).status, 0, "set on a down interface")
            h.set_up("awg0")
            self.assertEqual(h.exec(setcmd).status, 0)
            self.assertEqual(h.peers("awg0")[pub]["preshared_key"], psk)
            self.assertEqual(h.peers("awg0")[pub]["allowed_ips"], "10.66.0.2/32")
            self.assertEqual(h.exec(["awg", "set", "awg0", "peer", pub, "remove"]).status, 0)
            self.assertEqual(h.peers("awg0"), {})
            call = h.calls("awg")[1]
            self.assertEqual(call.files["/tmp/awg-psk-1"], {"mode": "0600", "size": 44, "content": psk})

    def test_services(self):
        with Host() as h:
            h.write_config("awg0.conf", SERVER_CONF.format(priv=make_key(), peers=""))
            steps = [  # (argv, status, interface up afterwards)
                (["systemctl", "status", "awg-quick@awg0", "--no-pager"], 3, False),
                (["systemctl", "enable", "awg-quick@awg0"], 0, False),
                (["systemctl", "start", "awg-quick@awg0"], 0, True),
                (["systemctl", "start", "awg-quick@awg0"], 0, True),
                (["systemctl", "status", "awg-quick@awg0", "--no-pager"], 0, True),
                (["systemctl", "stop", "awg-quick@awg0"], 0, False),
                (["systemctl", "stop", "awg-quick@awg0"], 0, False),
                (["systemctl", "start", "awg-quick@wg7"], 1, False),
                (["systemctl", "start", "nginx"], 5, False),
                (["rc-update", "add", "awg-quick.awg0", "default"], 0, False),
                (["rc-service", "awg-quick.awg0", "status"], 3, False),
                (["awg-quick", "up", "awg0"], 0, True),
                (["rc-service", "awg-quick.awg0", "status"], 0, True),
            ]
            for argv, status, up in steps:
                with self.subTest(argv=argv):
                    self.assertEqual(h.exec(argv).status, status)
                    self.assertEqual(h.is_up("awg0"), up)
            self.assertEqual(h.services(), {"awg-quick@awg0": True, "awg-quick.awg0@default": True})

    def test_package_managers_and_uname(self):
        with Host(kernel="6.1.0-13-amd64") as h:
            for argv in (["apt-get", "update", "-qq"], ["add-apt-repository", "-y", "ppa:amnezia/ppa"],
                         ["apk", "add", "jq"]):
                self.assertEqual(h.exec(argv).status, 0, argv)
            self.assertEqual(h.check(["uname", "-r"]), "6.1.0-13-amd64\n")
            self.assertEqual(h.check(["uname", "-s"]), "Linux\n")

    def test_qrencode_passes_through(self):
        with Host() as h:
            text = "[Interface]\nPrivateKey = %s\n" % make_key()
            h.write("/tmp/c.conf", text)
            self.assertEqual(h.exec(["qrencode", "-s", "8", "-o", "/tmp/c.png", "-r", "/tmp/c.conf"]).status, 0)
            self.assertEqual(h.decode_qr("/tmp/c.png"), text.encode())
            self.assertEqual(h.argvs("qrencode"), [["qrencode", "-s", "8", "-o", "/tmp/c.png", "-r", "/tmp/c.conf"]])

    def test_outside_a_sandbox_the_stand_ins_refuse(self):
        r = subprocess.run([os.path.join(sandbox.BIN, "awg"), "genkey"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        self.assertEqual(r.returncode, 127)
        self.assertEqual(r.stdout, "")


class LogTest(unittest.TestCase):
    def test_calls_in_order_with_env_and_stdin(self):
        with Host() as h:
            key = make_key()
            h.exec(["apt-get", "update", "-qq"], env={"DEBIAN_FRONTEND": "noninteractive"})
            h.exec(["awg", "pubkey"], stdin=key)
            h.exec(["uname", "-r"])
            self.assertEqual(h.argvs(), [["apt-get", "update", "-qq"], ["awg", "pubkey"], ["uname", "-r"]])
            apt, awg, uname = h.calls()
            self.assertEqual(apt.env, {"DEBIAN_FRONTEND": "noninteractive"})
            self.assertEqual(awg.stdin, key)
            self.assertEqual(uname.env, {})
            self.assertIsNone(uname.stdin)
            self.assertEqual(h.argvs("awg"), [["awg", "pubkey"]])
            h.clear_calls()
            self.assertEqual(h.calls(), [])

    def test_duplicate_environment_entries_are_flagged(self):
        # A C program's getenv sees the first of two entries of one name.
        with Host() as h:
            h.exec(["/usr/bin/python3", "-c", "import ctypes, sys\n"
                    "libc = ctypes.CDLL(None)\n"
                    "arr = lambda xs: (ctypes.c_char_p * (len(xs) + 1))(*[x.encode() for x in xs], None)\n"
                    "libc.execve(b'%s/apt-get', arr(['apt-get', 'update']), "
                    "arr(['DEBIAN_FRONTEND=dialog', 'DEBIAN_FRONTEND=noninteractive']))\n" % sandbox.BIN])
            call, = h.calls("apt-get")
            self.assertEqual(call.env, {"DEBIAN_FRONTEND": "dialog"})
            self.assertEqual(call.env_dups, ["DEBIAN_FRONTEND"])


class FaultTest(unittest.TestCase):
    def test_fail_nth_matching_call(self):
        cases = [  # (inject arguments, calls made, expected statuses)
            (dict(prog="awg", status=3, call=2), [["awg", "genkey"]] * 3, [0, 3, 0]),
            (dict(prog="awg", status=1, args=["genpsk"]), [["awg", "genkey"], ["awg", "genpsk"], ["awg", "genpsk"]],
             [0, 1, 0]),
            (dict(prog="apt-get", status=100, times=None, args=["install"]),
             [["apt-get", "update"], ["apt-get", "install", "x"], ["apt-get", "install", "y"]], [0, 100, 100]),
            (dict(prog="uname", signal=signal.SIGKILL), [["uname", "-r"], ["uname", "-r"]], [-signal.SIGKILL, 0]),
            (dict(prog="systemctl", signal=signal.SIGTERM, args=["start"]),
             [["systemctl", "start", "awg-quick@awg0"]], [-signal.SIGTERM]),
        ]
        for kw, argvs, statuses in cases:
            with self.subTest(fault=kw), Host() as h:
                h.fail(**kw)
                got = [h.exec(a).status for a in argvs]
                self.assertEqual(got, statuses)
                self.assertEqual(h.argvs(), argvs, "every call is logged, failed ones too")

    def test_injected_output(self):
        with Host() as h:
            h.inject("awg", args=["genkey"], status=0, stdout="short\n")
            h.fail("apt-get", status=100, stderr="E: Unable to locate package\n")
            self.assertEqual(h.check(["awg", "genkey"]), "short\n")
            r = h.exec(["apt-get", "update"])
            self.assertEqual((r.status, r.stderr), (100, "E: Unable to locate package\n"))
            self.assertEqual(h.calls("apt-get")[0].fault, {"status": 100})

    def test_delay_holds_one_call_back(self):
        with Host() as h:
            h.delay("awg", 30, args=["genkey"])
            slow = h.popen(["awg", "genkey"], stdout=subprocess.PIPE, text=True)
            self.assertEqual(h.exec(["awg", "genpsk"]).status, 0)
            deadline = time.time() + 20
            while len(h.calls("awg")) < 2 and time.time() < deadline:
                time.sleep(0.05)
            self.assertIsNone(slow.poll(), "the delayed call is still asleep after the other finished")
            slow.kill()
            slow.communicate()



# Lines of a child script: the sleep it started enters the host's namespace a moment later
# (nsenter, then exec), later still on a busy machine: wait for it to be seen there.
WAIT_FOR_THE_SLEEP = ("import time\n"
                      "deadline = time.time() + 30\n"
                      "while True:\n"
                      "    procs = sandbox._pids_in({os.stat(h.ns.netns).st_ino})\n"
                      "    if procs or time.time() > deadline: break\n"
                      "    time.sleep(0.05)\n")

class CleanupTest(unittest.TestCase):
    def test_close_leaves_nothing(self):
        h = Host().start()
        d = h.dir
        inodes = {os.stat(h.ns.netns).st_ino, os.stat(h.ns.mntns).st_ino}
        h.popen(["sleep", "600"])
        h.sh("setsid sleep 600 >/dev/null 2>&1 < /dev/null &")
        h.add_default_route()
        procs = running(sandbox._pids_in(inodes))
        self.assertGreaterEqual(len(procs), 2)
        h.close()
        self.assertTrue(gone(procs))
        self.assertEqual(sandbox._mounts_under(d), [])
        self.assertFalse(os.path.exists(d))
        h.close()

    def test_failing_test_body_still_cleans_up(self):
        d = None
        with self.assertRaises(ZeroDivisionError):
            with Host() as h:
                d = h.dir
                1 / 0
        self.assertFalse(os.path.exists(d))

    def test_terminated_test_process_cleans_up(self):
        p = subprocess.Popen([sys.executable, "-c",
                              ("import os, subprocess, sys, time; sys.path.insert(0, %r); import sandbox\n"
                              "h = sandbox.Host().start(); h.popen(['sleep', '600'], stdout=subprocess.DEVNULL)\n"
                              + WAIT_FOR_THE_SLEEP +
                              "print(h.dir, *procs, flush=True)\n"
                              "time.sleep(600)") % os.path.dirname(sandbox.__file__)],
                             stdout=subprocess.PIPE, text=True)
        self.addCleanup(p.kill)
        d, *pids = p.stdout.readline().split()
        procs = running(int(x) for x in pids)
        self.assertEqual(len(procs), 1, "the sleep")
        self.assertTrue(os.path.isdir(d))
        p.terminate()
        p.communicate()
        self.assertEqual(p.returncode, -signal.SIGTERM)
        self.assertFalse(os.path.exists(d))
        self.assertTrue(gone(procs))

    def test_host_of_a_dead_process_is_reaped(self):
        r = subprocess.run([sys.executable, "-c",
                            ("import os, subprocess, sys; sys.path.insert(0, %r); import sandbox\n"
                            "h = sandbox.Host().start(); h.popen(['sleep', '600'], stdout=subprocess.DEVNULL)\n"
                            + WAIT_FOR_THE_SLEEP +
                            "print(h.dir, *('%%d:%%s' %% (p, sandbox._start_time(p)) for p in procs), flush=True)\n"
                            "os._exit(0)") % os.path.dirname(sandbox.__file__)],
                           stdout=subprocess.PIPE, text=True, check=True)
        d, *procs = r.stdout.split()
        procs = {int(p): t for p, t in (x.split(":") for x in procs)}
        self.assertEqual(len(procs), 1, "the sleep")
        # A host starting in parallel may reap it first; either way it is stale now.
        self.assertIn(d, sandbox.stale_dirs() + [x for x in [d] if not os.path.exists(x)])
        sandbox.reap_stale()
        self.assertFalse(os.path.exists(d))
        self.assertTrue(gone(procs))


class RealModeTest(unittest.TestCase):
    def test_which_implementation(self):
        def which(prefix, prefix1=""):
            env = dict(os.environ, AWG_REAL_PREFIX=prefix, AWG_REAL1_PREFIX=prefix1)
            return subprocess.run([sys.executable, sandbox.__file__, "--which"], env=env, check=True,
                                  stdout=subprocess.PIPE, text=True).stdout
        fake = tempfile.mkdtemp(prefix="awg-which-")
        os.mkdir(fake + "/bin")
        self.addCleanup(shutil.rmtree, fake, True)
        self.assertRegex(which(fake), r"^real mode: Debian's WireGuard behind shims .*\(no AmneziaWG build in %s\)\n$"
                         % re.escape(fake))
        self.assertRegex(which(""), r"^real mode: Debian's WireGuard")
        for prog in ("amneziawg-go", "awg", "awg-quick"):
            with open(os.path.join(fake, "bin", prog), "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(os.path.join(fake, "bin", prog), 0o755)
        with open(os.path.join(fake, "BUILDINFO"), "w") as f:
            f.write("amneziawg-go: 2e77804 (2024-05-24); amneziawg-tools: e42813c (2024-05-06)\n")
        self.assertEqual(which(fake), "real mode: AmneziaWG from %s/bin (amneziawg-go: 2e77804 (2024-05-24); "
                         "amneziawg-tools: e42813c (2024-05-06))\n" % fake)
        # A 2.0 build as the default, the 1.0 one beside it for the compatibility tests.
        fake2 = tempfile.mkdtemp(prefix="awg-which-")
        self.addCleanup(shutil.rmtree, fake2, True)
        shutil.copytree(fake + "/bin", fake2 + "/bin")
        with open(os.path.join(fake2, "BUILDINFO"), "w") as f:
            f.write("recipe=4 awg=2\nAmneziaWG 2.0\namneziawg-go: 1cc9427 (2026-06-17); amneziawg-tools: 61e7417\n")
        self.assertEqual(which(fake2, fake), "real mode: AmneziaWG from %s/bin (amneziawg-go: 1cc9427 (2026-06-17); "
                         "amneziawg-tools: 61e7417)\nreal mode with awg=1: AmneziaWG 1.0 from %s/bin\n" % (fake2, fake))
        self.assertEqual(which(fake2, fake2).count("\n"), 1, "no second build of the same version")
        self.assertEqual(which(fake, fake2).splitlines()[1], "real mode with awg=2: AmneziaWG 2.0 from %s/bin" % fake2)

    @sandbox.skip_unless_real(awg=(1, 2))
    def test_server_and_client_on_either_build(self):
        # A 1.0 server's parameters (no S3, S4, I or range) work between the two builds both ways.
        builds = sandbox.amnezia_builds()
        for awg, client_awg in ((2, 1), (1, 2), (1, None)):
            cli_version = client_awg or awg
            with self.subTest(awg=awg, client_awg=client_awg), Host(real=True, awg=awg, client_awg=client_awg) as h:
                self.assertEqual(h.awg_version, awg)
                for ns, version in ((h.ns, awg), (h.cli, cli_version)):
                    self.assertEqual(ns.check(["/bin/bash", "-c", "type -P awg"]).strip(),
                                     builds[version].bin_dir + "/awg")
                spriv, cpriv, psk = (h.check(["awg", c]).strip() for c in ("genkey", "genkey", "genpsk"))
                cpub = h.check(["awg", "pubkey"], stdin=cpriv).strip()
                h.write_config("awg0.conf", SERVER_CONF.format(priv=spriv, peers=PEER.format(
                    name="phone", pub=cpub, psk=psk, ip="10.66.0.2")))
                h.check(["awg-quick", "up", "awg0"])
                spub = h.check(["awg", "show", "awg0", "public-key"]).strip()
                h.client_up("[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/32\n"
                            "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 11\nS2 = 22\nH1 = 101\nH2 = 202\nH3 = 303\nH4 = 404\n"
                            "\n[Peer]\nPublicKey = %s\nPresharedKey = %s\nAllowedIPs = 10.66.0.0/24\n"
                            "Endpoint = %s:51820\n" % (cpriv, spub, psk, h.public_ip))
                h.wait_ping("10.66.0.1")
                self.assertEqual([h.awg_dump().fields, h.awg_dump("cli0", h.cli).fields],
                                 [sandbox.Dump.FIELDS[awg], sandbox.Dump.FIELDS[cli_version]])
                (peer,) = h.awg_dump().peers.values()
                self.assertGreater(peer["latest_handshake"], 0)

    def test_preshared_key_from_stdin_logged_and_applied(self):
        # Simulated, and real with the logging stand-ins in front of the real awg.
        for real in (False, True):
            if real and not sandbox.real_implementation().usable:
                continue
            with self.subTest(real=real), Host(real=real, log_tools=True) as h:
                h.write_config("awg0.conf", SERVER_CONF.format(priv=h.check(["awg", "genkey"]).strip(), peers=""))
                h.check(["awg-quick", "up", "awg0"])
                pub, psk = make_key(), h.check(["awg", "genpsk"]).strip()
                h.check(["awg", "set", "awg0", "peer", pub, "preshared-key", "/dev/stdin",
                         "allowed-ips", "10.66.0.9/32"], stdin=psk + "\n")
                call = h.calls("awg")[-1]
                self.assertEqual((call.args[5], call.stdin), ("/dev/stdin", psk + "\n"))
                peer = h.check(["awg", "show", "awg0", "dump"]).splitlines()[1].split("\t")
                self.assertEqual(peer[:2] + peer[3:4], [pub, psk, "10.66.0.9/32"])
                self.assertIn(["awg-quick", "up", "awg0"], h.argvs("awg-quick"))

    def test_handshake_and_ping_over_tunnel(self):
        with Host(real=True) as h:
            spriv, cpriv, psk = (h.check(["awg", c]).strip() for c in ("genkey", "genkey", "genpsk"))
            spub = h.check(["awg", "pubkey"], stdin=spriv).strip()
            cpub = h.check(["awg", "pubkey"], stdin=cpriv).strip()
            nat = ("PostUp = nft add table ip nat%i\n"
                   "PostUp = nft 'add chain ip nat%i post { type nat hook postrouting priority 100; }'\n"
                   "PostUp = nft add rule ip nat%i post iif %i oif eth0 masquerade\n")
            h.write_config("awg0.conf", SERVER_CONF.format(priv=spriv, peers=PEER.format(
                name="phone", pub=cpub, psk=psk, ip="10.66.0.2")).replace("\n[Peer]", nat + "\n[Peer]", 1), 0o600)
            h.check(["sysctl", "-w", "net.ipv4.ip_forward=1"])
            self.assertEqual(h.exec(["systemctl", "start", "awg-quick@awg0"]).status, 0)
            show = h.exec(["awg", "show", "awg0"])
            self.assertEqual(show.status, 0, show)
            if h.amnezia:  # the real awg first on PATH, the obfuscation live on the interface
                self.assertEqual(h.check(["/bin/bash", "-c", "type -P awg awg-quick"]).split(),
                                 [h.real_bin + "/awg", h.real_bin + "/awg-quick"])
                self.assertEqual(h.calls("awg") + h.calls("awg-quick"), [])
                for line in ("jc: 4", "jmin: 40", "jmax: 70", "s1: 11", "s2: 22", "h1: 101", "h4: 404"):
                    self.assertIn("  %s\n" % line, show.stdout)
            self.assertEqual(h.read("/tmp/hook-up"), "up awg0\n")
            self.assertEqual(h.tmp_files("awg-shim-"), [], "no stripped copy is left (or made, on AmneziaWG)")
            client = ("[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/32\nDNS = 192.0.2.53\nMTU = 1420\n"
                      "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 11\nS2 = 22\nH1 = 101\nH2 = 202\nH3 = 303\nH4 = 404\n\n[Peer]\nPublicKey = %s\nPresharedKey = %s\nAllowedIPs = 10.66.0.0/24, %s/32\n"
                      "Endpoint = %s:51820\nPersistentKeepalive = 25\n" % (cpriv, spub, psk, h.internet_ip, h.public_ip))
            h.client_up(client)
            # wan has no route back to 10.66.0.0/24: its address answers only through the server's NAT.
            self.assertIn("dev cli0", h.cli.check(["ip", "route", "get", h.internet_ip]))
            for target in ("10.66.0.1", h.internet_ip):
                ping = h.cli.exec(["ping", "-c", "1", "-W", "5", target])
                self.assertEqual(ping.status, 0, ping)
            peer = h.check(["awg", "show", "awg0", "dump"]).splitlines()[1].split("\t")
            self.assertEqual(peer[0], cpub)
            self.assertTrue(peer[2].startswith("203.0.113.2:"), peer)
            self.assertGreater(int(peer[4]), 0, "latest handshake")
            self.assertGreater(int(peer[5]), 0, "rx bytes")
            resolv, = h.cli.calls("resolvconf")[:1]
            self.assertEqual(resolv.stdin, "nameserver 192.0.2.53\n")
            self.assertEqual(h.exec(["systemctl", "stop", "awg-quick@awg0"]).status, 0)
            self.assertEqual(h.read("/tmp/hook-down"), "down awg0\n")
            self.assertNotEqual(h.exec(["awg", "show", "awg0"]).status, 0)
            procs = running(sandbox._pids_in({os.stat(f).st_ino for f in (h.ns.netns, h.cli.netns, h.wan.netns)}))
            self.assertTrue(procs, "the client's userspace daemon is left for close() to stop")
        self.assertTrue(gone(procs), "the daemons and everything else are gone")


if __name__ == "__main__":
    unittest.main()
