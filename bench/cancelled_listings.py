"""How soon pageserver stops the work of listings whose clients have gone.

Starts pageserver (from BIN_DIR, default build/bin) pinned to SERVER_CPUS
(default 2-3) in a temporary directory holding a directory of ENTRIES files
(default 100000), and measures its CPU time (from /proc, in clock ticks of
10 ms) for:

- one listing served whole, for scale;
- HTTP/1: ROUNDS times, a listing request whose connection is reset 20 ms
  after it was sent (while the server reads the directory); per round the
  CPU spent and the time from the reset until the server's CPU time stops
  growing;
- HTTP/2: PAIRS (default 100) HEADERS + RST_STREAM pairs for the listing on
  one connection, in one write and with the resets 20 ms after the HEADERS;
  the CPU spent and the time from the resets until the CPU time stops
  growing.

Run inside a private network namespace (port 8443 is fixed), against two
binaries side by side:
    unshare -n tests/e2e/run_in_netns.sh python3 bench/cancelled_listings.py
"""
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../tests/e2e"))
import pageserver_harness as h  # noqa: E402
import h2_raw  # noqa: E402

ENTRIES = int(os.environ.get("ENTRIES", "100000"))
ROUNDS = int(os.environ.get("ROUNDS", "10"))
PAIRS = int(os.environ.get("PAIRS", "100"))
SERVER_CPUS = os.environ.get("SERVER_CPUS", "2-3")
TICK = os.sysconf("SC_CLK_TCK")
LISTING = b"/resource/many/"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def until_idle(pid, since, quiet=0.3):
    """Seconds from `since` to the last growth of the CPU time, once it has
    not grown for `quiet` seconds; and the CPU time then."""
    last_cpu = cpu_seconds(pid)
    last_growth = time.time()
    while time.time() - last_growth < quiet:
        time.sleep(0.005)
        cpu = cpu_seconds(pid)
        if cpu != last_cpu:
            last_cpu, last_growth = cpu, time.time()
    return max(0.0, last_growth - since), last_cpu


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def whole_listing(pid):
    before = cpu_seconds(pid)
    status, _, body = h.request(b"GET", LISTING)
    assert status == "HTTP/1.1 200 OK", status
    _, after = until_idle(pid, time.time())
    return after - before, len(body)


def http1_rounds(pid):
    results = []
    for _ in range(ROUNDS):
        _, before = until_idle(pid, time.time())
        conn = h.tls_connect(h.client_context())
        conn.sendall(b"GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % LISTING)
        time.sleep(0.02)
        reset(conn)
        stop, after = until_idle(pid, time.time())
        results.append((stop, after - before))
    return results


def http2_pairs(pid, reset_after):
    """PAIRS listing streams on one connection, each reset `reset_after`
    seconds after its HEADERS (0: in the same write)."""
    _, before = until_idle(pid, time.time())
    c = h2_raw.H2()
    c.ack_settings()
    headers, resets = b"", b""
    for i in range(PAIRS):
        stream = 2 * i + 1
        f = h2_raw.HeadersFrame(stream)
        f.data = c.block(h2_raw.request_fields(LISTING.decode()))
        f.flags.add("END_HEADERS")
        f.flags.add("END_STREAM")
        headers += f.serialize()
        resets += h2_raw.raw_frame(0x3, 0, stream, (8).to_bytes(4, "big"))
    if reset_after:
        c.send(headers)
        time.sleep(reset_after)
        c.send(resets)
    else:
        c.send(headers + resets)
    stop, after = until_idle(pid, time.time(), quiet=0.5)
    c.close()
    return stop, after - before


def main():
    workdir = h.WorkDir()
    many = os.path.join(workdir.path, "resource", "many")
    os.makedirs(many)
    for i in range(ENTRIES):
        open(os.path.join(many, "entry-%06d.txt" % i), "w").close()
    stderr = open(os.path.join(workdir.path, "stderr.log"), "wb")
    server = subprocess.Popen(["taskset", "-c", SERVER_CPUS, h.PAGESERVER], cwd=workdir.path,
                              stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        h.wait_until_listening(server)
        whole_cpu, whole_bytes = whole_listing(server.pid)
        rounds = http1_rounds(server.pid)
        h2_together = http2_pairs(server.pid, 0)
        h2_later = http2_pairs(server.pid, 0.02)
        print("binary:", h.PAGESERVER)
        print("entries=%d server cpus=%s" % (ENTRIES, SERVER_CPUS))
        print("whole listing: %.2f s CPU, %d bytes" % (whole_cpu, whole_bytes))
        stops = sorted(r[0] for r in rounds)
        cpus = sorted(r[1] for r in rounds)
        print("HTTP/1 reset 20 ms in, %d rounds: work stopped %.0f ms after the reset (median; max %.0f ms), "
              "CPU per round %.2f s (median; max %.2f s)"
              % (len(rounds), stops[len(stops) // 2] * 1000, stops[-1] * 1000, cpus[len(cpus) // 2], cpus[-1]))
        for label, (stop, cpu) in (("in one write", h2_together), ("RST_STREAM 20 ms later", h2_later)):
            print("HTTP/2 %d HEADERS+RST_STREAM pairs, %s: work stopped %.0f ms after the resets, CPU %.2f s "
                  "(%.1f whole listings)" % (PAIRS, label, stop * 1000, cpu, cpu / max(whole_cpu, 0.01)))
    finally:
        server.kill()
        server.wait()
        workdir.remove()


if __name__ == "__main__":
    main()
