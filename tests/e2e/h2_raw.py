"""A small raw HTTP/2 client for end-to-end tests: it sends exactly the
frames a test builds (hyperframe for the frame bytes, hpack for header
blocks) and reads the server's frames one by one."""
import socket
import ssl
import sys

try:
    import hpack  # noqa: F401
except ImportError:  # a Python of its own on PATH: use the Debian packages all the same
    sys.path.append("/usr/lib/python3/dist-packages")

from hpack import Decoder, Encoder
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

import pageserver_harness as h

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

# Error codes by name.
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0, 1, 2, 3
STREAM_CLOSED, FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL = 5, 6, 7, 8
COMPRESSION_ERROR, ENHANCE_YOUR_CALM, INADEQUATE_SECURITY = 9, 11, 12


def h2_context(**kwargs):
    ctx = h.client_context(alpn=["h2"], **kwargs)
    return ctx


def raw_frame(ftype, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + stream.to_bytes(4, "big") + payload


def request_fields(path="/", method="GET", extra=()):
    return [(":method", method), (":scheme", "https"), (":path", path), (":authority", "localhost")] + list(extra)


def _literal(name, value, first=0x00):
    """An HPACK literal field with a new name, without Huffman coding."""
    def string(s):
        if len(s) < 127:
            return bytes([len(s)]) + s
        out, n = bytes([127]), len(s) - 127
        while n >= 128:
            out += bytes([n % 128 + 128])
            n //= 128
        return out + bytes([n]) + s
    return bytes([first]) + string(name) + string(value)


def amplified_block(first, references=255):
    """A GET / block whose fields reference one 4,000-byte table entry
    `references` times (about 1 MB of fields for 255 from a few hundred
    bytes); the first block of a connection adds the entry."""
    out = b"".join(_literal(n, v) for n, v in ((b":method", b"GET"), (b":scheme", b"https"), (b":path", b"/"),
                                               (b":authority", b"localhost")))
    if first:
        return out + _literal(b"x-amp", b"a" * 4000, 0x40) + b"\xbe" * (references - 1)
    return out + b"\xbe" * references  # 0xbe: the newest entry of the table


class H2:
    """One TLS connection that speaks raw HTTP/2."""

    def __init__(self, ctx=None, preface=True, settings=None, rcvbuf=None):
        if rcvbuf:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            sock.settimeout(10)
            sock.connect(("127.0.0.1", h.PORT))
        else:
            sock = socket.create_connection(("127.0.0.1", h.PORT), timeout=10)
        self.local_port = sock.getsockname()[1]
        self.sock = (ctx or h2_context()).wrap_socket(sock, server_hostname="localhost")
        self.buf = b""
        self.block_bytes = b""
        self.encoder = Encoder()
        self.decoder = Decoder(max_header_list_size=1 << 24)
        if preface:
            self.send(PREFACE)
            f = SettingsFrame(0)
            for k, v in (settings or {}).items():
                f.settings[k] = v
            self.send(f.serialize())

    @property
    def remote(self):
        return "127.0.0.1:%d" % self.local_port

    def send(self, data):
        self.sock.sendall(data)

    def send_frame(self, frame):
        self.send(frame.serialize())

    def ack_settings(self):
        self.send_frame(SettingsFrame(0, flags=["ACK"]))

    def block(self, fields):
        return self.encoder.encode(fields)

    def headers(self, stream, fields, end_stream=True, flags=None):
        f = HeadersFrame(stream)
        f.data = self.block(fields) if not isinstance(fields, bytes) else fields
        f.flags.add("END_HEADERS")
        if end_stream:
            f.flags.add("END_STREAM")
        for flag in flags or ():
            f.flags.add(flag)
        self.send_frame(f)

    def data(self, stream, payload, end_stream=False):
        f = DataFrame(stream)
        f.data = payload
        if end_stream:
            f.flags.add("END_STREAM")
        self.send_frame(f)

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def frame(self):
        """The next frame from the server (EOFError when it has closed)."""
        while len(self.buf) < 9:
            self._more()
        length = int.from_bytes(self.buf[:3], "big")
        while len(self.buf) < 9 + length:
            self._more()
        f, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
        f.parse_body(memoryview(self.buf[9:9 + length]))
        self.buf = self.buf[9 + length:]
        # Every header block goes through the decoder, so that its table stays in step.
        if isinstance(f, (HeadersFrame, ContinuationFrame)):
            self.block_bytes = (b"" if isinstance(f, HeadersFrame) else self.block_bytes) + f.data
            if "END_HEADERS" in f.flags:
                f.fields = [(n.decode(), v.decode()) for n, v in self.decoder.decode(self.block_bytes, raw=True)]
        return f

    def until(self, predicate, limit=100000):
        """Frames up to and including the first that `predicate` accepts."""
        seen = []
        for _ in range(limit):
            f = self.frame()
            seen.append(f)
            if predicate(f):
                return seen
        raise AssertionError("no matching frame in %r" % seen[:20])

    def goaway(self):
        return self.until(lambda f: isinstance(f, GoAwayFrame))[-1]

    def rst(self, stream):
        return self.until(lambda f: isinstance(f, RstStreamFrame) and f.stream_id == stream)[-1]

    def frames_until_closed(self):
        """Every frame the server sends until it closes the connection."""
        frames = []
        try:
            while True:
                frames.append(self.frame())
        except (EOFError, OSError, ssl.SSLError):
            return frames

    def closed(self):
        """True once the server has closed the connection (reads to the end)."""
        try:
            while True:
                self.frame()
        except (EOFError, ConnectionResetError, ssl.SSLError, OSError):
            return True

    def response(self, stream):
        """(status, [(name, value)], body) of `stream`; fails on its RST_STREAM."""
        fields, body = None, b""
        while True:
            end = False
            f = self.frame()
            if f.stream_id != stream:
                continue
            if isinstance(f, RstStreamFrame):
                raise AssertionError("stream %d reset with %d" % (stream, f.error_code))
            if isinstance(f, (HeadersFrame, ContinuationFrame)):
                first = f
                while "END_HEADERS" not in f.flags:
                    f = self.frame()
                if f.fields[0] == (":status", "100"):
                    continue
                fields = f.fields
                end = "END_STREAM" in first.flags
            elif isinstance(f, DataFrame):
                body += f.data
                if f.data:
                    self.send_frame(WindowUpdateFrame(0, window_increment=len(f.data)))
                    self.send_frame(WindowUpdateFrame(stream, window_increment=len(f.data)))
            if end or "END_STREAM" in f.flags:
                return int(fields[0][1]), fields[1:], body

    def get(self, stream, path="/", extra=()):
        self.headers(stream, request_fields(path, extra=extra))
        return self.response(stream)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
