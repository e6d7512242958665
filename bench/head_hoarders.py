"""Memory and descriptors of pageserver under clients that hoard unfinished
request heads.

Starts pageserver (from BIN_DIR, default build/bin) in a temporary directory,
opens CONNECTIONS TLS connections (argument, default 4000) and has each send
a request head of 1 MiB that never ends, as fast as the server takes it.
When no connection has made progress for a few seconds, prints the server's
resident memory, the bytes it took, the machine's available memory before and
after, and how long honest requests on fresh connections (heads of 60 KB and
100 KB) took to be answered while the hoarders hold the budget. Then the
hoarders reset their connections, and it prints how long the server took to
close their descriptors, and its memory afterwards.

Run inside a private network namespace (port 8443 is fixed):
    unshare -n tests/e2e/run_in_netns.sh python3 bench/head_hoarders.py [connections]
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../tests/e2e"))
import pageserver_harness as h  # noqa: E402
import hoarding_clients as hoarding  # noqa: E402

HOARD_BYTES = 1 << 20
HONEST_WAIT = 120  # seconds an honest client waits for its answer


def mem_available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return -1


def honest(field_bytes):
    """Seconds until an honest head with a field of `field_bytes` is answered, and its status."""
    start = time.time()
    conn = h.Connection()
    try:
        conn.sock.settimeout(HONEST_WAIT)
        conn.send(b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Honest: " + b"v" * field_bytes + b"\r\n\r\n")
        status, _, _ = conn.response()
    except OSError as e:
        status = "no answer (%s)" % type(e).__name__
    finally:
        conn.close()
    return time.time() - start, status


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
    hoarding.raise_descriptor_limit()
    workdir = h.WorkDir()
    stderr = open(os.path.join(workdir.path, "stderr.log"), "wb")
    server = subprocess.Popen([h.PAGESERVER], cwd=workdir.path, stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        h.wait_until_listening(server)
        available_before = mem_available_mib()
        rss_idle = hoarding.status_kib(server.pid, "VmRSS")
        fds_idle = hoarding.descriptors(server.pid)

        hoard = hoarding.Hoard(count, HOARD_BYTES)
        hoard.send_until_stalled(quiet_seconds=5)
        time.sleep(1)
        rss = hoarding.status_kib(server.pid, "VmRSS")
        hwm = hoarding.status_kib(server.pid, "VmHWM")
        available_after = mem_available_mib()
        fds_held = hoarding.descriptors(server.pid)
        honest_small = honest(60000)
        honest_large = honest(100000)

        held = len(hoard.conns)
        reset_at = time.time()
        hoard.reset_all()
        freed = hoarding.seconds_until(lambda: hoarding.descriptors(server.pid) <= fds_idle + 2, limit=30)
        fds_after = hoarding.descriptors(server.pid)
        time.sleep(max(0, reset_at + 5 - time.time()))
        rss_after = hoarding.status_kib(server.pid, "VmRSS")

        print("binary:", h.PAGESERVER)
        print("connections: %d, each sending an unfinished head of %d bytes; head budget %d MiB"
              % (held, HOARD_BYTES, hoarding.head_budget_bytes() >> 20))
        print("client sent: %.1f MiB (%.0f KiB per connection); %d connections still had bytes to send"
              % (hoard.sent / 2**20, hoard.sent / 1024 / max(1, held), hoard.unfinished))
        print("server RSS: idle %.1f MiB, hoarded %.1f MiB (peak %.1f MiB), 5 s after the reset %.1f MiB"
              % (rss_idle / 1024, rss / 1024, hwm / 1024, rss_after / 1024))
        print("machine MemAvailable: %d MiB before, %d MiB with the hoarders (%d MiB used)"
              % (available_before, available_after, available_before - available_after))
        print("honest 60 KB head: %s after %.2f s" % (honest_small[1], honest_small[0]))
        print("honest 100 KB head: %s after %.2f s" % (honest_large[1], honest_large[0]))
        print("descriptors: idle %d, with the hoarders %d, after the reset %d (%s)"
              % (fds_idle, fds_held, fds_after,
                 "back to idle after %.2f s" % freed if freed is not None else "not back to idle after 30 s"))
    finally:
        server.kill()
        server.wait()
        workdir.remove()


if __name__ == "__main__":
    main()
