"""A private host for black-box tests of awg_corvane (see README.md).

A Host is a mount namespace with an overlay over /etc and private /run and
/tmp, plus a fresh network namespace, both kept alive by namespace files
bind-mounted into the host's own tmpfs directory. Commands run inside through
nsenter with the stand-ins of bin/ first on PATH. Everything the host made is
undone by close(): its processes (found by namespace), its mounts and its
directory, also when a test fails, is interrupted or its process died earlier
(stale hosts are reaped by the next one).
"""

import atexit
import base64
import ctypes
import fcntl
import http.client
import json
import os
import os as _os  # Host() takes a parameter named os
import secrets
import shutil
import signal
import socket
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.join(HERE, "bin")
ROOT = os.environ.get("AWG_SANDBOX_ROOT", "/var/tmp/awg-sandbox")
MARK = "AWG_SANDBOX"  # environment entry carried by every process a host starts
NSENTER = "/usr/bin/nsenter"
IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "/sbin/ip"
CLONE_NEWNET = 0x40000000
# Where scripts/setup-amneziawg installs the real AmneziaWG (2.0) and the 1.0 build for the
# compatibility tests; an empty value means none.
REAL_PREFIX = os.environ.get("AWG_REAL_PREFIX", "/opt/amneziawg")
REAL1_PREFIX = os.environ.get("AWG_REAL1_PREFIX", "/opt/amneziawg1")

OS_RELEASES = {
    "ubuntu": 'PRETTY_NAME="Ubuntu 22.04.4 LTS"\nNAME="Ubuntu"\nVERSION_ID="22.04"\n'
              'VERSION="22.04.4 LTS (Jammy Jellyfish)"\nID=ubuntu\nID_LIKE=debian\n',
    "debian": 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\n'
              'VERSION_ID="12"\nVERSION="12 (bookworm)"\nID=debian\n',
    "alpine": 'NAME="Alpine Linux"\nID=alpine\nVERSION_ID=3.19.1\nPRETTY_NAME="Alpine Linux v3.19"\n',
    "unsupported": 'NAME="Fedora Linux"\nVERSION_ID=39\nID=fedora\n',
    "ubuntu-quoted": 'ID="ubuntu"\nVERSION_ID="22.04"\n',
    "ubuntu-single-quoted": "ID='ubuntu'\nVERSION_ID='22.04'\n",
    "ubuntu-mixed-quotes": "ID=\"ubuntu'\nVERSION_ID=22.04\n",
    "ubuntu-no-version": "ID=ubuntu\nNAME=Ubuntu\n",
    "ubuntu-capital": "ID=Ubuntu\nVERSION_ID=22.04\n",
    "mint": "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\nVERSION_ID=21.3\n",
}

# Builds the private world inside the new namespaces. Paths under /tmp that
# must stay visible (the tree, the tool, the host directory) are carried
# over the fresh /tmp as bind mounts; $@ lists them.
SETUP = r"""
set -eux
dir=$1; top=$2; shift 2
# Other hosts' directories and namespace files (ip netns ones too) are dropped
# from this copy of the mount table, so it keeps none of them alive.
for m in $( { findmnt -rn -t nsfs -o TARGET; findmnt -rn -o TARGET | grep -F "$ROOT/"; } | sort -ru); do
  case $m in "$top"|"$top"/*) ;; *) umount -l "$m" 2>/dev/null || true ;; esac
done
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/etc/upper,workdir=$dir/etc/work" /etc
mount -t sysfs sysfs /sys
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/wireguard /run/lock /run/sandbox
mount --bind "$dir" /run/sandbox
i=0
for p in "$@"; do mkdir -p "/run/.keep/$i"; mount --rbind "$p" "/run/.keep/$i"; i=$((i+1)); done
mount -t tmpfs -o mode=1777 tmpfs /tmp
i=0
for p in "$@"; do mkdir -p "$p"; mount --move "/run/.keep/$i" "$p"; i=$((i+1)); done
rm -rf /run/.keep
rm -f /etc/os-release
cp "$dir/fixture/os-release" /etc/os-release
rm -rf /etc/sysctl.d
mkdir -m 0755 /etc/sysctl.d
# Name lookups are refused at once on loopback: no resolver beyond the sandbox is ever reached,
# and with a test's default route each lookup would wait for one to time out.
rm -f /etc/resolv.conf
echo 'nameserver 127.0.0.1' > /etc/resolv.conf
if [ -e "$dir/fixture/amnezia" ]; then mkdir -p /etc/amnezia/amneziawg; chmod 0700 /etc/amnezia/amneziawg; fi
/usr/sbin/ip link set lo up
"""

def qr_text_of(decoded, image, scale):
    """What a QR code holds, from zbarimg's reading of it and the image itself: zbar reads the
    code's padding as one more segment (a few stray digits or letters after the text) when the
    data leaves too little room for the whole end marker. The text is the longest start of the
    reading that qrencode draws into this very image; the reading as it is when none does (an
    image drawn otherwise)."""
    for cut in range(min(len(decoded), 24) + 1):
        text = decoded[:len(decoded) - cut]
        drawn = subprocess.run(["qrencode", "-s", str(scale), "-o", "-"], input=text,
                               capture_output=True, timeout=30)
        if drawn.returncode == 0 and drawn.stdout == image:
            return text
    return decoded


