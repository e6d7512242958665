"""End-to-end test of the Debian package: built by CPack from this build tree,
its file list and dependencies, its systemd unit, and the demo served from the
package unpacked into a temporary root the way the unit starts it."""
import filecmp
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pageserver_harness as h  # noqa: E402

BUILD_DIR = os.environ.get("BUILD_DIR", os.path.join(h.BIN_DIR, ".."))
DEMO_DIR = os.path.join(h.SOURCE_DIR, "demo")
UNIT = "usr/lib/systemd/system/pageserver.service"
SITE = "usr/share/pageserver"

# Installed files besides the demo site, and whether each is executable.
FIXED_FILES = {
    "usr/bin/pageserver": True,
    "usr/bin/greeter": True,
    "usr/libexec/pageserver/prepare-working-directory": True,
    "usr/libexec/pageserver/make_certs.sh": True,
    "usr/share/doc/pageserver/README.md": False,
    UNIT: False,
}
# Where the host keeps the targets and slices that every service depends on.
HOST_UNIT_DIRS = ("/usr/lib/systemd/system", "/lib/systemd/system")


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)


def demo_site_files():
    """The site files the package must hold: every file of the demo's templates and resources."""
    files = set()
    for part in ("templates", "resource"):
        for folder, _, names in os.walk(os.path.join(DEMO_DIR, part)):
            for name in names:
                relative = os.path.relpath(os.path.join(folder, name), DEMO_DIR)
                files.add(os.path.join(SITE, relative))
    return files


def unit_commands(unit_path):
    """The ExecStartPre and ExecStart command lines of the unit, split into words."""
    commands = {}
    with open(unit_path) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep and key in ("ExecStartPre", "ExecStart"):
                commands[key] = value.split()
    return commands


class DebianPackage(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="package-test.")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        out = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                  "-B", os.path.join(cls.tmp, "out"))
        if out.returncode != 0:
            raise AssertionError("cpack failed:\n" + out.stdout + out.stderr)
        debs = glob.glob(os.path.join(cls.tmp, "out", "*.deb"))
        if len(debs) != 1:
            raise AssertionError("cpack made %s" % debs)
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)

    def test_file_list(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout.splitlines()
        files = {}
        for line in listing:
            mode, path = line.split()[0], line.split(None, 5)[5]
            if not mode.startswith("d"):
                files[os.path.normpath(path)] = mode[3] == "x"
        expected = dict(FIXED_FILES)
        expected.update({path: False for path in demo_site_files()})
        self.assertEqual(files, expected)

    def test_dependencies_name_every_linked_library(self):
        depends = run("dpkg-deb", "-f", self.deb, "Depends").stdout.strip()
        packages = {re.match(r"\s*([^\s(]+)", part).group(1) for part in depends.split(",")}
        self.assertIn("openssl", packages, "the first-start helper makes the certificate with it")
        for program in ("pageserver", "greeter"):
            needed = re.findall(r"NEEDED\s+(\S+)", run("objdump", "-p", os.path.join(self.root, "usr/bin", program)).stdout)
            self.assertIn("libc.so.6", needed)
            for library in needed:
                with self.subTest(program=program, library=library):
                    owners = re.findall(r"^([^:,\s]+)[^:]*:", run("dpkg", "-S", "*/" + library).stdout, re.MULTILINE)
                    self.assertTrue(set(owners) & packages, "%s (from %s) not in %s" % (library, owners, depends))

    def test_unit_passes_systemd_analyze_verify(self):
        # The unit is checked inside the unpacked root, so that the programs it
        # names must be the packaged ones; the host lends the standard targets.
        verify_root = os.path.join(self.tmp, "verify-root")
        shutil.copytree(self.root, verify_root)
        lent = os.path.join(verify_root, "etc/systemd/system")
        os.makedirs(lent)
        host_dir = next(d for d in HOST_UNIT_DIRS if os.path.isdir(d))
        for unit in glob.glob(os.path.join(host_dir, "*.target")) + glob.glob(os.path.join(host_dir, "*.slice")):
            shutil.copy(unit, lent)
        out = run("systemd-analyze", "verify", "--root=" + verify_root, "pageserver.service")
        self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""))

    def test_serves_the_demo_as_the_unit_starts_it(self):
        # The unit's own commands, with their absolute paths moved into the unpacked root.
        commands = unit_commands(os.path.join(self.root, UNIT))
        rooted = {key: [self.root + w if w.startswith("/") else w for w in words]
                  for key, words in commands.items()}
        self.assertEqual(sorted(rooted), ["ExecStart", "ExecStartPre"])
        workdir = h.WorkDir(template=None, certs=False)
        self.addCleanup(workdir.remove)
        cert = os.path.join(workdir.path, "certs/localhost.cert")
        certs_made = []
        for start in ("first start", "restart"):
            prepared = run(*rooted["ExecStartPre"], cwd=workdir.path)
            self.assertEqual(prepared.returncode, 0, start + ": " + prepared.stderr)
            with open(cert, "rb") as f:
                certs_made.append(f.read())
        self.assertEqual(certs_made[0], certs_made[1], "a restart keeps the certificate")

        server = h.Server(workdir, program=rooted["ExecStart"][0]).wait_listening()
        self.addCleanup(server.stop)
        status, _, body = h.request(b"GET", b"/")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn(b"<h1>Hello Quendo</h1>", body)
        # The made certificate is one that a client can trust for localhost.
        logo = subprocess.run(["curl", "-sS", "--fail", "--max-time", "20", "--cacert", cert,
                               "https://localhost:8443/resource/img/logo.png"],
                              capture_output=True, timeout=60)
        self.assertEqual(logo.returncode, 0, logo.stderr)
        with open(os.path.join(DEMO_DIR, "resource/img/logo.png"), "rb") as f:
            self.assertEqual(logo.stdout, f.read())
        self.assertEqual(server.stderr(), "")
        self.assertTrue(filecmp.cmp(os.path.join(workdir.path, "templates/main.html"),
                                    os.path.join(DEMO_DIR, "templates/main.html"), shallow=False))


if __name__ == "__main__":
    unittest.main()
