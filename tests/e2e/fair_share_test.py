"""End-to-end test of the fair share between connections on one worker: while
greedy HTTP/2 connections keep many directory listings in flight each, a
request on a quiet connection waits for a few of their listings, not for a
round of all of them."""
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import pageserver_harness as h  # noqa: E402
import h2_raw  # noqa: E402

GREEDY_CONNECTIONS = 3
LISTINGS_EACH = 200   # kept in flight on each greedy connection
ENTRIES = 10000       # a listing takes a little more than one of a task's work slices
PROBES = 10


class Greedy(threading.Thread):
    """One connection that asks for a new listing whenever one is answered."""

    def __init__(self, counter):
        super().__init__(daemon=True)
        self.conn = h2_raw.H2()
        self.counter = counter
        self.next_stream = 1

    def request(self, n):
        frames = []
        for _ in range(n):
            block = self.conn.block(h2_raw.request_fields("/resource/big/", "HEAD"))
            frames.append(h2_raw.raw_frame(0x1, 0x5, self.next_stream, block))  # END_STREAM | END_HEADERS
            self.next_stream += 2
        self.conn.send(b"".join(frames))

    def run(self):
        try:
            self.conn.ack_settings()
            self.request(LISTINGS_EACH)
            while True:
                f = self.conn.frame()
                if f.stream_id != 0 and "END_STREAM" in f.flags:
                    self.counter.add()
                    self.request(1)
        except (EOFError, OSError, ssl.SSLError, ValueError):
            pass


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.value = 0

    def add(self):
        with self.lock:
            self.value += 1

    def read(self):
        with self.lock:
            return self.value


class FairShare(unittest.TestCase):
    def setUp(self):
        self.workdir = h.WorkDir(resources={"small.txt": "small\n"})
        big = os.path.join(self.workdir.path, "resource", "big")
        os.makedirs(big)
        for i in range(ENTRIES):
            open(os.path.join(big, "entry-%05d.txt" % i), "w").close()
        # One processor: one worker serves every connection.
        cpu = min(os.sched_getaffinity(0))
        self.server = subprocess.Popen(["taskset", "-c", str(cpu), h.PAGESERVER], cwd=self.workdir.path,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        h.wait_until_listening(self.server)

    def tearDown(self):
        self.server.kill()
        self.server.wait()
        self.workdir.remove()

    def test_quiet_connection_waits_for_few_greedy_listings(self):
        probe = h2_raw.H2()
        probe.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.assertEqual(probe.get(1, "/resource/small.txt")[0], 200)

        answered = Counter()
        greedy = [Greedy(answered) for _ in range(GREEDY_CONNECTIONS)]
        for g in greedy:
            g.start()
        while answered.read() < GREEDY_CONNECTIONS * LISTINGS_EACH:
            time.sleep(0.05)  # until the greedy connections run at full depth

        waits = []
        for i in range(PROBES):
            before = answered.read()
            status, _, body = probe.get(3 + 2 * i, "/resource/small.txt")
            waits.append(answered.read() - before)
            self.assertEqual((status, body), (200, b"small\n"))
        for g in greedy:
            g.conn.close()
        # Served in turn with the other connections, each step of the probe's
        # request waits for at most one task of each greedy connection; served
        # after every ready task, it waits for all the listings that are ready.
        self.assertLess(sum(waits), PROBES * GREEDY_CONNECTIONS * 2,
                        "greedy listings answered while each probe waited: %r" % waits)


if __name__ == "__main__":
    unittest.main()
