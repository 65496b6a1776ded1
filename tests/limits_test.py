"""Black-box tests of client limits (limit, enforce, enable refused) and rename, in the sandbox.

The clock is set through AWG_CORVANE_FAKE_NOW; the stand-in counters grow through seed_peer.
"""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clients_test  # noqa: E402
from clients_test import IFACE_FILE, header_text, peer_block  # noqa: E402

JAN = 1800576000  # 2027-01-22 00:00:00 UTC
FEB = 1801440000  # 2027-02-01 00:00:00 UTC
JAN_START = 1798761600  # 2027-01-01 00:00:00 UTC
DEC = JAN - 31 * 86400  # 2026-12-22


class LimitsBase(clients_test.ClientsTest):
    """Three clients on a running interface, at 2027-01-22 unless a call says otherwise."""

    def setUp(self):
        super().setUp()
        self.now = JAN
        self.h.set_up("awg0")
        for n in ("phone", "laptop", "tv"):
            self.ok("create", n)

    def at(self, *args, now=None, status=0):
        r = self.h.run(list(args), env={"AWG_CORVANE_FAKE_NOW": str(now or self.now)})
        self.assertEqual(r.status, status, "%s: %r" % (args, r))
        return r

    def enforce(self, now=None):
        r = self.at("enforce", now=now)
        self.assertEqual(r.stderr, "")
        return r.stdout.splitlines()

    def traffic(self, name, rx, tx):
        self.h.seed_peer(self.client(name)["public_key"], rx=rx, tx=tx)

    def registry_bytes(self):
        return self.h.read_bytes(self.prog + "/data/awg_clients.json")

    def totals(self, pub):
        r = json.loads(self.h.read(self.prog + "/data/awg_stats.json"))["peers"][pub]
        return r["total_rx"], r["total_tx"]

    def stats_path(self):
        return self.prog + "/data/awg_stats.json"

    def stats(self):
        """The stored totals by public key."""
        return json.loads(self.h.read(self.stats_path()))["peers"]



