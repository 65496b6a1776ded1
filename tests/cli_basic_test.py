"""Black-box runs of the built executable that touch no system path: help, unknown
commands, the usage text, and where the program directory is found."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("AWG_CORVANE_BIN", "")

CONFIG_NOT_FOUND = "ERROR: Config not found: run 'init-server' first\n"
MINIMAL_CONFIG = 'SERVER_INTERFACE="awg0"\nSERVER_NETWORK="10.8.0.0/24"\n'


def run(args, env_dir=None, exe=None):
    """Runs the executable; env_dir None leaves AWG_CORVANE_DIR unset."""
    env = {k: v for k, v in os.environ.items() if k != "AWG_CORVANE_DIR"}
    if env_dir is not None:
        env["AWG_CORVANE_DIR"] = env_dir
    p = subprocess.run([exe or BIN] + args, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BIN and os.access(BIN, os.X_OK), "AWG_CORVANE_BIN must name the executable")
        self.tmp = tempfile.mkdtemp(prefix="corvane-cli-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def mkdir(self, *parts):
        path = os.path.join(self.tmp, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def usage(self):
        code, out, _ = run(["help"], env_dir=self.tmp)
        self.assertEqual(code, 0)
        return out


class HelpTest(TempDirTest):
    def test_help_variants_print_usage(self):
        usage = self.usage()
        for args in ([], [""], ["help"], ["-h"], ["--help"], ["help", "extra"]):
            with self.subTest(args=args):
                code, out, err = run(args, env_dir=self.tmp)
                self.assertEqual((code, out, err), (0, usage, ""))
        self.assertEqual(os.listdir(self.tmp), [], "help touches no file")

    def test_unknown_commands(self):
        usage = self.usage()
        for cmd in ("HELP", "Help", "-help", "--HELP", "lis", "list-clients", "--list"):
            with self.subTest(cmd=cmd):
                code, out, err = run([cmd], env_dir=self.tmp)
                self.assertEqual(code, 1)
                self.assertEqual(err, "Unknown command: %s\n\n" % cmd)
                self.assertEqual(out, usage)
        self.assertEqual(os.listdir(self.tmp), [], "an unknown command touches no file")

    def test_version(self):
        # The version is the one the build's project names, and needs no state.
        cmake = open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                  "CMakeLists.txt")).read()
        version = re.search(r"project\(awg_corvane VERSION ([0-9.]+)", cmake).group(1)
        for args in (["version"], ["--version"]):
            with self.subTest(args=args):
                self.assertEqual(run(args, env_dir=self.tmp), (0, "awg_corvane %s\n" % version, ""))
        self.assertEqual(os.listdir(self.tmp), [], "version touches no file")

    def test_usage_structure(self):
        usage = self.usage()
        self.assertTrue(usage.endswith("\n"))
        self.assertNotIn("\t", usage)
        lines = usage[:-1].split("\n")
        self.assertEqual(len(lines), 141)
        self.assertEqual(lines[0], "AmneziaWG Corvane — server + client management tool (AmneziaWG variant)")
        self.assertEqual(lines[1:4], ["", "Usage: awg_corvane <command> [options]", ""])
        self.assertEqual(lines[-2:], ["", "Supported OS: Ubuntu, Debian, Alpine Linux"])

        headings = [l for l in lines[4:-2] if l and not l.startswith(" ")]
        self.assertEqual(headings, ["SERVER SETUP", "SERVER MANAGEMENT", "BACKUP AND MOVING",
                                    "CLIENT MANAGEMENT", "WEB UI", "WEB ACCOUNTS", "OTHER"])
        for i, line in enumerate(lines[4:-2], start=5):
            if line in headings:
                self.assertEqual(lines[i - 2], "", "empty line before the heading on line %d" % i)
        commands = []
        for i, line in enumerate(lines[4:-2], start=5):
            if not line.startswith(" "):
                continue
            with self.subTest(line=i):
                if line.startswith(" " * 27):
                    # A continuation line, or a value line of a web option (29 spaces).
                    self.assertIn(len(line) - len(line.lstrip(" ")), (27, 29))
                    continue
                indent = len(line) - len(line.lstrip(" "))
                self.assertIn(indent, (2, 6))
                self.assertEqual(line[26], " ")
                self.assertNotEqual(line[27], " ", "description starts in column 28")
                if indent == 2:
                    commands.append(line[2:27].split()[0])
        self.assertEqual(commands, [
            "install-deps", "init-server", "server-status", "server-start", "server-stop",
            "server-restart", "show-config", "sync-config", "server-set", "backup", "restore",
            "create", "delete", "disable", "enable", "list", "history", "rename", "limit",
            "client-set", "enforce", "share", "share", "unshare", "web", "user", "user", "user", "user", "user", "user", "token", "token", "token",
            "version"])


class ProgramDirTest(TempDirTest):
    def test_list_without_config(self):
        for args in (["list"], ["list", "extra", "args"]):
            with self.subTest(args=args):
                code, out, err = run(args, env_dir=self.tmp)
                self.assertEqual((code, out, err), (1, "", CONFIG_NOT_FOUND))
        self.assertEqual(os.listdir(self.tmp), [], "nothing made before the config is read")

    def test_list_without_config_but_with_registry(self):
        os.makedirs(os.path.join(self.tmp, "data"))
        with open(os.path.join(self.tmp, "data", "awg_clients.json"), "w") as f:
            f.write("[]")
        self.assertEqual(run(["list"], env_dir=self.tmp), (1, "", CONFIG_NOT_FOUND))

    def test_list_creates_storage(self):
        with open(os.path.join(self.tmp, "awg_config"), "w") as f:
            f.write(MINIMAL_CONFIG)
        old = os.umask(0o022)
        try:
            code, out, err = run(["list"], env_dir=self.tmp)
        finally:
            os.umask(old)
        self.assertEqual((code, out, err), (0, "No clients registered\n", ""))
        registry = os.path.join(self.tmp, "data", "awg_clients.json")
        with open(registry) as f:
            self.assertEqual(f.read(), "[]")
        self.assertEqual(os.stat(registry).st_mode & 0o777, 0o644)
        self.assertTrue(os.path.isdir(os.path.join(self.tmp, "awg_clients")))

    def test_dir_with_trailing_slash(self):
        with open(os.path.join(self.tmp, "awg_config"), "w") as f:
            f.write(MINIMAL_CONFIG)
        # A directory where the registry should be makes the tool name the path it read.
        os.makedirs(os.path.join(self.tmp, "data", "awg_clients.json"))
        code, out, err = run(["list"], env_dir=self.tmp + "/")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("ERROR: Failed to read registry: "), err)
        self.assertIn(self.tmp + "/data/awg_clients.json", err)
        self.assertNotIn("//", err)

    def test_empty_dir_setting_uses_executable_dir(self):
        exe_dir = self.mkdir("prog")
        exe = os.path.join(exe_dir, "awg_corvane")
        shutil.copy2(BIN, exe)
        self.assertEqual(run(["list"], env_dir="", exe=exe), (1, "", CONFIG_NOT_FOUND))
        with open(os.path.join(exe_dir, "awg_config"), "w") as f:
            f.write(MINIMAL_CONFIG)
        self.assertEqual(run(["list"], env_dir="", exe=exe), (0, "No clients registered\n", ""))
        self.assertTrue(os.path.isfile(os.path.join(exe_dir, "data", "awg_clients.json")))

    def test_symlink_uses_target_dir(self):
        real_dir = self.mkdir("real")
        link_dir = self.mkdir("links", "bin")
        exe = os.path.join(real_dir, "awg_corvane")
        shutil.copy2(BIN, exe)
        # Two links deep, the first relative: the final target decides.
        mid = os.path.join(self.mkdir("links", "mid"), "awg")
        os.symlink(exe, mid)
        link = os.path.join(link_dir, "awg_corvane")
        os.symlink("../mid/awg", link)

        with open(os.path.join(link_dir, "awg_config"), "w") as f:
            f.write(MINIMAL_CONFIG)
        self.assertEqual(run(["list"], exe=link), (1, "", CONFIG_NOT_FOUND),
                         "a config beside the link is not used")

        with open(os.path.join(real_dir, "awg_config"), "w") as f:
            f.write(MINIMAL_CONFIG)
        self.assertEqual(run(["list"], exe=link), (0, "No clients registered\n", ""))
        self.assertTrue(os.path.isfile(os.path.join(real_dir, "data", "awg_clients.json")))
        self.assertFalse(os.path.exists(os.path.join(link_dir, "data")))


if __name__ == "__main__":
    unittest.main()
