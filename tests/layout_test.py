"""The layers of src/: the tree as it is passes scripts/check-layers, and the check refuses
each kind of fault in a small tree of its own."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK = os.path.join(ROOT, "scripts", "check-layers")


def check(src):
    r = subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True)
    return r.returncode, r.stdout.splitlines()


class LayersTest(unittest.TestCase):
    def test_the_tree_includes_down_only(self):
        self.assertEqual(check(os.path.join(ROOT, "src")), (0, []))

    def tree(self, files):
        d = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", d])
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(d, path)), exist_ok=True)
            with open(os.path.join(d, path), "w") as f:
                f.write(text)
        return d

    def test_faults_are_refused(self):
        base = {"base/text.h": "", "state/config.h": '#include "base/text.h"\n',
                "web/api.h": "", "test_support.h": '#include "web/api.h"\n'}
        cases = [
            ("a clean tree", {}, []),
            ("a unit test uses the shared fixtures", {"base/text_test.cpp": '#include "test_support.h"\n'}, []),
            ("an include up the layers", {"base/text.cpp": '#include "web/api.h"\n'},
             ["base/text.cpp: includes web/api.h from a layer above its own"]),
            ("a unit of the base uses the fixtures", {"base/text.cpp": '#include "test_support.h"\n'},
             ["base/text.cpp: includes test_support.h from a layer above its own"]),
            ("two units that need each other", {"state/a.h": '#include "state/b.h"\n',
                                                "state/b.cpp": '#include "state/a.h"\n', "state/b.h": ""},
             ["units need each other: state/a -> state/b -> state/a"]),
            ("a header not under src", {"host/awg.cpp": '#include "awg.h"\n'},
             ["host/awg.cpp: includes awg.h, which is not under src/"]),
            ("a folder that is no layer", {"misc/x.cpp": ""},
             ["misc/x.cpp: folder is not a layer (base, state, host, ops, web)"]),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                self.assertEqual(check(self.tree({**base, **extra})), (1 if want else 0, want))


if __name__ == "__main__":
    unittest.main()
