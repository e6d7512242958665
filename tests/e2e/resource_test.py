"""End-to-end tests of the /resource/ file route over HTTPS with a fixture tree."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pageserver_harness as h  # noqa: E402

TEN = b"0123456789"
PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 24


class ResourceRoute(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = h.WorkDir(resources={
            "ten.txt": TEN,
            "a.css": b"not css at all",
            "logo": PNG,
            "empty.txt": b"",
            "img/x.png": PNG,
            "my dir/f.txt": b"f",
            "withindex/index.html": b"<p>index</p>",
            "list/B.txt": b"", "list/a b.txt": b"", "list/x&y": b"", "list/a:b": b"",
            "list/?": b"", "list/*": b"", "list/sub/z": b"",
        })
        root = cls.workdir.path
        os.utime(os.path.join(root, "resource/ten.txt"), (1700000000.5, 1700000000.5))
        os.utime(os.path.join(root, "resource/empty.txt"), (0, 0))
        cls.kept_since = time.time()
        for name in ("kept/a.css", "kept/b.css", "kept/c.css", "kept/d.css", "kept/e.css"):
            cls.workdir.write("resource/" + name, b"old style")
            os.utime(os.path.join(root, "resource", name), (1700000000, 1700000000))
        cls.server = h.Server(cls.workdir).wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.workdir.remove()

    def get(self, target, *fields, method=b"GET"):
        extra = b"".join(f.encode() + b"\r\n" for f in fields)
        status, headers, body = h.request(method, target.encode(), extra)
        return int(status.split(" ")[1]), dict(headers), body

    def test_redirects_and_errors(self):
        cases = [
            ("/resource/index.html", 301, "./", None),
            ("/resource/index.html?a=1", 301, "./?a=1", None),
            ("/resource/img", 301, "img/", None),
            ("/resource/a.css/", 301, "../a.css", None),
            ("/resource/my%20dir", 301, "my dir/", None),
            ("/resource/a.css/x", 500, None, b"500 Internal Server Error\n"),
            ("/resource/missing.css", 404, None, b"404 page not found\n"),
            ("/resource/a%00b", 500, None, b"500 Internal Server Error\n"),
        ]
        for target, code, location, body in cases:
            with self.subTest(target):
                got_code, headers, got_body = self.get(target)
                self.assertEqual(got_code, code)
                if location is not None:
                    self.assertEqual(headers["Location"], location)
                if body is not None:
                    self.assertEqual(got_body, body)

    def test_media_types(self):
        for target, media_type in (("/resource/a.css", "text/css; charset=utf-8"),
                                   ("/resource/logo", "image/png"),
                                   ("/resource/ten.txt", "text/plain; charset=utf-8"),
                                   ("/resource/withindex/", "text/html; charset=utf-8")):
            with self.subTest(target):
                code, headers, _ = self.get(target)
                self.assertEqual(code, 200)
                self.assertEqual(headers["Content-Type"], media_type)
                self.assertEqual(headers["Accept-Ranges"], "bytes")

    def test_listing_bytes(self):
        code, headers, body = self.get("/resource/list/")
        self.assertEqual(code, 200)
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual(body, b"<pre>\n"
                         b"<a href=\"*\">*</a>\n"
                         b"<a href=\"%3F\">?</a>\n"
                         b"<a href=\"B.txt\">B.txt</a>\n"
                         b"<a href=\"a%20b.txt\">a b.txt</a>\n"
                         b"<a href=\"./a:b\">a:b</a>\n"
                         b"<a href=\"sub/\">sub/</a>\n"
                         b"<a href=\"x&y\">x&amp;y</a>\n"
                         b"</pre>\n")

    def test_ranges(self):
        cases = [
            ("bytes=0-4", 206, "bytes 0-4/10", b"01234"),
            ("bytes=-3", 206, "bytes 7-9/10", b"789"),
            ("bytes=7-", 206, "bytes 7-9/10", b"789"),
            ("bytes=5-100", 206, "bytes 5-9/10", b"56789"),
            ("bytes=10-,0-1", 206, "bytes 0-1/10", b"01"),
            ("bytes=10-", 416, "bytes */10", b"invalid range: failed to overlap\n"),
            ("bytes=5-3", 416, None, b"invalid range\n"),
            ("bytes=x-y", 416, None, b"invalid range\n"),
            ("bytes=--3", 416, None, b"invalid range\n"),
            ("items=0-1", 416, None, b"invalid range\n"),
            ("bytes=", 200, None, TEN),
            ("bytes=0-9,0-9", 200, None, TEN),
        ]
        for value, code, content_range, body in cases:
            with self.subTest(value):
                got_code, headers, got_body = self.get("/resource/ten.txt", "Range: " + value)
                self.assertEqual(got_code, code)
                self.assertEqual(headers.get("Content-Range"), content_range)
                self.assertEqual(got_body, body)
                if code != 416:
                    self.assertEqual(headers["Content-Length"], str(len(body)))

    def test_multipart_document_parses_back(self):
        for value, parts in (("bytes=0-4,6-9", [(0, 4), (6, 9)]), ("bytes=0-0,0-0", [(0, 0), (0, 0)])):
            with self.subTest(value):
                code, headers, body = self.get("/resource/ten.txt", "Range: " + value)
                self.assertEqual(code, 206)
                m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", headers["Content-Type"])
                self.assertIsNotNone(m, headers["Content-Type"])
                boundary = m.group(1).encode()
                self.assertEqual(int(headers["Content-Length"]), len(body))
                expected = b""
                for i, (first, last) in enumerate(parts):
                    expected += (b"--" if i == 0 else b"\r\n--") + boundary + b"\r\n"
                    expected += b"Content-Range: bytes %d-%d/10\r\n" % (first, last)
                    expected += b"Content-Type: text/plain; charset=utf-8\r\n\r\n" + TEN[first:last + 1]
                expected += b"\r\n--" + boundary + b"--\r\n"
                self.assertEqual(body, expected)

    def test_conditional_requests(self):
        _, headers, _ = self.get("/resource/ten.txt")
        last_modified = headers["Last-Modified"]
        self.assertEqual(last_modified, "Tue, 14 Nov 2023 22:13:20 GMT")
        earlier = "Tue, 14 Nov 2023 22:13:19 GMT"
        cases = [
            (["If-Modified-Since: " + last_modified], b"GET", 304),
            (["If-Modified-Since: " + last_modified], b"HEAD", 304),
            (["If-Modified-Since: " + earlier], b"GET", 200),
            (["If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT"], b"GET", 304),
            (["If-Modified-Since: Tue Nov 14 22:13:20 2023"], b"GET", 304),
            (["If-None-Match: *"], b"GET", 304),
            (["If-None-Match: *"], b"PUT", 412),
            (["If-None-Match: \"a\",", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"], b"GET", 200),
            (["If-Match: *"], b"GET", 200),
            (["If-Match: \"a\""], b"GET", 412),
            (["If-Unmodified-Since: " + earlier], b"GET", 412),
            (["If-Unmodified-Since: " + last_modified], b"GET", 200),
        ]
        for fields, method, code in cases:
            with self.subTest(fields=fields, method=method):
                got_code, headers, body = self.get("/resource/ten.txt", *fields, method=method)
                self.assertEqual(got_code, code)
                if code in (304, 412):
                    self.assertEqual(body, b"")
                    self.assertEqual(headers["Last-Modified"], last_modified)
                if code == 304:
                    self.assertNotIn("Content-Type", headers)

    def test_if_range(self):
        _, headers, _ = self.get("/resource/ten.txt")
        last_modified = headers["Last-Modified"]
        for if_range, code in (("\"tag\"", 200), (last_modified, 206), ("Tue, 14 Nov 2023 22:13:21 GMT", 200)):
            with self.subTest(if_range):
                got, _, _ = self.get("/resource/ten.txt", "Range: bytes=0-1", "If-Range: " + if_range)
                self.assertEqual(got, code)

    def test_epoch_file_and_empty_file(self):
        code, headers, body = self.get("/resource/empty.txt", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT")
        self.assertEqual((code, body), (200, b""))
        self.assertNotIn("Last-Modified", headers)
        self.assertEqual(headers["Content-Length"], "0")
        code, headers, body = self.get("/resource/empty.txt", "Range: bytes=0-")
        self.assertEqual(code, 416)
        self.assertEqual(headers["Content-Range"], "bytes */0")

    def test_head_and_post_are_like_get(self):
        code, headers, body = self.get("/resource/ten.txt", method=b"HEAD")
        self.assertEqual((code, headers["Content-Length"], body), (200, "10", b""))
        code, _, body = self.get("/resource/ten.txt", "Content-Length: 0", method=b"POST")
        self.assertEqual((code, body), (200, TEN))

    def test_curl_range_and_listing(self):
        self.assertEqual(h.curl("-r", "2-4", "https://127.0.0.1:8443/resource/ten.txt"), (0, b"234"))
        code, out = h.curl("https://127.0.0.1:8443/resource/")
        self.assertEqual(code, 0)
        self.assertIn(b"<a href=\"ten.txt\">ten.txt</a>\n", out)

    def test_changed_small_files_are_served_as_they_are_now(self):
        # Small files whose status has not changed for a few seconds are kept
        # in memory; every request checks the path's status first.
        time.sleep(max(0.0, self.kept_since + 3.5 - time.time()))
        res = os.path.join(self.workdir.path, "resource/kept")
        url = "https://127.0.0.1:8443/resource/kept/"

        def replace(name):
            with open(os.path.join(res, "next"), "wb") as f:
                f.write(b"new style")
            os.utime(os.path.join(res, "next"), (1700000000, 1700000000))
            os.rename(os.path.join(res, "next"), os.path.join(res, name))

        def rewrite(name):
            with open(os.path.join(res, name), "r+b") as f:
                f.write(b"new style")
            os.utime(os.path.join(res, name), (1700000000, 1700000000))

        def remove(name):
            os.remove(os.path.join(res, name))

        cases = [("a.css", replace, 200, b"new style"),
                 ("b.css", rewrite, 200, b"new style"),
                 ("c.css", remove, 404, b"404 page not found\n")]
        # Each worker keeps copies of its own: enough connections before the
        # change that every worker has served the file, and after it that
        # every worker answers again.
        connections = 2 * (os.cpu_count() or 1)
        protocols = ("--http1.1", "--http2")
        for name, change, code, body in cases:
            with self.subTest(name):
                for i in range(connections):
                    self.assertEqual(h.curl(protocols[i % 2], url + name), (0, b"old style"))
                change(name)
                for i in range(connections):
                    self.assertEqual(h.curl(protocols[i % 2], "-w", "%{http_code}", url + name),
                                     (0, body + str(code).encode()))

    def test_a_file_changed_between_requests_of_one_connection(self):
        # A worker reads a kept file's status once per arrival of requests;
        # a request that arrives after the change, on a connection that was
        # answered from the copy a moment before, gets the file as it is now.
        try:
            import httpx
        except ImportError:
            sys.path.append("/usr/lib/python3/dist-packages")
            import httpx
        time.sleep(max(0.0, self.kept_since + 3.5 - time.time()))
        res = os.path.join(self.workdir.path, "resource/kept")
        for name, http2 in (("d.css", False), ("e.css", True)):
            with self.subTest(http2=http2), httpx.Client(http2=http2, verify=False, timeout=20) as client:
                url = "https://localhost:8443/resource/kept/" + name
                for _ in range(3):  # the copy is made, then served
                    self.assertEqual(client.get(url).content, b"old style")
                with open(os.path.join(res, name), "r+b") as f:
                    f.write(b"new style")
                os.utime(os.path.join(res, name), (1700000000, 1700000000))
                answer = client.get(url)
                self.assertEqual((answer.http_version, answer.content),
                                 ("HTTP/2" if http2 else "HTTP/1.1", b"new style"))


if __name__ == "__main__":
    unittest.main()
