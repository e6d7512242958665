"""End-to-end test of tools/make_certs.sh: the certificate it makes is a plain
server certificate for localhost that a client verifying names accepts, and a
half-present pair (an operator's certificate without its key, or the other
way round) is refused without touching anything."""
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pageserver_harness as h  # noqa: E402

MAKE_CERTS = os.path.join(h.SOURCE_DIR, "tools/make_certs.sh")
NAMES = ("localhost.cert", "localhost.key")


def make_certs(directory):
    return subprocess.run([MAKE_CERTS, directory], capture_output=True, text=True, timeout=120)


def snapshot(directory):
    """Every file of the directory (hidden ones included) with its bytes and mode."""
    files = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        with open(path, "rb") as f:
            files[name] = (f.read(), os.stat(path).st_mode)
    return files


def extensions(cert_path):
    """The certificate's X.509v3 extensions as {name: (critical, value text)}."""
    text = subprocess.run(["openssl", "x509", "-in", cert_path, "-noout", "-text"],
                          capture_output=True, text=True, check=True).stdout
    found = {}
    for match in re.finditer(r"^ {12}X509v3 ([^:\n]+):( critical)? *\n {16}(.*)$", text, re.MULTILINE):
        found[match.group(1)] = (bool(match.group(2)), match.group(3).strip())
    return found


class MakeCerts(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="make-certs.")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.dir = os.path.join(self.tmp, "certs")

    def test_makes_an_end_entity_server_certificate_for_localhost(self):
        out = make_certs(self.dir)
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(NAMES))
        self.assertEqual(os.stat(os.path.join(self.dir, "localhost.key")).st_mode & 0o777, 0o600)
        found = extensions(os.path.join(self.dir, "localhost.cert"))
        expected = {
            "Basic Constraints": (True, "CA:FALSE"),
            "Key Usage": (True, "Digital Signature, Key Encipherment"),
            "Extended Key Usage": (False, "TLS Web Server Authentication"),
            "Subject Alternative Name": (False, "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
        }
        for name, value in expected.items():
            with self.subTest(name):
                self.assertEqual(found.get(name), value)

    def test_an_existing_pair_is_kept(self):
        self.assertEqual(make_certs(self.dir).returncode, 0)
        before = snapshot(self.dir)
        out = make_certs(self.dir)
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        self.assertEqual(snapshot(self.dir), before)

    def test_half_a_pair_is_refused_and_left_alone(self):
        for present, missing in (NAMES, reversed(NAMES)):
            with self.subTest(present=present):
                os.makedirs(self.dir, exist_ok=True)
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                with open(os.path.join(self.dir, present), "w") as f:
                    f.write("the operator's own file\n")
                before = snapshot(self.dir)
                out = make_certs(self.dir)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn(os.path.join(self.dir, missing) + " does not", out.stderr)
                self.assertEqual(snapshot(self.dir), before)

    def test_clients_that_verify_names_accept_it(self):
        # The server runs with the made pair; the client trusts only that
        # certificate and checks the name it connects to.
        workdir = h.WorkDir(certs=False)
        self.addCleanup(workdir.remove)
        certs = os.path.join(workdir.path, "certs")
        self.assertEqual(make_certs(certs).returncode, 0)
        server = h.Server(workdir).wait_listening()
        self.addCleanup(server.stop)
        for host, address in (("localhost", "127.0.0.1"), ("127.0.0.1", "127.0.0.1"), ("::1", "::1")):
            with self.subTest(host):
                ctx = ssl.create_default_context(cafile=os.path.join(certs, "localhost.cert"))
                ctx.maximum_version = ssl.TLSVersion.TLSv1_2
                with socket.create_connection((address, h.PORT), timeout=10) as sock:
                    with ctx.wrap_socket(sock, server_hostname=host) as conn:
                        self.assertEqual(conn.version(), "TLSv1.2")
        self.assertEqual(server.stderr(), "")


if __name__ == "__main__":
    unittest.main()
