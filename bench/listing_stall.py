"""How long a small request waits while its worker lists huge directories.

Starts pageserver (from BIN_DIR, default build/bin) pinned to SERVER_CPUS
(default 0-3, so four workers) in a temporary directory holding a directory of
ENTRIES files (default 100000) and a small file. A probe connection, opened
first, asks for the small file every 20 ms while LISTERS clients (default 30,
curl processes) fetch the listing over and over; every worker then serves
several listings beside whatever probe it holds. Prints the probe's delays
with no listings and during them.

Run inside a private network namespace (port 8443 is fixed):
    unshare -n tests/e2e/run_in_netns.sh python3 bench/listing_stall.py [seconds]
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../tests/e2e"))
import pageserver_harness as h  # noqa: E402

ENTRIES = int(os.environ.get("ENTRIES", "100000"))
LISTERS = int(os.environ.get("LISTERS", "30"))
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")


def probe_delays(conn, seconds):
    delays = []
    end = time.time() + seconds
    while time.time() < end:
        start = time.perf_counter()
        conn.send(b"GET /resource/small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        status, _, body = conn.response()
        delays.append(time.perf_counter() - start)
        assert status == "HTTP/1.1 200 OK" and body == b"small\n", (status, body)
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
        probe = h.Connection()
        quiet = probe_delays(probe, 2)
        loop = ("while :; do curl -sk -o /dev/null https://127.0.0.1:%d/resource/big/ || exit; done" % h.PORT)
        listers = [subprocess.Popen(["sh", "-c", loop]) for _ in range(LISTERS)]
        time.sleep(1)  # every lister is in its first listing
        busy = probe_delays(probe, seconds)
        print("binary:", h.PAGESERVER)
        print("entries=%d listers=%d server cpus=%s" % (ENTRIES, LISTERS, SERVER_CPUS))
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