class LimitsTest(LimitsBase):

    def test_set_show_clear(self):
        before = self.registry_bytes()
        self.assertEqual(self.at("limit", "1").stdout, "no limits\n")
        self.assertEqual(self.enforce(), [])
        self.assertEqual(self.registry_bytes(), before, "a registry without limits stays as it was")

        r = self.at("limit", "1", "--expires", "2027-01-31", "--quota", "100GB", "--monthly")
        self.assertEqual(self.own_lines(r.stdout), [
            "INFO: Client 1 (phone): limits updated",
            "expires 2027-01-31 23:59 UTC (in 9 days)",
            "quota 100 GB per month, 0 B used (0%)"])
        c = self.client("phone")
        self.assertEqual((c["expires_at"], c["quota_bytes"], c["quota_period"]),
                         (1801439999, 100000000000, "month"))
        self.assertNotIn("disabled_by", c)

        self.traffic("phone", 0, 0)
        self.enforce()
        self.traffic("phone", 30000000000, 7200000000)
        self.assertEqual(self.at("limit", "1").stdout,
                         "expires 2027-01-31 23:59 UTC (in 9 days)\n"
                         "quota 100 GB per month, 37.2 GB used (37%)\n")
        r = self.at("limit", "1", "--quota", "500GiB", "--total")
        self.assertIn("quota 500 GiB in total, 34.6 GiB used (6%)", r.stdout)
        r = self.at("limit", "1", "--expires", "12h")
        self.assertIn("expires 2027-01-22 12:00 UTC (in 12 hours)", r.stdout)

        self.at("limit", "1", "--no-expiry", "--no-quota")
        self.assertEqual(self.at("limit", "1").stdout, "no limits\n")
        self.assertEqual(self.registry_bytes(), before, "cleared limits leave the record as it was")

    def test_bad_values_change_nothing(self):
        self.at("limit", "2", "--quota", "1GB")
        cases = [
            (["limit", "2", "--expires", "2027-02-30"], 'Invalid --expires value "2027-02-30": no such date or time'),
            (["limit", "2", "--expires", "soon"], 'Invalid --expires value "soon": expected a date (2027-01-31), '
             'a date and time (2027-01-31T18:00, UTC unless a zone such as +02:00 follows) or a duration (30d, 12h, 2w)'),
            (["limit", "2", "--quota", "5XB"], 'Invalid --quota value "5XB": expected a size such as 100GB, 500MiB or 1.5TB'),
            (["limit", "2", "--quota", "0"], 'Invalid --quota value "0": must be at least 1 byte'),
            (["limit", "2", "--quota", "99999999999PB"], 'Invalid --quota value "99999999999PB": too large '
             '(at most 9223372036854775807 bytes)'),
            (["limit", "2", "--quota"], "--quota requires a value (a size such as 100GB)"),
            (["limit", "2", "--expires", "1d", "--no-expiry"], "--expires and --no-expiry exclude each other"),
            (["limit", "2", "--monthly", "--total"], "--monthly and --total exclude each other"),
            (["limit", "2", "--no-quota", "--monthly"], "--no-quota excludes --quota, --monthly and --total"),
            (["limit", "1", "--monthly"], "A quota period needs a quota: give one with --quota SIZE"),
            (["limit", "2", "--weekly"], "Unknown limit option: --weekly"),
            (["limit", "9", "--quota", "1GB"], "Client with ID 9 not found"),
            (["limit", "x"], "Invalid ID"),
        ]
        before = self.snapshot()
        for args, message in cases:
            r = self.at(*args, status=1)
            self.assertEqual(r.stderr, "ERROR: " + message + "\n", args)
        self.assertEqual(self.snapshot(), before)

    def test_expiry_enforced_refused_then_allowed(self):
        laptop = self.client("laptop")
        self.at("limit", "2", "--expires", "2h")
        self.assertEqual(self.enforce(now=JAN + 7199), [])
        self.assertEqual(self.enforce(now=JAN + 7200), ["INFO: Client 2 (laptop): ACTIVE → DISABLED (expired)"])
        self.assertEqual(self.enforce(now=JAN + 7300), [], "nothing more to do")
        c = self.client("laptop")
        self.assertEqual((c["is_enabled"], c["disabled_by"]), ("DISABLED", "expiry"))
        self.assertNotIn(laptop["public_key"], self.h.peers())
        self.assertEqual(self.iface_text(), header_text(self.cfg) + peer_block(self.client("phone"))
                         + peer_block(self.client("tv")))

        r = self.at("enable", "2", now=JAN + 7300, status=1)
        self.assertEqual(r.stderr, "ERROR: Client laptop expired on 2027-01-22 02:00 UTC: "
                                   "extend it with 'limit 2 --expires ...' first\n")
        r = self.at("limit", "2", "--expires", "2027-03-01", now=JAN + 7300)
        self.assertIn("INFO: Client 2 (laptop) stays DISABLED until 'enable 2'", r.stdout)
        self.assertEqual(self.enforce(now=JAN + 7400), [], "enforcement never enables an expired client")
        self.at("enable", "2", now=JAN + 7400)
        c = self.client("laptop")
        self.assertEqual(c["is_enabled"], "ACTIVE")
        self.assertNotIn("disabled_by", c)
        self.assertIn(laptop["public_key"], self.h.peers())

    def test_limit_already_reached_takes_effect_at_once(self):
        r = self.at("limit", "3", "--expires", "2027-01-01")
        self.assertIn("INFO: Client 3 (tv): ACTIVE → DISABLED (expired)", r.stdout)
        self.assertIn("expired 2027-01-01 23:59 UTC (20 days ago)\ndisabled when it expired\n", r.stdout)
        self.assertEqual(self.client("tv")["disabled_by"], "expiry")

    def test_quotas_and_the_month_boundary(self):
        self.assertEqual(self.enforce(), [], "totals from zero for every peer")
        self.at("limit", "1", "--quota", "1000", "--monthly")
        self.at("limit", "2", "--quota", "1000")
        self.at("limit", "3", "--quota", "1000", "--monthly")
        for n in ("phone", "laptop", "tv"):
            self.traffic(n, 100, 100)
        self.assertEqual(self.enforce(), [])
        self.at("disable", "3")  # by hand: never undone by enforcement
        for n in ("phone", "laptop"):
            self.traffic(n, 600, 399)
        self.assertEqual(self.enforce(), [], "999 bytes of 1000")
        self.traffic("phone", 600, 400)
        self.traffic("laptop", 601, 400)
        self.assertEqual(self.enforce(), ["INFO: Client 1 (phone): ACTIVE → DISABLED (quota used up)",
                                          "INFO: Client 2 (laptop): ACTIVE → DISABLED (quota used up)"])
        self.assertEqual(self.h.peers().keys(), set())
        r = self.at("enable", "1", status=1)
        self.assertEqual(r.stderr, "ERROR: Client phone has used up its quota (1 KB per month): raise it with "
                                   "'limit 1 --quota ...' first, or wait for the next month\n")
        self.assertEqual(self.enforce(now=FEB - 1), [])
        self.assertEqual(self.enforce(now=FEB), ["INFO: Client 1 (phone): DISABLED → ACTIVE (new month)"])
        self.assertEqual([c["is_enabled"] for c in self.registry()], ["ACTIVE", "DISABLED", "DISABLED"])
        self.assertNotIn("disabled_by", self.client("phone"))
        self.assertEqual(list(self.h.peers()), [self.client("phone")["public_key"]])
        self.assertEqual(self.at("limit", "1", now=FEB).stdout, "quota 1 KB per month, 0 B used (0%)\n")
        self.assertEqual(self.enforce(now=FEB + 60), [])

        # The total quota stays used until raised; then enable works and clears the mark.
        self.at("limit", "2", "--quota", "2KB", now=FEB)
        self.at("enable", "2", now=FEB)
        self.assertNotIn("disabled_by", self.client("laptop"))

    def test_monthly_quota_without_a_kept_month_counts_the_months_traffic(self):
        """A monthly quota written into the registry by hand (or by an older version) has no
        month in the totals: the month's traffic comes from the daily history, and only it."""
        dec = JAN - 30 * 86400
        self.traffic("phone", 0, 0)
        self.enforce(now=dec)
        self.traffic("phone", 5000, 0)  # December's: not this month's
        self.enforce(now=dec)
        self.traffic("phone", 8000, 1000)
        self.enforce()
        reg = self.registry()
        reg[0].update(quota_bytes=5000, quota_period="month")
        self.h.write(self.prog + "/data/awg_clients.json", json.dumps(reg, indent=2), 0o600)
        cases = [  # counters then, what limit shows, what enforce does
            ((8000, 1000), "quota 5 KB per month, 4 KB used (80%)\n", []),
            ((8500, 1400), "quota 5 KB per month, 4.9 KB used (98%)\n", []),
            ((8600, 1400), "quota 5 KB per month, 5 KB used (100%)\n",
             ["INFO: Client 1 (phone): ACTIVE → DISABLED (quota used up)"]),
        ]
        for counters, shown, changes in cases:
            self.traffic("phone", *counters)
            self.assertEqual(self.at("limit", "1").stdout, shown, counters)
            self.assertEqual(self.enforce(), changes, counters)

        # Its month lost again (the file rewritten by an older version): not a new month.
        path = self.prog + "/data/awg_stats.json"
        stats = json.loads(self.h.read(path))
        for k in ("month_start", "month_rx", "month_tx"):
            del stats["peers"][self.client("phone")["public_key"]][k]
        self.h.write(path, json.dumps(stats, indent=2), 0o600)
        self.assertEqual(self.enforce(), [])
        self.assertEqual(self.at("limit", "1").stdout,
                         "quota 5 KB per month, 5 KB used (100%)\ndisabled when its quota was used up\n")
        self.assertEqual(self.enforce(now=FEB), ["INFO: Client 1 (phone): DISABLED → ACTIVE (new month)"])

    def test_peers_the_tool_adds_count_their_first_traffic(self):
        """Created or enabled by the tool, a peer starts with counters at zero, so all it moves
        is counted; a peer first seen otherwise counts from what its counters then hold."""
        stranger = clients_test.sandbox.make_key()
        self.h.seed_peer(stranger, rx=7000, tx=700)
        self.traffic("phone", 100000, 5000)  # created, never sampled yet
        self.traffic("laptop", 4000, 3000)
        self.enforce()
        self.at("disable", "2")
        self.at("enable", "2")
        self.traffic("laptop", 4500, 3500)  # above the counters it had before
        self.enforce()
        for pub, want in [(self.client("phone")["public_key"], (100000, 5000)),
                          (self.client("laptop")["public_key"], (8500, 6500)),
                          (stranger, (0, 0))]:
            self.assertEqual(self.totals(pub), want, pub)

    def test_unreadable_totals_bring_nobody_back(self):
        """A statistics file that cannot be read says nothing about the month: the client its monthly
        quota disabled stays so, no quota is measured, and an expiry still takes effect."""
        stats = self.stats_path()
        self.at("limit", "1", "--quota", "1000", "--monthly")
        self.at("limit", "2", "--expires", "2027-01-31")
        self.at("limit", "3", "--quota", "1000")
        self.traffic("phone", 600, 400)
        self.assertEqual(self.enforce(), ["INFO: Client 1 (phone): ACTIVE → DISABLED (quota used up)"])
        self.traffic("tv", 600, 400)  # its quota used up, which only a readable file can show
        self.h.check(["/bin/mv", stats, stats + ".real"])
        cases = [
            ("a link to a directory", "/", JAN + 60, [], "Is a directory"),
            ("a file that fails to read", "/proc/self/mem", FEB, ["INFO: Client 2 (laptop): ACTIVE → DISABLED (expired)"],
             "Input/output error"),
        ]
        for name, target, now, lines, why in cases:
            with self.subTest(name):
                self.h.check(["/bin/ln", "-sfn", target, stats])
                r = self.at("enforce", now=now)
                self.assertEqual(r.stdout.splitlines(), lines)
                self.assertEqual(r.stderr, "WARN: Failed to read stats: read %s: %s\n"
                                           "WARN: Quotas are not enforced: the stats file cannot be read\n" % (stats, why))
                self.assertEqual([c["is_enabled"] for c in (self.client("phone"), self.client("tv"))],
                                 ["DISABLED", "ACTIVE"])
                self.assertEqual(self.h.read(stats + ".real").count("month_start"), 1, "the totals are left alone")

        # Readable again: the new month brings the client back, and the quota used meanwhile counts.
        self.h.check(["/bin/mv", "-T", stats + ".real", stats])
        self.assertEqual(self.enforce(now=FEB), ["INFO: Client 1 (phone): DISABLED → ACTIVE (new month)",
                                                 "INFO: Client 3 (tv): ACTIVE → DISABLED (quota used up)"])

    def test_a_lost_record_is_no_new_month(self):
        """Totals that start afresh (the file removed) hold no month: the client comes back when the
        month recorded from then on has ended, not at once."""
        self.at("limit", "1", "--quota", "1000", "--monthly")
        self.traffic("phone", 600, 400)
        self.assertEqual(self.enforce(), ["INFO: Client 1 (phone): ACTIVE → DISABLED (quota used up)"])
        self.h.remove(self.stats_path())
        self.assertEqual(self.enforce(now=JAN + 60), [])
        self.assertEqual(self.client("phone")["is_enabled"], "DISABLED")
        self.assertEqual(self.enforce(now=FEB), ["INFO: Client 1 (phone): DISABLED → ACTIVE (new month)"])

    def test_totals_start_from_the_live_counters_after_an_invalid_file(self):
        """After an invalid statistics file is set aside, every peer starts from the counters it has,
        as at first sight: the traffic already on them (December's here) is charged to no quota."""
        stats = self.stats_path()
        self.at("limit", "1", "--quota", "1000", "--monthly", now=DEC)
        self.at("limit", "2", "--quota", "1000", now=DEC)
        for n in ("phone", "laptop", "tv"):
            self.traffic(n, 600, 300)
        self.assertEqual(self.enforce(now=DEC), [])
        self.h.write(stats, "{", 0o600)
        r = self.at("enforce")
        self.assertEqual((r.stdout, r.stderr), ("", "WARN: Stats file %s is invalid — backing it up as %s.bad and "
                                                    "starting fresh\n" % (stats, stats)))
        peers = self.stats()
        for n in ("phone", "laptop", "tv"):
            rec = peers[self.client(n)["public_key"]]
            self.assertEqual([rec[k] for k in ("since", "total_rx", "total_tx", "last_rx", "last_tx")],
                             [JAN, 0, 0, 600, 300], n)
        self.assertEqual(peers[self.client("phone")["public_key"]]["month_start"], JAN_START)
        self.assertEqual(self.enforce(now=JAN + 60), [])
        for n in ("phone", "laptop"):
            self.traffic(n, 1100, 799)
        self.assertEqual(self.enforce(now=JAN + 120), [], "999 bytes of 1000 since the file was set aside")
        for n in ("phone", "laptop"):
            self.traffic(n, 1100, 800)
        self.assertEqual(self.enforce(now=JAN + 180), ["INFO: Client 1 (phone): ACTIVE → DISABLED (quota used up)",
                                                       "INFO: Client 2 (laptop): ACTIVE → DISABLED (quota used up)"])

    def test_rename(self):
        phone = self.client("phone")
        conf = self.h.read_bytes(self.prog + "/awg_clients/phone.conf")
        r = self.ok("rename", "1", "my tablet")
        self.assertEqual(self.own_lines(r.stdout)[-1], "INFO: Client 1 (phone): renamed to my_tablet")
        self.assertEqual(self.client("my_tablet")["public_key"], phone["public_key"])
        files = sorted(self.h.listdir(self.prog + "/awg_clients"))
        self.assertEqual(files, ["laptop.conf", "laptop.png", "my_tablet.conf", "my_tablet.png", "tv.conf", "tv.png"])
        self.assertEqual(self.h.read_bytes(self.prog + "/awg_clients/my_tablet.conf"), conf)
        self.assertIn("# my_tablet\n", self.iface_text())
        self.assertNotIn("# phone\n", self.iface_text())
        before = self.snapshot()
        for args, message in [(["rename", "1", "laptop"], "Client laptop already exists"),
                              (["rename", "1", "my_tablet"], "Client 1 is already named my_tablet"),
                              (["rename", "1"], "Client name required"),
                              (["rename", "1", "a", "b"], "Unexpected argument: b"),
                              (["rename", "7", "x"], "Client with ID 7 not found")]:
            self.fails(args, message)
        self.assertEqual(self.snapshot(), before)

    def test_rename_stopped_at_the_registry_keeps_the_old_name_working(self):
        """The registry cannot be saved (its directory is full): the name it still holds has its
        files, so the client's download and QR code keep working."""
        conf = self.h.read_bytes(self.prog + "/awg_clients/phone.conf")
        data = self.prog + "/data"
        r = self.h.exec(["/bin/bash", "-c",
                         'set -e; d="$1"; cp -a "$d" /tmp/data.keep; '
                         'mount -t tmpfs -o size=256k,mode=0755 tmpfs "$d"; cp -a /tmp/data.keep/. "$d"/; '
                         'dd if=/dev/zero of="$d/filler" bs=4k 2>/dev/null || true; '
                         'dd if=/dev/zero of="$d/filler2" bs=1 2>/dev/null || true', "fill", data])
        self.assertEqual(r.status, 0, r)
        r = self.run_tool("rename", "1", "tablet")
        self.assertEqual(r.status, 1, r)
        self.assertRegex(r.stderr, r"\AERROR: Failed to update registry: [^\n]*[Nn]o space left on device\n\Z")
        self.assertEqual(self.registry()[0]["name"], "phone")
        self.assertEqual(self.h.read_bytes(self.prog + "/awg_clients/phone.conf"), conf)
        self.assertTrue(self.h.exists(self.prog + "/awg_clients/phone.png"))
        self.assertIn("# phone\n", self.iface_text())

        # With room again the rename goes through; the stray copies under the new name are replaced.
        self.h.exec(["/bin/rm", "-f", data + "/filler", data + "/filler2"])
        self.ok("rename", "1", "tablet")
        files = sorted(self.h.listdir(self.prog + "/awg_clients"))
        self.assertEqual(files, ["laptop.conf", "laptop.png", "tablet.conf", "tablet.png", "tv.conf", "tv.png"])
        self.assertEqual(self.h.read_bytes(self.prog + "/awg_clients/tablet.conf"), conf)


