"""Clients that hoard unfinished request heads, for the end-to-end tests and
the hoarder benchmark: many TLS connections, each sending the start of a
request head that never ends, as fast as the server takes it."""
import os
import resource
import selectors
import socket
import ssl
import struct
import time

import pageserver_harness as h

HEAD = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Hoard: "


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def head_budget_bytes():
    """The server's budget for unfinished heads: 1/32 of memory, at least 64 MiB."""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return max(64 << 20, int(line.split()[1]) * 1024 // 32)
    return 64 << 20


class Hoard:
    """`count` connections sending unfinished heads of `head_bytes` each."""

    def __init__(self, count, head_bytes=1 << 20):
        raise_descriptor_limit()
        ctx = h.client_context()
        self.conns = []
        for i in range(count):
            try:
                self.conns.append(h.tls_connect(ctx))
            except OSError as e:
                self.open_error = "stopped opening at %d connections: %s" % (i, e)
                break
        self.head_bytes = head_bytes
        self.sent = 0
        self.unfinished = 0  # connections that could not send all they wanted

    def send_until_stalled(self, quiet_seconds=2.0):
        """Sends until no connection has made progress for `quiet_seconds`."""
        payload = memoryview(HEAD + b"a" * (self.head_bytes - len(HEAD)))
        left = {}
        sel = selectors.DefaultSelector()
        for c in self.conns:
            c.setblocking(False)
            left[c] = 0
            sel.register(c, selectors.EVENT_WRITE)
        last_progress = time.time()
        while left and time.time() - last_progress < quiet_seconds:
            for key, _ in sel.select(timeout=0.2):
                c = key.fileobj
                offset = left[c]
                try:
                    n = c.send(payload[offset:offset + 16384])
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    continue
                except OSError:
                    n = len(payload) - offset  # gone: nothing more to send
                self.sent += n
                if n:
                    last_progress = time.time()
                left[c] = offset + n
                if left[c] == len(payload):
                    sel.unregister(c)
                    del left[c]
        sel.close()
        self.unfinished = len(left)

    def reset_all(self):
        """Closes every connection with a TCP reset (no orderly shutdown)."""
        for c in self.conns:
            try:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
            c.close()
        self.conns = []


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def seconds_until(condition, limit, step=0.01):
    """Seconds until `condition()` holds, or None after `limit` seconds."""
    start = time.time()
    while time.time() - start < limit:
        if condition():
            return time.time() - start
        time.sleep(step)
    return None