class RealImplementation:
    """What real mode runs behind awg and awg-quick.

    name: "amneziawg" (the real AmneziaWG built into prefix, first on PATH) or
    "wireguard" (Debian's wg, wg-quick and wireguard-go behind shims that drop the
    AmneziaWG keys); None when neither is installed. amnezia is True for the first, and
    version then says which protocol the build speaks: 2 when its BUILDINFO says
    "AmneziaWG 2.0", else 1 (builds before 2.0 wrote no such line).
    """

    def __init__(self, prefix=None):
        prefix = REAL_PREFIX if prefix is None else prefix
        self.prefix = prefix
        bin_dir = os.path.join(prefix, "bin") if prefix else None
        self.bin_dir, self.buildinfo, self.version = None, "", None
        if bin_dir and all(os.access(os.path.join(bin_dir, p), os.X_OK)
                           for p in ("amneziawg-go", "awg", "awg-quick")):
            self.name, self.bin_dir = "amneziawg", bin_dir
            try:
                with open(os.path.join(prefix, "BUILDINFO")) as f:
                    self.buildinfo = f.read()
            except OSError:
                pass
            self.version = 2 if "AmneziaWG 2.0" in self.buildinfo.splitlines() else 1
        elif all(shutil.which(p, path="/usr/sbin:/usr/bin:/sbin:/bin") for p in ("wg", "wg-quick", "wireguard-go")):
            self.name = "wireguard"
        else:
            self.name = None
        self.amnezia = self.name == "amneziawg"
        self.usable = self.name is not None and os.path.exists("/dev/net/tun")

    def describe(self):
        """One line saying what real mode uses."""
        if self.name == "amneziawg":
            built = [l for l in self.buildinfo.splitlines() if l.startswith("amneziawg-go:")]
            return "real mode: AmneziaWG from %s (%s)" % (self.bin_dir, built[0] if built else "no BUILDINFO")
        if self.name == "wireguard":
            return ("real mode: Debian's WireGuard behind shims that drop Jc, Jmin, Jmax, S1, S2, H1-H4 "
                    "(no AmneziaWG build in %s)" % (self.prefix or "AWG_REAL_PREFIX"))
        return "real mode: unavailable (neither %s nor wireguard-tools and wireguard-go)" % (self.prefix or "a build")


_real = None
_builds = None


def real_implementation():
    """The RealImplementation of this machine (looked up once)."""
    global _real
    if _real is None:
        _real = RealImplementation()
    return _real


def amnezia_builds():
    """The real AmneziaWG builds real mode can run, by protocol version: the one in REAL_PREFIX,
    and the one in REAL1_PREFIX for a version the first is not; none when real mode runs
    Debian's WireGuard."""
    global _builds
    if _builds is None:
        _builds = {}
        if real_implementation().amnezia:
            for impl in (real_implementation(), RealImplementation(REAL1_PREFIX) if REAL1_PREFIX else None):
                if impl is not None and impl.amnezia:
                    _builds.setdefault(impl.version, impl)
    return _builds


def _versions(awg):
    return () if awg is None else (awg,) if isinstance(awg, int) else tuple(awg)


def skip_unless_real(amnezia=False, awg=None):
    """unittest decorator: skips unless real mode can run here (with amnezia=True: only on the
    real AmneziaWG, for what Debian's WireGuard cannot show; with awg=1, 2 or (1, 2): only where
    builds of those protocol versions are installed)."""
    import unittest
    impl = real_implementation()
    if not impl.usable:
        return unittest.skip(impl.describe())
    if amnezia and not impl.amnezia:
        return unittest.skip("needs the real AmneziaWG; " + impl.describe())
    missing = [v for v in _versions(awg) if v not in amnezia_builds()]
    if missing:
        return unittest.skip("needs a real AmneziaWG %s build (%s)" % (
            " and ".join("%d.0" % v for v in missing), "AWG_REAL_PREFIX, AWG_REAL1_PREFIX"))
    return lambda f: f


_live = set()
_libc = ctypes.CDLL(None, use_errno=True)


class Result:
    """Outcome of a command run inside: exit status (negative: killed by that signal), stdout, stderr."""

    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr

    def __repr__(self):
        return "Result(status=%r, stdout=%r, stderr=%r)" % (self.status, self.stdout, self.stderr)

    def __iter__(self):
        return iter((self.status, self.stdout, self.stderr))


class Call(dict):
    """One logged stand-in call: prog, args, env, env_dups, stdin, files, fault."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name)


def _start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def _pids_in(inodes):
    """Processes living in any of the namespaces with these inodes."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) == os.getpid():
            continue
        for kind in ("net", "mnt"):
            try:
                ino = os.stat("/proc/%s/ns/%s" % (d, kind)).st_ino
            except OSError:
                continue
            if ino in inodes:
                found.append(int(d))
                break
    return found


def _mounts_under(path):
    with open("/proc/self/mountinfo") as f:
        targets = [line.split()[4] for line in f]
    return [t for t in targets if t == path or t.startswith(path + "/")]


def _teardown_dir(d):
    """Kills what lives in the namespaces of host directory d, unmounts and removes it."""
    # The namespaces are held open while their processes are killed: a namespace
    # freed meanwhile (another process reaping the same directory) would give its
    # inode number to a new one, and we would kill a stranger.
    nsdir = os.path.join(d, "ns")
    nsfs = os.stat("/proc/self/ns/net").st_dev
    held, inodes = [], set()
    try:
        for f in sorted(os.listdir(nsdir)) if os.path.isdir(nsdir) else []:
            try:
                fd = os.open(os.path.join(nsdir, f), os.O_RDONLY | os.O_CLOEXEC)
            except OSError:
                continue
            held.append(fd)
            st = os.fstat(fd)
            if st.st_dev == nsfs:
                inodes.add(st.st_ino)
        for _ in range(100):
            pids = _pids_in(inodes) if inodes else []
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
    finally:
        for fd in held:
            os.close(fd)
    for m in sorted(_mounts_under(d), key=len, reverse=True):
        subprocess.call(["umount", "-l", m], stderr=subprocess.DEVNULL)
    shutil.rmtree(d, ignore_errors=True)


