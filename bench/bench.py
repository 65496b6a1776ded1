"""Benchmarks of awg_corvane against the floor of what each operation must do.

Every figure is measured inside a sandbox host in real mode (the real AmneziaWG when it is
built, else Debian's wg and wireguard-go), with the floor beside it measured in the same run,
so the ratio holds on a noisy machine. `awg` is that implementation's own (AmneziaWG's `awg`
or Debian's `wg`) and `qrencode` the real one, first on the search path: the
sandbox's logging stand-ins would add a Python start-up to every call. All load stays inside
the host's network namespace or on loopback, every loop is bounded in count and time, and the
host is torn down at the end.

Usage: bench.py --binary PATH --out DIR [--only list,api,...]
(prints the table, writes DIR/results.json)
"""

import argparse
import base64
import gzip
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "sandbox"))
import sandbox  # noqa: E402
from toolfiles import CONF_DIR, config_file_text, header_text, server_config  # noqa: E402

IFACE = "awg0"
# The real AmneziaWG's awg when it is built (real mode then runs amneziawg-go), else Debian's wg.
_REAL = sandbox.real_implementation()
WG = os.path.join(_REAL.bin_dir, "awg") if _REAL.amnezia else "/usr/bin/wg"
QRENCODE = "/usr/bin/qrencode"
IP = "/usr/sbin/ip"

LIST_RUNS = 50
# list and help take under a millisecond: many pairs keep their median steady on a busy machine.
START_PAIRS = 400
CREATE_RUNS = 20          # registry grows from 200 to 220
CREATE_BASE = 200
FULL = 253                # the whole /24 pool
WRK_SECONDS = 3
CONNECTIONS = (1, 8, 32)
# GET /api/clients against one dump per request: at one connection the sampler can only add its
# own cost, with more the requests that wait share a dump.
API_TARGETS = {1: 0.9, 8: 1.0, 32: 2.0}
RSS_REQUESTS = 10000
LOAD_CONNECTIONS = 64
LOAD_SECONDS = 5
PAGE_LOADS = 5
PAGE_SCALE_LOADS = 3
# The registry sizes of the scale figures, on a /16, with a stand-in dump of as many peers.
SCALE_SIZES = (253, 2000, 10000)
SCALE_RUNS = 5
SCALE_NETWORK = "10.8.0.0/16"

# The floor of a client state change: the registry and the interface file written once each,
# and the one awg set that takes the peer off (or puts it on) the interface.
FLOOR_STATE = r"""
set -e
d=$1 reg=$2 conf=$3; shift 3
mkdir -p "$d"
cat "$reg" > "$d/reg.tmp"
cat "$conf" > "$d/conf.tmp"
awg set awg0 "$@"
"""

# awg with the interface dump served from a file the bench made: the counters of thousands of
# peers that need not be live. Every other call goes to the real awg.
DUMP_STANDIN = """#!/bin/sh
if [ "$1" = show ] && [ "$3" = dump ] && [ -n "$AWG_BENCH_DUMP" ]; then exec cat "$AWG_BENCH_DUMP"; fi
exec %s "$@"
"""

# Each floor run does what create cannot avoid: three key commands, the QR code of a client
# configuration of the same size, and the live peer added with its preshared-key file.
FLOOR_CREATE = r"""
set -e
d=$1 ip=$2 srv=$3
mkdir -p "$d"
awg genkey > "$d/key"
awg pubkey < "$d/key" > "$d/pub"
awg genpsk > "$d/psk"
read -r priv < "$d/key"; read -r pub < "$d/pub"; read -r psk < "$d/psk"
printf '# Client: floor\n# ID: 0\n\n[Interface]\nPrivateKey = %s\nAddress = %s/32\nDNS = 1.1.1.1\nMTU = 1420\n\nJc = 5\nJmin = 50\nJmax = 120\nS1 = 33\nS2 = 77\nH1 = 1234567\nH2 = 2345678\nH3 = 3456789\nH4 = 4567890\n\n[Peer]\nPublicKey = %s\nPresharedKey = %s\nAllowedIPs = 0.0.0.0/0\nEndpoint = 198.51.100.2:51820\nPersistentKeepalive = 25\n' "$priv" "$ip" "$srv" "$psk" > "$d/client.conf"
qrencode -s 8 -o "$d/client.png" -r "$d/client.conf"
awg set awg0 peer "$pub" preshared-key "$d/psk" allowed-ips "$ip/32"
"""

# The interface check: is the interface up? create asks it only when the live add fails.
UP_CHECK = "awg show awg0 >/dev/null\n"

# The routes the page polls, in turn, each request asking for gzip as a browser does.
PAGE_ROUTES = """local paths = {"/api/clients", "/api/status", "/api/history", "/api/session"}
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", paths[(i % #paths) + 1], {["Accept-Encoding"] = "gzip"})
end
"""

STOP_AFTER = """local n = 0
response = function(status, headers, body)
  n = n + 1
  if n >= %d then wrk.thread:stop() end
end
"""


def log(msg):
    sys.stderr.write("bench: %s\n" % msg)
    sys.stderr.flush()


