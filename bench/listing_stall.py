"""How long a small request waits while its worker lists huge directories.

Starts pageserver (from BIN_DIR, default build/bin) pinned to SERVER_CPUS
(default 0-3, so four workers) in a temporary directory holding a directory of
ENTRIES files (default 100000) and a small file. A probe connection, opened
first, asks for the small file every 20 ms while LISTERS clients (default 30,
curl processes) fetch the listing over and over; every worker then serves
several listings beside whatever probe it holds. Prints the probe's delays
with no listings and during them.

With PROTOCOL=h2 the load is HTTP/2 instead: LISTERS (default 3) greedy
connections of h2load, each keeping STREAMS (default 250) listings in flight,
and the probe asks over an HTTP/2 connection of its own.

Run inside a private network namespace (port 8443 is fixed):
    unshare -n tests/e2e/run_in_netns.sh python3 bench/listing_stall.py [seconds]
"""
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../tests/e2e"))
import pageserver_harness as h  # noqa: E402

import h2_raw  # noqa: E402

ENTRIES = int(os.environ.get("ENTRIES", "100000"))
PROTOCOL = os.environ.get("PROTOCOL", "http1")
LISTERS = int(os.environ.get("LISTERS", "3" if PROTOCOL == "h2" else "30"))
STREAMS = int(os.environ.get("STREAMS", "250"))
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")
CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "4-7")
PROBE_TIMEOUT = 120  # a starved probe's delay is measured, however long


class Http1Probe:
    def __init__(self):
        self.conn = h.Connection()
        self.conn.sock.settimeout(PROBE_TIMEOUT)

    def ask(self):
        self.conn.send(b"GET /resource/small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        status, _, body = self.conn.response()
        assert status == "HTTP/1.1 200 OK" and body == b"small\n", (status, body)


class Http2Probe:
    def __init__(self):
        self.conn = h2_raw.H2()
        # Its window updates and next request must not wait for an ACK.
        self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn.sock.settimeout(PROBE_TIMEOUT)
        self.stream = 1

    def ask(self):
        status, _, body = self.conn.get(self.stream, "/resource/small.txt")
        self.stream += 2
        assert status == 200 and body == b"small\n", (status, body)


def start_listers(seconds):
    url = "https://127.0.0.1:%d/resource/big/" % h.PORT
    if PROTOCOL == "h2":
        # One h2load: LISTERS connections, each with STREAMS listings in flight.
        return [subprocess.Popen(["taskset", "-c", CLIENT_CPUS, "h2load", "-D", str(int(seconds) + 3),
                                  "-c", str(LISTERS), "-t", str(LISTERS), "-m", str(STREAMS), url],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    loop = "while :; do curl -sk -o /dev/null %s || exit; done" % url
    return [subprocess.Popen(["taskset", "-c", CLIENT_CPUS, "sh", "-c", loop]) for _ in range(LISTERS)]


def probe_delays(probe, seconds):
    delays = []
    end = time.time() + seconds
    while time.time() < end:
        start = time.perf_counter()
        probe.ask()
        delays.append(time.perf_counter() - start)
        time.sleep(0.02)
    return delays


def summary(delays):
    delays = sorted(delays)
    pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))] * 1000  # noqa: E731
    return "n=%d median=%.1fms p90=%.1fms p99=%.1fms max=%.1fms" % (
        len(delays), statistics.median(delays) * 1000, pick(0.9), pick(0.99), delays[-1] * 1000)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    workdir = h.WorkDir(resources={"small.txt": "small\n"})
    big = os.path.join(workdir.path, "resource", "big")
    os.makedirs(big)
    for i in range(ENTRIES):
        open(os.path.join(big, "entry-%06d.txt" % i), "w").close()
    stderr = open(os.path.join(workdir.path, "stderr.log"), "wb")
    server = subprocess.Popen(["taskset", "-c", SERVER_CPUS, h.PAGESERVER], cwd=workdir.path,
                              stdout=subprocess.DEVNULL, stderr=stderr)
    listers = []
    try:
        h.wait_until_listening(server)
        probe = Http2Probe() if PROTOCOL == "h2" else Http1Probe()
        quiet = probe_delays(probe, 2)
        listers = start_listers(seconds)
        time.sleep(1)  # every lister is in its first listing
        busy = probe_delays(probe, seconds)
        print("binary:", h.PAGESERVER)
        print("protocol=%s entries=%d listers=%d%s server cpus=%s" % (
        PROTOCOL, ENTRIES, LISTERS, " streams=%d" % STREAMS if PROTOCOL == "h2" else "", SERVER_CPUS))
        print("probe, no listings:     ", summary(quiet))
        print("probe, during listings: ", summary(busy))
    finally:
        for p in listers:
            p.kill()
        server.kill()
        server.wait()
        workdir.remove()


if __name__ == "__main__":
    main()
