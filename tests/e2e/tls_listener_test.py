"""End-to-end tests of the TLS listener of pageserver: what clients observe on
port 8443 and what the server logs about failed handshakes."""
import os
import re
import socket
import ssl
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pageserver_harness as h  # noqa: E402

LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


class TlsListener(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = h.WorkDir()
        cls.server = h.Server(cls.workdir).wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.workdir.remove()

    def wait_for_log(self, fragment):
        for _ in range(200):
            text = self.server.stderr()
            if fragment in text:
                return text
            time.sleep(0.01)
        return self.server.stderr()

    def test_plain_http_gets_the_alert_and_one_log_line(self):
        sock = socket.create_connection(("127.0.0.1", h.PORT), timeout=10)
        local_port = sock.getsockname()[1]
        sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        reply = b""
        while True:
            data = sock.recv(4096)
            if not data:
                break
            reply += data
        sock.close()
        self.assertEqual(reply, b"\x15\x03\x01\x00\x02\x02\x0a")
        line = "http: TLS handshake error from 127.0.0.1:%d: tls: first record does not look like a TLS handshake\n" % local_port
        text = self.wait_for_log(line)
        self.assertRegex(text, "(^|\n)" + LOG_PREFIX + re.escape(line))

    def test_clients_that_reset_at_once_are_logged_with_their_address(self):
        # A burst of connections reset right after the connect: many are reset
        # while still waiting to be accepted, when the socket no longer knows
        # its peer; the address must come from the accept itself.
        ports = []
        for _ in range(40):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.connect(("127.0.0.1", h.PORT))
            ports.append(sock.getsockname()[1])
            sock.close()
        for port in ports:
            line = ("http: TLS handshake error from 127.0.0.1:%d: read tcp 127.0.0.1:%d->127.0.0.1:%d: "
                    "connection reset by peer\n" % (port, h.PORT, port))
            text = self.wait_for_log(line)
            self.assertRegex(text, "(^|\n)" + LOG_PREFIX + re.escape(line))
        self.assertNotIn("unknown", text)

    def test_versions_one_zero_to_one_two(self):
        for version, name in ((ssl.TLSVersion.TLSv1, "TLSv1"), (ssl.TLSVersion.TLSv1_1, "TLSv1.1"),
                              (ssl.TLSVersion.TLSv1_2, "TLSv1.2")):
            conn = h.tls_connect(h.client_context(min_version=version, max_version=version))
            self.assertEqual(conn.version(), name)
            conn.close()
        ctx = h.client_context(min_version=ssl.TLSVersion.TLSv1_2, max_version=ssl.TLSVersion.MAXIMUM_SUPPORTED)
        conn = h.tls_connect(ctx)
        self.assertEqual(conn.version(), "TLSv1.2")
        conn.close()
        only13 = h.client_context(min_version=ssl.TLSVersion.TLSv1_3, max_version=ssl.TLSVersion.TLSv1_3)
        with self.assertRaises(ssl.SSLError):
            h.tls_connect(only13)

    def test_unknown_alpn_protocol_is_served_as_http1(self):
        conn = h.tls_connect(h.client_context(alpn=["spdy/3"]))
        self.assertIsNone(conn.selected_alpn_protocol())
        conn.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        self.assertTrue(h.read_until_close(conn).startswith(b"HTTP/1.1 200 OK\r\n"))
        conn = h.tls_connect(h.client_context(alpn=["http/1.1"]))
        self.assertEqual(conn.selected_alpn_protocol(), "http/1.1")
        conn.close()

    def test_returning_client_resumes_by_ticket(self):
        ctx = h.client_context(max_version=ssl.TLSVersion.TLSv1_2)
        first = h.tls_connect(ctx)
        first.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        h.read_until_close(first)  # the ticket has arrived with the handshake
        session = first.session
        first.close()
        self.assertTrue(session.has_ticket)
        sock = socket.create_connection(("127.0.0.1", h.PORT), timeout=10)
        again = ctx.wrap_socket(sock, server_hostname="localhost", session=session)
        self.assertTrue(again.session_reused)
        again.close()


class CertificateFailures(unittest.TestCase):
    def test_key_of_another_pair_is_a_fatal_log_line(self):
        workdir = h.WorkDir()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=other",
                        "-keyout", os.path.join(workdir.path, "certs/localhost.key"),
                        "-out", os.path.join(workdir.path, "other.cert")],
                       check=True, stderr=subprocess.DEVNULL)
        server = h.Server(workdir)
        try:
            status = server.wait_exit()
            stderr = server.stderr()
        finally:
            server.stop()
            workdir.remove()
        self.assertEqual(status, 1)
        self.assertRegex(stderr, "^" + LOG_PREFIX + r"tls: private key does not match public key\n$")


if __name__ == "__main__":
    unittest.main()
