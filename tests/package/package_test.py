"""The Debian package and the installed layout: the .deb's files, control fields,
copyright, hardening, lintian and reproducibility; its life in a throw-away Debian root
(install, systemctl enable and disable, upgrade of a running service, remove, purge);
cmake --install (edited files kept, paths following the prefix, OpenRC on a target without
systemd) and the OpenRC script under Debian's openrc; the launcher, the manual, completion."""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BIN = os.environ.get("AWG_CORVANE_BIN", os.path.join(ROOT, "build", "awg_corvane"))
BUILD = os.path.dirname(os.path.abspath(BIN))
# Debian's openrc and the libraries it needs, fetched by scripts/setup into apt's cache.
OPENRC_DEBS = ("openrc", "librc1", "libeinfo1", "insserv")
APT_CACHE = "/var/cache/apt/archives"
UNIT = "awg-corvane-web.service"
TIMER = "awg-corvane-enforce.timer"

sys.path.insert(0, HERE)
from throwaway_root import ThrowawayRoot  # noqa: E402


def read(path):
    with open(path) as f:
        return f.read()


def unit_sources():
    """The text of every unit under src/, tests left out."""
    return "".join(read(os.path.join(d, f)) for d, _, names in os.walk(os.path.join(ROOT, "src"))
                   for f in sorted(names) if f.endswith(".cpp") and not f.endswith("_test.cpp"))


