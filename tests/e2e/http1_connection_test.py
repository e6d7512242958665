"""End-to-end tests of the HTTP/1.x connection handling of pageserver over TLS:
raw answers to bad heads, keep-alive and pipelining, Expect, leftover bodies
and the answers to the target "*"."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pageserver_harness as h  # noqa: E402

PAGE = b"<p>Hello Quendo</p>\n"
DATE = re.compile(rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")


def without_dates(data):
    return DATE.sub(b"Date: <date>\r\n", data)


def raw_answer(reason):
    return (b"HTTP/1.1 " + reason + b"\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Connection: close\r\n\r\n" + reason)


PAGE_ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nDate: <date>\r\nContent-Length: 20\r\n\r\n" + PAGE)


class Http1Connection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = h.WorkDir(template="<p>Hello {{.}}</p>\n", resources={"a.txt": "alpha\n"})
        cls.server = h.Server(cls.workdir).wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.workdir.remove()

    def test_bad_heads_get_raw_answers_and_a_close(self):
        cases = [
            (b"GET /\r\n\r\n", raw_answer(b"400 Bad Request")),
            (b"GET / HTTP/1.1\r\n\r\n", raw_answer(b"400 Bad Request: missing required Host header")),
            (b"GET / HTTP/2.0\r\nHost: a\r\n\r\n", raw_answer(b"400 Bad Request: unsupported protocol version")),
            (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", raw_answer(b"400 Bad Request: too many Host headers")),
        ]
        for request, answer in cases:
            with self.subTest(request):
                # The valid request after the bad one must not be answered.
                got = h.raw_exchange(request + b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
                self.assertEqual(got, answer)

    def test_oversized_head_gets_431_then_a_graceful_close(self):
        request = b"GET / HTTP/1.1\r\nHost: a\r\nX: " + b"v" * 1052672 + b"\r\n\r\n"
        conn = h.tls_connect()
        try:
            try:
                conn.sendall(request)
            except (BrokenPipeError, ConnectionResetError):
                pass
            got = h.read_until_close(conn)
        finally:
            conn.close()
        self.assertEqual(got, raw_answer(b"431 Request Header Fields Too Large"))

    def test_http10_without_host_is_served_and_closed(self):
        got = h.raw_exchange(b"GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n")
        self.assertEqual(without_dates(got), PAGE_ANSWER.replace(b"HTTP/1.1", b"HTTP/1.0"))

    def test_http10_keep_alive(self):
        conn = h.Connection()
        try:
            for _ in range(2):
                conn.send(b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                status, fields, body = conn.response()
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertIn(("Connection", "keep-alive"), fields)
                self.assertEqual(body, PAGE)
        finally:
            conn.close()

    def test_pipelined_requests_are_answered_in_order(self):
        got = h.raw_exchange(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
                             b"GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n"
                             b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        not_found = (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     b"X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
                     b"404 page not found\n")
        last = PAGE_ANSWER.replace(b"Content-Length: 20\r\n", b"Content-Length: 20\r\nConnection: close\r\n")
        self.assertEqual(without_dates(got), PAGE_ANSWER + not_found + last)

    def test_curl_reuses_the_connection(self):
        out = subprocess.run(["curl", "-sk", "--http1.1", "-w", "%{num_connects} ",
                              "-o", "/dev/null", "https://localhost:%d/" % h.PORT,
                              "-o", "/dev/null", "https://localhost:%d/resource/a.txt" % h.PORT],
                             capture_output=True, check=True, timeout=30).stdout
        self.assertEqual(out.split(), [b"1", b"0"])

    def test_expect_continue_unread_body_closes_without_interim_answer(self):
        got = h.raw_exchange(b"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")
        self.assertEqual(without_dates(got),
                         PAGE_ANSWER.replace(b"Content-Length: 20\r\n", b"Content-Length: 20\r\nConnection: close\r\n"))

    def test_other_expectation_fails(self):
        got = h.raw_exchange(b"GET / HTTP/1.1\r\nHost: a\r\nExpect: teapot\r\n\r\n")
        self.assertEqual(without_dates(got),
                         b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
                         b"Content-Length: 0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n")

    def test_leftover_bodies(self):
        conn = h.Connection()
        try:
            conn.send(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + b"x" * 100)
            status, fields, body = conn.response()
            self.assertEqual(body, PAGE)
            self.assertNotIn("Connection", dict(fields))
            # Still open: a large unread body now closes it.
            conn.send(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n")
            status, fields, body = conn.response()
            self.assertEqual(dict(fields).get("Connection"), "close")
            self.assertEqual(body, PAGE)
        finally:
            conn.close()

    def test_star_target(self):
        conn = h.Connection()
        try:
            conn.send(b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n")
            status, fields, body = conn.response()
            self.assertEqual((status, dict(fields)["Content-Length"], body), ("HTTP/1.1 200 OK", "0", b""))
            conn.send(b"GET * HTTP/1.1\r\nHost: a\r\n\r\n")
            status, fields, body = conn.response()
            self.assertEqual((status, dict(fields)["Connection"], body), ("HTTP/1.1 400 Bad Request", "close", b""))
            self.assertEqual(h.read_until_close(conn.sock), b"")
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()
