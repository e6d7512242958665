"""End-to-end tests of HTTP/2 connections with raw frames: the security
check, the settings, the time limits, the frame and stream rules with their
error codes, flow control, request refusals and fixed answers, the flood
bounds, and the log lines."""
import os
import re
import socket
import ssl
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pageserver_harness as h  # noqa: E402
from h2_raw import (COMPRESSION_ERROR, ENHANCE_YOUR_CALM, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR,  # noqa: E402
                    H2, INADEQUATE_SECURITY, NO_ERROR, PREFACE, PROTOCOL_ERROR, REFUSED_STREAM, STREAM_CLOSED,
                    h2_context, raw_frame, request_fields)
from hyperframe.frame import (ContinuationFrame, DataFrame, GoAwayFrame, HeadersFrame, PingFrame,  # noqa: E402
                              PriorityFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
ENABLE_PUSH, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE, HEADER_TABLE_SIZE = 2, 4, 5, 1

BIG = b"0123456789abcdef" * 65536  # 1 MiB
TOO_LARGE = b"<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>"


def hpack_int(first, prefix_bits, n):
    """An HPACK integer (RFC 7541 5.1) whose first byte has `first` above the prefix."""
    top = (1 << prefix_bits) - 1
    if n < top:
        return bytes([first | n])
    out, n = bytearray([first | top]), n - top
    while n >= 128:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    out.append(n)
    return bytes(out)


def huffman_literal(name, letter, count):
    """A literal field without indexing whose value is `count` times the
    letter "a", Huffman-coded (00011: eight of them make five bytes)."""
    assert letter == b"a"
    groups, rest = divmod(count, 8)
    bits = "00011" * rest
    bits += "1" * (-len(bits) % 8)  # padding: the leading bits of EOS
    value = b"\x18\xc6\x31\x8c\x63" * groups + bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    return b"\x00" + hpack_int(0, 7, len(name)) + name + hpack_int(0x80, 7, len(value)) + value


class Http2Connection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = h.WorkDir(resources={"small.txt": "hello\n", "big.bin": BIG})
        cls.server = h.Server(cls.workdir).wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.workdir.remove()

    def setUp(self):
        self.log_start = len(self.server.stderr())

    def new_log(self):
        return self.server.stderr()[self.log_start:]

    def wait_for_log(self, fragment, seconds=5):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if fragment in self.new_log():
                break
            time.sleep(0.01)
        return self.new_log()

    def assert_logged(self, line):
        text = self.wait_for_log(line)
        self.assertRegex(text, "(^|\n)" + LOG_PREFIX + re.escape(line))

    @staticmethod
    def stream_waiting_for_window(path):
        """A connection whose stream 1 has its response header and waits for window."""
        conn = H2(settings={INITIAL_WINDOW_SIZE: 0})
        conn.ack_settings()
        conn.headers(1, request_fields(path))
        conn.until(lambda f: isinstance(f, HeadersFrame) and f.stream_id == 1)
        return conn

    def assert_connection_error(self, conn, code, name, last_stream=None):
        goaway = conn.goaway()
        self.assertEqual(goaway.error_code, code)
        if last_stream is not None:
            self.assertEqual(goaway.last_stream_id, last_stream)
        self.assertTrue(conn.closed())
        self.assert_logged("http2: server connection error from %s: connection error: %s\n" % (conn.remote, name))

    # --- security check, settings, preface and first frame ---

    def test_security_check_comes_before_anything_else(self):
        cases = [
            (h2_context(min_version=ssl.TLSVersion.TLSv1_1, max_version=ssl.TLSVersion.TLSv1_1), b"TLS version too low"),
            (self.cbc_context(), b"Prohibited TLS 1.2 Cipher Suite: c013"),
        ]
        for ctx, debug in cases:
            conn = H2(ctx, preface=False)
            self.assertEqual(conn.sock.selected_alpn_protocol(), "h2")
            first = conn.frame()
            self.assertIsInstance(first, GoAwayFrame)
            self.assertEqual((first.last_stream_id, first.error_code, first.additional_data),
                             (0, INADEQUATE_SECURITY, debug))
            self.assertTrue(conn.closed())
            conn.close()

    @staticmethod
    def cbc_context():
        ctx = h2_context(min_version=ssl.TLSVersion.TLSv1_2)
        ctx.set_ciphers("ECDHE-RSA-AES128-SHA")
        return ctx

    def test_server_settings_acknowledgement_and_ping(self):
        conn = H2()
        settings = conn.frame()
        self.assertIsInstance(settings, SettingsFrame)
        self.assertEqual(list(settings.settings.items()), [(5, 1048576), (3, 250), (6, 1048896)])
        raw = conn.buf  # the settings payload order, as sent
        ack = conn.until(lambda f: isinstance(f, SettingsFrame) and "ACK" in f.flags)[-1]
        self.assertEqual(ack.stream_id, 0)
        conn.send_frame(PingFrame(0, opaque_data=b"12345678"))
        pong = conn.until(lambda f: isinstance(f, PingFrame))[-1]
        self.assertEqual((pong.opaque_data, "ACK" in pong.flags), (b"12345678", True))
        conn.close()
        del raw

    def test_settings_frame_bytes_in_order(self):
        sock = h.tls_connect(h2_context())
        data = b""
        while len(data) < 27:
            data += sock.recv(100)
        self.assertEqual(data[:27], bytes.fromhex("000012040000000000" "000500100000" "0003000000fa" "000600100140"))
        sock.close()

    def test_bogus_greeting_is_logged_and_closed_without_goaway(self):
        conn = H2(preface=False)
        conn.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n\x00\x01\x02")
        frames = conn.frames_until_closed()
        self.assertEqual([type(f) for f in frames], [SettingsFrame])
        self.assert_logged('http2: server: error reading preface from client %s: bogus greeting '
                           '"GET / HTTP/1.1\\r\\nHost: x\\r"\n' % conn.remote)

    def test_client_closing_before_the_preface_is_not_logged(self):
        conn = H2(preface=False)
        conn.send(PREFACE[:10])
        conn.frame()  # the server's SETTINGS: nothing unread when the client closes
        conn.close()
        time.sleep(0.3)
        self.assertNotIn("preface", self.new_log())

    def test_time_limits_for_preface_and_first_frame(self):
        quiet = H2(preface=False)
        after_preface = H2(preface=False)
        after_preface.send(PREFACE)
        start = time.time()
        self.assertTrue(after_preface.closed())
        self.assertGreater(time.time() - start, 1.8)
        self.assertLess(time.time() - start, 4)
        self.assert_logged("timeout waiting for SETTINGS frames from %s\n" % after_preface.remote)
        self.assertTrue(quiet.closed())
        self.assertGreater(time.time() - start, 9.5)
        self.assert_logged("http2: server: error reading preface from client %s: timeout waiting for client preface\n"
                           % quiet.remote)

    def test_first_frame_must_be_settings(self):
        cases = [
            ("ping", PingFrame(0, opaque_data=b"x" * 8).serialize()),
            ("priority of a wrong length", raw_frame(2, 0, 1, b"\x00" * 4)),
            ("ping of a wrong length", raw_frame(6, 0, 0, b"x" * 7)),
        ]
        for name, first in cases:
            with self.subTest(name):
                self.setUp()
                conn = H2(preface=False)
                conn.send(PREFACE + first)
                self.assert_connection_error(conn, PROTOCOL_ERROR, "PROTOCOL_ERROR")
                conn.close()

    # --- frame rules that end the connection ---

    def test_connection_errors(self):
        big_frame = raw_frame(0, 0, 1, b"")[:0] + (1048577).to_bytes(3, "big") + bytes([0, 0]) + (1).to_bytes(4, "big")
        cases = [
            ("push 2", {ENABLE_PUSH: 2}, b"", PROTOCOL_ERROR),
            ("frame size 16383", {MAX_FRAME_SIZE: 16383}, b"", PROTOCOL_ERROR),
            ("frame size 2^24", {MAX_FRAME_SIZE: 1 << 24}, b"", PROTOCOL_ERROR),
            ("window 2^31", {INITIAL_WINDOW_SIZE: 1 << 31}, b"", FLOW_CONTROL_ERROR),
            ("even stream", {}, "headers:2", PROTOCOL_ERROR),
            ("stream id goes down", {}, "headers:5,3", PROTOCOL_ERROR),
            ("data on idle stream", {}, DataFrame(7, data=b"x").serialize(), PROTOCOL_ERROR),
            ("rst on idle stream", {}, RstStreamFrame(9, error_code=8).serialize(), PROTOCOL_ERROR),
            ("window update on idle stream", {}, WindowUpdateFrame(9, window_increment=1).serialize(), PROTOCOL_ERROR),
            ("push promise", {}, raw_frame(5, 4, 1, b"\x00\x00\x00\x02"), PROTOCOL_ERROR),
            ("ping on a stream", {}, raw_frame(6, 0, 1, b"x" * 8), PROTOCOL_ERROR),
            ("settings ack with nothing pending", {}, "ack2", PROTOCOL_ERROR),
            ("continuation without headers", {}, ContinuationFrame(1, flags=["END_HEADERS"]).serialize(), PROTOCOL_ERROR),
            ("undecodable header block", {}, raw_frame(1, 5, 1, b"\x80"), COMPRESSION_ERROR),
            ("rst stream length", {}, raw_frame(3, 0, 1, b"\x00" * 5), FRAME_SIZE_ERROR),
        ]
        for name, settings, extra, code in cases:
            with self.subTest(name):
                self.setUp()
                conn = H2(settings=settings)
                if extra == "ack2":
                    conn.ack_settings()
                    conn.ack_settings()
                elif isinstance(extra, str) and extra.startswith("headers:"):
                    for stream in extra[len("headers:"):].split(","):
                        conn.headers(int(stream), request_fields())
                elif extra:
                    conn.send(extra)
                names = {PROTOCOL_ERROR: "PROTOCOL_ERROR", FLOW_CONTROL_ERROR: "FLOW_CONTROL_ERROR",
                         COMPRESSION_ERROR: "COMPRESSION_ERROR", FRAME_SIZE_ERROR: "FRAME_SIZE_ERROR"}
                self.assert_connection_error(conn, code, names[code])
                conn.close()
        with self.subTest("frame over 1 MiB"):
            self.setUp()
            conn = H2()
            conn.send(big_frame)
            goaway = conn.goaway()
            self.assertEqual(goaway.error_code, FRAME_SIZE_ERROR)
            self.assertTrue(conn.closed())
            self.assertNotIn("connection error", self.new_log())

    def test_stream_id_rules_come_before_the_header_block_checks(self):
        bad = request_fields(extra=[("X-Up", "1")])  # a malformed block
        cases = [
            ("malformed block on an even stream", [(2, bad)]),
            ("malformed block below the highest stream", [(5, request_fields()), (3, bad)]),
            ("stream below a refused malformed one", [(5, bad), (3, request_fields())]),
        ]
        for name, blocks in cases:
            with self.subTest(name):
                self.setUp()
                conn = H2()
                conn.ack_settings()
                for stream, fields in blocks:
                    conn.headers(stream, fields)
                self.assert_connection_error(conn, PROTOCOL_ERROR, "PROTOCOL_ERROR", last_stream=5 if len(blocks) > 1 else 0)
                conn.close()
        with self.subTest("malformed block after the client's GOAWAY"):
            conn = H2()
            conn.ack_settings()
            f = HeadersFrame(1, flags=["END_HEADERS", "END_STREAM"])
            f.data = conn.block(bad)
            conn.send(GoAwayFrame(0, last_stream_id=0).serialize() + f.serialize())
            frames = conn.frames_until_closed()
            self.assertEqual([f for f in frames if isinstance(f, RstStreamFrame)], [])
            self.assertEqual([(g.last_stream_id, g.error_code) for g in frames if isinstance(g, GoAwayFrame)],
                             [(0, NO_ERROR)])
            conn.close()

    def test_goaway_last_stream_is_the_highest_opened(self):
        for opened, idle in ((False, 7), (True, 9)):
            with self.subTest(opened=opened):
                self.setUp()
                conn = H2()
                conn.ack_settings()
                if opened:
                    self.assertEqual(conn.get(1)[0], 200)
                conn.data(idle, b"x")  # a frame on a stream the client never opened
                self.assert_connection_error(conn, PROTOCOL_ERROR, "PROTOCOL_ERROR", last_stream=1 if opened else 0)
                conn.close()

    def test_goaway_names_the_highest_stream_and_comes_once(self):
        conn = H2()
        conn.ack_settings()
        self.assertEqual(conn.get(1)[0], 200)
        conn.headers(7, request_fields())
        conn.send(raw_frame(6, 0, 3, b"x" * 8))  # PING on a stream
        conn.send(raw_frame(6, 0, 3, b"x" * 8))
        frames = conn.frames_until_closed()
        goaways = [f for f in frames if isinstance(f, GoAwayFrame)]
        self.assertEqual(len(goaways), 1)
        self.assertEqual((goaways[0].last_stream_id, goaways[0].error_code), (7, PROTOCOL_ERROR))

    def test_connection_window_overflow_goes_away_without_log_line(self):
        conn = H2()
        conn.send_frame(WindowUpdateFrame(0, window_increment=0x7fffffff))
        goaway = conn.goaway()
        self.assertEqual(goaway.error_code, FLOW_CONTROL_ERROR)
        self.assertTrue(conn.closed())
        time.sleep(0.1)
        self.assertNotIn("connection error", self.new_log())

    def test_new_initial_window_overflowing_an_open_stream(self):
        conn = self.stream_waiting_for_window("/resource/big.bin")
        conn.send_frame(WindowUpdateFrame(1, window_increment=0x7fffffff))
        # At most the 65535 bytes of the connection window have been sent since.
        conn.send_frame(SettingsFrame(0, settings={INITIAL_WINDOW_SIZE: 65536}))
        self.assert_connection_error(conn, FLOW_CONTROL_ERROR, "FLOW_CONTROL_ERROR")

    # --- stream errors: the connection goes on ---

    def test_stream_errors_reset_only_their_stream(self):
        conn = H2()
        conn.ack_settings()
        cases = [
            ("upper-case name", request_fields(extra=[("X-Up", "1")]), True, PROTOCOL_ERROR),
            ("pseudo after regular", [(":method", "GET"), ("x", "1"), (":path", "/"), (":scheme", "https")], True,
             PROTOCOL_ERROR),
            ("unknown pseudo", request_fields(extra=[(":protocol", "x")]), True, PROTOCOL_ERROR),
            ("repeated pseudo", request_fields() + [(":path", "/")], True, PROTOCOL_ERROR),
            ("response pseudo", request_fields() + [(":status", "200")], True, PROTOCOL_ERROR),
            ("control character", request_fields(extra=[("x", "a\x01")]), True, PROTOCOL_ERROR),
            ("no path", [(":method", "GET"), (":scheme", "https"), (":authority", "a")], True, PROTOCOL_ERROR),
            ("bad scheme", [(":method", "GET"), (":scheme", "ftp"), (":path", "/")], True, PROTOCOL_ERROR),
            ("no method", [(":scheme", "https"), (":path", "/")], True, PROTOCOL_ERROR),
            ("connect with path", [(":method", "CONNECT"), (":authority", "a:1"), (":path", "/")], True, PROTOCOL_ERROR),
            ("connect without authority", [(":method", "CONNECT")], True, PROTOCOL_ERROR),
            ("head with a body", request_fields(method="HEAD"), False, PROTOCOL_ERROR),
            ("path that does not parse", request_fields("/%zz"), True, PROTOCOL_ERROR),
        ]
        stream = 1
        for name, fields, end, code in cases:
            with self.subTest(name):
                conn.headers(stream, fields, end_stream=end)
                self.assertEqual(conn.rst(stream).error_code, code)
                stream += 2
        conn.send_frame(PriorityFrame(stream, depends_on=stream))
        self.assertEqual(conn.rst(stream).error_code, PROTOCOL_ERROR)
        stream += 2
        self.assertEqual(conn.get(stream, "/resource/small.txt")[2], b"hello\n")
        self.assertNotIn("connection error", self.new_log())
        conn.close()

    def test_body_past_declared_length_and_data_on_closed_streams(self):
        conn = H2()
        conn.ack_settings()
        conn.headers(1, request_fields(method="POST", extra=[("content-length", "5")]), end_stream=False)
        conn.data(1, b"0123456789")
        frames = conn.until(lambda f: isinstance(f, RstStreamFrame) and f.stream_id == 1)
        self.assertEqual(frames[-1].error_code, STREAM_CLOSED)
        # Bytes past the declared length are not taken into the body, and no window comes back for them.
        self.assertEqual([f for f in frames if isinstance(f, WindowUpdateFrame)], [])
        # DATA after the stream is gone: its window comes back at once, and a reset.
        conn.data(1, b"abc")
        frames = conn.until(lambda f: isinstance(f, RstStreamFrame) and f.stream_id == 1)
        updates = [f for f in frames if isinstance(f, WindowUpdateFrame) and f.stream_id == 0]
        self.assertIn(3, [u.window_increment for u in updates])
        self.assertEqual(frames[-1].error_code, STREAM_CLOSED)
        self.assertEqual(conn.get(3)[0], 200)
        conn.close()

    def test_stream_window_overflow_and_stream_flow_control(self):
        conn = self.stream_waiting_for_window("/resource/big.bin")
        conn.send_frame(WindowUpdateFrame(1, window_increment=100))
        data = conn.until(lambda f: isinstance(f, DataFrame))[-1]
        self.assertEqual(len(data.data), 100)
        conn.send_frame(WindowUpdateFrame(1, window_increment=0x7fffffff))
        conn.send_frame(WindowUpdateFrame(1, window_increment=0x7fffffff))
        self.assertEqual(conn.rst(1).error_code, FLOW_CONTROL_ERROR)
        conn.close()

    def test_body_of_an_answered_request_goes_past_the_receive_window(self):
        # The answer to "/" starts at once: the rest of the body is taken and
        # discarded with its window given back, and the answer follows the
        # client's END_STREAM. (A body nobody takes stops at the receive
        # window: see the session's unit tests.)
        conn = H2()
        conn.ack_settings()
        conn.headers(1, request_fields("/", method="POST"), end_stream=False)
        for n in (16384, 16384, 16384, 16383):
            conn.data(1, b"x" * n)
        refunded = 0
        while refunded < 65535:
            f = conn.frame()
            self.assertNotIsInstance(f, (RstStreamFrame, HeadersFrame))
            if isinstance(f, WindowUpdateFrame) and f.stream_id == 1:
                refunded += f.window_increment
        self.assertEqual(refunded, 65535)
        conn.data(1, b"x", end_stream=True)
        status, _, body = conn.response(1)
        self.assertEqual((status, body), (200, b"<p>Hello Quendo</p>\n"))
        conn.close()

    def test_251_streams_before_and_after_the_acknowledgement(self):
        for acked, code in ((False, REFUSED_STREAM), (True, PROTOCOL_ERROR)):
            with self.subTest(acked=acked):
                # A zero window keeps every response waiting, so all streams stay open.
                conn = H2(settings={INITIAL_WINDOW_SIZE: 0})
                if acked:
                    conn.ack_settings()
                    conn.until(lambda f: isinstance(f, SettingsFrame) and "ACK" in f.flags)
                out = b""
                for i in range(251):
                    f = HeadersFrame(1 + 2 * i, flags=["END_HEADERS", "END_STREAM"])
                    f.data = conn.block(request_fields("/resource/small.txt"))
                    out += f.serialize()
                conn.send(out)
                resets = [f for f in conn.until(lambda f: isinstance(f, RstStreamFrame)) if isinstance(f, RstStreamFrame)]
                self.assertEqual([(r.stream_id, r.error_code) for r in resets], [(501, code)])
                conn.close()

    def test_fixed_answers(self):
        conn = H2()
        conn.ack_settings()
        status, fields, body = conn.get(1, extra=[("connection", "keep-alive")])
        self.assertEqual(status, 400)
        self.assertEqual(body, b'request header "Connection" is not valid in HTTP/2\n')
        self.assertIn(("content-type", "text/plain; charset=utf-8"), fields)
        status, _, body = conn.get(3, extra=[("te", "gzip")])
        self.assertEqual((status, body), (400, b'request header "TE" may only be "trailers" in HTTP/2\n'))
        self.assertEqual(conn.get(5, extra=[("te", "trailers")])[0], 200)
        # 18 fields of 60 KiB pass the 1048896-byte header list limit.
        self.send_long_block(conn, 7, conn.block(request_fields(extra=[("x-big", "a" * 61440)] * 18)))
        status, _, body = conn.response(7)
        self.assertEqual((status, body), (431, TOO_LARGE))
        self.assertEqual(conn.get(9)[0], 200)
        for stream, te in ((11, [("te", "")]), (13, [("te", "trailers"), ("te", "trailers")])):
            status, _, body = conn.get(stream, extra=te)
            self.assertEqual((status, body), (400, b'request header "TE" may only be "trailers" in HTTP/2\n'))
        conn.close()

    def test_one_large_field_is_judged_by_the_header_list_limit(self):
        # Only the list limit decides: one field of 100 KiB is served, one of
        # 1048900 bytes passes the limit alone and gets the 431 answer, and the
        # connection goes on after either, its header table still in step.
        # Plain, the field is one the client's encoder indexes (too large for
        # the table, so both tables empty); Huffman-coded, one made here and
        # not indexed.
        conn = H2()
        conn.ack_settings()
        stream = 1
        for huffman in (False, True):
            for size, want in ((102400, 200), (1048900, 431), (102400, 200)):
                if huffman:
                    block = (conn.block(request_fields()) + huffman_literal(b"x-large", b"a", size)
                             + conn.block([("x-after", "1")]))
                else:
                    block = conn.encoder.encode(request_fields(extra=[("x-large", "a" * size), ("x-after", "1")]),
                                                huffman=False)
                self.send_long_block(conn, stream, block)
                status, _, body = conn.response(stream)
                self.assertEqual(status, want, (huffman, size))
                if want == 431:
                    self.assertEqual(body, TOO_LARGE)
                stream += 2
        self.assertEqual(conn.get(stream)[0], 200)
        conn.close()
        self.assertNotIn("connection error", self.new_log())

    @staticmethod
    def send_long_block(conn, stream, block):
        """A request header block as HEADERS and CONTINUATION frames of 16384 bytes."""
        first = HeadersFrame(stream, flags=["END_STREAM"])
        first.data, rest = block[:16384], block[16384:]
        if not rest:
            first.flags.add("END_HEADERS")
        conn.send_frame(first)
        while rest:
            c = ContinuationFrame(stream)
            c.data, rest = rest[:16384], rest[16384:]
            if not rest:
                c.flags.add("END_HEADERS")
            conn.send_frame(c)

    def test_star_target(self):
        conn = H2()
        conn.ack_settings()
        conn.headers(1, request_fields("*"))
        headers = conn.until(lambda f: isinstance(f, HeadersFrame) and f.stream_id == 1)[-1]
        self.assertEqual(headers.fields, [(":status", "400")])
        self.assertIn("END_STREAM", headers.flags)
        conn.headers(3, request_fields("*", method="OPTIONS"))
        status, fields, body = conn.response(3)
        self.assertEqual((status, body), (200, b""))
        self.assertIn(("content-length", "0"), fields)
        self.assertEqual(conn.get(5)[0], 200)  # the connection goes on
        conn.close()

    def test_rst_stream_cancels_and_the_connection_goes_on(self):
        conn = self.stream_waiting_for_window("/resource/big.bin")
        conn.send_frame(RstStreamFrame(1, error_code=8))
        conn.send_frame(WindowUpdateFrame(1, window_increment=10))  # gone: ignored
        conn.send_frame(SettingsFrame(0, settings={INITIAL_WINDOW_SIZE: 65535}))
        self.assertEqual(conn.get(3, "/resource/small.txt")[2], b"hello\n")
        conn.close()

    def test_client_goaway_drains_open_streams(self):
        conn = self.stream_waiting_for_window("/resource/small.txt")
        conn.send_frame(GoAwayFrame(0, last_stream_id=0, error_code=PROTOCOL_ERROR, additional_data=b"bye"))
        goaway = conn.goaway()
        self.assertEqual((goaway.error_code, goaway.last_stream_id), (NO_ERROR, 1))
        self.assert_logged("http2: received GOAWAY {LastStreamID:0 ErrCode:PROTOCOL_ERROR DebugData:\"bye\"}, "
                           "starting graceful shutdown\n")
        conn.headers(3, request_fields())  # no new streams now
        conn.send_frame(WindowUpdateFrame(1, window_increment=100))
        data = conn.until(lambda f: isinstance(f, DataFrame))[-1]
        self.assertEqual((data.stream_id, data.data, "END_STREAM" in data.flags), (1, b"hello\n", True))
        self.assertTrue(conn.closed())

    # --- floods ---

    def test_ping_and_settings_floods_from_a_client_that_does_not_read(self):
        # Enough answers to fill more than the kernel's socket buffers (a few MiB).
        for name, frame, rounds in (("PING", PingFrame(0, opaque_data=b"flooding"), 60),
                                    ("SETTINGS", SettingsFrame(0), 150)):
            with self.subTest(name):
                self.setUp()
                conn = H2(rcvbuf=4096)
                flood = frame.serialize() * 5000
                try:
                    for _ in range(rounds):
                        conn.send(flood)
                except (OSError, ssl.SSLError):
                    pass
                self.wait_for_log("ENHANCE_YOUR_CALM", 10)
                self.assert_logged("http2: server connection error from %s: connection error: ENHANCE_YOUR_CALM\n"
                                   % conn.remote)
                self.assertTrue(conn.closed())

    def test_empty_frames_and_endless_continuation(self):
        with self.subTest("empty DATA"):
            conn = H2()
            conn.headers(1, request_fields(method="POST"), end_stream=False)
            conn.send(raw_frame(0, 0, 1, b"") * 1001)
            self.assert_connection_error(conn, ENHANCE_YOUR_CALM, "ENHANCE_YOUR_CALM")
        with self.subTest("endless CONTINUATION"):
            self.setUp()
            conn = H2()
            conn.send(raw_frame(1, 0, 1, conn.block(request_fields())))
            field = conn.block([("x-a", "a" * 1000)]) * 16  # about 10 KB after Huffman coding
            try:
                for _ in range(400):
                    conn.send(raw_frame(9, 0, 1, field))
            except (OSError, ssl.SSLError):
                pass
            self.assert_connection_error(conn, ENHANCE_YOUR_CALM, "ENHANCE_YOUR_CALM")

    def test_rapid_open_and_reset(self):
        conn = H2()
        conn.ack_settings()
        out = b""
        for i in range(3000):
            f = HeadersFrame(1 + 2 * i, flags=["END_HEADERS", "END_STREAM"])
            f.data = conn.block(request_fields("/resource/small.txt"))
            out += f.serialize() + RstStreamFrame(1 + 2 * i, error_code=8).serialize()
        conn.send(out)
        self.assertEqual(conn.get(6001, "/resource/small.txt")[2], b"hello\n")
        conn.close()

    # --- a client that vanishes leaves nothing behind ---

    def test_client_vanishing_mid_response_leaves_no_descriptor(self):
        def fds():
            return len(os.listdir("/proc/%d/fd" % self.server.proc.pid))
        time.sleep(0.2)
        before = fds()
        for _ in range(5):
            conn = H2()
            conn.ack_settings()
            for s in (1, 3, 5):
                conn.headers(s, request_fields("/resource/big.bin"))
            conn.until(lambda f: isinstance(f, DataFrame))
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.sock.close()
        deadline = time.time() + 5
        while fds() != before and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(fds(), before)
        conn = H2()
        self.assertEqual(conn.get(1, "/resource/small.txt")[2], b"hello\n")
        conn.close()


if __name__ == "__main__":
    unittest.main()
