"""Installing at the plant: the Debian package built by cpack from the build tree, what it
holds, what it depends on, its systemd unit as systemd reads it, the user and working directory
it sets up, and `cmake --install` under another prefix.

Usage: package_test.py <build dir> [test names]. Tests that need systemd's tools skip without
them; exits 77 when every test skipped."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.getcwd()
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def unit_fields(path):
    """The key=value lines of a unit or config file, by key (all values of a repeated key)."""
    fields = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([A-Za-z]+)=(.*)$", line.strip())
            if m:
                fields.setdefault(m.group(1), []).append(m.group(2))
    return fields


class DebianPackage(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tovrik-package-")
        out = os.path.join(cls.tmp, "out")
        r = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out],
                cwd=BUILD)
        if r.returncode != 0:
            shutil.rmtree(cls.tmp)
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        debs = glob.glob(os.path.join(out, "tovrik_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_lists_the_program_the_unit_and_the_pages(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        entries = {line.split()[-1].lstrip("."): line.split()[0] for line in listing}
        expected = ["/usr/bin/tovrik", "/usr/libexec/tovrik/tovrik-fetch",
                    "/usr/lib/systemd/system/tovrik.service",
                    "/usr/lib/sysusers.d/tovrik.conf", "/usr/lib/tmpfiles.d/tovrik.conf",
                    "/usr/share/tovrik/udev/99-tovrik-com.rules", "/usr/share/doc/tovrik/README.md"]
        for example in ("one-boiler", "two-boilers"):
            expected += ["/usr/share/tovrik/examples/%s/%s" % (example, f) for f in ("tovrik.ini", "formular.ini")]
        expected += ["/usr/share/tovrik/html/" + f for f in sorted(os.listdir(os.path.join(SOURCE, "html")))]
        self.assertEqual([p for p in expected if p not in entries], [])
        self.assertEqual(entries["/usr/bin/tovrik"], "-rwxr-xr-x")
        self.assertEqual(entries["/usr/libexec/tovrik/tovrik-fetch"], "-rwxr-xr-x")

    def test_depends_on_the_runtime_libraries_and_recommends_redis(self):
        fields = run(["dpkg-deb", "-f", self.deb, "Depends", "Recommends"]).stdout
        depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
        names = [d.split()[0] for d in depends.split(", ")]
        for lib in ("libc6", "libstdc++6", "libcpp-httplib0.11", "libhiredis0.14", "libfmt9",
                    "zlib1g", "libpugixml1v5", "systemd"):
            self.assertIn(lib, names)
        # The workbook reader is our own on zlib: no libzip, nor the libcrypto it would bring.
        self.assertNotIn("libzip4", names)
        self.assertNotIn("redis-server", names)
        self.assertRegex(fields, r"(?m)^Recommends: redis-server$")

    def test_the_controller_loads_no_tls_library(self):
        # TLS is for the weather requests, which the fetch program makes; in the controller
        # OpenSSL would hold several MiB of its memory for good.
        controller = run(["ldd", os.path.join(self.root, "usr/bin/tovrik")])
        self.assertEqual(controller.returncode, 0, controller.stderr)
        for lib in ("libssl", "libcrypto", "libzip", "libcpp-httplib"):
            self.assertNotIn(lib, controller.stdout)
        fetch = run(["ldd", os.path.join(self.root, "usr/libexec/tovrik/tovrik-fetch")])
        self.assertIn("libssl", fetch.stdout)

    def test_unit_and_working_directory_name_what_the_package_installs(self):
        unit = unit_fields(os.path.join(self.root, "usr/lib/systemd/system/tovrik.service"))
        program = unit["ExecStart"][0].split()[0]
        self.assertTrue(os.access(self.root + program, os.X_OK), program)
        self.assertEqual(unit["WorkingDirectory"], ["/var/lib/tovrik"])
        self.assertIn("/var/lib/tovrik", unit["ReadWritePaths"])
        with open(os.path.join(self.root, "usr/lib/tmpfiles.d/tovrik.conf"), encoding="utf-8") as f:
            link = [line.split() for line in f if line.startswith("L ")]
        self.assertEqual([l[1] for l in link], ["/var/lib/tovrik/html"])
        self.assertTrue(os.path.isfile(self.root + link[0][-1] + "/boiler.htm"), link)

    def test_systemd_accepts_the_unit(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed (scripts/deps.sh)")
        # The package's files over the units of this machine, as on an installed plant PC.
        root = os.path.join(self.tmp, "verify")
        units = next(d for d in ("/usr/lib/systemd/system", "/lib/systemd/system") if os.path.isdir(d))
        shutil.copytree(units, root + "/usr/lib/systemd/system", symlinks=True)
        shutil.copytree(self.root, root, symlinks=True, dirs_exist_ok=True)
        r = run(["systemd-analyze", "verify", "--man=no", "--root=" + root, "tovrik.service"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Warnings about the unit (unknown keys, values it ignores) leave the status at 0.
        self.assertNotIn("tovrik.service", r.stdout + r.stderr)
        # The hardening as systemd rates it: 0 (best) to 10, "OK" up to 4.9.
        r = run(["systemd-analyze", "security", "--offline=yes", "--root=" + root, "tovrik.service"])
        level = re.search(r"Overall exposure level for tovrik.service: ([\d.]+)", r.stdout)
        self.assertTrue(level, r.stdout + r.stderr)
        self.assertLessEqual(float(level.group(1)), 3.0, r.stdout)

    def test_user_in_dialout_and_working_directory_are_set_up(self):
        for tool in ("systemd-sysusers", "systemd-tmpfiles"):
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed (scripts/deps.sh)")
        root = os.path.join(self.tmp, "setup")
        shutil.copytree(self.root, root, symlinks=True)
        os.makedirs(root + "/etc")
        with open(root + "/etc/passwd", "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n")
        with open(root + "/etc/group", "w") as f:
            f.write("root:x:0:\ndialout:x:20:\n")
        r = run(["systemd-sysusers", "--root=" + root, "tovrik.conf"])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(root + "/etc/passwd") as f:
            user = [l.strip().split(":") for l in f if l.startswith("tovrik:")]
        self.assertEqual(len(user), 1)
        self.assertEqual(user[0][5], "/var/lib/tovrik")
        self.assertLess(int(user[0][2]), 1000, "a system user")
        with open(root + "/etc/group") as f:
            groups = {l.split(":")[0]: l.strip().split(":")[3].split(",") for l in f}
        self.assertIn("tovrik", groups["dialout"])
        self.assertIn("tovrik", groups)

        r = run(["systemd-tmpfiles", "--root=" + root, "--create", "tovrik.conf"])
        self.assertEqual(r.returncode, 0, r.stderr)
        for d in ("", "/logs", "/data"):
            self.assertTrue(os.path.isdir(root + "/var/lib/tovrik" + d), d)
        self.assertEqual(os.readlink(root + "/var/lib/tovrik/html"), "/usr/share/tovrik/html")


class InstallUnderAnotherPrefix(unittest.TestCase):

    def test_unit_names_the_program_where_it_was_installed(self):
        prefix = tempfile.mkdtemp(prefix="tovrik-install-")
        try:
            r = run(["cmake", "--install", BUILD, "--prefix", prefix])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            unit = unit_fields(os.path.join(prefix, "lib/systemd/system/tovrik.service"))
            self.assertEqual(unit["ExecStart"], [prefix + "/bin/tovrik"])
            self.assertTrue(os.access(prefix + "/bin/tovrik", os.X_OK))
            with open(os.path.join(prefix, "lib/tmpfiles.d/tovrik.conf"), encoding="utf-8") as f:
                self.assertIn(" " + prefix + "/share/tovrik/html\n", f.read())
            # The controller looks for its fetch program in ../libexec/tovrik from its own
            # directory; the program answers there.
            fetch = run([os.path.join(prefix, "libexec/tovrik/tovrik-fetch")],
                        input="http://127.0.0.1:1\n/\n1\n1\n")
            self.assertEqual(fetch.returncode, 0, fetch.stderr)
            self.assertRegex(fetch.stdout, r"^error request ")
            for f in ("share/tovrik/html/index.html", "share/tovrik/examples/one-boiler/tovrik.ini",
                      "lib/sysusers.d/tovrik.conf", "share/tovrik/udev/99-tovrik-com.rules"):
                self.assertTrue(os.path.isfile(os.path.join(prefix, f)), f)
        finally:
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and result.testsRun <= len(result.skipped) else 0)