def _host_dirs(root, alive):
    if not os.path.isdir(root):
        return []
    found = []
    for name in sorted(os.listdir(root)):
        d = os.path.join(root, name)
        try:
            with open(os.path.join(d, "owner")) as f:
                pid, start = f.read().split()
            live = _start_time(int(pid)) == start
        except (OSError, ValueError):
            # A directory without a readable owner is half made, or its tmpfs is
            # already gone; only count it as stale once nothing can be creating it.
            try:
                live = time.time() - os.stat(d).st_mtime < 60
            except OSError:
                continue
        if live == alive:
            found.append(d)
    return found


def live_dirs(root=ROOT):
    """Host directories under root whose owning test process still runs."""
    return _host_dirs(root, True)


def stale_dirs(root=ROOT):
    """Host directories under root left behind by test processes that are gone."""
    return _host_dirs(root, False)


def reap_stale(root=ROOT):
    """Tears down host directories whose owning test process is gone. Returns their paths."""
    reaped = stale_dirs(root)
    for d in reaped:
        _teardown_dir(d)
    return reaped


def _close_all():
    # A forked child inherits the set; only the process that made a host closes it.
    for h in list(_live):
        if h._creator == os.getpid():
            h.close()


def _on_signal(signum, frame):
    _close_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


atexit.register(_close_all)
for _s in (signal.SIGTERM, signal.SIGHUP):
    if signal.getsignal(_s) in (signal.SIG_DFL, None):
        signal.signal(_s, _on_signal)


def _ns_socket(netns, family=socket.AF_INET, kind=socket.SOCK_STREAM, proto=0):
    """A socket created inside network namespace file netns (from a short-lived thread)."""
    out = {}

    def work():
        try:
            fd = os.open(netns, os.O_RDONLY | os.O_CLOEXEC)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    e = ctypes.get_errno()
                    raise OSError(e, "setns(%s): %s" % (netns, os.strerror(e)))
            finally:
                os.close(fd)
            out["sock"] = socket.socket(family, kind, proto)
        except BaseException as e:
            out["err"] = e

    t = threading.Thread(target=work)
    t.start()
    t.join()
    if "err" in out:
        raise out["err"]
    return out["sock"]


