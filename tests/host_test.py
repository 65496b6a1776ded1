"""Black-box tests of host detection, install-deps, service control and live peers, run
inside the sandbox; the last class brings the interface up through the real wg-quick."""

import calendar
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox"))
import sandbox  # noqa: E402
from toolfiles import (CONF_DIR, IFACE_FILE, RULES_FILE, config_file_text, header_text,  # noqa: E402,F401
                       peer_block, rules_text, server_config)


APT_COMMANDS = [
    ["apt-get", "update", "-qq"],
    ["uname", "-r"],
    ["apt-get", "install", "-y", "software-properties-common", "python3-launchpadlib", "gnupg2",
     "linux-headers-6.8.0-45-generic", "curl"],
    ["add-apt-repository", "-y", "ppa:amnezia/ppa"],
    ["apt-get", "update", "-qq"],
    ["apt-get", "install", "-y", "amneziawg", "amneziawg-tools", "jq", "qrencode", "nftables"],
]
APK_COMMANDS = [
    ["apk", "update"],
    ["apk", "add", "amneziawg-tools", "jq", "libqrencode-tools", "nftables", "curl", "util-linux"],
]
NEXT_STEP = "INFO: Next step: run 'init-server' to configure and start the server\n"


def prepare_server(h, network="10.0.0.0/24", mtu="1420"):
    """Writes awg_config, an interface file holding the header alone, and an empty registry.
    Returns the server private key."""
    cfg = server_config(Network=network, MTU=mtu, PublicIP="198.51.100.2")
    h.write(h.prog_dir + "/awg_config", config_file_text(cfg, head=""), 0o600)
    h.write(IFACE_FILE, header_text(cfg), 0o600)
    h.write(h.prog_dir + "/data/awg_clients.json", "[]", 0o644)
    return cfg["ServerPriv"]


def state_path(h):
    return h.prog_dir + "/awg_state.json"


def install_output(h, os_id, version, init):
    return ("INFO: Detected OS: %s %s (init: %s)\n" % (os_id, version, init) +
            "INFO: Installing AmneziaWG dependencies for %s %s...\n" % (os_id, version) +
            "INFO: Dependencies installed\n" +
            "INFO: State recorded: %s (deps_installed=true)\n" % state_path(h) + NEXT_STEP)


def state_text(installed_at, os_id, version):
    return ('{\n  "deps_installed": true,\n  "installed_at": "%s",\n  "os_id": "%s",\n'
            '  "os_version": "%s"\n}\n' % (installed_at, os_id, version))


