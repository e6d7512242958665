"""End-to-end tests of pageserver over HTTP/2 with real clients: curl,
nghttp and h2load see the page, the router's answers and the file route
exactly as over HTTP/1.1."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pageserver_harness as h  # noqa: E402

try:
    import httpx
except ImportError:  # a Python of its own on PATH: use the Debian packages all the same
    sys.path.append("/usr/lib/python3/dist-packages")
    import httpx

FILE = "".join("line %04d\n" % i for i in range(500)).encode()  # 5000 bytes


def curl2(*args):
    """curl over HTTP/2 only; returns (exit status, stdout)."""
    out = subprocess.run(["curl", "-sk", "--http2", "--max-time", "20", *args], capture_output=True)
    return out.returncode, out.stdout


class Http2Clients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = h.WorkDir(template="<p>Hello {{.}}</p>\n",
                                resources={"file.txt": FILE, "dir/a.txt": "a", "dir/b.css": "b{}"})
        cls.server = h.Server(cls.workdir).wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.workdir.remove()

    def head_and_body(self, *args):
        code, out = curl2("-D", "-", *args)
        self.assertEqual(code, 0)
        head, body = out.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        return lines[0], [tuple(line.split(": ", 1)) for line in lines[1:]], body

    def test_alpn_prefers_h2_in_either_client_order(self):
        for offer in (["h2", "http/1.1"], ["http/1.1", "h2"]):
            conn = h.tls_connect(h.client_context(alpn=offer))
            self.assertEqual(conn.selected_alpn_protocol(), "h2")
            conn.recv(100)  # the server's SETTINGS: nothing is left unread when the client closes
            conn.close()

    def test_page_fields_in_order(self):
        status, fields, body = self.head_and_body("https://localhost:8443/")
        self.assertEqual(status, "HTTP/2 200 ")
        self.assertEqual([n for n, _ in fields], ["content-type", "content-length", "date"])
        self.assertEqual(fields[0][1], "text/html")
        self.assertEqual(fields[1][1], str(len(body)))
        self.assertEqual(body, b"<p>Hello Quendo</p>\n")

    def test_large_header_field_from_httpx(self):
        # One field of 100 KiB, well within the header list limit, is served,
        # and the connection serves the next request. "X" takes 8 bits in the
        # Huffman code, so the field is as long on the wire. (curl and nghttp cannot
        # send a header block over 64 KiB at all; the raw-frame tests take the
        # field of 1048900 bytes.)
        try:
            import httpx
        except ImportError:
            sys.path.append("/usr/lib/python3/dist-packages")
            import httpx
        with httpx.Client(http2=True, verify=False, timeout=20) as client:
            first = client.get("https://localhost:8443/", headers={"x-large": "X" * 102400})
            self.assertEqual((first.http_version, first.status_code), ("HTTP/2", 200))
            self.assertEqual(first.text, "<p>Hello Quendo</p>\n")
            again = client.get("https://localhost:8443/")
            self.assertEqual(again.status_code, 200)
        self.assertNotIn("connection error", self.server.stderr())

    def test_router_answers(self):
        status, fields, body = self.head_and_body("https://localhost:8443/?q=1")  # raw target is not "/"
        self.assertEqual(status, "HTTP/2 404 ")
        self.assertEqual([n for n, _ in fields], ["content-type", "x-content-type-options", "content-length", "date"])
        self.assertEqual(body, b"404 page not found\n")
        status, fields, body = self.head_and_body("https://localhost:8443/resource")
        self.assertEqual(status, "HTTP/2 301 ")
        self.assertIn(("location", "/resource/"), fields)
        status, fields, _ = self.head_and_body("https://localhost:8443/resource/dir/../file.txt", "--path-as-is")
        self.assertEqual(status, "HTTP/2 301 ")
        self.assertIn(("location", "/resource/file.txt"), fields)

    def test_files_ranges_conditionals_and_listings(self):
        status, fields, body = self.head_and_body("https://localhost:8443/resource/file.txt")
        self.assertEqual((status, body), ("HTTP/2 200 ", FILE))
        self.assertIn(("content-length", "5000"), fields)
        modified = dict(fields)["last-modified"]

        status, fields, body = self.head_and_body("-r", "10-19", "https://localhost:8443/resource/file.txt")
        self.assertEqual((status, body), ("HTTP/2 206 ", FILE[10:20]))
        self.assertIn(("content-range", "bytes 10-19/5000"), fields)

        status, fields, body = self.head_and_body("-r", "0-1,10-11", "https://localhost:8443/resource/file.txt")
        self.assertEqual(status, "HTTP/2 206 ")
        self.assertTrue(dict(fields)["content-type"].startswith("multipart/byteranges; boundary="))
        self.assertIn(b"Content-Range: bytes 10-11/5000", body)

        status, fields, body = self.head_and_body("-H", "If-Modified-Since: " + modified,
                                                  "https://localhost:8443/resource/file.txt")
        self.assertEqual((status, body), ("HTTP/2 304 ", b""))

        status, fields, body = self.head_and_body("https://localhost:8443/resource/dir/")
        self.assertEqual(status, "HTTP/2 200 ")
        self.assertEqual(body, b'<pre>\n<a href="a.txt">a.txt</a>\n<a href="b.css">b.css</a>\n</pre>\n')

        code, out = curl2("-I", "https://localhost:8443/resource/file.txt")
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith(b"HTTP/2 200 \r\n"), out)
        self.assertIn(b"\r\ncontent-length: 5000\r\n", out)
        self.assertTrue(out.endswith(b"\r\n\r\n"), out)

    def test_large_body_over_flow_control(self):
        big = bytes(range(256)) * 8192  # 2 MiB
        self.workdir.write("resource/big.bin", big)
        code, out = curl2("https://localhost:8443/resource/big.bin")
        self.assertEqual((code, out), (0, big))

    def test_nghttp_loads_several_streams(self):
        out = subprocess.run(["nghttp", "-ns", "https://localhost:8443/", "https://localhost:8443/resource/file.txt",
                              "https://localhost:8443/resource/dir/"], capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        text = out.stdout.decode()
        self.assertEqual(len(re.findall(r"\s200\s", text)), 3, text)

    def test_h2load_many_streams_and_connections(self):
        out = subprocess.run(["h2load", "-n", "2000", "-c", "8", "-m", "50", "https://localhost:8443/",
                              "https://localhost:8443/resource/file.txt"], capture_output=True, timeout=60)
        text = out.stdout.decode()
        self.assertIn("2000 succeeded, 0 failed, 0 errored", text)
        self.assertIn("status codes: 2000 2xx", text)
        self.assertEqual(self.server.stderr(), "")

    def test_uploads_the_handler_does_not_read_get_their_answers(self):
        # The answer is complete while the client still sends: the body is
        # taken and discarded, and both clients get the same answer as over
        # HTTP/1.1.
        sizes = {"3 bytes": 3, "300 KB": 300 * 1000, "5 MB": 5 * 1000 * 1000}
        targets = ["https://localhost:8443/", "https://localhost:8443/resource/file.txt"]
        client = httpx.Client(http2=True, verify=False, timeout=20)
        try:
            for name, size in sizes.items():
                upload = os.path.join(self.workdir.path, "upload-%d" % size)
                with open(upload, "wb") as f:
                    f.write(os.urandom(size))
                for url in targets:
                    with self.subTest(size=name, url=url):
                        code, http1 = curl_upload("--http1.1", upload, url)
                        self.assertEqual(code, 0)
                        code, http2 = curl_upload("--http2", upload, url)
                        self.assertEqual((code, http2), (0, http1))
                        with open(upload, "rb") as f:
                            answer = client.post(url, content=f.read())
                        self.assertEqual(answer.http_version, "HTTP/2")
                        self.assertEqual(answer.content, http1)
        finally:
            client.close()
        self.assertEqual(self.server.stderr(), "")


def curl_upload(protocol, path, url):
    """A POST of the file at `path`; returns (exit status, body)."""
    out = subprocess.run(["curl", "-sk", protocol, "--max-time", "20", "--data-binary", "@" + path, url],
                         capture_output=True)
    return out.returncode, out.stdout


if __name__ == "__main__":
    unittest.main()
