"""End-to-end tests of pageserver against clients that try to hurt it: through
its log, by uploading past a refused chunk line, by holding many
descriptors, and by hoarding unfinished request heads."""
import os
import resource
import socket
import ssl
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pageserver_harness as h  # noqa: E402
import hoarding_clients as hoarding  # noqa: E402


def send_plain_text():
    """Plain text on the TLS port: the server answers with an alert and logs a line."""
    sock = socket.create_connection(("127.0.0.1", h.PORT), timeout=10)
    sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
    while sock.recv(4096):
        pass
    sock.close()


class LogToClosedPipe(unittest.TestCase):
    def test_server_outlives_the_reader_of_its_log(self):
        workdir = h.WorkDir()
        proc = subprocess.Popen([h.PAGESERVER], cwd=workdir.path, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        try:
            h.wait_until_listening(proc)
            proc.stderr.close()  # like `pageserver 2>&1 | tee log` after tee has died
            for _ in range(3):
                send_plain_text()  # each makes a log line that cannot be written
            status, fields, body = h.request(b"GET", b"/")
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(body, b"<p>Hello Quendo</p>\n")
            self.assertIsNone(proc.poll())
        finally:
            proc.kill()
            proc.wait()
            workdir.remove()


class DescriptorLimit(unittest.TestCase):
    def test_soft_limit_is_raised_to_the_hard_limit(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard <= 256:
            self.skipTest("hard descriptor limit too low to tell")
        workdir = h.WorkDir()
        proc = subprocess.Popen([h.PAGESERVER], cwd=workdir.path, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard)))
        try:
            h.wait_until_listening(proc)
            with open("/proc/%d/limits" % proc.pid) as f:
                line = next(l for l in f if l.startswith("Max open files"))
            self.assertEqual(line.split()[3:5], [str(hard), str(hard)])
        finally:
            proc.kill()
            proc.wait()
            workdir.remove()


class RefusedUpload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = h.WorkDir(resources={"a.txt": "hello\n"})
        cls.server = h.Server(cls.workdir).wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.workdir.remove()

    def test_answer_reaches_a_client_still_uploading(self):
        # A client that goes on sending its body and looks for an answer
        # after each write, as upload clients do. The chunk line over its
        # limit ends the request; the answer arrives while the client is
        # busy, and its next write must not meet a reset that keeps it from
        # reading the answer.
        conn = h.tls_connect()
        conn.sendall(b"POST /resource/a.txt HTTP/1.1\r\nHost: localhost\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n" + b"1" * 8192)
        conn.setblocking(False)
        received = b""
        write_error = None
        deadline = time.time() + 20
        while not received.endswith(b"\r\n\r\nhello\n") and time.time() < deadline:
            try:
                conn.send(b"1" * 4096)
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                pass
            except OSError as e:
                write_error = e
                break
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    received += data
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
            except OSError as e:
                write_error = e
                break
            time.sleep(0.02)  # the client's other work between two pieces of its upload
        conn.close()
        self.assertIsNone(write_error, "connection failed before the answer was read; had %r" % received)
        self.assertTrue(received.startswith(b"HTTP/1.1 200 OK\r\n"), received)
        self.assertIn(b"\r\nConnection: close\r\n", received)
        self.assertTrue(received.endswith(b"\r\n\r\nhello\n"), received)



class HeadHoarders(unittest.TestCase):
    """3,000 connections hoard unfinished 1 MiB heads, more than the head
    budget holds, so most wait for it. An honest 100 KB head is still
    answered; when the hoarders reset, their descriptors are freed."""

    HOARDERS = 3000

    def test_honest_head_answered_and_resetting_hoarders_freed(self):
        hoarding.raise_descriptor_limit()
        workdir = h.WorkDir()
        proc = subprocess.Popen([h.PAGESERVER], cwd=workdir.path, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            h.wait_until_listening(proc)
            idle_fds = hoarding.descriptors(proc.pid)
            hoard = hoarding.Hoard(self.HOARDERS)
            hoard.send_until_stalled()
            self.assertEqual(len(hoard.conns), self.HOARDERS)
            self.assertGreater(hoard.sent, hoarding.head_budget_bytes() + self.HOARDERS * (64 << 10),
                               "the hoarders must have sent more than the budget holds")

            conn = h.Connection()
            conn.sock.settimeout(120)
            conn.send(b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Honest: " + b"v" * 100000 + b"\r\n\r\n")
            status, _, body = conn.response()
            conn.close()
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(body, b"<p>Hello Quendo</p>\n")

            left = len(hoard.conns)
            hoard.reset_all()
            freed = hoarding.seconds_until(lambda: hoarding.descriptors(proc.pid) <= idle_fds + 2, limit=10)
            self.assertIsNotNone(freed, "%d descriptors still open after the %d hoarders reset"
                                 % (hoarding.descriptors(proc.pid), left))
            self.assertIsNone(proc.poll())
        finally:
            proc.kill()
            proc.wait()
            workdir.remove()

if __name__ == "__main__":
    unittest.main()