class Namespace:
    """A mount + network namespace pair (or a network namespace alone) kept by files in dir."""

    def __init__(self, owner, name, mount=True, os_release=None, amnezia=True, real_bin=None):
        self.owner, self.name = owner, name
        self.real_bin = real_bin  # the real AmneziaWG's bin directory, first on PATH
        self.dir = os.path.join(owner.dir, name) if name else owner.dir
        self.netns = os.path.join(owner.dir, "ns", (name or "host") + ".net")
        self.mntns = os.path.join(owner.dir, "ns", (name or "host") + ".mnt") if mount else None
        for f in filter(None, (self.netns, self.mntns)):
            open(f, "w").close()
        if not mount:
            subprocess.run(["unshare", "--net=" + self.netns, IP, "link", "set", "lo", "up"], check=True)
            return
        for d in ("etc/upper", "etc/work", "fixture", "state"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        with open(os.path.join(self.dir, "fixture", "os-release"), "w") as f:
            f.write(os_release)
        if amnezia:
            open(os.path.join(self.dir, "fixture", "amnezia"), "w").close()
        keep = sorted({p for p in (HERE, owner.bin_dir, real_bin, self.dir) if p and (p + "/").startswith("/tmp/")})
        r = subprocess.run(["unshare", "--mount=" + self.mntns, "--net=" + self.netns, "--propagation", "private",
                            "bash", "-c", SETUP, "setup", self.dir, owner.dir] + keep,
                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ROOT": ROOT},
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise RuntimeError("sandbox setup failed (%s): %s%s" % (r.returncode, r.stdout, r.stderr))

    def _env(self, env):
        path = BIN + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
        if self.real_bin and self.owner.log_tools:
            path = BIN + ":" + self.real_bin + path[len(BIN):]
        elif self.real_bin:
            path = self.real_bin + ":" + path
        e = {"PATH": path,
             "HOME": "/root", "LANG": "C.UTF-8", "TERM": "dumb", MARK: self.owner.dir,
             "AWG_CORVANE_DIR": self.owner.prog_dir}
        e.update(env or {})
        return [k + "=" + v for k, v in e.items() if v is not None]

    def argv(self, argv, env=None, cwd=None):
        """The command line that runs argv inside with the sandbox environment."""
        ns = ["--net=" + self.netns]
        if self.mntns:
            ns.insert(0, "--mount=" + self.mntns)
        return [NSENTER] + ns + ["--wd=" + (cwd or self.owner.prog_dir), "--", "/usr/bin/env", "-i"] + \
            self._env(env) + list(argv)

    def popen(self, argv, env=None, cwd=None, **kw):
        """Starts argv inside; the process is killed when the host closes."""
        p = subprocess.Popen(self.argv(argv, env, cwd), **kw)
        self.owner._procs.append(p)
        return p

    def exec(self, argv, stdin=None, env=None, cwd=None, timeout=120):
        """Runs argv inside and returns a Result; stdin is text or bytes, or None for no input."""
        binary = isinstance(stdin, bytes)
        text = {} if binary else {"encoding": "utf-8", "errors": "replace"}
        p = self.popen(argv, env, cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, **text)
        try:
            out, err = p.communicate(stdin if stdin is not None else ("" if not binary else b""), timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            raise AssertionError("timed out after %ss: %s\nstdout: %s\nstderr: %s" % (timeout, argv, out, err))
        finally:
            self.owner._procs.remove(p)
        return Result(p.returncode, out, err)

    def sh(self, script, **kw):
        """Runs a bash script inside."""
        return self.exec(["/bin/bash", "-c", script], **kw)

    def check(self, argv, **kw):
        """exec() that raises unless the command exits 0; returns its stdout."""
        r = self.exec(argv, **kw)
        if r.status != 0:
            raise AssertionError("%s failed (%s): %s%s" % (argv, r.status, r.stdout, r.stderr))
        return r.stdout

    def socket(self, family=socket.AF_INET, kind=socket.SOCK_STREAM, proto=0):
        """A socket that lives in this network namespace."""
        return _ns_socket(self.netns, family, kind, proto)

    def calls(self, prog=None):
        """Logged stand-in calls in order, optionally only those of prog."""
        try:
            with open(os.path.join(self.dir, "calls.jsonl")) as f:
                calls = [Call(json.loads(l)) for l in f if l.strip()]
        except FileNotFoundError:
            return []
        return [c for c in calls if prog is None or c["prog"] == prog]

    def argvs(self, prog=None):
        """[prog] + args of every logged call (of prog), in order."""
        return [[c["prog"]] + c["args"] for c in self.calls(prog)]

    def clear_calls(self):
        open(os.path.join(self.dir, "calls.jsonl"), "w").close()

    # Files inside the mount namespace, as the tool sees them.

    def read(self, path):
        """Content of the file at path inside, as text."""
        return self.check(["/bin/cat", "--", path])

    def read_bytes(self, path):
        r = self.exec(["/bin/cat", "--", path], stdin=b"")
        if r.status != 0:
            raise FileNotFoundError(path)
        return r.stdout

    def exists(self, path):
        return self.exec(["/usr/bin/test", "-e", path]).status == 0

    def mode(self, path):
        """Permission bits of path inside, e.g. 0o600."""
        return int(self.check(["/usr/bin/stat", "-c", "%a", "--", path]).strip(), 8)

    def listdir(self, path):
        return sorted(self.check(["/bin/ls", "-A", "--", path]).split("\n")[:-1])

    def write(self, path, data, mode=0o644):
        """Writes a file inside (parents created), replacing what was there."""
        self.check(["/bin/bash", "-c", 'mkdir -p -- "$(dirname -- "$1")" && cat > "$1" && chmod "$2" -- "$1"',
                    "write", path, "%o" % mode], stdin=data)

    def remove(self, path):
        self.check(["/bin/rm", "-rf", "--", path])

    def add_default_route(self, iface="eth0", kind="veth", address="192.0.2.2/24", gateway="192.0.2.1"):
        """Adds interface iface (a veth whose peer is iface-peer, or a dummy where the kernel has them)
        with address and a default route through it."""
        if kind == "veth":
            self.check([IP, "link", "add", iface, "type", "veth", "peer", "name", iface + "-peer"])
            self.check([IP, "link", "set", iface + "-peer", "up"])
        else:
            self.check([IP, "link", "add", iface, "type", kind])
        self.check([IP, "addr", "add", address, "dev", iface])
        self.check([IP, "link", "set", iface, "up"])
        self.check([IP, "route", "add", "default", "via", gateway, "dev", iface])


class Web:
    """awg_corvane web running inside a host; request() talks to it from the host's network namespace."""

    def __init__(self, host, proc, port, out, err):
        self.host, self.proc, self.port = host, proc, port
        self._out, self._err = out, err
        self._forward = None

    def connection(self, timeout=30, source=None):
        """An http.client connection whose socket lives in the host's network namespace, made
        from the loopback address source (e.g. "127.0.0.9") when given."""
        ns = self.host.ns

        class Conn(http.client.HTTPConnection):
            def connect(self):
                s = ns.socket()
                s.settimeout(self.timeout)
                if source:
                    s.bind((source, 0))
                s.connect((self.host, self.port))
                self.sock = s

        return Conn("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, auth=None, timeout=30, source=None):
        """Sends one request; body may be bytes, text, or a dict/list sent as JSON; auth is (user, password);
        source is the client's loopback address."""
        headers = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        if isinstance(body, str):
            body = body.encode()
        if auth is not None:
            headers["Authorization"] = "Basic " + base64.b64encode(("%s:%s" % auth).encode()).decode()
        c = self.connection(timeout, source)
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
        finally:
            c.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body=body, **kw)

    def put(self, path, body=None, **kw):
        return self.request("PUT", path, body=body, **kw)

    def delete(self, path, **kw):
        return self.request("DELETE", path, **kw)

    def url(self):
        """A http://127.0.0.1:PORT/ address on this machine's loopback that is relayed into the host."""
        if self._forward is None:
            self._forward = _Forwarder(self.host.ns, self.port)
        return "http://127.0.0.1:%d" % self._forward.port

    def output(self):
        """(stdout, stderr) of the server so far."""
        with open(self._out) as o, open(self._err) as e:
            return o.read(), e.read()

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Stops the server and returns its exit status (negative: the signal)."""
        if self._forward:
            self._forward.close()
            self._forward = None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    @property
    def text(self):
        return self.body.decode()

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Response(%r, %r, %r)" % (self.status, self.headers, self.body[:200])


class _Forwarder:
    """Relays a loopback port of this machine into a port of a network namespace."""

    def __init__(self, ns, port):
        self.ns, self.target = ns, port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            try:
                s = self.ns.socket()
                s.connect(("127.0.0.1", self.target))
            except OSError:
                c.close()
                continue
            done = []
            for src, dst in ((c, s), (s, c)):
                threading.Thread(target=self._pump, args=(src, dst, done), daemon=True).start()

    @staticmethod
    def _pump(src, dst, done):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        done.append(src)
        if len(done) == 2:  # the second direction to end closes both sockets
            src.close()
            dst.close()

    def close(self):
        self.closed = True
        self.listener.close()


class Host:
    """A private host for one test; use as a context manager.

    os: a key of OS_RELEASES, or os_release= the file's exact text.
    real: the host is the "srv" end of a three-namespace network running the real
    AmneziaWG, or without its build Debian's WireGuard behind shims (see README.md).
    log_tools: in real mode on AmneziaWG, awg and awg-quick calls go through the
    logging stand-ins, which hand them over to the real programs.
    awg: the AmneziaWG protocol version srv runs, 1 or 2; None: the default build in real
    mode, 1.0 for the simulated awg. client_awg: the same for cli (None: as srv).
    """

    def __init__(self, os="ubuntu", os_release=None, amnezia_dir=True, real=False, kernel="6.8.0-45-generic",
                 binary=None, log_tools=False, awg=None, client_awg=None):
        self.os_release = os_release if os_release is not None else OS_RELEASES[os]
        self.amnezia_dir, self.real, self.kernel = amnezia_dir, real, kernel
        self.binary = binary or _os.environ.get("AWG_CORVANE_BIN")
        self.bin_dir = _os.path.dirname(_os.path.abspath(self.binary)) if self.binary else None
        self.dir = None
        self._procs = []
        self._webs = []
        impl = real_implementation()
        self.real_impl = impl.name if real else None
        self.amnezia = bool(real and impl.amnezia)
        srv, cli = self._build_for(awg), self._build_for(client_awg if client_awg is not None else awg)
        self.real_bin = srv.bin_dir if srv else None  # first on PATH of srv
        self.cli_bin = cli.bin_dir if cli else None  # and of cli
        # The protocol srv speaks: the build's, the simulated awg's, None on Debian's WireGuard.
        self.awg_version = srv.version if srv else None if real else awg or 1
        self.log_tools = log_tools  # the logging stand-ins before real_bin, handing over to it

    def _build_for(self, version):
        """The real AmneziaWG build a namespace runs: the default one, or the one of version."""
        if not self.amnezia:
            if self.real and version is not None:
                raise RuntimeError("AmneziaWG %d.0 asked for, but real mode runs %s" % (
                    version, real_implementation().describe()))
            if version not in (None, 1, 2):
                raise ValueError("awg= takes 1 or 2, not %r" % (version,))
            return None
        if version is None:
            return real_implementation()
        build = amnezia_builds().get(version)
        if build is None:
            raise RuntimeError("no AmneziaWG %d.0 build (AWG_REAL_PREFIX=%s, AWG_REAL1_PREFIX=%s); "
                               "skip with sandbox.skip_unless_real(awg=%d)" % (version, REAL_PREFIX, REAL1_PREFIX,
                                                                              version))
        return build

    # ------------------------------------------------------------ lifecycle

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        os.makedirs(ROOT, exist_ok=True)
        reap_stale()
        self._creator = os.getpid()
        self.dir = os.path.join(ROOT, "h%d-%s" % (os.getpid(), secrets.token_hex(3)))
        os.mkdir(self.dir)
        _live.add(self)
        try:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", self.dir], check=True)
            subprocess.run(["mount", "--make-private", self.dir], check=True)
            with open(os.path.join(self.dir, "owner"), "w") as f:
                f.write("%d %s\n" % (os.getpid(), _start_time(os.getpid())))
            os.mkdir(os.path.join(self.dir, "ns"))
            self.prog_dir = os.path.join(self.dir, "prog")
            os.mkdir(self.prog_dir)
            self.ns = Namespace(self, None, os_release=self.os_release, amnezia=self.amnezia_dir,
                                real_bin=self.real_bin)
            self.state_dir = os.path.join(self.dir, "state")
            self._save("faults.json", [])
            self._save("mode.json", self._mode())
            self._save("host.json", {"kernel": self.kernel})
            if self.real:
                self._build_network()
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        """Stops everything the host started and removes it. Safe to call twice."""
        if self.dir is None:
            return
        for w in self._webs:
            try:
                w.stop(timeout=5)
            except Exception:
                pass
        for p in self._procs:
            if p.poll() is None:
                p.kill()
        for p in self._procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                pass
        _teardown_dir(self.dir)
        try:
            os.rmdir(self.dir)
        except OSError:
            pass
        _live.discard(self)
        self.dir = None

    # ------------------------------------------------------------ running things inside

    def run(self, args, stdin=None, env=None, timeout=120):
        """Runs awg_corvane with args inside; returns Result(status, stdout, stderr)."""
        return self.ns.exec([self._binary()] + list(args), stdin=stdin, env=env, timeout=timeout)

    def exec(self, argv, **kw):
        return self.ns.exec(argv, **kw)

    def sh(self, script, **kw):
        return self.ns.sh(script, **kw)

    def check(self, argv, **kw):
        return self.ns.check(argv, **kw)

    def popen(self, argv, **kw):
        return self.ns.popen(argv, **kw)

    def read(self, path):
        return self.ns.read(path)

    def read_bytes(self, path):
        return self.ns.read_bytes(path)

    def write(self, path, data, mode=0o644):
        self.ns.write(path, data, mode)

    def exists(self, path):
        return self.ns.exists(path)

    def mode(self, path):
        return self.ns.mode(path)

    def listdir(self, path):
        return self.ns.listdir(path)

    def remove(self, path):
        self.ns.remove(path)

    def add_default_route(self, iface="eth0", **kw):
        self.ns.add_default_route(iface, **kw)

    def write_config(self, name, text, mode=0o600):
        """Writes /etc/amnezia/amneziawg/<name> inside."""
        self.write("/etc/amnezia/amneziawg/" + name, text, mode)

    def sysctl(self, key):
        """A kernel setting as seen inside, e.g. sysctl("net.ipv4.ip_forward") -> "0"."""
        return self.read("/proc/sys/" + key.replace(".", "/")).strip()

    def make_sysctl_readonly(self):
        """Makes /proc/sys read-only inside, so that sysctl -w fails as in an unprivileged container."""
        self.check(["/bin/sh", "-c", "mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys"])

    def tmp_files(self, prefix=""):
        """Names in the host's private /tmp that start with prefix."""
        return [n for n in self.listdir("/tmp") if n.startswith(prefix)]

    def decode_qr(self, path, scale=8):
        """The exact bytes held by the QR code in the PNG image at path (inside), drawn by
        qrencode with -s scale as the tool draws a client's image."""
        r = self.exec(["/usr/bin/zbarimg", "--raw", "-q", "-Sbinary", path], stdin=b"")
        if r.status != 0:
            raise AssertionError("zbarimg %s failed (%s): %r" % (path, r.status, r.stderr))
        return qr_text_of(r.stdout, self.read_bytes(path), scale)

    def start_web(self, args=(), env=None, port=8080, wait=True, timeout=15):
        """Starts awg_corvane web --addr 127.0.0.1:PORT [args] inside and waits until it accepts connections."""
        n = len(self._webs)
        out = os.path.join(self.dir, "web%d.out" % n)
        err = os.path.join(self.dir, "web%d.err" % n)
        argv = [self._binary(), "web", "--addr", "127.0.0.1:%d" % port] + list(args)
        with open(out, "w") as o, open(err, "w") as e:
            p = self.popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=o, stderr=e)
        w = Web(self, p, port, out, err)
        self._webs.append(w)
        deadline = time.time() + timeout
        while wait:
            if p.poll() is not None:
                o, e = w.output()
                raise AssertionError("web exited with %s\nstdout: %s\nstderr: %s" % (p.returncode, o, e))
            s = self.ns.socket()
            try:
                s.connect(("127.0.0.1", port))
                break
            except OSError:
                if time.time() > deadline:
                    raise AssertionError("web did not listen on port %d within %ss" % (port, timeout))
                time.sleep(0.05)
            finally:
                s.close()
        return w

    def _binary(self):
        if not self.binary or not os.path.exists(self.binary):
            raise AssertionError("AWG_CORVANE_BIN does not name the built awg_corvane (%r)" % self.binary)
        return os.path.abspath(self.binary)

    # ------------------------------------------------------------ the log and faults

    def calls(self, prog=None):
        return self.ns.calls(prog)

    def argvs(self, prog=None):
        return self.ns.argvs(prog)

    def clear_calls(self):
        self.ns.clear_calls()

    def inject(self, prog, args=(), call=1, times=1, status=None, signal=None, sleep=None, stdout=None,
               stderr=None):
        """From now on, the call-th call of prog whose arguments start with args (and the times-1 after it;
        times=None: all after it) sleeps for sleep seconds, prints stdout/stderr, then is killed by
        signal or exits with status; with neither it goes on normally."""
        with _StateLock(self.state_dir):
            faults = self._load("faults.json")
            faults.append({"prog": prog, "args": list(args), "call": call, "times": times, "seen": 0,
                           "status": status, "signal": int(signal) if signal else None, "sleep": sleep,
                           "stdout": stdout, "stderr": stderr})
            self._save("faults.json", faults)

    def fail(self, prog, status=1, args=(), call=1, times=1, stderr=None, signal=None):
        """Makes a call of prog fail with exit status, or be killed by signal (see inject)."""
        self.inject(prog, args, call, times, status=None if signal else status, signal=signal,
                    stderr=stderr if stderr is not None else "%s: injected failure\n" % prog)

    def delay(self, prog, seconds, args=(), call=1, times=1):
        """Makes a call of prog sleep before it does its work (see inject)."""
        self.inject(prog, args, call, times, sleep=seconds)

    # ------------------------------------------------------------ the simulated AmneziaWG state

    def iface(self, name):
        """The simulated interface's record (up, private_key, listen_port, peers, hooks), or None."""
        return self._load("awg.json", {}).get(name)

    def is_up(self, name="awg0"):
        i = self.iface(name)
        return bool(i and i["up"])

    def peers(self, name="awg0"):
        """Public key -> {preshared_key, endpoint, allowed_ips, latest_handshake, rx, tx, keepalive}."""
        i = self.iface(name)
        return i["peers"] if i else {}

    def set_up(self, name="awg0", up=True, private_key="", listen_port="51820"):
        """Marks a simulated interface up (with no peers) or down without awg-quick."""
        with _StateLock(self.state_dir):
            state = self._load("awg.json", {})
            i = state.setdefault(name, {"up": False, "private_key": private_key, "listen_port": listen_port,
                                        "peers": {}, "hooks": []})
            i["up"] = up
            if not up:
                i["peers"] = {}
            self._save("awg.json", state)

    def seed_peer(self, pub, name="awg0", **fields):
        """Adds or updates a live peer: any of preshared_key, endpoint, allowed_ips, latest_handshake, rx, tx,
        keepalive."""
        with _StateLock(self.state_dir):
            state = self._load("awg.json", {})
            i = state[name]
            p = i["peers"].setdefault(pub, {"preshared_key": "(none)", "endpoint": "(none)",
                                            "allowed_ips": "(none)", "latest_handshake": 0, "rx": 0, "tx": 0,
                                            "keepalive": "off"})
            unknown = set(fields) - set(p)
            if unknown:
                raise KeyError("unknown peer fields: %s" % sorted(unknown))
            p.update(fields)
            self._save("awg.json", state)

    def services(self):
        """Service name -> enabled, as systemctl enable and rc-update add left them."""
        return self._load("services.json", {})

    def _mode(self, ns=None):
        """What the stand-ins of ns (default srv) read: simulated (and which protocol the
        simulated awg speaks), or real on which implementation."""
        return {"real": self.real, "impl": self.real_impl, "bin": (ns or self.ns).real_bin,
                "awg": self.awg_version}

    def _load(self, name, default=None):
        try:
            with open(os.path.join(self.state_dir, name)) as f:
                return json.load(f)
        except FileNotFoundError:
            return default

    def _save(self, name, value):
        path = os.path.join(self.state_dir, name)
        with open(path + ".tmp", "w") as f:
            json.dump(value, f, indent=1)
        os.rename(path + ".tmp", path)

    # ------------------------------------------------------------ real mode

    def _build_network(self):
        """srv (this host) --eth0-- wan --eth0-- cli, on documentation ranges; wan routes and has 192.0.2.1 on lo."""
        self.wan = Namespace(self, "wan", mount=False)
        self.cli = Namespace(self, "cli", os_release=OS_RELEASES["debian"], real_bin=self.cli_bin)
        with open(os.path.join(self.cli.dir, "state", "mode.json"), "w") as f:
            json.dump(self._mode(self.cli), f)
        w = self.wan
        w.check([IP, "link", "add", "srv", "type", "veth", "peer", "name", "eth0", "netns", self.ns.netns])
        w.check([IP, "link", "add", "cli", "type", "veth", "peer", "name", "eth0", "netns", self.cli.netns])
        w.check(["/bin/sh", "-c", "set -e; ip addr add 198.51.100.1/24 dev srv; ip addr add 203.0.113.1/24 dev cli;"
                 "ip addr add 192.0.2.1/32 dev lo; ip link set srv up; ip link set cli up;"
                 "sysctl -qw net.ipv4.ip_forward=1; ip route add unreachable default"], env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        for ns, addr, gw in ((self.ns, "198.51.100.2/24", "198.51.100.1"), (self.cli, "203.0.113.2/24", "203.0.113.1")):
            ns.check([IP, "addr", "add", addr, "dev", "eth0"])
            ns.check([IP, "link", "set", "eth0", "up"])
            ns.check([IP, "route", "add", "default", "via", gw, "dev", "eth0"])

    def second_client(self):
        """cli2: a second client namespace (its own mount namespace too) behind wan, at
        192.0.2.130/25, made on first use; for traffic between two clients of the server."""
        if getattr(self, "cli2", None) is None:
            self.cli2 = Namespace(self, "cli2", os_release=OS_RELEASES["debian"], real_bin=self.cli_bin)
            with open(os.path.join(self.cli2.dir, "state", "mode.json"), "w") as f:
                json.dump(self._mode(self.cli2), f)
            self.wan.check([IP, "link", "add", "cli2", "type", "veth", "peer", "name", "eth0", "netns",
                            self.cli2.netns])
            self.wan.check([IP, "addr", "add", "192.0.2.129/25", "dev", "cli2"])
            self.wan.check([IP, "link", "set", "cli2", "up"])
            c = self.cli2
            c.check(["/bin/sh", "-c", "rm -f /etc/resolv.conf && echo 'nameserver 127.0.0.1' > /etc/resolv.conf"])
            c.check([IP, "addr", "add", "192.0.2.130/25", "dev", "eth0"])
            c.check([IP, "link", "set", "eth0", "up"])
            c.check([IP, "route", "add", "default", "via", "192.0.2.129", "dev", "eth0"])
        return self.cli2

    public_ip = "198.51.100.2"   # srv's eth0 in real mode
    internet_ip = "192.0.2.1"    # an address on wan's loopback, reachable through srv's NAT

    def client_up(self, conf, name="cli0", ns=None):
        """Installs a client .conf (a path on this machine, or the text) in ns (default cli) and
        brings it up there."""
        text = conf
        if "\n" not in conf:
            with open(conf) as f:
                text = f.read()
        ns = ns or self.cli
        ns.write("/etc/amnezia/amneziawg/%s.conf" % name, text, 0o600)
        r = ns.exec(["awg-quick", "up", name])
        if r.status != 0:
            raise AssertionError("client awg-quick up failed: %s%s" % (r.stdout, r.stderr))
        return name

    def client_down(self, name="cli0", ns=None):
        return (ns or self.cli).exec(["awg-quick", "down", name])

    def clients_ping(self, names, name="cli0"):
        """Each client's own .conf up in cli in turn until a ping gets through, then down again:
        one at a time, as each routes everything through its tunnel."""
        for client in names:
            self.client_up(self.client_file(client), name)
            try:
                self.wait_ping()
            finally:
                self.client_down(name)

    def client_reconnect(self, conf=None, name="cli0"):
        """Takes the client down (if up) and up again, from conf or its installed file: a fresh
        session shakes hands at once, where an old one waits up to 15 s after the server lost it
        (a server restart, a peer removed and added again)."""
        self.client_down(name)
        if conf is None:
            conf = self.cli.read("/etc/amnezia/amneziawg/%s.conf" % name)
        return self.client_up(conf, name)

    # ------------------------------------------------------------ real-mode helpers

    INIT_PROMPTS = ("interface", "network", "port", "public_ip", "dns", "mtu", "ipv6")
    OBFUSCATION = ("Jc", "Jmin", "Jmax", "S1", "S2", "H1", "H2", "H3", "H4")

    def init_server(self, obfuscation=None, timeout=90, awg_version=1, signature="", isolate="no",
                    **answers):
        """Runs install-deps, then init-server answering its prompts: answers by INIT_PROMPTS name
        (public_ip defaults to public_ip, ipv6 to "none", the rest to the tool's defaults),
        obfuscation as {"Jc": 4, ...} (missing ones take the generated values), then the protocol
        version (awg_version 1 or 2, "" for the tool's default) and for 2 the signature preset
        ("" for the tool's default), and last whether clients are kept apart (isolate: "no", as
        servers made before the question, "yes", or "" for the tool's default, yes). Raises unless
        both succeed; returns server_config()."""
        unknown = set(answers) - set(self.INIT_PROMPTS) or set(obfuscation or ()) - set(self.OBFUSCATION)
        if unknown:
            raise KeyError("unknown init-server answers: %s" % sorted(unknown))
        answers.setdefault("public_ip", self.public_ip)
        # An IPv4-only server unless a test asks for IPv6 ("" takes the generated prefix).
        answers.setdefault("ipv6", "none")
        lines = [str(answers.get(k, "")) for k in self.INIT_PROMPTS]
        lines += [str((obfuscation or {}).get(k, "")) for k in self.OBFUSCATION]
        lines += [str(awg_version)]
        # The signature question comes only for protocol 2: by default the tool's own, 2 where
        # the host speaks it.
        if str(awg_version) == "2" or (str(awg_version) == "" and self.awg_version == 2):
            lines += [signature]
        lines += [isolate]
        for argv, stdin in ((["install-deps"], None), (["init-server"], "y\n" + "".join(l + "\n" for l in lines))):
            r = self.run(argv, stdin=stdin, timeout=timeout)
            if r.status != 0:
                raise AssertionError("%s failed: %r" % (argv[0], r))
        return self.server_config()

    def server_config(self):
        """The tool's awg_config as {"SERVER_INTERFACE": "awg0", "AWG_JC": "8", ...}."""
        out = {}
        with open(os.path.join(self.prog_dir, "awg_config")) as f:
            for line in f:
                k, eq, v = line.strip().partition("=")
                if eq and not k.startswith("#"):
                    out[k] = v.strip('"')
        return out

    def obfuscation(self):
        """The nine parameters init-server stored: {"Jc": 8, "Jmin": 26, ..., "H4": ...}."""
        cfg = self.server_config()
        return {k: int(cfg["AWG_" + k.upper()]) for k in self.OBFUSCATION}

    def client_file(self, name, ext="conf"):
        """Path (the same inside and out) of a client's .conf or .png the tool wrote."""
        return os.path.join(self.prog_dir, "awg_clients", "%s.%s" % (name, ext))

    def awg_dump(self, iface="awg0", ns=None):
        """`awg show IFACE dump` in ns (default srv), parsed: Dump with .interface and .peers."""
        return Dump((ns or self.ns).check(["awg", "show", iface, "dump"]))

    def ping(self, target="10.0.0.1", count=1, ns=None, timeout=5, interval=0.2, size=None):
        """Pings target from ns (default cli) once with count packets; returns the Result."""
        argv = ["ping", "-n", "-c", str(count), "-i", str(interval), "-W", str(timeout)]
        if size is not None:
            argv += ["-s", str(size)]
        return (ns or self.cli).exec(argv + [target], timeout=timeout * count + 30)

    def wait_ping(self, target="10.0.0.1", tries=20, ns=None):
        """Pings until one reply comes (the first packet starts the handshake); raises after tries."""
        for _ in range(tries):
            r = self.ping(target, ns=ns, timeout=1)
            if r.status == 0:
                return r
        raise AssertionError("no ping reply from %s in %d tries: %r" % (target, tries, r))

    def capture(self, ns=None, iface="eth0"):
        """A Capture (tests/sandbox/capture.py) of iface in ns (default cli); use with `with`."""
        from capture import Capture
        return Capture(ns or self.cli, iface)

    def daemons(self, ns=None):
        """Pids of the userspace implementation (amneziawg-go or wireguard-go) in ns (default srv)."""
        ino = os.stat((ns or self.ns).netns).st_ino
        out = []
        for pid in _pids_in({ino}):
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() in ("amneziawg-go", "wireguard-go"):
                        out.append(pid)
            except OSError:
                pass
        return out


class Dump:
    """A parsed `awg show IFACE dump`: .interface (private_key, public_key, listen_port, fwmark and,
    on AmneziaWG, jc..h4 as ints; on 2.0 also s3, s4 as ints, an H range as its "X-Y" text and
    i1..i5, None when unset) and .peers (public key -> preshared_key, endpoint, allowed_ips,
    latest_handshake, rx, tx, keepalive), in order. .fields: the interface line's field count,
    FIELDS[version] on AmneziaWG."""

    AWG = ("private_key", "public_key", "listen_port", "jc", "jmin", "jmax", "s1", "s2",
           "h1", "h2", "h3", "h4", "fwmark")
    AWG2 = ("private_key", "public_key", "listen_port", "jc", "jmin", "jmax", "s1", "s2", "s3", "s4",
            "h1", "h2", "h3", "h4", "i1", "i2", "i3", "i4", "i5", "fwmark")
    WG = ("private_key", "public_key", "listen_port", "fwmark")
    FIELDS = {1: len(AWG), 2: len(AWG2)}
    PEER = ("preshared_key", "endpoint", "allowed_ips", "latest_handshake", "rx", "tx", "keepalive")

    def __init__(self, text):
        self.text = text
        lines = text.rstrip("\n").split("\n")
        head = lines[0].split("\t")
        self.fields = len(head)
        names = {len(n): n for n in (self.AWG, self.AWG2, self.WG)}.get(len(head))
        if names is None:
            raise ValueError("interface line with %d fields: %r" % (len(head), lines[0]))
        self.interface = dict(zip(names, head))
        for k in names[3:-1]:
            v = self.interface[k]
            if k[0] == "i":
                self.interface[k] = None if v == "(null)" else v
            elif k[0] != "h" or "-" not in v:
                self.interface[k] = int(v)
        self.peers = {}
        for line in lines[1:]:
            f = line.split("\t")
            if len(f) != 8:
                raise ValueError("peer line with %d fields: %r" % (len(f), line))
            p = dict(zip(self.PEER, f[1:]))
            for k in ("latest_handshake", "rx", "tx"):
                p[k] = int(p[k])
            self.peers[f[0]] = p


class _StateLock:
    """The same lock the stand-ins take over the state files."""

    def __init__(self, state_dir):
        self.path = os.path.join(state_dir, "lock")

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def __exit__(self, *exc):
        os.close(self.fd)


def make_key():
    """A random key in the 44-character form awg prints."""
    return base64.b64encode(secrets.token_bytes(32)).decode()


if __name__ == "__main__":
    import sys
    if sys.argv[1:] != ["--which"]:
        sys.exit("usage: sandbox.py --which   (prints what real mode runs on)")
    print(real_implementation().describe())
    for version, build in sorted(amnezia_builds().items()):
        if build is not real_implementation():
            print("real mode with awg=%d: AmneziaWG %d.0 from %s" % (version, version, build.bin_dir))
