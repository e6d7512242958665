#!/usr/bin/env python3
"""The hostile half of the soak test: clients that send garbage, vanish at
every stage of a connection (a large listing's among them, and HTTP/2
streams of it that reset), or hoard
unfinished request heads (some resetting while they hold head budget).

Runs against pageserver on 127.0.0.1:8443 (inside the soak's private network
namespace) for the given number of seconds, then closes everything it holds
and prints one line per kind of client: how many it ran and how many got an
answer other than the one expected. Exits non-zero when any did.

    soak_clients.py SECONDS BIG_FILE_PATH HOARDERS
"""
import os
import random
import socket
import ssl
import struct
import sys
import threading
import time
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)

HOST, PORT = "127.0.0.1", 8443


def context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.minimum_version = ssl.TLSVersion.TLSv1
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return ctx


CTX = context()


def tcp():
    return socket.create_connection((HOST, PORT), timeout=10)


def tls():
    return CTX.wrap_socket(tcp(), server_hostname="localhost")


def reset(sock):
    """Closes with a TCP reset instead of an orderly shutdown."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def vanish(sock):
    if random.random() < 0.5:
        reset(sock)
    else:
        sock.close()


def read_all(sock, limit=1 << 20, timeout=None):
    """Reads until the server closes, `limit` bytes, or `timeout` seconds of silence."""
    if timeout is not None:
        sock.settimeout(timeout)
    data = b""
    while len(data) < limit:
        try:
            chunk = sock.recv(65536)
        except (ssl.SSLError, OSError):
            break
        if not chunk:
            break
        data += chunk
    return data


def client_hello():
    """The bytes of a real ClientHello, taken from a memory handshake."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = CTX.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


HELLO = client_hello()