def utc_text(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


class InstallDepsTest(unittest.TestCase):
    def installed_at(self, h):
        """The installed_at of the state file, checked to be in the form YYYY-MM-DDTHH:MM:SSZ."""
        at = json.loads(h.read(state_path(h)))["installed_at"]
        self.assertRegex(at, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        return at

    def test_apt_distributions(self):
        for os_id, version in (("ubuntu", "22.04"), ("debian", "12")):
            with self.subTest(os=os_id), sandbox.Host(os=os_id) as h:
                before = int(time.time())
                # An inherited value must lose against the tool's own.
                r = h.run(["install-deps"], env={"DEBIAN_FRONTEND": "dialog"})
                after = int(time.time())
                self.assertEqual((r.status, r.stderr), (0, ""))
                self.assertEqual(r.stdout, install_output(h, os_id, version, "systemd"))
                self.assertEqual(h.argvs(), APT_COMMANDS)
                for c in h.calls():
                    want = "dialog" if c.prog == "uname" else "noninteractive"
                    self.assertEqual(c.env, {"DEBIAN_FRONTEND": want}, c)
                    self.assertEqual(c.env_dups, [], c)
                at = self.installed_at(h)
                self.assertTrue(utc_text(before) <= at <= utc_text(after), at)
                self.assertEqual(h.read(state_path(h)), state_text(at, os_id, version))
                self.assertEqual(h.mode(state_path(h)), 0o600)

    def test_kernel_headers_follow_uname(self):
        with sandbox.Host(os="debian", kernel="5.10.0-28-cloud-amd64") as h:
            self.assertEqual(h.run(["install-deps"]).status, 0)
            installs = [a for a in h.argvs("apt-get") if a[1] == "install"]
            self.assertIn("linux-headers-5.10.0-28-cloud-amd64", installs[0])

    def test_alpine(self):
        with sandbox.Host(os="alpine") as h:
            r = h.run(["install-deps"], env={"DEBIAN_FRONTEND": "dialog"})
            self.assertEqual(r.status, 0, r)
            self.assertEqual(r.stdout, install_output(h, "alpine", "3.19.1", "openrc"))
            self.assertEqual(r.stderr, "WARN: On Alpine the AmneziaWG kernel module may need to be provided\n"
                                       "WARN: separately (DKMS/akmods or a prebuilt module for your kernel)\n")
            self.assertEqual(h.argvs(), APK_COMMANDS)
            for c in h.calls():
                self.assertEqual(c.env, {"DEBIAN_FRONTEND": "dialog"}, c)
            self.assertEqual(h.read(state_path(h)), state_text(self.installed_at(h), "alpine", "3.19.1"))

    def test_failing_command_stops_and_keeps_state(self):
        old = '{"deps_installed": false, "os_id": "earlier"}'
        cases = [
            ("add-apt-repository", [], 4, "ERROR: add-apt-repository failed: exit status 1\n"),
            ("apt-get", ["update"], 1, "ERROR: apt-get failed: exit status 1\n"),
            ("apt-get", ["install"], 3, "ERROR: apt-get failed: exit status 1\n"),
            ("uname", ["-r"], 2, "ERROR: uname -r failed: exit status 1\n"),
        ]
        for prog, args, ran, error in cases:
            with self.subTest(prog=prog, args=args), sandbox.Host(os="ubuntu") as h:
                h.write(state_path(h), old, 0o640)
                h.fail(prog, args=args)
                r = h.run(["install-deps"])
                self.assertEqual(r.status, 1)
                self.assertEqual(r.stderr, "%s: injected failure\n" % prog + error)
                self.assertNotIn("Dependencies installed", r.stdout)
                self.assertEqual(h.argvs(), APT_COMMANDS[:ran])
                self.assertEqual(h.read(state_path(h)), old)
                self.assertEqual(h.mode(state_path(h)), 0o640)

    def test_alpine_failure_stops_before_warnings(self):
        with sandbox.Host(os="alpine") as h:
            h.fail("apk", args=["update"], status=2)
            r = h.run(["install-deps"])
            self.assertEqual(r.status, 1)
            self.assertEqual(r.stderr, "apk: injected failure\nERROR: apk failed: exit status 2\n")
            self.assertEqual(h.argvs(), APK_COMMANDS[:1])
            self.assertFalse(h.exists(state_path(h)))

    def test_second_run_repeats_everything(self):
        with sandbox.Host(os="ubuntu") as h:
            h.write(state_path(h), state_text("2000-01-01T00:00:00Z", "debian", "11"), 0o600)
            self.assertEqual(h.run(["install-deps"]).status, 0)
            self.assertEqual(h.run(["install-deps"]).status, 0)
            self.assertEqual(h.argvs(), APT_COMMANDS + APT_COMMANDS)
            at = self.installed_at(h)
            self.assertNotEqual(at, "2000-01-01T00:00:00Z")
            self.assertEqual(h.read(state_path(h)), state_text(at, "ubuntu", "22.04"))


class DetectOSTest(unittest.TestCase):
    def test_release_files(self):
        cases = [
            ("ubuntu-quoted", 0, "INFO: Detected OS: ubuntu 22.04 (init: systemd)\n"),
            ("ubuntu-single-quoted", 0, "INFO: Detected OS: ubuntu 22.04 (init: systemd)\n"),
            ("ubuntu-no-version", 0, "INFO: Detected OS: ubuntu unknown (init: systemd)\n"),
            ("ubuntu-mixed-quotes", 1, "ERROR: Unsupported OS: \"ubuntu' (supported: ubuntu, debian, alpine)\n"),
            ("ubuntu-capital", 1, "ERROR: Unsupported OS: Ubuntu (supported: ubuntu, debian, alpine)\n"),
            ("mint", 1, "ERROR: Unsupported OS: linuxmint (supported: ubuntu, debian, alpine)\n"),
            ("unsupported", 1, "ERROR: Unsupported OS: fedora (supported: ubuntu, debian, alpine)\n"),
        ]
        for name, status, first in cases:
            with self.subTest(os=name), sandbox.Host(os=name) as h:
                r = h.run(["install-deps"])
                self.assertEqual(r.status, status, r)
                self.assertTrue((r.stdout if status == 0 else r.stderr).startswith(first), r)
                if status:
                    self.assertEqual((r.stdout, r.stderr), ("", first))
                    self.assertEqual(h.calls(), [])
                    self.assertFalse(h.exists(state_path(h)))

    def test_version_unknown_is_stored(self):
        with sandbox.Host(os="ubuntu-no-version") as h:
            self.assertEqual(h.run(["install-deps"]).status, 0)
            self.assertEqual(json.loads(h.read(state_path(h)))["os_version"], "unknown")

    def test_empty_and_missing_release_file(self):
        with sandbox.Host(os_release="# nothing here\n\n") as h:
            r = h.run(["install-deps"])
            self.assertEqual((r.status, r.stderr),
                             (1, "ERROR: Unsupported OS: unknown (supported: ubuntu, debian, alpine)\n"))
            h.remove("/etc/os-release")
            r = h.run(["install-deps"])
            self.assertEqual((r.status, r.stdout, r.stderr),
                             (1, "", "ERROR: Cannot detect OS: /etc/os-release not found\n"))
            self.assertEqual(h.calls(), [])


def registry(h):
    return json.loads(h.read(h.prog_dir + "/data/awg_clients.json"))


class ServiceTest(unittest.TestCase):
    CASES = [
        ("ubuntu", {"start": [["systemctl", "start", "awg-quick@awg0"]],
                    "stop": [["systemctl", "stop", "awg-quick@awg0"]],
                    "restart": [["systemctl", "stop", "awg-quick@awg0"], ["systemctl", "start", "awg-quick@awg0"]]}),
        ("alpine", {"start": [["awg-quick", "up", "awg0"]],
                    "stop": [["awg-quick", "down", "awg0"]],
                    "restart": [["awg-quick", "down", "awg0"], ["awg-quick", "up", "awg0"]]}),
    ]
    DONE = {"start": "started", "stop": "stopped", "restart": "restarted"}

    def test_start_stop_restart(self):
        for os_id, commands in self.CASES:
            init = "openrc" if os_id == "alpine" else "systemd"
            with self.subTest(os=os_id), sandbox.Host(os=os_id) as h:
                prepare_server(h)
                for verb, up in (("start", True), ("restart", True), ("stop", False)):
                    h.clear_calls()
                    r = h.run(["server-" + verb])
                    self.assertEqual(r.status, 0, r)
                    self.assertEqual(h.argvs(), commands[verb], verb)
                    self.assertTrue(r.stdout.startswith("INFO: Detected OS: %s " % os_id), r.stdout)
                    self.assertIn("(init: %s)\n" % init, r.stdout)
                    self.assertTrue(r.stdout.endswith("INFO: AmneziaWG %s: awg0\n" % self.DONE[verb]), r.stdout)
                    self.assertEqual(h.is_up(), up, verb)

    def test_restart_whose_stop_fails(self):
        for os_id, prog, args in (("debian", "systemctl", ["stop"]), ("alpine", "awg-quick", ["down"])):
            with self.subTest(os=os_id), sandbox.Host(os=os_id) as h:
                prepare_server(h)
                h.set_up()
                h.fail(prog, args=args, status=4)
                r = h.run(["server-restart"])
                self.assertEqual(r.status, 1)
                self.assertTrue(r.stderr.endswith("ERROR: %s failed: exit status 4\n" % prog), r.stderr)
                self.assertNotIn("restarted", r.stdout)
                self.assertEqual(h.argvs(), [[prog] + args + [("awg-quick@awg0" if prog == "systemctl" else "awg0")]])
                self.assertTrue(h.is_up())

    def test_start_failure_is_fatal(self):
        with sandbox.Host(os="ubuntu") as h:
            prepare_server(h)
            h.fail("systemctl", args=["start"])
            r = h.run(["server-start"])
            self.assertEqual(r.status, 1)
            self.assertTrue(r.stderr.endswith("ERROR: systemctl failed: exit status 1\n"), r.stderr)
            self.assertNotIn("AmneziaWG started", r.stdout)

    def test_service_commands_need_config_and_supported_os(self):
        with sandbox.Host(os="unsupported") as h:
            self.assertEqual(h.run(["server-start"]).stderr, "ERROR: Config not found: run 'init-server' first\n")
            prepare_server(h)
            r = h.run(["server-stop"])
            self.assertEqual(r.stderr, "ERROR: Unsupported OS: fedora (supported: ubuntu, debian, alpine)\n")
            self.assertEqual(h.calls(), [])


class LivePeerTest(unittest.TestCase):
    def test_add_when_up(self):
        with sandbox.Host(os="ubuntu") as h:
            priv = prepare_server(h)
            h.set_up()
            r = h.run(["create", "phone"])
            self.assertEqual(r.status, 0, r)
            c = registry(h)[0]
            sets = h.calls("awg")[-1]
            self.assertEqual(sets.args, ["set", "awg0", "peer", c["public_key"], "preshared-key", "/dev/stdin",
                                         "allowed-ips", c["ip"] + "/32"])
            # The key reaches awg on its standard input: no file holds it.
            self.assertEqual(sets.stdin, c["psk_key"])
            self.assertEqual(sets.files, {})
            self.assertIn("INFO: Peer added live to awg0 (%s)\n" % c["ip"], r.stdout)
            self.assertEqual(h.peers()[c["public_key"]]["allowed_ips"], c["ip"] + "/32")
            self.assertEqual(h.peers()[c["public_key"]]["preshared_key"], c["psk_key"])
            self.assertEqual(h.tmp_files("awg-psk-"), [])
            self.assertEqual(h.read(IFACE_FILE), header_text(server_config(), priv=priv) + peer_block(c))

    def test_add_when_down_warns(self):
        with sandbox.Host(os="ubuntu") as h:
            prepare_server(h)
            r = h.run(["create", "laptop"])
            self.assertEqual(r.status, 0, r)
            self.assertIn("WARN: Interface awg0 is down — peer will be active on next start\n", r.stderr)
            # The one set tried was refused for the missing interface, and nothing of it is live.
            self.assertEqual(len([a for a in h.argvs("awg") if a[1] == "set"]), 1)
            self.assertEqual(h.peers(), {})
            self.assertEqual(h.tmp_files("awg-psk-"), [])
            # The file alone carries the peer to the next start.
            self.assertEqual(h.run(["server-start"]).status, 0)
            self.assertIn(registry(h)[0]["public_key"], h.peers())

    def test_failing_set_leaves_no_key_file(self):
        with sandbox.Host(os="ubuntu") as h:
            prepare_server(h)
            h.set_up()
            h.fail("awg", args=["set"], status=3)
            r = h.run(["create", "phone"])
            self.assertEqual(r.status, 1)
            self.assertTrue(r.stderr.endswith("ERROR: awg set (peer add) failed: exit status 3\n"), r.stderr)
            sets = [c for c in h.calls("awg") if c.args[0] == "set"]
            self.assertEqual(len(sets), 1)
            self.assertEqual(sets[0].args[5], "/dev/stdin")
            self.assertEqual(h.tmp_files("awg-psk-"), [])

            w = h.start_web()
            h.fail("awg", args=["set"], status=3)
            resp = w.post("/api/clients", {"name": "tablet"})
            self.assertEqual(resp.status, 400, resp)
            self.assertIn("awg set (peer add) failed: exit status 3", resp.text)
            sets = [c for c in h.calls("awg") if c.args[0] == "set"]
            self.assertEqual(len(sets), 2)
            self.assertEqual(h.tmp_files("awg-psk-"), [])

    def test_remove_when_up_and_down(self):
        with sandbox.Host(os="ubuntu") as h:
            prepare_server(h)
            h.set_up()
            self.assertEqual(h.run(["create", "phone"]).status, 0)
            c = registry(h)[0]
            h.clear_calls()
            r = h.run(["disable", "1"])
            self.assertEqual(r.status, 0, r)
            self.assertIn(["awg", "set", "awg0", "peer", c["public_key"], "remove"], h.argvs("awg"))
            self.assertIn("INFO: Peer removed live from awg0\n", r.stdout)
            self.assertNotIn(c["public_key"], h.peers())

            h.set_up(up=False)
            self.assertEqual(h.run(["enable", "1"]).status, 0)
            h.clear_calls()
            r = h.run(["disable", "1"])
            self.assertEqual(r.status, 0, r)
            self.assertEqual([a for a in h.argvs("awg") if a[1] == "set"], [])
            self.assertNotIn("Peer removed", r.stdout)
            self.assertEqual(r.stderr, "")


class RebuildTest(unittest.TestCase):
    def test_rebuild_writes_enabled_peers_and_ruleset(self):
        with sandbox.Host(os="debian") as h:
            priv = prepare_server(h, network="10.9.5.77/16", mtu="1300")
            for name in ("one", "two", "three"):
                self.assertEqual(h.run(["create", name]).status, 0)
            h.remove(RULES_FILE)
            r = h.run(["disable", "2"])
            self.assertEqual(r.status, 0, r)
            self.assertIn("INFO: NFT ruleset written: %s\n" % RULES_FILE, r.stdout)
            clients = registry(h)
            self.assertEqual(h.read(IFACE_FILE),
                             header_text(server_config(Network="10.9.5.0/16", MTU="1300"), priv=priv) +
                             peer_block(clients[0]) + peer_block(clients[2]))
            # No default route in the private network namespace: empty quotes.
            self.assertEqual(h.read(RULES_FILE), rules_text("awg0", "", 1260))
            self.assertEqual(h.mode(RULES_FILE), 0o600)

            h.add_default_route("ens5", kind="veth")
            self.assertEqual(h.run(["enable", "2"]).status, 0)
            self.assertEqual(h.read(RULES_FILE), rules_text("awg0", "ens5", 1260))

    def test_missing_interface_file_skips_rebuild(self):
        with sandbox.Host(os="ubuntu") as h:
            prepare_server(h)
            self.assertEqual(h.run(["create", "one"]).status, 0)
            h.remove(IFACE_FILE)
            r = h.run(["disable", "1"])
            self.assertEqual(r.status, 0, r)
            self.assertIn("WARN: %s not found — skipping conf rebuild\n" % IFACE_FILE, r.stderr)
            self.assertFalse(h.exists(IFACE_FILE))
            self.assertFalse(h.exists(RULES_FILE))


SYSCTL_FILE = "/etc/sysctl.d/99-amneziawg.conf"
DEPS_STATE = '{\n  "deps_installed": true,\n  "installed_at": "2026-01-02T03:04:05Z",\n  "os_id": "ubuntu"\n}\n'


class ForwardingTest(unittest.TestCase):
    """IPv4 forwarding as init-server turns it on."""

    def init(self, h):
        h.write(state_path(h), DEPS_STATE, 0o600)
        # Public IP detection fails in the sandbox: that answer has no default.
        return h.run(["init-server"], stdin="y\n\n\n\n203.0.113.7\n\n\nnone\n" + "\n" * 10 + "no\n", timeout=60)

    def test_already_on_but_not_writable_continues(self):
        with sandbox.Host(os="ubuntu") as h:
            h.check(["sysctl", "-qw", "net.ipv4.ip_forward=1"])
            h.make_sysctl_readonly()
            h.clear_calls()
            r = self.init(h)
            self.assertEqual(r.status, 0, r)
            self.assertRegex(r.stderr, r"WARN: Could not write net\.ipv4\.ip_forward \(exit status \d+\), but it is "
                                       r"already enabled — continuing\n")
            self.assertEqual(h.read(SYSCTL_FILE), "net.ipv4.ip_forward=1\n")
            self.assertEqual([a for a in h.argvs("sysctl")],
                             [["sysctl", "-w", "net.ipv4.ip_forward=1"], ["sysctl", "-p", SYSCTL_FILE]])
            self.assertTrue(h.is_up())

    def test_persistent_file_replaced_whole(self):
        with sandbox.Host(os="ubuntu") as h:
            h.write(SYSCTL_FILE, "net.ipv4.ip_forward=0\nvm.swappiness=10\n# more\n", 0o640)
            r = self.init(h)
            self.assertEqual(r.status, 0, r)
            self.assertEqual(h.read_bytes(SYSCTL_FILE), b"net.ipv4.ip_forward=1\n")  # 22 bytes
            self.assertEqual(h.mode(SYSCTL_FILE), 0o640)
            self.assertEqual(h.sysctl("net.ipv4.ip_forward"), "1")

    def test_unwritable_persistent_file_warns(self):
        with sandbox.Host(os="ubuntu") as h:
            h.remove("/etc/sysctl.d")
            r = self.init(h)
            self.assertEqual(r.status, 0, r)
            self.assertRegex(r.stderr, r"WARN: Could not persist sysctl config: .*99-amneziawg\.conf.*\n")
            self.assertIn(["sysctl", "-p", SYSCTL_FILE], h.argvs("sysctl"))
            self.assertEqual(h.sysctl("net.ipv4.ip_forward"), "1")
            self.assertTrue(h.is_up())


class HostFirewallTest(unittest.TestCase):
    """Set-ups of a real host that the ruleset and its hooks must live with: nft and ip here
    are the real programs acting on the sandbox's own network namespace."""

    def test_default_route_without_gateway(self):
        with sandbox.Host(os="debian") as h:
            prepare_server(h)
            h.add_default_route("eth0", kind="veth")
            h.check(["ip", "route", "replace", "default", "dev", "eth0"])
            self.assertIn("default dev eth0 scope link", h.check(["ip", "route"]))
            self.assertEqual(h.run(["sync-config"], stdin="n\n").status, 0)
            self.assertEqual(h.read(RULES_FILE), rules_text("awg0", "eth0", 1380))
            # nft takes the ruleset as written, once the tunnel's interface exists.
            h.check(["ip", "link", "add", "awg0", "type", "veth", "peer", "name", "awg0-peer"])
            r = h.exec(["nft", "-c", "-f", RULES_FILE])
            self.assertEqual(r.status, 0, r)

    def test_post_down_after_ruleset_flushed(self):
        # awg-quick runs each hook through bash with %i replaced: run them so here.
        with sandbox.Host(os="ubuntu") as h:
            prepare_server(h)
            h.add_default_route("eth0", kind="veth")
            self.assertEqual(h.run(["sync-config"], stdin="n\n").status, 0)
            hooks = {}
            for line in h.read(IFACE_FILE).splitlines():
                key, _, value = line.partition(" = ")
                if key in ("PostUp", "PostDown"):
                    hooks.setdefault(key, []).append(value.replace("%i", "awg0"))
            h.check(["ip", "link", "add", "awg0", "type", "veth", "peer", "name", "awg0-peer"])
            for hook in hooks["PostUp"]:
                h.check(["bash", "-c", hook])
            self.assertEqual(h.exec(["nft", "list", "table", "inet", "awg_awg0"]).status, 0)
            for flushed in (False, True):
                with self.subTest(flushed=flushed):
                    if flushed:
                        h.check(["nft", "flush", "ruleset"])
                    else:
                        for hook in hooks["PostUp"]:
                            h.check(["bash", "-c", hook])
                    r = h.exec(["bash", "-c", hooks["PostDown"][0]])
                    self.assertEqual(r.status, 0, r)
                    self.assertNotEqual(h.exec(["nft", "list", "table", "inet", "awg_awg0"]).status, 0)

    def test_forward_chain_dropping_by_default_is_named(self):
        warning = ('WARN: Table ip filter: its forward chain FORWARD drops by default, so it blocks every VPN '
                   'client; accept their traffic there: nft insert rule ip filter FORWARD iifname "awg0" accept; '
                   'nft insert rule ip filter FORWARD oifname "awg0" accept\n')
        with sandbox.Host(os="ubuntu") as h:
            h.write(state_path(h), DEPS_STATE, 0o600)
            # As Docker leaves it; a table of our own that drops is not another table's.
            h.check(["nft", "add table ip filter; add chain ip filter FORWARD "
                     "{ type filter hook forward priority 0; policy drop; }; add chain ip filter DOCKER"])
            # An input chain that drops is no forward chain: nothing is said of it. It lets
            # loopback through, as firewalls do, so name lookups are refused there at once.
            h.check(["nft", "add table inet fw; add chain inet fw input "
                     "{ type filter hook input priority 0; policy drop; }; add rule inet fw input iif lo accept"])
            r = h.run(["init-server"], stdin="y\n\n\n\n203.0.113.7\n\n\nnone\n" + "\n" * 10 + "no\n", timeout=60)
            self.assertEqual(r.status, 0, r)
            self.assertEqual(r.stderr.count("WARN: Table"), 1, r.stderr)
            self.assertIn(warning, r.stderr)

            r = h.run(["server-status"])
            self.assertEqual(r.status, 0, r)
            self.assertIn(warning, r.stderr)

            # Once the chain lets the interface through, nothing is said.
            h.check(["nft", "insert rule ip filter FORWARD iifname \"awg0\" accept"])
            r = h.run(["server-status"])
            self.assertEqual(r.status, 0, r)
            self.assertNotIn("WARN: Table", r.stderr)


class RealRulesetTest(unittest.TestCase):
    """The ruleset the tool writes loads with the real nft through PostUp and goes with PostDown."""

    def nft_table(self, h):
        return h.exec(["nft", "list", "table", "inet", "awg_awg0"])

    def test_post_up_and_down(self):
        with sandbox.Host(os="ubuntu", real=True) as h:
            prepare_server(h)
            self.assertEqual(h.run(["create", "phone"]).status, 0)
            r = h.run(["disable", "1"])
            self.assertEqual(r.status, 0, r)
            self.assertEqual(h.read(RULES_FILE), rules_text("awg0", "eth0", 1380))
            self.assertEqual(self.nft_table(h).status, 1, "nothing loaded before the interface is up")

            r = h.run(["server-start"])
            self.assertEqual(r.status, 0, r)
            table = self.nft_table(h)
            self.assertEqual(table.status, 0, table)
            for rule in ("chain forward {", "chain postrouting {", "chain mangle {",
                         'iif "awg0" oif "eth0" masquerade',
                         'iif "awg0" tcp flags syn / syn,rst tcp option maxseg size set 1380',
                         'oif "awg0" tcp flags syn / syn,rst tcp option maxseg size set 1380',
                         'iif "awg0" oif "eth0" ip ttl set 64'):
                self.assertIn(rule, table.stdout)

            r = h.run(["server-stop"])
            self.assertEqual(r.status, 0, r)
            self.assertNotEqual(self.nft_table(h).status, 0)


if __name__ == "__main__":
    unittest.main()
