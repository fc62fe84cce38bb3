#!/usr/bin/env python3
"""Test of install-deps.sh as root and as a user with sudo: apt runs without asking either way.

sudo starts its command with a clean environment, so a setting exported by the script does not
reach apt unless the script hands it over. The script runs here against stand-ins on PATH for
id, dpkg-query, sudo (which, as the real one, keeps only what its command line sets) and apt-get
(which writes down what it was given), so nothing is installed.

  python3 scripts/install_deps_test.py   (run by ctest as scripts.install_deps)
"""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "install-deps.sh")

FAKES = {
    # The user's id: root or not, as the test sets it.
    "id": '#!/bin/sh\n[ "$1" = -u ] && { echo "$FAKE_UID"; exit 0; }\nexec /usr/bin/id "$@"\n',
    # Every package is missing.
    "dpkg-query": "#!/bin/sh\necho not-installed\n",
    # As sudo's env_reset: the command gets PATH and only the VAR=value words before it.
    "sudo": """#!/bin/sh
set -e
keep="PATH=$PATH FAKE_LOG=$FAKE_LOG"
while [ $# -gt 0 ]; do
  case $1 in
    *=*) keep="$keep $1"; shift ;;
    *) break ;;
  esac
done
echo "sudo $*" >> "$FAKE_LOG"
exec env -i $keep "$@"
""",
    "apt-get": '#!/bin/sh\necho "apt-get $1 DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-unset}" >> "$FAKE_LOG"\n',
}


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.bin = os.path.join(self.temp.name, "bin")
        os.makedirs(self.bin)
        for name, text in FAKES.items():
            path = os.path.join(self.bin, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)
        self.log = os.path.join(self.temp.name, "calls.log")

    def tearDown(self):
        self.temp.cleanup()

    def run_script(self, uid):
        env = {k: v for k, v in os.environ.items() if k != "DEBIAN_FRONTEND"}
        env.update(PATH=self.bin + os.pathsep + env.get("PATH", "/usr/bin:/bin"), FAKE_UID=str(uid),
                   FAKE_LOG=self.log, VELMORRITH_DEPS_DIR=os.path.join(self.temp.name, "deps"))
        # "check" installs one package and fetches nothing.
        done = subprocess.run(["bash", SCRIPT, "check"], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.log, encoding="utf-8") as f:
            return f.read().splitlines()

    def test_apt_runs_without_asking_under_sudo_and_as_root(self):
        for uid, through_sudo in ((1000, True), (0, False)):
            with self.subTest(uid=uid):
                if os.path.exists(self.log):
                    os.remove(self.log)
                calls = self.run_script(uid)
                apt = [c for c in calls if c.startswith("apt-get")]
                self.assertEqual(apt, ["apt-get update DEBIAN_FRONTEND=noninteractive",
                                       "apt-get install DEBIAN_FRONTEND=noninteractive"], calls)
                self.assertEqual(any(c.startswith("sudo") for c in calls), through_sudo, calls)


if __name__ == "__main__":
    sys.exit(unittest.main())
