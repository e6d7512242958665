"""End-to-end test of the Debian package: built by CPack from this build tree,
its file list and dependencies, stripped programs with their debug symbols in
a package of their own, lintian, the copyright, changelog and manual pages, its
systemd unit, the demo served from the package unpacked into a temporary root
the way the unit starts it, and a whole install, enable and purge on an
overlay of this machine."""
import filecmp
import glob
import gzip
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
    "usr/libexec/pageserver/greeter": True,
    "usr/libexec/pageserver/prepare-working-directory": True,
    "usr/libexec/pageserver/make_certs.sh": True,
    "usr/share/doc/pageserver/README.md": False,
    "usr/share/doc/pageserver/templates.md": False,
    "usr/share/doc/pageserver/log-lines.md": False,
    "usr/share/doc/pageserver/examples/redirect-443.nft": False,
    "usr/share/doc/pageserver/copyright": False,
    "usr/share/doc/pageserver/changelog.gz": False,
    "usr/share/man/man8/pageserver.8.gz": False,
    "usr/share/man/man1/greeter.1.gz": False,
    "usr/share/lintian/overrides/pageserver": False,
    UNIT: False,
}
PROGRAMS = ("usr/bin/pageserver", "usr/libexec/pageserver/greeter")
MAN_PAGES = ("usr/share/man/man8/pageserver.8.gz", "usr/share/man/man1/greeter.1.gz")
LIFECYCLE = os.path.join(os.path.dirname(__file__), "package_lifecycle.sh")
# What dpkg keeps of a purged package: its own database, locks and log, and
# man-db's cache, which the manual pages' trigger refreshes.
BOOKKEEPING = ("var/lib/dpkg/", "var/log/", "var/cache/man/")
# systemd's own parent of every DynamicUser= service's state, which the
# lifecycle makes when the host has none yet; it is not the package's.
SYSTEMD_FOLDERS = ("var/lib/private",)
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
        ddebs = glob.glob(os.path.join(cls.tmp, "out", "*.ddeb"))
        if len(debs) != 1 or len(ddebs) != 1:
            raise AssertionError("cpack made %s" % (debs + ddebs))
        cls.deb, cls.ddeb = debs[0], ddebs[0]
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

    def test_programs_are_stripped_and_their_symbols_packaged_by_build_id(self):
        debug_root = os.path.join(self.tmp, "dbgsym-root")
        subprocess.run(["dpkg-deb", "-x", self.ddeb, debug_root], check=True, timeout=60)
        self.assertEqual(run("dpkg-deb", "-f", self.ddeb, "Depends").stdout.strip(),
                         "pageserver (= %s)" % run("dpkg-deb", "-f", self.deb, "Version").stdout.strip())
        for program in PROGRAMS:
            with self.subTest(program):
                sections = run("readelf", "-SW", os.path.join(self.root, program)).stdout
                self.assertNotIn(".symtab", sections)
                self.assertNotIn(".debug_info", sections)
                build_id = re.search(r"Build ID: ([0-9a-f]+)",
                                     run("readelf", "-n", os.path.join(self.root, program)).stdout).group(1)
                debug_file = os.path.join(debug_root, "usr/lib/debug/.build-id", build_id[:2],
                                          build_id[2:] + ".debug")
                self.assertIn(".debug_info", run("readelf", "-SW", debug_file).stdout)

    def test_lintian_reports_no_error_or_warning(self):
        for package in (self.deb, self.ddeb):
            with self.subTest(os.path.basename(package)):
                out = run("lintian", "--fail-on", "error,warning", package)
                findings = [line for line in (out.stdout + out.stderr).splitlines()
                            if "running with root privileges" not in line]
                self.assertEqual((out.returncode, findings), (0, []))

    def test_copyright_holds_the_licence(self):
        with open(os.path.join(h.SOURCE_DIR, "LICENSE")) as f:
            licence = f.read().split("\n\n", 2)[2].strip()
        with open(os.path.join(self.root, "usr/share/doc/pageserver/copyright")) as f:
            paragraphs = f.read().split("\n\n")
        self.assertIn("License: Expat", paragraphs[1].splitlines())
        text = paragraphs[2].splitlines()
        self.assertEqual(text[0], "License: Expat")
        body = "\n".join("" if line == " ." else line[1:] for line in text[1:]).strip()
        self.assertEqual(body, licence)

    def test_changelog_names_the_packaged_version(self):
        with gzip.open(os.path.join(self.root, "usr/share/doc/pageserver/changelog.gz"), "rt") as f:
            changelog = os.path.join(self.tmp, "changelog")
            with open(changelog, "w") as plain:
                plain.write(f.read())
        parsed = run("dpkg-parsechangelog", "-l", changelog, "-S", "Version")
        self.assertEqual(parsed.stdout.strip(), run("dpkg-deb", "-f", self.deb, "Version").stdout.strip())

    def test_manual_pages_render_without_warnings(self):
        for page in MAN_PAGES:
            with self.subTest(page):
                out = run("man", "--warnings=all", "-l", os.path.join(self.root, page),
                          env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                self.assertEqual((out.returncode, out.stderr), (0, ""))
                self.assertIn("SYNOPSIS", out.stdout)

    def test_unit_restarts_after_any_exit_that_stop_did_not_ask_for(self):
        with open(os.path.join(self.root, UNIT)) as f:
            settings = [line.strip() for line in f if line.startswith("Restart")]
        # "always": a stray SIGHUP or SIGTERM counts as a clean exit, which
        # "on-failure" would leave stopped; `systemctl stop` never restarts.
        self.assertEqual(settings, ["Restart=always", "RestartSec=2s"])

    def test_install_enable_and_purge_on_an_overlay_of_this_machine(self):
        out_dir = os.path.join(self.tmp, "lifecycle")
        os.makedirs(out_dir)
        done = run("unshare", "-m", "--propagation", "private", LIFECYCLE, out_dir, self.deb, self.ddeb)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        def read(name):
            with open(os.path.join(out_dir, name)) as f:
                return f.read()

        def changes(name):
            return [tuple(line.split(" ", 1)) for line in read(name).splitlines()]

        with self.subTest("greeter is off the search path and still runs"):
            self.assertEqual(read("greeter.out"), "Hello Quendo\n")
            self.assertEqual(read("greeter.path"), "")
        with self.subTest("man finds both pages"):
            self.assertEqual(read("man.paths").split(), ["/usr/share/man/man8/pageserver.8.gz",
                                                        "/usr/share/man/man1/greeter.1.gz"])
        with self.subTest("the panic trace names functions once the symbols are installed"):
            stripped, symbols = read("panic.stripped"), read("panic.symbols")
            for trace in (stripped, symbols):
                self.assertTrue(trace.startswith("panic: open templates/main.html: no such file or directory\n\n"),
                                trace)
                self.assertTrue(trace.endswith("exit 2\n"), trace)
            self.assertNotIn("pageserver/main.cc", stripped)
            self.assertRegex(symbols, r"\nmain\n\t\S*pageserver/main\.cc:\d+ ")

        installed = changes("installed.list")
        with self.subTest("the steps made what purge must remove"):
            for made in (("l", "etc/systemd/system/multi-user.target.wants/pageserver.service"),
                         ("f", "var/lib/private/pageserver/certs/localhost.key"),
                         ("l", "var/lib/pageserver"), ("f", "usr/bin/pageserver")):
                self.assertIn(made, installed)
        with self.subTest("purge leaves only dpkg's bookkeeping"):
            # A "c" entry is a whiteout: something of the host's was removed.
            left = [(kind, path) for kind, path in changes("purged.list")
                    if not (kind == "d" and (os.path.isdir("/" + path) or path in SYSTEMD_FOLDERS))
                    and not (kind in "fd" and path.startswith(BOOKKEEPING))]
            self.assertEqual(left, [], read("purge.log"))

    def test_dependencies_name_every_linked_library(self):
        depends = run("dpkg-deb", "-f", self.deb, "Depends").stdout.strip()
        packages = {re.match(r"\s*([^\s(]+)", part).group(1) for part in depends.split(",")}
        self.assertIn("openssl", packages, "the first-start helper makes the certificate with it")
        for program in PROGRAMS:
            needed = re.findall(r"NEEDED\s+(\S+)", run("objdump", "-p", os.path.join(self.root, program)).stdout)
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
        # Its man: link is looked up among the packaged manual pages.
        out = run("systemd-analyze", "verify", "--root=" + verify_root, "pageserver.service",
                  env=dict(os.environ, MANPATH=os.path.join(verify_root, "usr/share/man")))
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