class WebLimitsTest(LimitsBase):
    """The routes and the sampler; the server runs with the clock of the test."""

    def setUp(self):
        super().setUp()
        self.web = self.h.start_web(env={"AWG_CORVANE_FAKE_NOW": str(JAN)})

    def clients(self):
        r = self.web.get("/api/clients")
        self.assertEqual(r.status, 200, r)
        return {c["name"]: c for c in r.json()}

    def test_routes(self):
        plain = self.web.get("/api/clients").text
        r = self.web.post("/api/clients/1/limits",
                          {"expires_at": 1801439999, "quota_bytes": 100000000000, "quota_period": "month"})
        self.assertEqual(r.status, 200, r)
        got = r.json()
        self.assertEqual([k for k in got][-4:], ["expires_at", "quota_bytes", "quota_period", "quota_used"])
        self.assertEqual((got["expires_at"], got["quota_bytes"], got["quota_period"], got["quota_used"]),
                         (1801439999, 100000000000, "month", 0))
        self.assertNotIn("disabled_by", got)
        self.assertEqual(self.clients()["phone"], got)
        self.assertNotIn("expires_at", self.clients()["laptop"], "members only where set")

        for body, message in [({"expires_at": "tomorrow"}, "expires_at must be a time in Unix seconds up to 9999-12-31, or null"),
                              ({"expires_at": 0}, "expires_at must be a time in Unix seconds up to 9999-12-31, or null"),
                              ({"expires_at": 1.5}, "expires_at must be a time in Unix seconds up to 9999-12-31, or null"),
                              ({"quota_bytes": -1}, "quota_bytes must be a positive whole number of bytes, or null"),
                              ({"quota_bytes": 18446744073709551615}, "quota_bytes must be a positive whole number of bytes, or null"),
                              ({"quota_period": "week"}, 'quota_period must be "total" or "month"'),
                              ([1], "invalid JSON body")]:
            r = self.web.post("/api/clients/2/limits", body)
            self.assertEqual((r.status, r.json()), (400, {"error": message}), body)
        self.assertEqual(self.web.post("/api/clients/9/limits", {}).json(), {"error": "Client with ID 9 not found"})

        r = self.web.post("/api/clients/1/limits", {"expires_at": None, "quota_bytes": None, "quota_period": "month"})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(self.web.get("/api/clients").text, plain, "a client without limits byte for byte as before")

        r = self.web.post("/api/clients/3/limits", {"expires_at": JAN - 60})
        self.assertEqual((r.json()["is_enabled"], r.json()["disabled_by"]), ("DISABLED", "expiry"),
                         "a limit already reached takes effect at once")
        r = self.web.post("/api/clients/3/enable")
        self.assertEqual((r.status, r.json()), (400, {"error": "Client tv expired on 2027-01-21 23:59 UTC: "
                                                               "extend it with 'limit 3 --expires ...' first"}))

        r = self.web.post("/api/clients/2/rename", {"name": "  work laptop "})
        self.assertEqual((r.status, r.json()["name"], r.json()["id"]), (200, "work_laptop", 2))
        self.assertTrue(self.h.exists(self.prog + "/awg_clients/work_laptop.conf"))
        self.assertEqual(self.web.post("/api/clients/2/rename", {"name": " "}).json(), {"error": "client name required"})
        self.assertEqual(self.web.post("/api/clients/2/rename", {"name": "phone"}).json(),
                         {"error": "Client phone already exists"})

    def test_first_sample_after_an_invalid_file_is_kept(self):
        self.traffic("phone", 600, 300)
        self.h.write(self.stats_path(), "{", 0o600)
        phone = self.clients()["phone"]
        self.assertEqual([phone[k] for k in ("stats_since", "total_rx", "total_tx")], [JAN, 0, 0])
        rec = self.stats()[phone["public_key"]]
        self.assertEqual([rec[k] for k in ("since", "last_rx", "last_tx")], [JAN, 600, 300])
        self.traffic("phone", 700, 450)
        phone = self.clients()["phone"]
        self.assertEqual([phone[k] for k in ("total_rx", "total_tx")], [100, 150], "counted from the first sample on")

    def wait_for_dumps(self, more):
        """Waits until the interface's counters have been read more times from now; only the sampler
        reads them while the test sends nothing. A tick is 20 s; under load a tick that falls due
        during a sample is dropped, so each reading is given 30 s."""
        dump = ["awg", "show", "awg0", "dump"]
        want = self.h.argvs("awg").count(dump) + more
        deadline = time.time() + 30 * more
        while self.h.argvs("awg").count(dump) < want and time.time() < deadline:
            time.sleep(0.2)
        self.assertGreaterEqual(self.h.argvs("awg").count(dump), want)

    def test_a_reset_and_enable_during_a_tick_stand(self):
        """A tick whose reading of the counters spans a reset of the totals and an enable enforces with
        the totals as they are once it may change anything, so it undoes neither."""
        self.web.get("/api/clients")  # totals from zero
        self.traffic("phone", 600, 400)
        r = self.web.post("/api/clients/1/limits", {"quota_bytes": 1000})
        self.assertEqual(r.json()["is_enabled"], "DISABLED")
        disabled = self.web.output()[0].count("ACTIVE → DISABLED")
        self.h.clear_calls()
        self.h.delay("awg", 10, args=("show", "awg0", "dump"))
        self.wait_for_dumps(1)  # the tick's reading has begun, and is held up
        r = self.web.post("/api/clients/1/stats/reset")
        self.assertEqual((r.status, r.json()["total_rx"], r.json()["total_tx"]), (200, 0, 0))
        r = self.web.post("/api/clients/1/enable")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(self.client("phone")["is_enabled"], "ACTIVE")
        # The next tick's reading begins only once the one held up has enforced.
        self.wait_for_dumps(1)
        self.assertEqual(self.client("phone")["is_enabled"], "ACTIVE")
        self.assertEqual(self.web.output()[0].count("ACTIVE → DISABLED"), disabled, self.web.output()[0])

    def test_a_tick_with_unreadable_totals_brings_nobody_back(self):
        self.assertEqual(self.web.post("/api/clients/1/limits", {"quota_bytes": 1000, "quota_period": "month"}).status,
                         200)
        self.traffic("phone", 600, 400)
        self.web.get("/api/clients")  # counted in the month
        r = self.web.post("/api/clients/1/limits", {"quota_bytes": 1000})
        self.assertEqual((r.json()["is_enabled"], r.json()["disabled_by"]), ("DISABLED", "quota"))
        self.h.check(["/bin/ln", "-sfn", "/", self.stats_path()])
        self.h.clear_calls()
        self.wait_for_dumps(2)  # a whole tick ran with the file unreadable
        self.assertEqual(self.client("phone")["is_enabled"], "DISABLED")
        self.assertNotIn("DISABLED → ACTIVE", self.web.output()[0])
        self.assertIn("WARN: Quotas are not enforced: the stats file cannot be read\n", self.web.output()[1])

    def test_sampler_enforces(self):
        self.web.get("/api/clients")  # totals from zero
        self.assertEqual(self.web.post("/api/clients/1/limits", {"quota_bytes": 1000}).status, 200)
        self.traffic("phone", 600, 400)
        line = "INFO: Client 1 (phone): ACTIVE → DISABLED (quota used up)\n"
        # One tick is 20 s; the line is printed once the change is whole. Under load a tick that
        # falls due during a sample is dropped, so two ticks' time is given.
        deadline = time.time() + 50
        while line not in self.web.output()[0] and time.time() < deadline:
            time.sleep(0.5)
        self.assertIn(line, self.web.output()[0])
        c = self.client("phone")
        self.assertEqual((c["is_enabled"], c["disabled_by"]), ("DISABLED", "quota"))
        self.assertNotIn(c["public_key"], self.h.peers())
        self.assertEqual(self.clients()["phone"]["quota_used"], 1000)


