"""One operation at a time, run inside the sandbox: a web request and a command-line run that
overlap are serialised whole, from reading the configuration to the last file written, and a
request that cannot have the lock in time is answered 503."""

import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox"))
import sandbox  # noqa: E402
from toolfiles import IFACE_FILE, config_file_text, header_text, registry_entry, server_config  # noqa: E402

DEPS_STATE = {"deps_installed": True, "installed_at": "2026-01-02T03:04:05Z", "os_id": "ubuntu",
              "os_version": "22.04"}
# init-server's answers: proceed, then the defaults of all 17 prompts but the public IP,
# which has none in the sandbox (detection cannot succeed there).
INIT_ANSWERS = "y\n\n\n\n203.0.113.7\n" + "\n" * 14


def config_value(text, key):
    m = re.search(r'^%s="(.*)"$' % key, text, re.M)
    return m.group(1) if m else None


def iface_private_key(text):
    m = re.search(r"^PrivateKey = (.*)$", text, re.M)
    return m.group(1) if m else None


class OperationTest(unittest.TestCase):
    def setUp(self):
        self.h = sandbox.Host()
        self.h.start()
        self.addCleanup(self.h.close)
        self.prog = self.h.prog_dir
        self.h.write(self.prog + "/awg_state.json", json.dumps(DEPS_STATE), 0o600)

    def start_slow_init(self):
        """A command-line init-server whose key generation takes 4 s; returns once it holds the
        lock and is generating."""
        self.h.delay("awg", 4, args=("genkey",))
        p = self.h.popen([self.h._binary(), "init-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
        self.addCleanup(p.kill)
        p.stdin.write(INIT_ANSWERS)
        p.stdin.close()
        p.stdin = None
        deadline = time.time() + 30
        while ["awg", "genkey"] not in self.h.argvs("awg"):
            self.assertLess(time.time(), deadline, "init-server never generated a key")
            self.assertIsNone(p.poll(), "init-server ended early")
            time.sleep(0.05)
        return p

    def finish(self, p):
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, out + err)
        return out

    def test_web_disable_during_cli_init_writes_the_new_key(self):
        """The disable waits for the init and then rebuilds the interface file from the new
        configuration, not from the one it would have read before the lock."""
        old = server_config()
        self.h.write(self.prog + "/awg_config", config_file_text(old), 0o600)
        c = registry_entry(1, "phone", "10.0.0.2")
        self.h.write(self.prog + "/data/awg_clients.json", json.dumps([c]), 0o600)
        self.h.write(self.prog + "/awg_clients/.keep", "")
        self.h.write_config("awg0.conf", header_text(old), 0o600)
        w = self.h.start_web()
        init = self.start_slow_init()
        r = w.post("/api/clients/1/disable", timeout=60)
        self.assertEqual((r.status, r.body), (200, b'{"status":"disabled"}\n'))
        self.finish(init)
        new_priv = config_value(self.h.read(self.prog + "/awg_config"), "SERVER_PRIVATE_KEY")
        self.assertNotEqual(new_priv, old["ServerPriv"])
        self.assertEqual(iface_private_key(self.h.read(IFACE_FILE)), new_priv,
                         "the interface file holds the key of awg_config")

    def test_web_init_during_cli_init_is_refused(self):
        """The web init's "already initialised" check runs inside the lock, so an init that
        finished meanwhile is seen and not overwritten."""
        w = self.h.start_web()
        init = self.start_slow_init()
        r = w.post("/api/init-server", body=b"{}", timeout=60)
        out = self.finish(init)
        self.assertEqual((r.status, r.body), (409, b'{"error":"server already initialized"}\n'))
        self.assertEqual(self.h.argvs("awg").count(["awg", "genkey"]), 1)
        pub = re.search(r"^INFO: Public Key: (.*)$", out, re.M).group(1)
        self.assertEqual(config_value(self.h.read(self.prog + "/awg_config"), "SERVER_PUBLIC_KEY"), pub)


if __name__ == "__main__":
    unittest.main()