BAD_HEADS = [
    (b"GET / HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 Bad Request: missing required Host header"),
    (b"GET /\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
    (b"GET / HTTP/2.0\r\nHost: a\r\n\r\n", b"HTTP/1.1 400 Bad Request: unsupported protocol version"),
    (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b"HTTP/1.1 400 Bad Request: too many Host headers"),
    (b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", b"HTTP/1.1 400 Bad Request: malformed Host header"),
    (b"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
    (b"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n", b"HTTP/1.1 400 Bad Request: invalid header value"),
    (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", b"HTTP/1.1 400"),
    (b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", b"HTTP/1.1 400"),
    (b"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", b"HTTP/1.1 400"),
    (b"\x00\xff\xfe garbage\r\n\r\n", b"HTTP/1.1 400"),
    (b"GET / HTTP/1.1\r\nHost: a\r\nExpect: tea\r\n\r\n", b"HTTP/1.1 417"),
    (b"POST /resource/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"zz\r\n", b"HTTP/1.1 "),
    (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"0\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", b"HTTP/1.1 "),
    (b"GET / HTTP/1.1\r\nHost: a\r\nX: " + b"a" * ((1 << 20) + 8192) + b"\r\n\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large"),
]


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.runs = {}
        self.wrong = {}
        self.examples = {}

    def count(self, kind, ok=True, example=None):
        with self.lock:
            self.runs[kind] = self.runs.get(kind, 0) + 1
            if not ok:
                self.wrong[kind] = self.wrong.get(kind, 0) + 1
                self.examples.setdefault(kind, example)


TALLY = Tally()


def plaintext():
    s = tcp()
    s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
    answer = read_all(s)
    s.close()
    # A TLS alert record (type 21) and no HTTP answer.
    TALLY.count("plaintext request", answer[:1] == b"\x15", answer[:40])


def malformed():
    head, expected = random.choice(BAD_HEADS)
    s = tls()
    try:
        s.sendall(head)
    except OSError:
        pass  # the server may answer and close before a long head is sent
    # A request whose framing keeps the connection open gets its answer and
    # then silence.
    answer = read_all(s, timeout=5)
    s.close()
    TALLY.count("malformed request", answer.startswith(expected), head[:60] + b" -> " + answer[:80])


def vanish_mid_handshake():
    s = tcp()
    cut = random.choice([1, 5, 20, len(HELLO) // 2, len(HELLO)])
    s.sendall(HELLO[:cut])
    if cut == len(HELLO) and random.random() < 0.5:
        s.recv(100)  # the server's first flight has begun
    vanish(s)
    TALLY.count("vanished mid-handshake")


def vanish_mid_request():
    s = tls()
    head = b"POST /resource/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" + b"x" * 3000
    s.sendall(head[: random.randint(1, len(head))])
    vanish(s)
    TALLY.count("vanished mid-request")


def vanish_mid_response(big):
    s = tls()
    ranges = random.choice([b"", b"Range: bytes=0-0,2-2,4-4,6-6,8-8,10-100000\r\n"])
    s.sendall(b"GET /resource/%s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % (big, ranges))
    s.recv(random.choice([1, 1000, 60000]))
    vanish(s)
    TALLY.count("vanished mid-response")


def vanish_mid_listing():
    """Asks for the listing of a large directory and leaves while the server
    still reads, sorts or writes it (the work must stop and let go)."""
    s = tls()
    s.sendall(b"GET /resource/many/ HTTP/1.1\r\nHost: localhost\r\n\r\n")
    if random.random() < 0.5:
        s.recv(random.choice([1, 1000]))
    vanish(s)
    TALLY.count("vanished mid-listing")


def h2_frame(ftype, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + stream.to_bytes(4, "big") + payload


def literal_field(name, value):
    """An HPACK field without indexing and without Huffman coding (short names and values)."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def reset_listing_streams():
    """HTTP/2 streams for a large listing, each reset at once or a little
    later, in bursts on one connection (the listings must stop)."""
    raw = tcp()
    ctx = context()
    ctx.set_alpn_protocols(["h2"])
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    block = b"".join(literal_field(n, v) for n, v in (
        (b":method", b"GET"), (b":scheme", b"https"), (b":path", b"/resource/many/"), (b":authority", b"localhost")))
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0, b""))
    headers, resets = b"", b""
    for i in range(50):
        stream = 2 * i + 1
        headers += h2_frame(0x1, 0x5, stream, block)  # END_STREAM | END_HEADERS
        resets += h2_frame(0x3, 0, stream, (8).to_bytes(4, "big"))  # CANCEL
    if random.random() < 0.5:
        s.sendall(headers + resets)
    else:
        s.sendall(headers)
        time.sleep(0.02)
        s.sendall(resets)
    s.recv(1000)
    vanish(s)
    TALLY.count("reset listing streams")


def reset_hoarders():
    """A burst of connections with unfinished heads past the first 64 KiB
    that reset together while they hold or wait for head budget."""
    burst = []
    for _ in range(20):
        s = tls()
        s.setblocking(False)
        try:
            s.send(b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Hoard: " + b"h" * (300 * 1024))
        except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
            pass
        burst.append(s)
    time.sleep(random.choice([0.05, 0.5, 1.5]))
    for s in burst:
        reset(s)
    TALLY.count("reset hoarders", True)


def frame_hoarders():
    """A burst of HTTP/2 connections that announce 1 MiB HEADERS frames and
    send only a part of them (some past the free input bytes), then vanish
    or reset together."""
    burst = []
    for i in range(20):
        raw = tcp()
        ctx = context()
        ctx.set_alpn_protocols(["h2"])
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        s.setblocking(False)
        sent = 0 if i % 2 == 0 else 100 * 1024
        try:
            s.send(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0, b"") +
                   (1 << 20).to_bytes(3, "big") + b"\x01\x04" + (1).to_bytes(4, "big") + b"\x00" * sent)
        except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
            pass
        burst.append(s)
    time.sleep(random.choice([0.05, 0.5, 1.5]))
    for s in burst:
        reset(s) if random.random() < 0.5 else vanish(s)
    TALLY.count("frame hoarders", True)


def amplified_streams():
    """An HTTP/2 connection that opens 249 streams whose blocks each decode to
    about 1 MB of fields (one 4,000-byte table entry referenced 255 times),
    with a send window of zero so that their handlers wait, then vanishes."""
    raw = tcp()
    ctx = context()
    ctx.set_alpn_protocols(["h2"])
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    first = (b"\x00" + bytes([7]) + b":method" + bytes([3]) + b"GET" + b"\x00" + bytes([7]) + b":scheme" +
             bytes([5]) + b"https" + b"\x00" + bytes([5]) + b":path" + bytes([1]) + b"/" + b"\x00" + bytes([10]) +
             b":authority" + bytes([9]) + b"localhost")
    entry = b"\x40" + bytes([5]) + b"x-amp" + b"\x7f" + bytes([(4000 - 127) % 128 + 128, (4000 - 127) // 128]) + b"a" * 4000
    settings = h2_frame(0x4, 0, 0, (4).to_bytes(2, "big") + (0).to_bytes(4, "big"))
    frames = b"".join(h2_frame(0x1, 0x5, 2 * i + 1, first + (entry + b"\xbe" * 254 if i == 0 else b"\xbe" * 255))
                      for i in range(249))
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings + frames)
    time.sleep(random.choice([0.05, 0.5]))
    vanish(s)
    TALLY.count("amplified streams", True)


def loop(seconds, work):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            work()
        except (OSError, ssl.SSLError) as e:
            TALLY.count("client error", False, repr(e))


def hoard(seconds, count):
    """Connections that send part of a head and then wait, some past the
    first 64 KiB, released together at the end."""
    held = []
    deadline = time.time() + seconds
    for i in range(count):
        try:
            s = tls()
            size = 200 * 1024 if i % 4 == 0 else 2 * 1024
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Hoard: " + b"h" * size)
            held.append(s)
            TALLY.count("hoarders held")
        except (OSError, ssl.SSLError) as e:
            TALLY.count("client error", False, "hoarder: " + repr(e))
    while time.time() < deadline:
        time.sleep(0.2)
    for s in held:
        vanish(s)


def main():
    seconds = float(sys.argv[1])
    big = os.path.basename(sys.argv[2]).encode()
    hoarders = int(sys.argv[3])
    workers = [
        (plaintext,),
        (malformed,), (malformed,),
        (vanish_mid_handshake,), (vanish_mid_handshake,),
        (vanish_mid_request,),
        (lambda: vanish_mid_response(big),), (lambda: vanish_mid_response(big),),
        (vanish_mid_listing,),
        (reset_listing_streams,),
        (reset_hoarders,),
        (frame_hoarders,),
        (amplified_streams,),
    ]
    threads = [threading.Thread(target=loop, args=(seconds, w[0])) for w in workers]
    threads.append(threading.Thread(target=hoard, args=(seconds, hoarders)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    bad = 0
    for kind in sorted(TALLY.runs):
        wrong = TALLY.wrong.get(kind, 0)
        bad += wrong
        line = "  %-24s %7d" % (kind, TALLY.runs[kind])
        if wrong:
            line += "   %d unexpected, e.g. %r" % (wrong, TALLY.examples[kind])
        print(line)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
