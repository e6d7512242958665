"""End-to-end test of the README's way to serve on port 443: the nftables
ruleset docs/redirect-443.nft, loaded in the test's private network namespace,
brings clients of port 443 to pageserver on 8443, over IPv4 and IPv6, and
verifying the certificate for localhost still works."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pageserver_harness as h  # noqa: E402

RULESET = os.path.join(h.SOURCE_DIR, "docs/redirect-443.nft")


class Port443Redirect(unittest.TestCase):
    def test_clients_of_port_443_reach_the_server(self):
        workdir = h.WorkDir(template="<p>Hello {{.}}</p>")
        self.addCleanup(workdir.remove)
        server = h.Server(workdir).wait_listening()
        self.addCleanup(server.stop)
        loaded = subprocess.run(["nft", "-f", RULESET], capture_output=True, text=True, timeout=30)
        self.assertEqual((loaded.returncode, loaded.stderr), (0, ""))
        cert = os.path.join(workdir.path, "certs/localhost.cert")
        for url in ("https://localhost/", "https://127.0.0.1:443/", "https://[::1]/"):
            with self.subTest(url):
                out = subprocess.run(["curl", "-sS", "--fail", "--max-time", "20", "--cacert", cert, url],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual((out.returncode, out.stdout, out.stderr), (0, "<p>Hello Quendo</p>", ""))
        self.assertEqual(server.stderr(), "")


if __name__ == "__main__":
    unittest.main()