class Bench:
    def __init__(self, binary, out, only=(), sizes=SCALE_SIZES):
        self.binary, self.out = os.path.abspath(binary), os.path.abspath(out)
        self.only = set(only)
        self.sizes = tuple(sizes)
        self.rows = []
        self.raw = {}

    # ------------------------------------------------------------------ recording

    def add(self, figure, value, unit, floor=None, target=None, better="lower", note=""):
        """One table row; ratio is value/floor; target is (op, number) on the ratio or the value."""
        ratio = value / floor if floor not in (None, 0) and value is not None else None
        met = None
        if target is not None:
            kind, op, limit = target
            x = ratio if kind == "ratio" else value
            met = x is not None and (x <= limit if op == "<=" else x >= limit)
        self.rows.append({"figure": figure, "value": value, "unit": unit, "floor": floor, "ratio": ratio,
                          "target": None if target is None else "%s%s %s%s" % (
                              "" if target[0] == "value" else "ratio ", {"<=": "≤", ">=": "≥"}[target[1]],
                              target[2], "" if target[0] == "ratio" or not unit else " " + unit),
                          "met": met, "note": note})

    # ------------------------------------------------------------------ the host

    def env(self):
        return {"PATH": self.bin + ":" + sandbox.BIN + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}

    def setup_host(self, h):
        self.h = h
        self.bin = os.path.join(h.dir, "benchbin")
        os.mkdir(self.bin)
        os.symlink(WG, os.path.join(self.bin, "awg"))
        os.symlink(QRENCODE, os.path.join(self.bin, "qrencode"))
        self.prog = h.prog_dir
        self.keys = self.make_keys(FULL + 1)
        priv, pub = self.keys.pop()
        self.cfg = server_config(Interface=IFACE, PublicIP=h.public_ip, ServerPriv=priv, ServerPub=pub)
        h.write(self.prog + "/awg_config", config_file_text(self.cfg, head=""), 0o600)
        h.write_config(IFACE + ".conf", header_text(self.cfg, hooks=False), 0o600)
        h.check(["awg-quick", "up", IFACE], timeout=60)
        self.clients = []
        self.seed(CREATE_BASE)

    def make_keys(self, n):
        out = subprocess.run(["/bin/sh", "-c", 'i=0; while [ $i -lt %d ]; do k=$(%s genkey); '
                              'echo "$k $(echo "$k" | %s pubkey) $(%s genpsk)"; i=$((i+1)); done' % (n, WG, WG, WG)],
                             check=True, stdout=subprocess.PIPE, text=True).stdout.split("\n")
        triples = [l.split() for l in out if l]
        self.psks = [t[2] for t in triples]
        return [(t[0], t[1]) for t in triples]

    def registry(self):
        return json.loads(self.h.read(self.prog + "/data/awg_clients.json"))

    def seed(self, upto):
        """Adds registry clients, their peer blocks and their live peers until the registry holds upto."""
        h = self.h
        reg = self.registry() if h.exists(self.prog + "/data/awg_clients.json") else []
        iface = h.read(CONF_DIR + "/" + IFACE + ".conf")
        live = []
        while len(reg) < upto:
            n = reg[-1]["id"] + 1 if reg else 1
            priv, pub = self.keys.pop()
            psk = self.psks.pop()
            c = {"id": n, "name": "client%03d" % n, "ip": "10.0.0.%d" % (n + 1), "public_key": pub,
                 "private_key": priv, "psk_key": psk, "is_enabled": "ACTIVE",
                 "created_at": 1760000000 + n}
            reg.append(c)
            block = "[Peer]\nPublicKey = %s\nPresharedKey = %s\nAllowedIPs = %s/32\n" % (pub, psk, c["ip"])
            iface += "\n[Peer]\n# %s\n" % c["name"] + block.split("\n", 1)[1]
            live.append(block)
        h.write(self.prog + "/data/awg_clients.json", json.dumps(reg, indent=2), 0o600)
        h.write(CONF_DIR + "/" + IFACE + ".conf", iface, 0o600)
        if not h.exists(self.prog + "/awg_clients"):
            h.check(["/bin/mkdir", "-m", "0755", "-p", self.prog + "/awg_clients"])
        if live:
            peers = os.path.join(h.dir, "peers.conf")
            with open(peers, "w") as f:
                f.write("\n".join(live))
            h.check([WG, "addconf", IFACE, peers])
            os.unlink(peers)
        n_live = len(h.check([WG, "show", IFACE, "peers"]).split())
        log("registry holds %d clients, %s has %d live peers" % (len(reg), IFACE, n_live))

    # ------------------------------------------------------------------ timing helpers

    def wall(self, argv):
        """Wall time in seconds of argv started in the host; fails on a non-zero exit."""
        t0 = time.perf_counter()
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        t = time.perf_counter() - t0
        if r.returncode != 0:
            raise RuntimeError("%s failed (%d): %s%s" % (argv, r.returncode, r.stdout, r.stderr))
        return t

    def pair_times(self, a, b, runs, env):
        """Wall times of a and b started bare in turn, A B B A ..., after a warm-up (bench/pairtime.c)."""
        r = subprocess.run([os.path.join(self.out, "pairtime"), str(runs), "3"] + a + ["--"] + b, env=env,
                           capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            raise RuntimeError("pairtime failed: %s" % r.stderr)
        return json.loads(r.stdout)

    def wrk(self, url, connections, seconds=WRK_SECONDS, script=None, headers=(), env=None):
        threads = min(connections, 4)
        argv = ["/usr/bin/wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds,
                "--timeout", "10s", "--latency"]
        for hd in headers:
            argv += ["-H", hd]
        if script:
            argv += ["-s", script]
        r = self.h.exec(argv + [url], env=env or self.env(), timeout=seconds + 60)
        if r.status != 0:
            raise RuntimeError("wrk failed: %s%s" % (r.stdout, r.stderr))
        return parse_wrk(r.stdout)

    # ------------------------------------------------------------------ figures

    def bench_create(self):
        h = self.h
        tool, floor, checked = [], [], []
        floor_dirs = []
        for i in range(CREATE_RUNS):
            tool.append(self.wall(h.ns.argv([self.binary, "create", "bench%02d" % i], env=self.env())))
            for script, times, n in ((FLOOR_CREATE, floor, i + 1), (UP_CHECK + FLOOR_CREATE, checked, i + 101)):
                d = os.path.join(h.dir, "floor", str(n))
                floor_dirs.append(d)
                times.append(self.wall(h.ns.argv(["/bin/sh", "-c", script, "floor", d, "10.9.0.%d" % n,
                                                  self.cfg["ServerPub"]], env=self.env())))
        for d in floor_dirs:
            with open(os.path.join(d, "pub")) as f:
                h.check([WG, "set", IFACE, "peer", f.read().strip(), "remove"])
        made = [c for c in self.registry() if c["name"].startswith("bench")]
        if len(made) != CREATE_RUNS:
            raise RuntimeError("create made %d clients, expected %d" % (len(made), CREATE_RUNS))
        self.raw["create"] = {"tool_s": tool, "floor_s": floor, "floor_with_show_s": checked}
        self.add("CLI create, registry of %d (median of %d)" % (CREATE_BASE, CREATE_RUNS),
                 ms(statistics.median(tool)), "ms", ms(statistics.median(floor)), ("ratio", "<=", 1.2),
                 note="awg set is the interface check; awg show %s only after a failed set" % IFACE)
        self.add("CLI create floor with awg show %s before the set" % IFACE, ms(statistics.median(checked)), "ms",
                 ms(statistics.median(floor)))

    def bench_list(self):
        """list and help started bare, outside the host's namespaces, beside /bin/true in turn, pair
        by pair: list reads the program directory's files only, so it needs no namespace, and
        nsenter would add its own start-up to both sides of the ratio."""
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "AWG_CORVANE_DIR": self.prog}
        rows = subprocess.run([self.binary, "list"], env=env, check=True, capture_output=True, text=True).stdout
        n = len(rows.strip().split("\n")) - 1
        self.raw["list"] = {"rows": n}
        for cmd, label, target, note in (
                ("list", "CLI list, %d clients, started bare" % n, 1.5, "reading and printing %d records" % n),
                ("help", "CLI help, start-up alone, started bare", 1.2,
                 "loading the executable and its libraries")):
            r = self.pair_times([self.binary, cmd], ["/bin/true"], START_PAIRS, env)
            ratio = statistics.median(a / b for a, b in zip(r["a_s"], r["b_s"]))
            tool, true = statistics.median(r["a_s"]), statistics.median(r["b_s"])
            self.raw["list"][cmd] = dict(r, pair_ratio_median=ratio)
            self.add(label + " (median of %d pairs)" % START_PAIRS, ms(tool), "ms", ms(true),
                     ("ratio", "<=", target), note="floor /bin/true; ratio: median of the pairs; " + note)
            # The figure's ratio is the pairs' median, which holds on a machine whose speed drifts.
            self.rows[-1]["ratio"] = ratio
            self.rows[-1]["met"] = ratio <= target

    def bench_enforce(self):
        """enforce with every client limited, none due: one run checks them all and changes
        nothing, as the timer runs it every minute. The floor is the interface dump it reads."""
        h = self.h
        path = self.prog + "/data/awg_clients.json"
        plain = h.read(path)
        reg = json.loads(plain)
        for c in reg:
            c.update({"expires_at": 4102444800, "quota_bytes": 10 ** 15, "quota_period": "month"})
        h.write(path, json.dumps(reg, indent=2), 0o600)
        out = os.path.join(self.out, "hyperfine-enforce.json")
        tool = shlex.join(h.ns.argv([self.binary, "enforce"], env=self.env()))
        dump = shlex.join(h.ns.argv(["awg", "show", IFACE, "dump"], env=self.env()))
        try:
            r = subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", "3", "--runs", str(LIST_RUNS),
                                "--export-json", out, tool, dump], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, timeout=300)
            if r.returncode != 0:
                raise RuntimeError("hyperfine failed: %s" % r.stderr)
            changed = h.exec([self.binary, "enforce"], env=self.env()).stdout
            if changed or json.loads(h.read(path))[0].get("is_enabled") != "ACTIVE":
                raise RuntimeError("enforce changed clients that no limit had reached: %s" % changed)
        finally:
            h.write(path, plain, 0o600)
        with open(out) as f:
            res = json.load(f)["results"]
        self.raw["enforce"] = {"tool_median_s": res[0]["median"], "dump_median_s": res[1]["median"],
                               "clients": len(reg)}
        self.add("CLI enforce, %d limited clients, none due (median of %d)" % (len(reg), LIST_RUNS),
                 ms(res[0]["median"]), "ms", ms(res[1]["median"]), ("ratio", "<=", 3),
                 note="floor: the awg show %s dump it reads" % IFACE)

    def bench_history(self):
        """One sample's history write with 253 clients beside bare SQLite doing the same rows, and
        whether list, which never reads history, loads the SQLite library."""
        prog = os.path.join(os.path.dirname(self.binary), "history_bench")
        if os.path.exists(prog):
            r = json.loads(subprocess.run([prog, os.path.join(self.out, "history-bench")], check=True,
                                          capture_output=True, text=True, timeout=300).stdout)
            self.raw["history"] = r
            self.add("history write per sample, %d clients (median of %d)" % (r["clients"], r["samples"]),
                     r["tool_ms"], "ms", r["floor_ms"], ("ratio", "<=", 1.2),
                     note="floor: the same upserts through bare SQLite")
        env = dict(self.env(), LD_DEBUG="libs")
        r = self.h.exec([self.binary, "list"], env=env)
        loaded = "libsqlite3" in r.stderr
        self.raw["list_loads_sqlite"] = loaded
        self.add("libsqlite3 loaded by list", 1 if loaded else 0, "", target=("value", "<=", 0),
                 note="the history library is opened only by what reads or writes history")

    def bench_api(self):
        h = self.h
        # Inside the host, /tmp is its own: the floor server runs from the host's directory.
        floor_bin = os.path.join(self.bin, "floor_server")
        shutil.copy(os.path.join(self.out, "floor_server"), floor_bin)
        web = h.start_web(env=self.env(), port=8080)
        self.check_exe(web.proc.pid)
        floor = h.popen([floor_bin, "8081", WG, "show", IFACE, "dump"], env=self.env(),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(h, 8081)
        n = len(web.get("/api/clients").json())
        self.raw["api"] = {}
        for c in CONNECTIONS:
            if web.proc.poll() is not None:
                raise RuntimeError("web exited with %s: %s" % (web.proc.returncode, web.output()))
            t = self.wrk("http://127.0.0.1:8080/api/clients", c)
            f = self.wrk("http://127.0.0.1:8081/", c)
            self.raw["api"]["clients_c%d" % c] = {"tool": t, "floor": f}
            self.add("GET /api/clients, %d clients, %d conn: req/s" % (n, c), t["rps"], "req/s", f["rps"],
                     ("ratio", ">=", API_TARGETS[c]), note=errors_note(t))
            self.add("GET /api/clients, %d conn: p50" % c, t["p50_ms"], "ms", f["p50_ms"])
            self.add("GET /api/clients, %d conn: p99" % c, t["p99_ms"], "ms", f["p99_ms"])
        for path in ("/api/status", "/app.js"):
            for c in CONNECTIONS:
                if web.proc.poll() is not None:
                    raise RuntimeError("web exited with %s: %s" % (web.proc.returncode, web.output()))
                t = self.wrk("http://127.0.0.1:8080" + path, c)
                self.raw["api"]["%s_c%d" % (path, c)] = t
                self.add("GET %s, %d conn: req/s (p50 / p99 ms)" % (path, c), t["rps"], "req/s",
                         note="p50 %.2f ms, p99 %.2f ms%s" % (t["p50_ms"], t["p99_ms"], errors_note(t, ", ")))
        web.stop()
        floor.kill()
        floor.wait()

    def bench_rss(self):
        h = self.h
        web = h.start_web(env=self.env(), port=8090)
        pid = web.proc.pid
        self.check_exe(pid)
        time.sleep(1.0)
        idle = proc_status(pid)
        script = os.path.join(h.dir, "stop_after.lua")
        with open(script, "w") as f:
            f.write(STOP_AFTER % RSS_REQUESTS)
        # One thread so that the count is of all requests; it stops at RSS_REQUESTS answers.
        r = h.exec(["/usr/bin/wrk", "-t", "1", "-c", "8", "-d", "120s", "--timeout", "10s", "-s", script,
                    "http://127.0.0.1:8090/api/clients"], env=self.env(), timeout=180)
        done = parse_wrk(r.stdout)
        after = proc_status(pid)
        load, peak = with_peak_status(pid, lambda: self.wrk("http://127.0.0.1:8090/api/clients", LOAD_CONNECTIONS,
                                                            seconds=LOAD_SECONDS))
        end = proc_status(pid)
        web.stop()
        self.raw["rss"] = {"idle": idle, "after": after, "requests": done, "peak_under_load": peak, "end": end,
                           "load": load}
        self.add("web RSS idle (VmRSS)", kb_mb(idle["VmRSS"]), "MB", target=("value", "<=", 8))
        self.add("web RSS after %d requests (VmRSS / VmHWM)" % done["requests"], kb_mb(after["VmRSS"]), "MB",
                 target=("value", "<=", 32), note="VmHWM %.1f MB" % kb_mb(after["VmHWM"]))
        self.add("web RSS under %d conn (peak VmRSS / VmHWM)" % LOAD_CONNECTIONS, kb_mb(peak["VmRSS"]), "MB",
                 target=("value", "<=", 32),
                 note="VmHWM %.1f MB, %d threads, %.0f req/s%s" % (kb_mb(end["VmHWM"]), peak.get("Threads", 0),
                                                                   load["rps"], errors_note(load, ", ")))
        if kb_mb(end["VmHWM"]) > 32:
            self.rows[-1]["met"] = False

    def page_script(self, script, loads, web_args, env, port, timeout):
        """Runs one of the page's node scripts against a web server started for it; its JSON."""
        web = self.h.start_web(web_args, env=env, port=port)
        try:
            r = subprocess.run(["node", os.path.join(HERE, script), web.url(), str(loads)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
        finally:
            web.stop()
        if r.returncode != 0:
            raise RuntimeError("%s failed: %s%s" % (script, r.stdout, r.stderr))
        return json.loads(r.stdout)

    def bench_page(self):
        res = {}
        for theme, port in (("classic", 8100), ("glass", 8101)):
            p = self.page_script("page.mjs", PAGE_LOADS, ["--theme", theme], self.env(), port, 240)
            res[theme] = p
            w = p["wire"]
            files = lambda m: ", ".join("%s %d %.1f KB" % (k, v["status"], v["bytes"] / 1024)  # noqa: E731
                                        for k, v in sorted(m.items()))
            self.add("page %s: transfer size, first load" % theme, w["first_bytes"] / 1024, "KB",
                     target=("value", "<=", 20), note=files(w["first"]))
            for locale, lw in sorted(w.get("languages", {}).items()):
                self.add("page %s: transfer size, first load in %s" % (theme, locale), lw["first_bytes"] / 1024, "KB",
                         target=("value", "<=", 20), note=files(lw["first"]))
            self.add("page %s: transfer size, reload with nothing changed" % theme, w["reload_bytes"] / 1024, "KB",
                     target=("value", "<=", 1), note=files(w["reload"]))
            note = "%d rows" % p["rows"]
            if p["problems"]:
                note += "; page errors: %s" % "; ".join(p["problems"][:3])
            self.add("page %s: renderClients, first paint of %d clients" % (theme, p["clients"]),
                     p["first_script_ms"], "ms", target=("value", "<=", 50), note=note)
            self.add("page %s: first paint with style and layout" % theme, p["first_layout_ms"], "ms",
                     target=("value", "<=", 100), note="forced layout right after the call; the whole dashboard's first layout")
            self.add("page %s: list alone painted again from empty, with layout" % theme, p["again_layout_ms"],
                     "ms", note="renderClients %.1f ms" % p["again_script_ms"])
            self.add("page %s: renderClients, unchanged refresh" % theme, p["refresh_script_ms"], "ms",
                     note="with layout %.1f ms" % p["refresh_layout_ms"])
            self.add("page %s: DOM mutations on unchanged refresh" % theme, p["refresh_mutations_max"], "",
                     target=("value", "<=", 0),
                     note="; ".join(p["mutation_examples"]) if p["refresh_mutations_max"] else "")
        self.raw["page"] = res

    def bench_page_scale(self):
        """The page at the largest scale size: first paint (also with the CPU slowed 4x), the rows
        in the page, an unchanged refresh, a search, the long tasks of a scroll to the end."""
        n = max(SCALE_SIZES)
        self.make_scale_bin()
        if not os.path.exists(self.scale_dir(n)):
            self.seed_scale(n)
        p = self.page_script("page_scale.mjs", PAGE_SCALE_LOADS, [], self.scale_env(n), 8202, 900)
        self.raw["page_scale"] = p
        for rate, target in ((1, 300), (4, 1000)):
            q = p["cpu%d" % rate]
            slow = "" if rate == 1 else ", CPU slowed %dx" % rate
            note = "%d rows in the page of %d clients" % (q["rows"], q["clients"])
            if q["problems"]:
                note += "; page errors: %s" % "; ".join(q["problems"][:3])
            self.add("page, %d clients%s: first paint of the list" % (n, slow), q["first_ms"], "ms",
                     target=("value", "<=", target), note=note + "; from the navigation's start")
            self.add("page, %d clients%s: search over every client" % (n, slow), q["search_ms"], "ms",
                     note="with layout; back to the whole list %.1f ms" % q["search_back_ms"])
            self.add("page, %d clients%s: long tasks over 50 ms, scrolled to the end" % (n, slow), q["long_tasks"], "",
                     target=("value", "<=", 0) if rate == 1 else None,
                     note="%d wheel steps of a screen; longest %.0f ms; %d rows in the page at the end"
                          % (q["scroll_steps"], q["longest_task_ms"], q["rows_at_end"]))
        # The stand-in dump's handshakes age out of the online window one after another, so the
        # list may really change between two polls: only a 304 makes the refresh an unchanged one.
        statuses = p["cpu1"]["list_status"]
        unchanged = "200" not in statuses
        self.add("page, %d clients: DOM mutations on %s refresh" % (n, "an unchanged" if unchanged else "a"),
                 p["cpu1"]["mutations"], "", target=("value", "<=", 0) if unchanged else None,
                 note="the page's clock held; GET /api/clients answered %s%s" % (
                     statuses, "" if unchanged else " (the list changed: clients went offline)"))

    def bench_static(self):
        stripped = os.path.join(self.out, "awg_corvane.stripped")
        subprocess.run(["strip", "--strip-all", "-o", stripped, self.binary], check=True)
        size = os.path.getsize(stripped)
        self.raw["size"] = {"stripped": size, "built": os.path.getsize(self.binary)}
        self.add("executable size, stripped", size / 1048576, "MB", target=("value", "<=", 4),
                 note="as built %.1f MB" % (os.path.getsize(self.binary) / 1048576))
        self.raw["weight"] = {}
        for theme, d in (("classic", "webui"), ("glass", "webui_glass")):
            sizes = {}
            gz = 0
            for name in ("index.html", "app.js", "style.css"):
                with open(os.path.join(os.path.dirname(self.binary), "webroot", d, name), "rb") as f:
                    data = f.read()
                sizes[name] = len(data)
                gz += len(gzip.compress(data, 9))
            total = sum(sizes.values())
            self.raw["weight"][theme] = dict(sizes, total=total, gzip=gz)
            self.add("page weight %s (index.html+app.js+style.css)" % theme, total / 1024, "KB",
                     target=("value", "<=", 80), note="gzip -9 %.1f KB" % (gz / 1024))

    # ------------------------------------------------------------------ scale

    def scale_env(self, n):
        return {"PATH": self.scale_bin + ":" + sandbox.BIN + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                "AWG_CORVANE_DIR": self.scale_dir(n), "AWG_BENCH_DUMP": os.path.join(self.scale_dir(n), "dump")}

    def scale_dir(self, n):
        return os.path.join(self.h.dir, "scale%d" % n)

    def seed_scale(self, n):
        """A program directory of n clients on a /16 with their statistics, the interface file with
        their peers, and a dump of n peers with counters."""
        h, d = self.h, self.scale_dir(n)
        os.makedirs(os.path.join(d, "data"))
        os.makedirs(os.path.join(d, "awg_clients"))
        key = lambda: base64.b64encode(os.urandom(32)).decode()  # noqa: E731
        cfg = dict(self.cfg, Network=SCALE_NETWORK)
        with open(os.path.join(d, "awg_config"), "w") as f:
            f.write(config_file_text(cfg, head=""))
        os.chmod(os.path.join(d, "awg_config"), 0o600)
        reg, stats, dump, iface = [], {}, ["%s\t%s\t51820\toff" % (cfg["ServerPriv"], cfg["ServerPub"])], []
        now = int(time.time())
        for i in range(1, n + 1):
            ip = "10.8.%d.%d" % ((i + 1) // 256, (i + 1) % 256)
            c = {"id": i, "name": "client%05d" % i, "ip": ip, "public_key": key(), "private_key": key(),
                 "psk_key": key(), "is_enabled": "ACTIVE", "created_at": 1760000000 + i}
            reg.append(c)
            stats[c["public_key"]] = {"public_key": c["public_key"], "since": now - 86400, "updated_at": now - 60,
                                      "total_rx": i * 1000, "total_tx": i * 3000, "last_rx": i * 10, "last_tx": i * 30}
            dump.append("\t".join([c["public_key"], c["psk_key"], "198.51.100.%d:%d" % (i % 250 + 1, 40000 + i % 20000),
                                   ip + "/32", str(now - (i % 600)), str(i * 10 + 5), str(i * 30 + 7), "25"]))
            iface.append("\n[Peer]\n# %s\nPublicKey = %s\nPresharedKey = %s\nAllowedIPs = %s/32\n" % (
                c["name"], c["public_key"], c["psk_key"], ip))
        with open(os.path.join(d, "data", "awg_clients.json"), "w") as f:
            json.dump(reg, f, indent=2)
        # restore brings a server back only where the dependencies are known to be installed.
        with open(os.path.join(d, "awg_state.json"), "w") as f:
            json.dump({"deps_installed": True, "installed_at": "2026-01-02T03:04:05Z", "os_id": "ubuntu",
                       "os_version": "22.04"}, f)
        with open(os.path.join(d, "data", "awg_stats.json"), "w") as f:
            json.dump({"peers": stats}, f, indent=2)
        with open(os.path.join(d, "dump"), "w") as f:
            f.write("\n".join(dump) + "\n")
        h.write_config(IFACE + ".conf", header_text(cfg, hooks=False) + "".join(iface), 0o600)
        return reg

    def timed(self, argv, env, stdin=None):
        t0 = time.perf_counter()
        r = subprocess.run(self.h.ns.argv(argv, env=env), input=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        t = time.perf_counter() - t0
        if r.returncode != 0:
            raise RuntimeError("%s failed (%d): %s%s" % (argv, r.returncode, r.stdout, r.stderr))
        return t

    def scale_pair(self, label, n, tool_runs, floor_runs, target=None, note=""):
        """Runs tool and floor argvs in turn; records the medians and their ratio."""
        tool, floor = [], []
        for a, b in zip(tool_runs, floor_runs):
            tool.append(a())
            floor.append(b())
        self.raw.setdefault("scale", {}).setdefault(str(n), {})[label] = {"tool_s": tool, "floor_s": floor}
        self.add("%s, %d clients (median of %d)" % (label, n, len(tool)), ms(statistics.median(tool)), "ms",
                 ms(statistics.median(floor)), target, note=note)

    def make_scale_bin(self):
        """The programs the scale figures run instead of the host's: awg prints the stand-in dump."""
        if getattr(self, "scale_bin", None):
            return
        self.scale_bin = os.path.join(self.h.dir, "scalebin")
        os.mkdir(self.scale_bin)
        with open(os.path.join(self.scale_bin, "awg"), "w") as f:
            f.write(DUMP_STANDIN % shlex.quote(WG))
        os.chmod(os.path.join(self.scale_bin, "awg"), 0o755)
        os.symlink(QRENCODE, os.path.join(self.scale_bin, "qrencode"))
        # The real ip as well: the sandbox's logging one starts Python at every call, and
        # awg-quick runs one for each peer it brings up.
        os.symlink(IP, os.path.join(self.scale_bin, "ip"))

    def bench_scale(self):
        h = self.h
        self.make_scale_bin()
        conf_path = CONF_DIR + "/" + IFACE + ".conf"
        saved = h.read(conf_path)
        try:
            for n in self.sizes:
                log("scale: %d clients" % n)
                self.bench_scale_size(n)
        finally:
            h.write_config(IFACE + ".conf", saved, 0o600)

    def bench_scale_size(self, n):
        h, env, d = self.h, self.scale_env(n), self.scale_dir(n)
        reg = self.seed_scale(n)
        regfile = os.path.join(d, "data", "awg_clients.json")
        conffile = os.path.join(h.dir, "scale-iface-%d.conf" % n)
        with open(conffile, "w") as f:
            f.write(h.read(CONF_DIR + "/" + IFACE + ".conf"))
        fl = os.path.join(h.dir, "scale-floor-%d" % n)
        bin_ = self.binary

        # create: against the floor of create plus one write of a registry of the same size.
        def floor_create(i):
            return lambda: self.timed(["/bin/sh", "-c", FLOOR_CREATE + 'cat "$4" > "$1/reg.tmp"\n', "floor",
                                       "%s/c%d" % (fl, i), "10.9.1.%d" % (i + 1), self.cfg["ServerPub"], regfile], env)
        self.scale_pair("CLI create", n,
                        [lambda i=i: self.timed([bin_, "create", "scale%02d" % i], env) for i in range(SCALE_RUNS)],
                        [floor_create(i) for i in range(SCALE_RUNS)], ("ratio", "<=", 1.2),
                        note="floor: keys, client file, qrencode, awg set and one registry write")
        for i in range(SCALE_RUNS):
            with open(os.path.join(fl, "c%d" % i, "pub")) as f:
                h.check([WG, "set", IFACE, "peer", f.read().strip(), "remove"])
        # disable, enable, delete of clients spread through the registry.
        ids = [reg[(k * (n - 1)) // max(SCALE_RUNS - 1, 1)]["id"] for k in range(SCALE_RUNS)]
        pubs = {c["id"]: c["public_key"] for c in reg}
        psk = os.path.join(fl, "psk")
        with open(psk, "w") as f:
            f.write(reg[0]["psk_key"] + "\n")
        for cmd, floor_args in (("disable", lambda cid: ["peer", pubs[cid], "remove"]),
                                ("enable", lambda cid: ["peer", pubs[cid], "preshared-key", psk, "allowed-ips",
                                                        "10.9.2.1/32"]),
                                ("delete", lambda cid: ["peer", pubs[cid], "remove"])):
            self.scale_pair("CLI " + cmd, n,
                            [lambda cid=cid: self.timed([bin_, cmd, str(cid)], env, "y\n") for cid in ids],
                            [lambda cid=cid: self.timed(["/bin/sh", "-c", FLOOR_STATE, "floor", fl, regfile, conffile]
                                                        + floor_args(cid), env) for cid in ids],
                            ("ratio", "<=", 1.2), note="floor: one registry and one interface file write, one awg set")
        # list against cat of the same bytes.
        table_file = os.path.join(fl, "list.txt")
        with open(table_file, "w") as f:
            f.write(subprocess.run(h.ns.argv([bin_, "list"], env=env), capture_output=True, text=True,
                                   check=True).stdout)
        self.scale_pair("CLI list", n, [lambda: self.timed([bin_, "list"], env)] * 20,
                        [lambda: self.timed(["/bin/cat", table_file], env)] * 20, ("ratio", "<=", 2),
                        note="floor: cat of the table it prints; both started through nsenter")
        # enforce: one run reads the dump and folds it into the totals.
        self.scale_pair("CLI enforce", n, [lambda: self.timed([bin_, "enforce"], env)] * 10,
                        [lambda: self.timed(["awg", "show", IFACE, "dump"], env)] * 10, ("ratio", "<=", 2),
                        note="floor: the awg show %s dump it reads (a stand-in serving %d peers)" % (IFACE, n))
        self.bench_scale_api(n, env)
        self.bench_scale_rss(n, env)
        self.bench_scale_sampler(n)
        self.bench_scale_start(n, env)
        # The commands that touch every client: their wall time, with the floor of qrencode alone
        # on as many workers as there are cores.
        qr = os.path.join(fl, "qr")
        os.makedirs(qr)
        k = min(n, 2000)
        self.scale_pair("server-set --dns (rewrites every client's files)", n,
                        [lambda: self.timed([bin_, "server-set", "--dns", "9.9.9.9"], env, "y\n")],
                        [lambda: self.timed(["/bin/sh", "-c", 'ls "$1" | head -n %d | xargs -P "$(nproc)" -I{} '
                                             'qrencode -s 8 -o "$2/{}.png" -r "$1/{}"' % k, "floor",
                                             os.path.join(d, "awg_clients"), qr], env)],
                        note="floor: qrencode of %d of the client files on every core%s" % (
                            k, "" if k == n else " (scaled: x%.1f)" % (n / k)))
        row = self.rows[-1]
        row["floor"] *= n / k
        row["ratio"] = row["value"] / row["floor"]
        backup = os.path.join(fl, "backup.tar.gz")
        self.scale_pair("backup", n, [lambda: self.timed([bin_, "backup", backup], env)],
                        [lambda: self.timed(["/bin/tar", "-czf", os.path.join(fl, "floor.tar.gz"), "-C", d, "data",
                                             "awg_config"], env)], note="floor: tar -czf of the data directory and awg_config")
        self.scale_pair("restore --force", n, [lambda: self.timed([bin_, "restore", backup, "--force"], env, "y\n")],
                        [lambda: self.timed(["/bin/tar", "-xzf", backup, "-C", fl], env)],
                        note="floor: tar -xzf of the backup; restore also rewrites every client's files and "
                             "restarts the service, whose amneziawg-go brings up every peer")

    def bench_scale_api(self, n, env):
        h = self.h
        floor_bin = os.path.join(self.bin, "floor_server")
        if not os.path.exists(floor_bin):
            shutil.copy(os.path.join(self.out, "floor_server"), floor_bin)
        web = h.start_web(env=env, port=8200)
        floor = h.popen([floor_bin, "8201", "awg", "show", IFACE, "dump"], env=env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(h, 8201)
            plain = web.get("/api/clients")
            zipped = web.get("/api/clients", headers={"Accept-Encoding": "gzip"})
            again = web.get("/api/clients", headers={"If-None-Match": plain.headers.get("etag", "")})
            gz = []
            for _ in range(5):
                t0 = time.perf_counter()
                gzip.compress(plain.body, 6)
                gz.append(time.perf_counter() - t0)
            t = self.wrk("http://127.0.0.1:8200/api/clients", 1, headers=("Accept-Encoding: gzip",), env=env)
            f = self.wrk("http://127.0.0.1:8201/", 1, env=env)
        finally:
            web.stop()
            floor.kill()
            floor.wait()
        floor_ms = f["p50_ms"] + ms(statistics.median(gz))
        self.raw.setdefault("scale", {}).setdefault(str(n), {})["api"] = {
            "tool": t, "floor_dump": f, "gzip_s": gz, "plain_bytes": len(plain.body),
            "gzip_bytes": len(zipped.body), "unchanged_status": again.status}
        self.add("GET /api/clients gzip, %d clients, 1 conn: p50" % n, t["p50_ms"], "ms", floor_ms, ("ratio", "<=", 2),
                 note="floor: one dump %.2f ms + gzip -6 of the body %.2f ms; body %.0f KB, gzip %.0f KB; "
                      "If-None-Match unchanged: %d%s" % (f["p50_ms"], ms(statistics.median(gz)), len(plain.body) / 1024,
                                                         len(zipped.body) / 1024, again.status, errors_note(t, ", ")))

    def bench_scale_rss(self, n, env):
        """The web server's memory while 64 connections poll the routes the page polls."""
        h = self.h
        web = h.start_web(env=env, port=8202)
        pid = web.proc.pid
        self.check_exe(pid)
        script = os.path.join(h.dir, "page_routes.lua")
        with open(script, "w") as f:
            f.write(PAGE_ROUTES)
        load, peak = with_peak_status(pid, lambda: self.wrk("http://127.0.0.1:8202/", LOAD_CONNECTIONS,
                                                            seconds=LOAD_SECONDS, script=script, env=env))
        end = proc_status(pid)
        web.stop()
        self.raw.setdefault("scale", {}).setdefault(str(n), {})["rss"] = {"peak": peak, "end": end, "load": load}
        hwm = kb_mb(end["VmHWM"])
        self.add("web RSS, %d clients, %d conn polling the page's routes (peak VmHWM)" % (n, LOAD_CONNECTIONS),
                 hwm, "MB", target=("value", "<=", 64),
                 note="GET /api/clients (gzip), /api/status, /api/history, /api/session in turn; peak VmRSS sampled "
                      "%.1f MB, %d threads, %.0f req/s%s" % (kb_mb(peak["VmRSS"]), peak.get("Threads", 0), load["rps"],
                                                             errors_note(load, ", ")))

    def bench_scale_sampler(self, n):
        """The sampler's reading and fold, and one sample's history write, each beside its floor."""
        here = os.path.dirname(self.binary)
        r = json.loads(subprocess.run([os.path.join(here, "sample_bench"), os.path.join(self.out, "sample-bench"), str(n)],
                                      check=True, capture_output=True, text=True, timeout=600).stdout)
        self.raw.setdefault("scale", {}).setdefault(str(n), {})["sampler"] = r
        self.add("web sampler reading and fold, %d clients, no counter moved (median of %d)" % (n, r["runs"]),
                 r["unchanged_ms"], "ms", r["parse_ms"], ("ratio", "<=", 2), note="floor: parsing the same dump alone")
        self.add("web sampler reading and fold, %d clients, every counter moved (median of %d)" % (n, r["runs"]),
                 r["moved_ms"], "ms", r["parse_ms"], ("ratio", "<=", 2),
                 note="floor: parsing the same dump alone; the tool also writes the totals and the history")
        prog = os.path.join(here, "history_bench")
        if os.path.exists(prog):
            r = json.loads(subprocess.run([prog, os.path.join(self.out, "history-bench"), str(n)], check=True,
                                          capture_output=True, text=True, timeout=600).stdout)
            self.raw["scale"][str(n)]["history"] = r
            self.add("history write per sample, %d clients (median of %d)" % (n, r["samples"]), r["tool_ms"], "ms",
                     r["floor_ms"], ("ratio", "<=", 2), note="floor: the same upserts through bare SQLite")

    def bench_scale_start(self, n, env):
        """server-start with n peers on the real AmneziaWG, beside amneziawg-go taking the same peers."""
        h, bin_ = self.h, self.binary
        self.timed([bin_, "server-stop"], env)
        tool = self.timed([bin_, "server-start"], env)
        peers = len(h.check([WG, "show", IFACE, "peers"]).split())
        floor = None
        if _REAL.amnezia:
            stripped = os.path.join(h.dir, "stripped.conf")
            text = h.check([os.path.join(_REAL.bin_dir, "awg-quick"), "strip", IFACE], env=env)
            with open(stripped, "w") as f:
                # Without the port, which the running interface holds.
                f.write("".join(l for l in text.splitlines(True) if not l.startswith("ListenPort")))
            go = os.path.join(_REAL.bin_dir, "amneziawg-go")
            floor = self.timed(["/bin/sh", "-c", '"$1" awgf && "$2" setconf awgf "$3"; s=$?; ip link del awgf; exit $s',
                                "floor", go, WG, stripped], env)
        self.raw.setdefault("scale", {}).setdefault(str(n), {})["server_start"] = {"tool_s": tool, "floor_s": floor,
                                                                                  "peers": peers}
        self.add("server-start, %d peers" % n, ms(tool), "ms", None if floor is None else ms(floor),
                 note="%d live peers after it; floor: amneziawg-go taking the same peers (a new interface, one "
                      "awg setconf of the stripped file)" % peers)

    def check_exe(self, pid):
        exe = os.readlink("/proc/%d/exe" % pid)
        if os.path.realpath(exe) != os.path.realpath(self.binary):
            raise RuntimeError("pid %d runs %s, not the tool" % (pid, exe))

    # ------------------------------------------------------------------ run

    def run(self):
        os.makedirs(self.out, exist_ok=True)
        subprocess.run(["cc", "-O2", "-pthread", "-o", os.path.join(self.out, "floor_server"),
                        os.path.join(HERE, "floor_server.c")], check=True)
        subprocess.run(["cc", "-O2", "-o", os.path.join(self.out, "pairtime"), os.path.join(HERE, "pairtime.c")],
                       check=True)
        started = time.time()
        want = lambda name: not self.only or name in self.only  # noqa: E731
        if want("static"):
            self.bench_static()
        with sandbox.Host(real=True, binary=self.binary) as h:
            self.setup_host(h)
            if want("create"):
                log("create, %d runs against the floor" % CREATE_RUNS)
                self.bench_create()
            self.seed(FULL)
            for name, what, step in (("list", "list and help, %d pairs" % START_PAIRS, self.bench_list),
                                     ("enforce", "enforce, %d runs" % LIST_RUNS, self.bench_enforce),
                                     ("history", "history", self.bench_history),
                                     ("api", "HTTP API", self.bench_api),
                                     ("rss", "RSS of web", self.bench_rss),
                                     ("page", "page in Chromium", self.bench_page),
                                     ("pagescale", "page in Chromium at %d clients" % max(SCALE_SIZES),
                                      self.bench_page_scale),
                                     ("scale", "scale: %s clients" % ", ".join(map(str, self.sizes)),
                                      self.bench_scale)):
                if want(name):
                    log(what)
                    step()
        self.seconds = time.time() - started
        return self.rows


def parse_wrk(text):
    def dur(s):
        m = re.match(r"([\d.]+)(us|ms|s|m)$", s)
        return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[m.group(2)]

    r = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1)),
         "requests": int(re.search(r"(\d+) requests in", text).group(1)),
         "non2xx": int(m.group(1)) if (m := re.search(r"Non-2xx or 3xx responses: (\d+)", text)) else 0,
         "socket_errors": sum(int(x) for x in m.groups()) if (m := re.search(
             r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)) else 0}
    for pct, key in (("50", "p50_ms"), ("99", "p99_ms")):
        m = re.search(r"^\s+%s(?:\.000)?%%\s+(\S+)" % pct, text, re.M)
        r[key] = dur(m.group(1)) if m else None
    return r


def errors_note(r, sep=""):
    bad = r["non2xx"] + r["socket_errors"]
    return "%s%d failed responses" % (sep, bad) if bad else ""


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM", "Threads"):
                out[k] = int(v.split()[0])
    return out


def with_peak_status(pid, run):
    """run()'s result, and pid's status when its VmRSS was highest while run ran (sampled every 50 ms)."""
    peak = {"VmRSS": 0}
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            st = proc_status(pid)
            if st.get("VmRSS", 0) > peak["VmRSS"]:
                peak.update(st)
            time.sleep(0.05)

    th = threading.Thread(target=sample)
    th.start()
    try:
        return run(), peak
    finally:
        stop.set()
        th.join()


def wait_port(h, port, timeout=10):
    deadline = time.time() + timeout
    while True:
        s = h.ns.socket()
        try:
            s.connect(("127.0.0.1", port))
            return
        except OSError:
            if time.time() > deadline:
                raise RuntimeError("nothing listens on port %d" % port)
            time.sleep(0.05)
        finally:
            s.close()


def ms(seconds):
    return seconds * 1000


def kb_mb(kb):
    return kb / 1024


def fmt(v):
    if v is None:
        return "—"
    if isinstance(v, int):
        return str(v)
    return "%.0f" % v if abs(v) >= 100 else "%.2f" % v if abs(v) < 10 else "%.1f" % v


def table(rows):
    head = ["figure", "value", "floor", "ratio", "target", "met", "note"]
    lines = [[r["figure"], "%s %s" % (fmt(r["value"]), r["unit"]),
              "%s %s" % (fmt(r["floor"]), r["unit"]) if r["floor"] is not None else "—",
              "%.2f×" % r["ratio"] if r["ratio"] is not None else "—", r["target"] or "report",
              {True: "yes", False: "NO", None: ""}[r["met"]], r["note"]] for r in rows]
    widths = [max(len(x[i]) for x in lines + [head]) for i in range(len(head))]
    out = ["| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |",
           "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += ["| " + " | ".join(c.ljust(w) for c, w in zip(l, widths)) + " |" for l in lines]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--only", default="", help="comma-separated figures to measure: static, create, list, "
                    "enforce, history, api, rss, page, pagescale, scale (default: all)")
    ap.add_argument("--sizes", default=",".join(map(str, SCALE_SIZES)),
                    help="comma-separated registry sizes of the scale figures")
    a = ap.parse_args()
    b = Bench(a.binary, a.out, [x for x in a.only.split(",") if x], [int(x) for x in a.sizes.split(",") if x])
    rows = b.run()
    print(table(rows))
    missed = [r["figure"] for r in rows if r["met"] is False]
    print("\n%d figures in %.0f s; %s" % (len(rows), b.seconds,
                                          "every target met" if not missed else "missed: " + "; ".join(missed)))
    with open(os.path.join(a.out, "results.json"), "w") as f:
        json.dump({"when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "seconds": round(b.seconds, 1),
                   "machine": machine(), "figures": rows, "raw": b.raw}, f, indent=1)


def machine():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    except OSError:
        pass
    return {"cpu": cpu, "cpus": os.cpu_count(), "kernel": os.uname().release}


if __name__ == "__main__":
    main()
