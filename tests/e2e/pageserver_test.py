"""End-to-end tests of pageserver: start-up failures and the root page."""
import os
import re
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pageserver_harness as h  # noqa: E402

LOG_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def port_open():
    try:
        socket.create_connection(("127.0.0.1", h.PORT), timeout=0.2).close()
        return True
    except OSError:
        return False


class StartupFailures(unittest.TestCase):
    def run_until_exit(self, workdir):
        server = h.Server(workdir)
        try:
            status = server.wait_exit()
            return status, server.stderr()
        finally:
            server.stop()
            workdir.remove()

    def assert_panic(self, stderr, first_line):
        lines = stderr.split("\n")
        self.assertEqual(lines[0], first_line)
        self.assertEqual(lines[1], "")
        self.assertGreater(len(lines[2]), 0, "a stack trace follows the empty line")
        self.assertIsNone(LOG_PREFIX.match(stderr), "no dated log line on an abnormal end")

    def test_template_failures_end_abnormally(self):
        cases = [
            ("missing", None, "panic: open templates/main.html: no such file or directory"),
            ("parse error", "<p>{{.}</p>", "panic: template: main.html:1: unexpected \"}\" in operand"),
            ("unclosed action", "a\n{{", "panic: template: main.html:2: unexpected unclosed action in command"),
        ]
        for name, template, first_line in cases:
            with self.subTest(name):
                status, stderr = self.run_until_exit(h.WorkDir(template=template))
                self.assertEqual(status, 2)
                self.assert_panic(stderr, first_line)

    def test_template_that_is_a_directory(self):
        workdir = h.WorkDir(template=None)
        os.makedirs(os.path.join(workdir.path, "templates/main.html"))
        status, stderr = self.run_until_exit(workdir)
        self.assertEqual(status, 2)
        self.assert_panic(stderr, "panic: read templates/main.html: is a directory")

    def test_missing_certificate_is_a_fatal_log_line(self):
        workdir = h.WorkDir(certs=False)
        status, stderr = self.run_until_exit(workdir)
        self.assertEqual(status, 1)
        self.assertRegex(stderr, LOG_PREFIX.pattern + r"open certs/localhost.cert: no such file or directory\n$")
        self.assertFalse(port_open())

    def test_port_in_use_is_a_fatal_log_line(self):
        holder = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        # A connection of an earlier test may linger in TIME_WAIT on the
        # port; the server's bind must still fail while the holder listens.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("::", h.PORT))
        holder.listen()
        try:
            status, stderr = self.run_until_exit(h.WorkDir())
        finally:
            holder.close()
        self.assertEqual(status, 1)
        self.assertRegex(stderr, LOG_PREFIX.pattern + r".*:8443.*address already in use\n$")
        self.assertEqual(stderr.count("\n"), 1)


