"""Stand-in programs for the sandbox (see README.md).

Every program in bin/ calls main(name). The stand-ins only work inside a
sandbox: its directory is bind-mounted at /run/sandbox, which holds the
invocation log, the injected faults and the simulated host state. Each call
appends one JSON line to the log, then either obeys a matching fault or does
what the program would do. In real mode the real AmneziaWG's awg and
awg-quick come first on PATH (these two then only hand over to them, and
systemctl runs the real awg-quick), or, without that build, awg and awg-quick
are shims over Debian's wg and wg-quick; qrencode, sysctl, ip and nft always
pass through to the real programs.
"""

import base64
import fcntl
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SANDBOX = "/run/sandbox"
STATE = os.path.join(SANDBOX, "state")
LOG = os.path.join(SANDBOX, "calls.jsonl")
CONF_DIR = "/etc/amnezia/amneziawg"
BIN_DIR = os.path.dirname(os.path.realpath(__file__)) + "/bin"

# The sandbox's own environment; every other entry is logged.
BASE_ENV = ("PATH", "HOME", "LANG", "TERM", "AWG_SANDBOX", "AWG_CORVANE_DIR", "PWD", "OLDPWD", "SHLVL", "_")
AMNEZIA_KEYS = ("jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4")
# What the simulated awg of each AmneziaWG protocol version shows of the interface, in the
# order of the dump's interface line, with the value of a key the file does not set.
DUMP_KEYS = {
    1: [(k, "0") for k in AMNEZIA_KEYS],
    2: [(k, "0") for k in ("jc", "jmin", "jmax", "s1", "s2", "s3", "s4")] +
       [("h%d" % i, str(i)) for i in range(1, 5)] + [("i%d" % i, "(null)") for i in range(1, 6)],
}
# The usage texts each version's awg prints (argv[0] "awg"), as the real builds do.
SHOW_FIELDS = ("public-key | private-key | listen-port | fwmark | peers | preshared-keys | endpoints | "
               "allowed-ips | latest-handshakes | transfer | persistent-keepalive | dump")
SET_PEER = ("[peer <base64 public key> [remove] [preshared-key <file path>] [endpoint <ip>:<port>] "
            "[persistent-keepalive <interval seconds>] [allowed-ips <ip1>/<cidr1>[,<ip2>/<cidr2>]")
USAGE = {
    1: {"version": "wireguard-tools v1.0.20210914 - https://git.zx2c4.com/wireguard-tools/",
        "show": "Usage: awg show { <interface> | all | interfaces } [%s]" % SHOW_FIELDS,
        "set": "Usage: awg set <interface> [listen-port <port>] [fwmark <mark>] [private-key <file path>] "
               "%s...] ]..." % SET_PEER},
    2: {"version": "amneziawg-tools v1.0.20260618-2 - https://amnezia.org",
        "show": "Usage: awg show { <interface> | all | interfaces } [%s | %s]" % (
            SHOW_FIELDS, " | ".join(k for k, _ in DUMP_KEYS[2])),
        "set": "Usage: awg set <interface> [listen-port <port>] [fwmark <mark>] [private-key <file path>] "
               "[jc <junk_count>] [jmin <min_value>] [jmax <max_value>] [s1 <init_junk>] [s2 <resp_junk>] "
               "[s3 <cookie_junk>] [s4 <trans_junk>] [h1 <init_header>] [h2 <resp_header>] "
               "[h3 <cookie_header>] [h4 <transp_header>] " +
               " ".join('[i%d "<taged_junk>"]' % i for i in range(1, 6)) +
               " %s [advanced-security <on|off>]...] ]..." % SET_PEER},
}
MAX_LOGGED_FILE = 64 * 1024