def sh(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def project_version():
    return re.search(r"project\(awg_corvane VERSION ([0-9.]+)", read(os.path.join(ROOT, "CMakeLists.txt"))).group(1)


def build_package(build_dir, out_dir):
    """A full scripts/package run (configure, hardened build, package); returns the .deb."""
    env = dict(os.environ, BUILD_DIR=build_dir, OUT_DIR=out_dir, AWG_PACKAGE_JOBS="2")
    env.pop("AWG_PACKAGE_PREBUILT", None)
    r = sh(os.path.join(ROOT, "scripts", "package"), env=env)
    if r.returncode != 0:
        raise AssertionError("scripts/package failed:\n" + r.stdout + r.stderr)
    return r.stdout.strip().splitlines()[-1]


class PackageTest(unittest.TestCase):
    """The .deb itself, built as scripts/package builds it by default."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="pkg-test-")
        # A build directory of its own beside the test's, kept between runs so that a
        # second run builds only what changed.
        cls.build = os.path.join(BUILD, "package-build")
        cls.deb = build_package(cls.build, os.path.join(cls.tmp, "out"))
        cls.root = os.path.join(cls.tmp, "x")
        r = sh("dpkg-deb", "-x", cls.deb, cls.root)
        if r.returncode != 0:
            raise AssertionError(r.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_file_list_and_modes(self):
        entries = {}
        for line in sh("dpkg-deb", "-c", self.deb).stdout.splitlines():
            parts = line.split()
            entries[parts[5].lstrip(".")] = (parts[0], parts[1])
        want = {
            "/usr/lib/awg-corvane/awg_corvane": "-rwxr-xr-x",
            "/usr/bin/awg_corvane": "-rwxr-xr-x",
            "/lib/systemd/system/" + UNIT: "-rw-r--r--",
            "/lib/systemd/system/awg-corvane-enforce.service": "-rw-r--r--",
            "/lib/systemd/system/" + TIMER: "-rw-r--r--",
            "/etc/default/awg-corvane": "-rw-r--r--",
            "/etc/awg-corvane/credentials": "-rw-------",
            "/usr/share/bash-completion/completions/awg_corvane": "-rw-r--r--",
            "/usr/share/man/man8/awg_corvane.8.gz": "-rw-r--r--",
            "/usr/share/doc/awg-corvane/copyright": "-rw-r--r--",
            "/usr/share/doc/awg-corvane/changelog.gz": "-rw-r--r--",
            "/usr/share/lintian/overrides/awg-corvane": "-rw-r--r--",
        }
        for path, mode in want.items():
            self.assertIn(path, entries, path)
            self.assertEqual(entries[path], (mode, "root/root"), path)
        # Nothing else: no OpenRC script in /etc/init.d (systemctl would hand it to
        # update-rc.d), no state directory (postinst makes it, so dpkg never removes it).
        files = {p for p, (m, _) in entries.items() if not m.startswith("d")}
        self.assertEqual(files, set(want))
        dirs = {p for p, (m, _) in entries.items() if m.startswith("d")}
        self.assertEqual({m for p, (m, _) in entries.items() if p in dirs}, {"drwxr-xr-x"})
        self.assertNotIn("/var/lib/awg-corvane/", dirs)
        conffiles = sh("dpkg-deb", "-I", self.deb, "conffiles").stdout.split()
        self.assertEqual(sorted(conffiles), ["/etc/awg-corvane/credentials", "/etc/default/awg-corvane"])

    def test_control_fields(self):
        field = lambda name: sh("dpkg-deb", "-f", self.deb, name).stdout.strip()
        self.assertEqual(field("Version"), project_version())
        self.assertEqual(os.path.basename(self.deb), "awg-corvane_%s_%s.deb" % (
            project_version(), sh("dpkg", "--print-architecture").stdout.strip()))
        self.assertRegex(field("Maintainer"), r"^The awg_corvane authors <[^@\s]+@[a-z0-9.-]+\.[a-z]+>$")
        self.assertNotIn("localhost", field("Maintainer"))
        self.assertRegex(field("Homepage"), r"^https://")
        out = sh(os.path.join(self.root, "usr/lib/awg-corvane/awg_corvane"), "--version").stdout
        self.assertEqual(out, "awg_corvane %s\n" % project_version())

    def test_copyright_and_changelog(self):
        doc = os.path.join(self.root, "usr/share/doc/awg-corvane")
        text = read(os.path.join(doc, "copyright"))
        self.assertTrue(text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nFiles: *\nCopyright: 2026 The awg_corvane authors\nLicense: Expat\n", text)
        # The licence text is the LICENSE file's, as a copyright file writes it.
        licence = read(os.path.join(ROOT, "LICENSE"))
        self.assertIn("Copyright (c) 2026 The awg_corvane authors\n", licence)
        body = licence.split("awg_corvane authors\n\n", 1)[1].strip()
        shown = "\n".join(" " + (l if l else ".") for l in body.split("\n"))
        self.assertIn("License: Expat\n" + shown + "\n", text)
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
            first = f.readline()
        self.assertEqual(first, "awg-corvane (%s) unstable; urgency=medium\n" % project_version())
        r = sh("dpkg-parsechangelog", "-l", "-", input=gzip.open(os.path.join(doc, "changelog.gz"), "rt").read())
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_hardened_build(self):
        exe = os.path.join(self.root, "usr/lib/awg-corvane/awg_corvane")
        dyn = sh("readelf", "-d", exe).stdout
        self.assertRegex(dyn, r"FLAGS.*\bBIND_NOW\b")
        self.assertIn("GNU_RELRO", sh("readelf", "-l", exe).stdout)
        self.assertIn("DYN (Position-Independent Executable", sh("readelf", "-h", exe).stdout)
        syms = sh("readelf", "--dyn-syms", "-W", exe).stdout
        self.assertIn("__stack_chk_fail", syms)
        self.assertRegex(syms, r"__\w+_chk@", "no fortified function")

    def test_lintian_clean(self):
        if not shutil.which("lintian"):
            self.fail("lintian is missing: run scripts/setup")
        r = sh("lintian", "--pedantic", "-I", "-E", "--show-overrides", self.deb)
        lines = [l for l in r.stdout.splitlines() if not l.startswith("N:")]
        bad = [l for l in lines if l[:2] in ("E:", "W:", "I:", "P:", "X:")]
        self.assertEqual(bad, [], r.stdout)
        overridden = [l for l in lines if l.startswith("O:")]
        self.assertEqual(len(overridden), len([l for l in read(os.path.join(
            ROOT, "packaging/debian/lintian-overrides")).splitlines() if l.startswith("awg-corvane:")]),
            "every override is used: " + r.stdout)

    def test_reproducible(self):
        # A second build, in a directory elsewhere, gives the same bytes.
        other = os.path.join(BUILD, "package-build-2")
        deb = build_package(other, os.path.join(self.tmp, "out2"))
        with open(self.deb, "rb") as a, open(deb, "rb") as b:
            same = a.read() == b.read()
        if not same:
            diff = sh("sh", "-c", 'cmp "$1" "$2"; dpkg-deb -c "$1" > "$3.1"; dpkg-deb -c "$2" > "$3.2"; '
                      'diff "$3.1" "$3.2"', "x", self.deb, deb, os.path.join(self.tmp, "list")).stdout
            self.fail("two builds differ:\n" + diff)

    def test_depends_follow_linked_libraries(self):
        depends = sh("dpkg-deb", "-f", self.deb, "Depends").stdout
        names = {d.strip().split()[0] for d in depends.split(",")}
        for lib in ("libc6", "libcurl4", "libmicrohttpd12", "libnettle8", "libsqlite3-0"):
            self.assertIn(lib, names, depends)
        needed = sh("objdump", "-p", os.path.join(self.root, "usr/lib/awg-corvane/awg_corvane")).stdout
        sonames = [l.split()[1] for l in needed.splitlines() if l.strip().startswith("NEEDED")]
        self.assertTrue(sonames)
        # So does every library the tool loads at run time.
        loaded = set(re.findall(r'dlopen\("([^"]+)"', unit_sources()))
        self.assertIn("libmicrohttpd.so.12", loaded)
        sonames += sorted(loaded)
        for so in sonames:
            owner = sh("dpkg", "-S", "*/" + so).stdout.split(":")[0]
            self.assertIn(owner, names, so)

    def test_unit_hardened_and_verified(self):
        unit = os.path.join(self.root, "lib/systemd/system", UNIT)
        text = read(unit)
        self.assertIn("EnvironmentFile=-/etc/awg-corvane/credentials", text)
        self.assertIn("ExecStart=/usr/bin/awg_corvane web --addr ${AWG_WEB_ADDR}\n", text)
        self.assertIn("Documentation=man:awg_corvane(8)\n", text)
        self.assertNotIn("AWG_WEB_PASS=", text)
        self.verify(unit)
        # The hardening lowers the exposure systemd-analyze measures, against the same
        # unit without it.
        plain = os.path.join(self.tmp, UNIT)
        with open(plain, "w") as f:
            f.write(re.sub(r"(?ms)^# Hardening.*?(?=^\[Install\])", "", text))
        self.assertNotIn("NoNewPrivileges", read(plain))
        before, after = self.exposure(plain), self.exposure(unit)
        print("systemd-analyze security: %.1f without the hardening, %.1f with it" % (before, after),
              file=sys.stderr)
        self.assertLess(after, before - 1.5)

    def test_enforce_timer_verified(self):
        units = os.path.join(self.root, "lib/systemd/system")
        service = read(os.path.join(units, "awg-corvane-enforce.service"))
        timer = read(os.path.join(units, TIMER))
        self.assertIn("ExecStart=/usr/bin/awg_corvane enforce\n", service)
        self.assertIn("Type=oneshot\n", service)
        self.assertIn("OnCalendar=*-*-* *:*:00\n", timer)
        self.assertIn("Persistent=true\n", timer)
        self.assertIn("WantedBy=timers.target\n", timer)
        r = sh("systemd-analyze", "calendar", "--iterations=2", "*-*-* *:*:00")
        self.assertEqual(r.returncode, 0, r.stderr)
        nexts = re.findall(r"(?:Next elapse|Iter\. #2): \w+ (\S+ \S+)", r.stdout)
        self.assertEqual(len(nexts), 2, r.stdout)
        self.assertEqual([t[-2:] for t in nexts], ["00", "00"], "on the minute, every minute")
        self.verify(os.path.join(units, "awg-corvane-enforce.service"), os.path.join(units, TIMER))

    def verify(self, *units):
        """systemd-analyze verify, which wants ExecStart to exist: it is shown the packaged
        launcher through an overlay in a private mount namespace, and the same for the manual
        Documentation= names."""
        script = (f"mount --make-rprivate / && mount -t overlay overlay "
                  f"-o lowerdir={self.root}/usr/bin:/usr/bin /usr/bin && mount -t overlay overlay "
                  f"-o lowerdir={self.root}/usr/share/man:/usr/share/man /usr/share/man && "
                  f"systemd-analyze verify {' '.join(units)}")
        r = sh("unshare", "-m", "sh", "-c", script)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def exposure(self, unit):
        r = sh("systemd-analyze", "security", "--offline=true", "--no-pager", unit)
        m = re.search(r"Overall exposure level for \S+: ([0-9.]+)", r.stdout + r.stderr)
        self.assertTrue(m, r.stdout + r.stderr)
        return float(m.group(1))

    def test_manual(self):
        page = os.path.join(self.root, "usr/share/man/man8/awg_corvane.8.gz")
        with gzip.open(page, "rt") as f:
            text = f.read()
        src = os.path.join(self.tmp, "awg_corvane.8")
        with open(src, "w") as f:
            f.write(text)
        r = sh("groff", "-ww", "-z", "-man", src)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        r = sh("man", "-l", page, env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertIn('"awg_corvane %s"' % project_version(), text.split("\n")[1])
        rendered = re.sub(r".\x08", "", r.stdout).replace("\u2010", "-")
        # Every command of the table, every web option and every variable the tool reads.
        main = read(os.path.join(ROOT, "src/main.cpp"))
        commands = re.findall(r'^    \{"([a-z-]+)",', main, re.M)
        self.assertIn("web", commands)
        sources = unit_sources()
        web = read(os.path.join(ROOT, "src/web/web.cpp"))
        options = re.findall(r'\{"([a-z][a-z-]*)", &\w+(?:\.\w+)?, "--', web)
        options += re.findall(r'args\[i\] == "--([a-z-]+)"', web)
        self.assertIn("addr", options)
        self.assertIn("insecure", options)
        # The tests' fake clock is not for admins.
        variables = set(re.findall(r'(?:getenv|envOr|takeSecret)\("(AWG_[A-Z_]+)"', sources)) - {"AWG_CORVANE_FAKE_NOW"}
        self.assertIn("AWG_WEB_PASS", variables)
        # Each is named at the start of a tagged paragraph.
        for word in commands + ["--" + o for o in options] + sorted(variables):
            with self.subTest(word=word):
                self.assertTrue(re.search(r"(?m)^ +(\S.*[ ,])?%s\b" % re.escape(word), rendered), word)
        for section in ("SYNOPSIS", "COMMANDS", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES", "SECURITY"):
            self.assertRegex(rendered, r"(?m)^%s$" % section)

    def complete(self, *words, tool=None, user=None, path=None):
        comp = os.path.join(self.root, "usr/share/bash-completion/completions/awg_corvane")
        words = [tool or "awg_corvane"] + list(words)
        arr = " ".join("'" + w + "'" for w in words)
        script = (f"source {comp}; COMP_WORDS=({arr}); COMP_CWORD={len(words) - 1}; "
                  f"_awg_corvane; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
        argv = ["bash", "-c", script]
        if user:
            argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + argv
        env = dict(os.environ, PATH=(path + ":" if path else "") + os.environ["PATH"])
        r = sh(*argv, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [w for w in r.stdout.splitlines() if w]

    def test_completion(self):
        self.assertEqual(self.complete("server-s"), ["server-status", "server-start", "server-stop", "server-set"])
        self.assertEqual(self.complete("server-set", "--port", "51820", "--"),
                         ["--endpoint", "--port", "--dns", "--mtu", "--ipv6", "--awg", "--signature", "--isolate"])
        self.assertEqual(self.complete("server-set", "--awg", ""), ["1", "2"])
        self.assertEqual(self.complete("server-set", "--isolate", ""), ["on", "off"])
        self.assertEqual(self.complete("server-set", "--signature", "s"), ["stun"])
        self.assertEqual(self.complete("server-set", "--port", ""), [])
        self.assertEqual(self.complete("restore", "--f"), ["--force"])
        self.assertIn("restore", self.complete("re"))
        self.assertIn("backup", self.complete("b"))
        self.assertIn("install-deps", self.complete(""))
        self.assertIn("version", self.complete(""))
        self.assertEqual(self.complete("web", "--theme", ""), ["classic", "glass"])
        self.assertEqual(self.complete("web", "--ui"), ["--ui-mode"])
        self.assertEqual(self.complete("web", "--tls"), ["--tls-cert", "--tls-key"])
        self.assertEqual(self.complete("web", "--i"), ["--insecure"])
        bindir = os.path.join(self.tmp, "completion-bin")
        os.makedirs(bindir, exist_ok=True)
        os.chmod(self.tmp, 0o755)
        fake = os.path.join(bindir, "fake_tool")
        # The registry answers root only, as the installed tool's state directory does.
        with open(fake, "w") as f:
            f.write("#!/bin/sh\n[ \"$1\" = list ] || exit 1\n[ \"$(id -u)\" = 0 ] || [ -n \"$AS_ROOT\" ] || exit 1\n"
                    "printf 'ID  NAME    IP         STATUS\\n1   phone   10.0.0.2   ACTIVE\\n"
                    "12  laptop  10.0.0.13  DISABLED\\n'\n")
        # sudo -n as a user whose credentials are cached: the command runs "as root".
        with open(os.path.join(bindir, "sudo"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> %s/sudo.log\n[ \"$1\" = -n ] || exit 1\nshift\n"
                    "AS_ROOT=1 exec \"$@\"\n" % bindir)
        for p in ("fake_tool", "sudo"):
            os.chmod(os.path.join(bindir, p), 0o755)
        log = os.path.join(bindir, "sudo.log")
        self.assertEqual(self.complete("disable", "", tool=fake), ["1", "12"])
        self.assertEqual(self.complete("delete", "1", tool=fake), ["1", "12"])
        self.assertEqual(self.complete("enable", "12", "", tool=fake), [])
        self.assertEqual(self.complete("rename", "", tool=fake), ["1", "12"])
        self.assertEqual(self.complete("limit", "1", "--no", tool=fake), ["--no-expiry", "--no-quota"])
        self.assertEqual(self.complete("limit", "1", "--expires", "", tool=fake), ["30d", "12h", "2w"])
        self.assertEqual(self.complete("limit", "1", "--t", tool=fake), ["--total", "--then-rate"])
        self.assertEqual(self.complete("limit", "1", "--then-rate", "", tool=fake), ["1mbit", "500kbit", "off"])
        self.assertEqual(self.complete("client-set", "", tool=fake), ["1", "12"])
        self.assertEqual(self.complete("client-set", "1", "--r", tool=fake), ["--rate", "--reachable"])
        self.assertEqual(self.complete("client-set", "1", "--allowed-ips", "", tool=fake),
                         ["all", "vpn-only", "private", "default"])
        self.assertEqual(self.complete("create", "tv", "--rate", "10"), ["10mbit", "10mbit/2mbit"])
        self.assertEqual(self.complete("create", "tv", "--k"), ["--keepalive"])
        self.assertEqual(self.complete("create", ""), [])
        self.assertEqual(self.complete("enf"), ["enforce"])
        self.assertEqual(self.complete("sha"), ["share"])
        self.assertEqual(self.complete("share", "", tool=fake), ["1", "12", "--list"])
        self.assertEqual(self.complete("unshare", "1", tool=fake), ["1", "12"])
        self.assertEqual(self.complete("share", "1", "--uses", "u", tool=fake), ["unlimited"])
        self.assertEqual(self.complete("share", "1", "--", tool=fake), ["--expires", "--uses", "--url"])
        self.assertEqual(self.complete("web", "--sh"), ["--share-addr"])
        self.assertEqual(self.complete("hi"), ["history"])
        self.assertEqual(self.complete("history", "", tool=fake), ["1", "12"])
        self.assertEqual(self.complete("history", "12", "--"), ["--days"])
        self.assertEqual(self.complete("history", "12", "--days", ""), ["7", "30", "90", "365"])
        self.assertFalse(os.path.exists(log), "root needs no sudo")
        open(log, "w").close()
        os.chmod(log, 0o666)
        # After "sudo awg_corvane disable", completion runs as the user, not as root.
        if os.geteuid() == 0:
            self.assertEqual(self.complete("disable", "", tool=fake, user=65534, path=bindir), ["1", "12"])
            self.assertEqual(read(log), "-n %s list\n" % fake)


class LauncherTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="launcher-test-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        r = sh("sh", "-c", f'DESTDIR="$1" cmake --install "$2" --prefix /usr >/dev/null', "x", self.tmp, BUILD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.launcher = os.path.join(self.tmp, "usr/bin/awg_corvane")

    def test_state_directory_and_root(self):
        r = sh(self.launcher, "--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("AmneziaWG Corvane"))
        # In a private mount namespace, with /var/lib on a tmpfs: the launcher keeps the
        # state in /var/lib/awg-corvane, a caller's AWG_CORVANE_DIR wins, and a user who
        # cannot read the state directory is told to be root.
        script = f"""
set -e
mount --make-rprivate /
mount -t tmpfs tmpfs /var/lib
mkdir -m 700 /var/lib/awg-corvane
touch /var/lib/awg-corvane/awg_config
env -u AWG_CORVANE_DIR {self.launcher} list
test -f /var/lib/awg-corvane/data/awg_clients.json
mkdir /var/lib/other
AWG_CORVANE_DIR=/var/lib/other {self.launcher} list 2>&1 || true
chmod 755 {self.tmp}
for cmd in list create server-status; do
  setpriv --reuid=65534 --regid=65534 --clear-groups env -u AWG_CORVANE_DIR {self.launcher} $cmd x 2>&1 && exit 9
  echo "status $?"
done
setpriv --reuid=65534 --regid=65534 --clear-groups {self.launcher} version
"""
        r = sh("unshare", "-m", "sh", "-c", script)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("No clients registered", r.stdout)
        self.assertIn("Config not found", r.stdout)
        self.assertEqual(r.stdout.count("awg_corvane must run as root (state in /var/lib/awg-corvane)\nstatus 1\n"), 3,
                         r.stdout)
        self.assertTrue(r.stdout.endswith("awg_corvane %s\n" % project_version()), r.stdout)


class CMakeInstallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="cmake-install-test-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def install(self, dest, prefix="/usr"):
        r = sh("cmake", "--install", BUILD, "--prefix", prefix, env=dict(os.environ, DESTDIR=dest))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_second_install_keeps_edited_files(self):
        dest = os.path.join(self.tmp, "d")
        self.install(dest)
        creds = os.path.join(dest, "etc/awg-corvane/credentials")
        default = os.path.join(dest, "etc/default/awg-corvane")
        self.assertEqual(os.stat(creds).st_mode & 0o777, 0o600)
        for path, text in ((creds, "AWG_WEB_USER=admin\nAWG_WEB_PASS=s3cret\n"), (default, "AWG_WEB_ADDR=0.0.0.0:9000\n")):
            with open(path, "w") as f:
                f.write(text)
        os.chmod(creds, 0o600)
        out = self.install(dest)
        self.assertEqual(read(creds), "AWG_WEB_USER=admin\nAWG_WEB_PASS=s3cret\n")
        self.assertEqual(read(default), "AWG_WEB_ADDR=0.0.0.0:9000\n")
        self.assertEqual(os.stat(creds).st_mode & 0o777, 0o600)
        self.assertIn("Kept: " + creds, out)
        # What is not for editing is replaced.
        exe = os.path.join(dest, "usr/lib/awg-corvane/awg_corvane")
        with open(exe, "w") as f:
            f.write("old")
        self.install(dest)
        self.assertNotEqual(read_bytes(exe), b"old")

    def test_paths_follow_the_prefix(self):
        for prefix in ("/usr", "/usr/local", "/opt/corvane"):
            with self.subTest(prefix=prefix):
                dest = os.path.join(self.tmp, prefix.strip("/").replace("/", "_"))
                self.install(dest, prefix)
                unit = read(os.path.join(dest + prefix, "lib/systemd/system", UNIT))
                self.assertIn("\nExecStart=%s/bin/awg_corvane web --addr ${AWG_WEB_ADDR}\n" % prefix, unit)
                self.assertTrue(os.path.exists(os.path.join(dest + prefix, "share/man/man8/awg_corvane.8")))
                self.assertFalse(os.path.exists(os.path.join(dest, "etc/init.d")))
                self.assertTrue(os.path.exists(os.path.join(dest, "etc/default/awg-corvane")))

    def test_openrc_on_a_target_without_systemd(self):
        dest = os.path.join(self.tmp, "alpine")
        os.makedirs(os.path.join(dest, "sbin"))
        open(os.path.join(dest, "sbin/openrc-run"), "w").close()
        self.install(dest)
        script = os.path.join(dest, "etc/init.d/awg-corvane-web")
        self.assertEqual(os.stat(script).st_mode & 0o777, 0o755)
        self.assertIn('\ncommand="/usr/bin/awg_corvane"\n', read(script))
        self.assertEqual(read(os.path.join(dest, "etc/conf.d/awg-corvane-web")),
                         read(os.path.join(ROOT, "packaging/default.conf")))
        self.assertTrue(os.path.exists(os.path.join(dest, "etc/awg-corvane/credentials")))
        self.assertFalse(os.path.exists(os.path.join(dest, "usr/lib/systemd")))
        self.assertFalse(os.path.exists(os.path.join(dest, "etc/default/awg-corvane")))
        # Enforcement runs from root's crontab (busybox crond): one line, added once, after
        # what the admin has there.
        crontab = os.path.join(dest, "etc/crontabs/root")
        line = "* * * * * /usr/bin/awg_corvane enforce 2>&1 | logger -t awg-corvane-enforce\n"
        self.assertEqual(read(crontab), line)
        self.assertEqual(os.stat(crontab).st_mode & 0o777, 0o600)
        with open(crontab, "w") as f:
            f.write("0 3 * * * run-parts /etc/periodic/daily")
        self.install(dest)
        self.assertEqual(read(crontab), "0 3 * * * run-parts /etc/periodic/daily\n" + line)
        self.install(dest)
        self.assertEqual(read(crontab).count("awg_corvane enforce"), 1)
        # A target with both has systemd.
        both = os.path.join(self.tmp, "both")
        for p in ("sbin/openrc-run", "lib/systemd/systemd"):
            os.makedirs(os.path.dirname(os.path.join(both, p)), exist_ok=True)
            open(os.path.join(both, p), "w").close()
        self.install(both)
        self.assertFalse(os.path.exists(os.path.join(both, "etc/init.d/awg-corvane-web")))
        self.assertTrue(os.path.exists(os.path.join(both, "usr/lib/systemd/system", UNIT)))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class ServiceLifecycleTest(unittest.TestCase):
    """The package in a throw-away Debian 12 root with systemd's files: the real systemctl
    for enable and disable, a stand-in for what needs a running manager."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="pkg-life-")
        cls.deb = build_package(os.path.join(BUILD, "package-build"), os.path.join(cls.tmp, "out"))
        # The upgrade: the same package one version on, with an executable of other bytes.
        x = os.path.join(cls.tmp, "next")
        sh("dpkg-deb", "-R", cls.deb, x)
        with open(os.path.join(x, "usr/lib/awg-corvane/awg_corvane"), "ab") as f:
            f.write(b"\0")
        control = os.path.join(x, "DEBIAN/control")
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(re.sub(r"(?m)^Version: .*", "Version: %s+next1" % project_version(), text))
        cls.next_deb = os.path.join(cls.tmp, "next.deb")
        r = sh("dpkg-deb", "--root-owner-group", "-b", x, cls.next_deb)
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.root = ThrowawayRoot()
        self.addCleanup(self.root.close)
        for deb in (self.deb, self.next_deb):
            shutil.copy(deb, os.path.join(self.root.root, os.path.basename(deb)))
        self.root.write("/usr/local/sbin/systemctl", read(os.path.join(HERE, "systemctl_standin.py")), 0o755)
        # As on a host booted with systemd: the maintainer scripts talk to the manager, and
        # no policy-rc.d of a container image forbids it.
        self.root.sh("mkdir -p /run/systemd/system && rm -f /usr/sbin/policy-rc.d")

    def ok(self, *argv):
        r = self.root.run(*argv)
        self.assertEqual(r.returncode, 0, "%s: %s%s" % (argv, r.stdout, r.stderr))
        return r

    def dpkg(self, *args):
        r = self.ok("dpkg", "--force-depends", *args)
        # dpkg says nothing it would say about a left-over directory or a failed script.
        self.assertNotRegex(r.stderr, r"(?i)warning|error", r.stderr)
        return r

    def service_pid(self):
        r = self.root.run("cat", "/run/standin/%s.pid" % UNIT)
        if r.returncode != 0:
            return None
        pid = int(r.stdout)
        return pid if self.root.run("systemctl", "is-active", UNIT).returncode == 0 else None

    def calls(self):
        return self.root.run("cat", "/run/standin/calls").stdout

    def test_install_enable_upgrade_remove_purge(self):
        deb = "/" + os.path.basename(self.deb)
        self.dpkg("-i", deb)
        st = os.stat(self.root.path("/var/lib/awg-corvane"))
        self.assertEqual(st.st_mode & 0o7777, 0o700)
        self.assertIn("daemon-reload", self.calls())
        self.assertIsNone(self.service_pid(), "installed, not enabled, not started")
        # The enforcement timer, by contrast, is enabled and started on installation.
        timer_link = self.root.path("/etc/systemd/system/timers.target.wants/" + TIMER)
        self.assertTrue(os.path.islink(timer_link))
        self.assertIn("start " + TIMER, self.calls())
        self.assertEqual(self.root.run("systemctl", "is-active", TIMER).returncode, 0)

        # The README's step, and its opposite, with the real systemctl.
        r = self.ok("systemctl", "enable", "--now", "awg-corvane-web")
        self.assertNotIn("update-rc.d", r.stderr)
        self.assertTrue(os.path.islink(self.root.path("/etc/systemd/system/multi-user.target.wants/" + UNIT)))
        pid = self.service_pid()
        self.assertIsNotNone(pid)
        self.ok("systemctl", "stop", "awg-corvane-web")
        self.assertIsNone(self.service_pid())
        self.ok("systemctl", "start", "awg-corvane-web")
        pid = self.service_pid()
        self.assertIsNotNone(pid)
        self.root.write("/var/lib/awg-corvane/awg_config", 'SERVER_INTERFACE="awg0"\n', 0o600)

        # An upgrade restarts the running service into the new executable.
        self.dpkg("-i", "/" + os.path.basename(self.next_deb))
        self.assertIn("try-restart awg-corvane-web.service", self.calls())
        new = self.service_pid()
        self.assertIsNotNone(new)
        self.assertNotEqual(new, pid)
        exe = self.root.run("readlink", "/proc/%d/exe" % new).stdout.strip()
        self.assertEqual(exe, "/usr/lib/awg-corvane/awg_corvane")
        r = self.root.sh("tail -c 1 /proc/%d/exe | od -An -tx1" % new)
        self.assertEqual(r.stdout.strip(), "00", "runs the new bytes")

        self.ok("systemctl", "disable", "awg-corvane-web")
        self.assertFalse(os.path.lexists(self.root.path("/etc/systemd/system/multi-user.target.wants/" + UNIT)))
        self.ok("systemctl", "enable", "awg-corvane-web")

        # An admin who turns the timer off keeps it off through an upgrade.
        self.ok("systemctl", "disable", "--now", TIMER)
        self.dpkg("-i", "/" + os.path.basename(self.next_deb))
        self.assertFalse(os.path.lexists(timer_link))
        self.assertNotEqual(self.root.run("systemctl", "is-active", TIMER).returncode, 0)
        self.ok("systemctl", "enable", "--now", TIMER)

        # Remove stops it and keeps the configuration and the state.
        self.dpkg("-r", "awg-corvane")
        self.assertIsNone(self.service_pid())
        self.assertNotEqual(self.root.run("systemctl", "is-active", TIMER).returncode, 0)
        self.assertIn("stop awg-corvane-web.service", self.calls())
        self.assertTrue(os.path.exists(self.root.path("/etc/awg-corvane/credentials")))
        self.assertTrue(os.path.exists(self.root.path("/var/lib/awg-corvane/awg_config")))
        self.assertFalse(os.path.exists(self.root.path("/usr/lib/awg-corvane/awg_corvane")))

        # Purge removes the configuration, keeps the keys and says so.
        r = self.dpkg("-P", "awg-corvane")
        self.assertIn("/var/lib/awg-corvane is kept", r.stdout + r.stderr)
        self.assertTrue(os.path.exists(self.root.path("/var/lib/awg-corvane/awg_config")))
        for gone in ("/etc/awg-corvane/credentials", "/etc/default/awg-corvane", "/lib/systemd/system/" + UNIT,
                     "/etc/systemd/system/" + UNIT, "/lib/systemd/system/" + TIMER,
                     "/etc/systemd/system/timers.target.wants/" + TIMER):
            self.assertFalse(os.path.lexists(self.root.path(gone)), gone)
        self.assertNotIn("awg-corvane", self.root.run("dpkg", "-l", "awg-corvane").stdout.replace(
            "no packages found matching awg-corvane", ""))

        # Installed again, the admin's choice of before holds and the state is found.
        self.dpkg("-i", deb)
        self.assertEqual(self.root.run("awg_corvane", "list").stdout, "No clients registered\n")


class OpenRCTest(unittest.TestCase):
    """cmake --install on a Debian root that has Debian's openrc and no systemd, and the
    web UI's OpenRC script run by it."""

    def setUp(self):
        debs = []
        for name in OPENRC_DEBS:
            found = [f for f in os.listdir(APT_CACHE) if f.startswith(name + "_") and f.endswith(".deb")]
            if not found:
                self.fail("%s_*.deb is not in %s: run scripts/setup" % (name, APT_CACHE))
            debs.append(os.path.join(APT_CACHE, sorted(found)[-1]))
        self.root = ThrowawayRoot(binds=[ROOT, BUILD])
        self.addCleanup(self.root.close)
        for deb in debs:
            shutil.copy(deb, self.root.root)
        r = self.root.sh("dpkg -i --force-depends /*.deb >/dev/null && rm -f /lib/systemd/systemd /*.deb")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.root.run("cmake", "--install", BUILD, "--prefix", "/usr")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("/etc/init.d/awg-corvane-web", r.stdout)
        # As on Alpine, where the network service provides "net".
        self.root.write("/etc/init.d/net", "#!/sbin/openrc-run\ndepend() { provide net; }\n"
                        "start() { return 0; }\n", 0o755)
        self.root.sh("mkdir -p /run/openrc && touch /run/openrc/softlevel")
        self.addCleanup(self.root.run, "rc-service", "awg-corvane-web", "stop")

    def rc(self, *args):
        return self.root.run("rc-service", "awg-corvane-web", *args)

    def web_pid(self):
        r = self.root.run("pgrep", "-f", "lib/awg-corvane/awg_corvane web")
        pids = r.stdout.split()
        return int(pids[0]) if pids else None

    def status(self, path, user=None, password=None):
        """The HTTP status of a GET to the web UI inside the root, with Basic credentials."""
        script = ("import base64, sys, urllib.request, urllib.error\n"
                  "r = urllib.request.Request('http://127.0.0.1:8181' + sys.argv[1])\n"
                  "if len(sys.argv) > 2:\n"
                  "    r.add_header('Authorization', 'Basic ' + base64.b64encode("
                  "(sys.argv[2] + ':' + sys.argv[3]).encode()).decode())\n"
                  "try:\n    print(urllib.request.urlopen(r, timeout=10).status)\n"
                  "except urllib.error.HTTPError as e:\n    print(e.code)\n")
        argv = ["python3", "-c", script, path] + ([user, password] if user else [])
        for _ in range(50):
            r = self.root.run(*argv)
            if r.returncode == 0:
                return int(r.stdout)
            time.sleep(0.1)
        self.fail(r.stderr)

    def test_start_log_credentials_stop(self):
        password = "p a$s 'q' \"d\" `x` \\n$HOME"
        # Passwords in the forms systemd's EnvironmentFile reads, and what it makes of them.
        forms = {
            "plain": ("AWG_WEB_PASS=" + password.replace("\\", "\\\\") + "  \n", password),
            "double": ('AWG_WEB_PASS="' + re.sub(r'([\\"$`])', r"\\\1", password) + '"\n', password),
            "single": ("AWG_WEB_PASS='p a$s \"d\" \\n $HOME '\n", 'p a$s "d" \\n $HOME '),
        }
        self.root.write("/etc/conf.d/awg-corvane-web", "AWG_WEB_ADDR=127.0.0.1:8181\nAWG_WEB_THEME=glass\n")
        for name, (line, password) in forms.items():
            with self.subTest(form=name):
                self.root.write("/etc/awg-corvane/credentials", "# set\nAWG_WEB_USER=admin\n" + line +
                                "OTHER=$(touch /tmp/ran)\n", 0o600)
                r = self.rc("start")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                pid = None
                for _ in range(50):
                    pid = self.web_pid()
                    if pid:
                        break
                    time.sleep(0.1)
                self.assertIsNotNone(pid, self.root.run("cat", "/var/log/awg-corvane-web.log").stdout)
                # The server asks for exactly these credentials: it removes them from its
                # environment, so they are tried over HTTP.
                self.assertEqual(self.status("/api/status"), 401)
                self.assertEqual(self.status("/api/status", "admin", password + "x"), 401)
                self.assertEqual(self.status("/api/status", "admin", password), 200)
                environ = dict(kv.split("=", 1) for kv in self.root.read(
                    "/proc/%d/environ" % pid).split("\0") if "=" in kv)
                self.assertEqual(environ.get("AWG_WEB_THEME"), "glass")
                self.assertNotIn("OTHER", environ)
                self.assertFalse(os.path.exists(self.root.path("/tmp/ran")), "nothing ran")
                for _ in range(50):
                    log = self.root.run("cat", "/var/log/awg-corvane-web.log").stdout
                    if "HTTP Basic auth enabled" in log:
                        break
                    time.sleep(0.1)
                self.assertIn("listening on http://127.0.0.1:8181 (theme: glass", log)
                self.assertIn("HTTP Basic auth enabled", log)
                r = self.rc("stop")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                for _ in range(50):
                    if not self.web_pid():
                        break
                    time.sleep(0.1)
                self.assertIsNone(self.web_pid())

    def test_port_in_use_is_in_the_log(self):
        self.root.write("/etc/conf.d/awg-corvane-web", "AWG_WEB_ADDR=127.0.0.1:8182\n")
        holder = subprocess.Popen(["nsenter", "-t", str(self.root.pid), "-n", "python3", "-c",
                                   "import socket,time; s=socket.socket(); s.bind(('127.0.0.1',8182)); "
                                   "s.listen(); print('bound', flush=True); time.sleep(60)"],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "bound")
        self.rc("start")
        log = ""
        for _ in range(50):
            log = self.root.run("cat", "/var/log/awg-corvane-web.log").stdout
            if "ERROR: " in log:
                break
            time.sleep(0.1)
        self.assertRegex(log, r"ERROR: web server error: .*(in use|127\.0\.0\.1:8182)")


if __name__ == "__main__":
    unittest.main()