class RootPage(unittest.TestCase):
    TEMPLATE = "<p title=\"{{.}}\">Hello {{.}}</p>\n"
    PAGE = b"<p title=\"Quendo\">Hello Quendo</p>\n"

    @classmethod
    def setUpClass(cls):
        cls.workdir = h.WorkDir(template=cls.TEMPLATE, resources={"a.css": "p{}\n"})
        cls.server = h.Server(cls.workdir).wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.workdir.remove()

    def request(self, method, target, extra=b""):
        return h.request(method, target, extra)

    def test_page_bytes_and_header_order(self):
        status, fields, body = self.request(b"GET", b"/")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual([n for n, _ in fields], ["Content-Type", "Date", "Content-Length"])
        self.assertEqual(dict(fields)["Content-Type"], "text/html")
        self.assertEqual(dict(fields)["Content-Length"], str(len(self.PAGE)))
        self.assertEqual(body, self.PAGE)

    def test_any_method_gets_the_page(self):
        for method in (b"POST", b"OPTIONS", b"DELETE"):
            with self.subTest(method):
                status, _, body = self.request(method, b"/", b"Content-Length: 0\r\n")
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertEqual(body, self.PAGE)

    def test_other_targets_get_not_found(self):
        for target in (b"/?x=1", b"/index.html", b"/x/", b"https://localhost:8443/", b"/resourcex"):
            with self.subTest(target):
                status, fields, body = self.request(b"GET", target)
                self.assertEqual(status, "HTTP/1.1 404 Not Found")
                self.assertEqual(body, b"404 page not found\n")
                self.assertEqual([n for n, _ in fields],
                                 ["Content-Type", "X-Content-Type-Options", "Date", "Content-Length"])

    def test_redirects_of_the_route_table(self):
        for target, location in ((b"//", "/"), (b"/a/..", "/"), (b"/resource", "/resource/")):
            with self.subTest(target):
                status, fields, _ = self.request(b"GET", target)
                self.assertEqual(status, "HTTP/1.1 301 Moved Permanently")
                self.assertEqual(dict(fields)["Location"], location)

    def test_head_gets_the_header_only(self):
        conn = h.Connection()
        try:
            conn.send(b"HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\nGET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            status, fields, _ = conn.response(head_only=True)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(dict(fields)["Content-Length"], str(len(self.PAGE)))
            # The next response on the connection starts right after the empty line.
            status, _, body = conn.response()
            self.assertEqual(body, self.PAGE)
        finally:
            conn.close()

    def test_pages_are_identical_and_resources_are_served(self):
        code, first = h.curl("https://127.0.0.1:8443/")
        code2, second = h.curl("--http1.1", "https://127.0.0.1:8443/")
        self.assertEqual((code, code2), (0, 0))
        self.assertEqual(first, second)
        self.assertEqual(h.curl("https://127.0.0.1:8443/resource/a.css"), (0, b"p{}\n"))


class ExecutionErrorAfterOutput(unittest.TestCase):
    def test_partial_page_with_its_length_and_one_log_line(self):
        text = "x" * 100 + "{{index . 10}}tail"
        workdir = h.WorkDir(template=text)
        server = h.Server(workdir).wait_listening()
        try:
            status, fields, body = h.request(b"GET", b"/")
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(dict(fields)["Content-Length"], "100")
            self.assertEqual(body, b"x" * 100)
            log = server.stderr()
            self.assertEqual(len(log.splitlines()), 1, log)
            self.assertRegex(log, LOG_PREFIX.pattern +
                             r"template: main.html:1:\d+: executing \"main.html\" at <index \. 10>: "
                             r"error calling index: index out of range: 10\n$")
        finally:
            server.stop()
            workdir.remove()


class PagesOfManyActions(unittest.TestCase):
    """Many small writes: the framing is that of the same bytes written one by one."""

    def serve(self, template):
        workdir = h.WorkDir(template=template)
        server = h.Server(workdir).wait_listening()
        self.addCleanup(workdir.remove)
        self.addCleanup(server.stop)
        return server

    def test_error_after_output_keeps_every_printed_value(self):
        server = self.serve("x" * 100 + "{{.}}{{.}}{{index . 10}}tail")
        status, fields, body = h.request(b"GET", b"/")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(dict(fields)["Content-Length"], "112")
        self.assertEqual(body, b"x" * 100 + b"QuendoQuendo")
        self.assertEqual(len(server.stderr().splitlines()), 1)

    def test_page_over_the_buffer_is_chunked_at_2048_bytes(self):
        self.serve("{{.}}" * 400)
        raw = h.raw_exchange(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        head, rest = raw.split(b"\r\n\r\n", 1)
        self.assertIn(b"\r\nTransfer-Encoding: chunked", head)
        self.assertNotIn(b"Content-Length", head)
        self.assertEqual(rest, b"800\r\n" + (b"Quendo" * 400)[:2048] + b"\r\n160\r\n" +
                         (b"Quendo" * 400)[2048:] + b"\r\n0\r\n\r\n")

    def test_http2_page_over_the_buffer_has_no_length(self):
        for copies, length in ((682, "4092"), (800, None)):
            with self.subTest(copies):
                self.serve("{{.}}" * copies)
                out = subprocess.run(["curl", "-sk", "--http2", "-D", "-", "https://127.0.0.1:8443/"],
                                     capture_output=True, timeout=30).stdout
                head, body = out.split(b"\r\n\r\n", 1)
                self.assertEqual(body, b"Quendo" * copies)
                lengths = re.findall(rb"content-length: (\d+)", head)
                self.assertEqual(lengths, [length.encode()] if length else [])
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