class Locked:
    """Exclusive lock over the sandbox state, shared by concurrent stand-ins."""

    def __enter__(self):
        self.fd = os.open(os.path.join(STATE, "lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def load(name, default):
    try:
        with open(os.path.join(STATE, name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def save(name, value):
    path = os.path.join(STATE, name)
    with open(path + ".tmp", "w") as f:
        json.dump(value, f, indent=1)
    os.rename(path + ".tmp", path)


def raw_env():
    """The environment as a C program sees it: first entry of a name wins."""
    with open("/proc/self/environ", "rb") as f:
        entries = [e.decode(errors="replace") for e in f.read().split(b"\0") if e]
    env, dups = {}, []
    for e in entries:
        k, _, v = e.partition("=")
        if k in env:
            if k not in dups:
                dups.append(k)
        else:
            env[k] = v
    return env, dups


def describe_file(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    if not os.path.isfile(path):
        return None
    info = {"mode": "%04o" % (st.st_mode & 0o7777), "size": st.st_size}
    if st.st_size <= MAX_LOGGED_FILE:
        try:
            with open(path, "rb") as f:
                data = f.read()
            try:
                info["content"] = data.decode()
            except UnicodeDecodeError:
                info["content_b64"] = base64.b64encode(data).decode()
        except OSError:
            pass
    return info


class Call:
    def __init__(self, prog, consumes_stdin=False):
        self.prog = prog
        self.args = sys.argv[1:]
        self.stdin = sys.stdin.buffer.read().decode(errors="replace") if consumes_stdin else None
        env, dups = raw_env()
        self.env = env
        self.entry = {
            "prog": prog,
            "args": self.args,
            "env": {k: env[k] for k in env if k not in BASE_ENV},
            "env_dups": dups,
            "stdin": self.stdin,
            "files": {},
            "pid": os.getpid(),
            "time": time.time(),
        }
        for a in self.args:
            if a.startswith("/"):
                info = describe_file(a)
                if info is not None:
                    self.entry["files"][a] = info

    def record(self):
        """Logs the call and returns the fault to obey, if any."""
        with Locked():
            faults = load("faults.json", [])
            fault = None
            for rule in faults:
                if rule["prog"] != self.prog:
                    continue
                if self.args[: len(rule["args"])] != rule["args"]:
                    continue
                rule["seen"] += 1
                n = rule["seen"] - rule["call"]
                if fault is None and n >= 0 and (rule["times"] is None or n < rule["times"]):
                    fault = rule
            save("faults.json", faults)
            if fault is not None:
                self.entry["fault"] = {k: fault[k] for k in ("status", "signal", "sleep") if fault.get(k) is not None}
            with open(LOG, "a") as f:
                f.write(json.dumps(self.entry) + "\n")
        return fault


def obey(fault):
    """Carries out an injected fault. Returns only when the call should proceed normally."""
    if fault is None:
        return
    if fault.get("sleep"):
        time.sleep(fault["sleep"])
    if fault.get("stdout"):
        sys.stdout.write(fault["stdout"])
        sys.stdout.flush()
    if fault.get("stderr"):
        sys.stderr.write(fault["stderr"])
        sys.stderr.flush()
    if fault.get("signal"):
        if fault["signal"] not in (signal.SIGKILL, signal.SIGSTOP):
            signal.signal(fault["signal"], signal.SIG_DFL)
        os.kill(os.getpid(), fault["signal"])
        time.sleep(5)
    if fault.get("status") is not None:
        sys.exit(fault["status"])


def die(msg, status=1):
    sys.stderr.write(msg + "\n")
    sys.exit(status)


def real_mode():
    return load("mode.json", {"real": False})["real"]


def sim_version():
    """The AmneziaWG protocol version the simulated awg and awg-quick speak (1 unless told)."""
    return load("mode.json", {}).get("awg") or 1


def amnezia_bin():
    """The real AmneziaWG's bin directory when real mode runs it, else None (shims over wg)."""
    mode = load("mode.json", {})
    return mode.get("bin") if mode.get("real") and mode.get("impl") == "amneziawg" else None


def amnezia_program(name):
    return os.path.join(amnezia_bin(), name)


def real_program(name):
    """The real program of that name, never one of the stand-ins."""
    path = os.pathsep.join(p for p in os.environ.get("PATH", "").split(os.pathsep)
                           if p and os.path.realpath(p) != BIN_DIR)
    found = shutil.which(name, path=path + ":/usr/sbin:/usr/bin:/sbin:/bin")
    if not found:
        die("%s: real program not found" % name, 127)
    return found


def exec_real(name, args, env=None):
    exec_real_path(real_program(name), args, env, name)


def exec_real_path(path, args, env=None, name=None):
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(path, [name or os.path.basename(path)] + args, env if env is not None else os.environ)


# ---------------------------------------------------------------- awg, simulated

def new_key():
    return base64.b64encode(secrets.token_bytes(32)).decode()


def derive_pub(priv):
    return base64.b64encode(hashlib.sha256(b"awg-sandbox-pub:" + priv.strip().encode()).digest()).decode()


def valid_key(k):
    try:
        return len(k) == 44 and len(base64.b64decode(k, validate=True)) == 32
    except ValueError:
        return False


def parse_conf(text):
    """Sections of a wg-quick style file as a list of (name, [(key, value)])."""
    sections = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"\[(\w+)\]", line)
        if m:
            sections.append((m.group(1), []))
        elif "=" in line and sections:
            k, _, v = line.partition("=")
            sections[-1][1].append((k.strip(), v.strip()))
        else:
            raise ValueError("bad line: %s" % line)
    return sections


def ifaces():
    return load("awg.json", {})


def sim_up(name):
    """Brings a simulated interface up from its file. Returns an error text or None."""
    path = os.path.join(CONF_DIR, name + ".conf")
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return "awg-quick: `%s' does not exist" % path
    try:
        sections = parse_conf(text)
    except ValueError as e:
        return "awg-quick: %s: %s" % (path, e)
    params = {k.lower(): v for sec, keys in sections if sec.lower() == "interface" for k, v in keys
              if k.lower() in dict(DUMP_KEYS[2])}
    refused = refused_params(params)
    if refused:
        return "[#] awg setconf %s /dev/fd/63\n%s" % (name, refused)
    with Locked():
        state = ifaces()
        if state.get(name, {}).get("up"):
            return "awg-quick: `%s' already exists" % name
        iface = {"up": True, "private_key": "", "listen_port": "0", "peers": {}, "hooks": [], "params": params}
        for sec, keys in sections:
            if sec.lower() == "interface":
                for k, v in keys:
                    if k.lower() == "privatekey":
                        iface["private_key"] = v
                    elif k.lower() == "listenport":
                        iface["listen_port"] = v
                    elif k.lower() in ("postup", "postdown"):
                        iface["hooks"].append([k, v])
            elif sec.lower() == "peer":
                d = {k.lower(): v for k, v in keys}
                if "publickey" in d:
                    iface["peers"][d["publickey"]] = new_peer(d.get("presharedkey", ""), d.get("allowedips", ""))
        state[name] = iface
        save("awg.json", state)
    return None


def refused_params(params):
    """What the version's awg says of interface values it refuses, or None: 1.0 knows no 2.0
    key and no header range, 2.0 takes no zero junk setting."""
    if sim_version() == 1:
        for k, v in params.items():
            if k not in AMNEZIA_KEYS:
                # awg takes the spaces out of a line before it reads it
                return "Line unrecognized: `%s=%s'\nConfiguration parsing error" % (k.upper(), "".join(v.split()))
            if k[0] == "h" and not v.isdigit():
                return "Unable to parse %s: `%s'\nConfiguration parsing error" % (k.upper(), v)
    elif any(k in ("jc", "jmin", "jmax") and v == "0" for k, v in params.items()):
        return "Unable to modify interface: Invalid argument"
    return None


def sim_down(name):
    with Locked():
        state = ifaces()
        if not state.get(name, {}).get("up"):
            return "awg-quick: `%s' is not a WireGuard interface" % name
        state[name]["up"] = False
        state[name]["peers"] = {}
        save("awg.json", state)
    return None


def new_peer(psk, allowed):
    return {"preshared_key": psk or "(none)", "endpoint": "(none)", "allowed_ips": allowed or "(none)",
            "latest_handshake": 0, "rx": 0, "tx": 0, "keepalive": "off"}


def awg_sim(call):
    a = call.args
    usage = USAGE[sim_version()]
    if a == ["--version"]:
        print(usage["version"])
        return 0
    if a[:1] == ["show"] and (a[1:2] in (["--help"], ["-h"], ["help"]) or len(a) > 3):
        sys.stderr.write(usage["show"] + "\n")
        return 0 if len(a) == 2 else 1
    if a[:1] == ["set"] and (len(a) < 3 or a[1] in ("--help", "-h", "help")):
        die(usage["set"])
    if a == ["genkey"] or a == ["genpsk"]:
        print(new_key())
        return 0
    if a == ["pubkey"]:
        priv = call.stdin.strip()
        if not valid_key(priv):
            die("Error: Key is not the correct length or format")
        print(derive_pub(priv))
        return 0
    if len(a) >= 2 and a[0] == "show":
        iface = ifaces().get(a[1])
        if not iface or not iface["up"]:
            die("Unable to access interface: No such device")
        if a[2:] == ["dump"]:
            pub = derive_pub(iface["private_key"]) if valid_key(iface["private_key"]) else "(none)"
            params = iface.get("params", {})
            shown = [params.get(k, unset) for k, unset in DUMP_KEYS[sim_version()]]
            print("\t".join([iface["private_key"] or "(none)", pub, iface["listen_port"]] + shown + ["off"]))
            for k, p in iface["peers"].items():
                print("\t".join([k, p["preshared_key"], p["endpoint"], p["allowed_ips"],
                                 str(p["latest_handshake"]), str(p["rx"]), str(p["tx"]), str(p["keepalive"])]))
            return 0
        if a[2:]:
            die("Invalid show command: %s" % " ".join(a[2:]))
        print("interface: %s" % a[1])
        print("  listening port: %s" % iface["listen_port"])
        for k, p in iface["peers"].items():
            print("\npeer: %s\n  allowed ips: %s" % (k, p["allowed_ips"]))
        return 0
    if len(a) >= 4 and a[0] == "set" and a[2] == "peer":
        return awg_set(a[1], a[3], a[4:], call.stdin)
    die("Usage: awg <cmd> [<args>] (unsupported by the sandbox: %s)" % " ".join(a))


def awg_set(name, pub, rest, stdin=None):
    if not valid_key(pub):
        die("Key is not the correct length or format: `%s'" % pub)
    with Locked():
        state = ifaces()
        iface = state.get(name)
        if not iface or not iface["up"]:
            die("Unable to modify interface: No such device")
        if rest == ["remove"]:
            iface["peers"].pop(pub, None)
        else:
            peer = iface["peers"].get(pub) or new_peer("", "")
            i = 0
            while i < len(rest):
                key = rest[i]
                if i + 1 >= len(rest):
                    die("Invalid argument: %s" % key)
                val = rest[i + 1]
                if key == "preshared-key":
                    try:
                        if val == "/dev/stdin":  # read (and logged) by the call already
                            psk = (stdin or "").strip()
                        else:
                            with open(val) as f:
                                psk = f.read().strip()
                    except OSError as e:
                        die("%s: %s" % (val, e.strerror))
                    if not valid_key(psk):
                        die("Key is not the correct length or format")
                    peer["preshared_key"] = psk
                elif key == "allowed-ips":
                    peer["allowed_ips"] = val
                elif key == "endpoint":
                    peer["endpoint"] = val
                elif key == "persistent-keepalive":
                    peer["keepalive"] = val
                else:
                    die("Invalid argument: %s" % key)
                i += 2
            iface["peers"][pub] = peer
        save("awg.json", state)
    return 0


# ---------------------------------------------------------------- awg, real

def strip_amnezia(name):
    """Writes a copy of the interface file without the AmneziaWG-only keys into a 0700 directory."""
    path = os.path.join(CONF_DIR, name + ".conf")
    with open(path) as f:
        lines = f.read().splitlines()
    keep = [l for l in lines if l.split("=", 1)[0].strip().lower() not in AMNEZIA_KEYS or "=" not in l]
    tmp = tempfile.mkdtemp(prefix="awg-shim-")
    os.chmod(tmp, 0o700)
    copy = os.path.join(tmp, name + ".conf")
    fd = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("\n".join(keep) + "\n")
    return tmp, copy


def wg_quick(action, name):
    if amnezia_bin():
        sys.stdout.flush()
        return subprocess.call([amnezia_program("awg-quick"), action, name])
    path = os.path.join(CONF_DIR, name + ".conf")
    if not os.path.exists(path):
        die("awg-quick: `%s' does not exist" % path)
    tmp, copy = strip_amnezia(name)
    try:
        env = dict(os.environ, WG_QUICK_USERSPACE_IMPLEMENTATION="wireguard-go")
        sys.stdout.flush()
        return subprocess.call([real_program("wg-quick"), action, copy], env=env)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def real_iface_up(name):
    show = amnezia_program("awg") if amnezia_bin() else real_program("wg")
    return subprocess.call([show, "show", name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL) == 0


# ---------------------------------------------------------------- programs

def prog_awg(call):
    if not real_mode():
        return awg_sim(call)
    if amnezia_bin():
        if call.stdin is None:
            exec_real_path(amnezia_program("awg"), call.args)
        return subprocess.run([amnezia_program("awg")] + call.args, input=call.stdin.encode()).returncode
    if call.stdin is None:
        exec_real("wg", call.args)
    r = subprocess.run([real_program("wg")] + call.args, input=call.stdin.encode(), stdout=subprocess.PIPE)
    sys.stdout.buffer.write(r.stdout)
    return r.returncode


def prog_awg_quick(call):
    a = call.args
    if len(a) != 2 or a[0] not in ("up", "down"):
        die("Usage: awg-quick [ up | down ] [ CONFIG_FILE | INTERFACE ]")
    if amnezia_bin():
        exec_real_path(amnezia_program("awg-quick"), a)
    if real_mode():
        return wg_quick(a[0], a[1])
    err = sim_up(a[1]) if a[0] == "up" else sim_down(a[1])
    if err:
        die(err)
    return 0


def unit_iface(unit, prefix):
    if not unit.startswith(prefix) or len(unit) == len(prefix):
        return None
    return unit[len(prefix):].removesuffix(".service")


def is_up(name):
    if real_mode():
        return real_iface_up(name)
    return ifaces().get(name, {}).get("up", False)


def set_enabled(service, on=True):
    with Locked():
        services = load("services.json", {})
        services[service] = on
        save("services.json", services)


def start_iface(name):
    if is_up(name):
        return 0
    if real_mode():
        return wg_quick("up", name)
    err = sim_up(name)
    if err:
        sys.stderr.write(err + "\n")
        return 1
    return 0


def stop_iface(name):
    if not is_up(name):
        return 0
    if real_mode():
        return wg_quick("down", name)
    err = sim_down(name)
    if err:
        sys.stderr.write(err + "\n")
        return 1
    return 0


def prog_systemctl(call):
    a = [x for x in call.args if x != "--no-pager"]
    if len(a) != 2:
        die("systemctl: unsupported by the sandbox: %s" % " ".join(call.args))
    verb, unit = a
    name = unit_iface(unit, "awg-quick@")
    if name is None:
        die("Unit %s.service not found." % unit.removesuffix(".service"), 5)
    if verb == "enable":
        set_enabled(unit)
        print("Created symlink /etc/systemd/system/multi-user.target.wants/awg-quick@%s.service"
              " -> /lib/systemd/system/awg-quick@.service." % name)
        return 0
    if verb == "disable":
        set_enabled(unit, False)
        return 0
    if verb in ("start", "stop", "restart"):
        rc = 0
        if verb in ("stop", "restart"):
            rc = stop_iface(name)
        if rc == 0 and verb in ("start", "restart"):
            rc = start_iface(name)
        if rc != 0:
            die("Job for awg-quick@%s.service failed because the control process exited with error code." % name)
        return 0
    if verb == "status":
        up = is_up(name)
        print("* awg-quick@%s.service - AmneziaWG via awg-quick(8) for %s" % (name, name))
        print("     Active: %s" % ("active (exited)" if up else "inactive (dead)"))
        return 0 if up else 3
    if verb == "is-active":
        up = is_up(name)
        print("active" if up else "inactive")
        return 0 if up else 3
    die("systemctl: unsupported by the sandbox: %s" % " ".join(call.args))


def prog_rc_update(call):
    a = call.args
    if len(a) == 3 and a[0] in ("add", "del"):
        set_enabled(a[1] + "@" + a[2], a[0] == "add")
        print(" * service %s %s runlevel %s" % (a[1], "added to" if a[0] == "add" else "removed from", a[2]))
        return 0
    die("rc-update: unsupported by the sandbox: %s" % " ".join(a))


def prog_rc_service(call):
    a = call.args
    if len(a) != 2:
        die("rc-service: unsupported by the sandbox: %s" % " ".join(a))
    name = unit_iface(a[0], "awg-quick.")
    if name is None:
        die(" * rc-service: service `%s' does not exist" % a[0])
    if a[1] == "status":
        up = is_up(name)
        print(" * status: %s" % ("started" if up else "stopped"))
        return 0 if up else 3
    if a[1] in ("start", "stop", "restart"):
        rc = 0
        if a[1] in ("stop", "restart"):
            rc = stop_iface(name)
        if rc == 0 and a[1] in ("start", "restart"):
            rc = start_iface(name)
        return rc
    die("rc-service: unsupported by the sandbox: %s" % " ".join(a))


def prog_package(call):
    # Nothing is ever installed: the log is what tests look at.
    return 0


def prog_uname(call):
    if call.args == ["-r"]:
        print(load("host.json", {}).get("kernel", "6.8.0-45-generic"))
        return 0
    exec_real("uname", call.args)


def prog_resolvconf(call):
    # wg-quick hands the client's DNS lines on standard input; the log keeps them.
    return 0


def prog_passthrough(call):
    exec_real(call.prog, call.args)


def prog_nft(call):
    # A script read from standard input is logged, then handed on to the real nft.
    if call.stdin is None:
        exec_real("nft", call.args)
    return subprocess.run([real_program("nft")] + call.args, input=call.stdin.encode()).returncode


def prog_tc(call):
    # The simulated interface is no device of the kernel's: only real mode has one to shape.
    if real_mode():
        exec_real("tc", call.args)
    return 0


PROGRAMS = {
    "awg": (prog_awg, lambda a: a == ["pubkey"] or "/dev/stdin" in a),
    "awg-quick": (prog_awg_quick, None),
    "systemctl": (prog_systemctl, None),
    "rc-update": (prog_rc_update, None),
    "rc-service": (prog_rc_service, None),
    "apt-get": (prog_package, None),
    "add-apt-repository": (prog_package, None),
    "apk": (prog_package, None),
    "uname": (prog_uname, None),
    "resolvconf": (prog_resolvconf, lambda a: "-a" in a),
    "qrencode": (prog_passthrough, None),
    "sysctl": (prog_passthrough, None),
    "ip": (prog_passthrough, None),
    "nft": (prog_nft, lambda a: "/dev/stdin" in a),
    "tc": (prog_tc, None),
}


def main(prog):
    if not os.path.isdir(STATE):
        die("%s: sandbox stand-in run outside a sandbox" % prog, 127)
    handler, reads_stdin = PROGRAMS[prog]
    call = Call(prog, consumes_stdin=bool(reads_stdin and reads_stdin(sys.argv[1:])))
    obey(call.record())
    sys.exit(handler(call) or 0)