@clients_test.sandbox.skip_unless_real()
class RealQuotaTest(unittest.TestCase):
    """The real interface: a client over its quota loses its tunnel at the web sampler's next tick."""

    def test_client_over_quota_cut_off_within_one_tick(self):
        h = clients_test.sandbox.Host(real=True)
        h.start()
        self.addCleanup(h.close)
        h.init_server()
        self.assertEqual(h.run(["create", "phone"]).status, 0)
        h.client_up(h.client_file("phone"))
        self.addCleanup(h.client_down)
        h.wait_ping()
        web = h.start_web()
        self.assertEqual(web.get("/api/clients").status, 200)  # first sight of the peer
        r = h.run(["limit", "1", "--quota", "50KB"])
        self.assertEqual(r.status, 0, r)
        self.assertEqual(h.ping(count=40, size=1000, interval=0.05).status, 0)
        used = web.get("/api/clients").json()[0]["quota_used"]
        self.assertGreater(used, 50000, "80 KB went through the tunnel")

        line = "INFO: Client 1 (phone): ACTIVE → DISABLED (quota used up)\n"
        deadline = time.time() + 50  # the sampler ticks every 20 s; two ticks under load
        while line not in web.output()[0] and time.time() < deadline:
            time.sleep(0.5)
        self.assertIn(line, web.output()[0])
        c = web.get("/api/clients").json()[0]
        self.assertEqual((c["is_enabled"], c.get("disabled_by")), ("DISABLED", "quota"))
        self.assertNotIn(c["public_key"], h.awg_dump().peers)
        self.assertNotEqual(h.ping(count=2, timeout=1).status, 0, "the tunnel is gone")


if __name__ == "__main__":
    unittest.main()
