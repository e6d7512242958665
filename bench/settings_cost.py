"""The cost of a large SETTINGS frame to a busy HTTP/2 connection: 250 streams
held open (a zero initial window keeps every answer waiting), then one 1 MiB
SETTINGS frame of SETTINGS_INITIAL_WINDOW_SIZE entries; the time from sending
it to its acknowledgement, for each server given, in alternating rounds.

    unshare -n tests/e2e/run_in_netns.sh taskset -c 0-3 \\
        python3 bench/settings_cost.py ROUNDS SERVER_BINARY...

Prints the median milliseconds per server and each one's ratio to the first."""
import os
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import pageserver_harness as h  # noqa: E402
from h2_raw import H2, request_fields  # noqa: E402
from hyperframe.frame import SettingsFrame  # noqa: E402

INITIAL_WINDOW_SIZE = 4
ENTRIES = (1 << 20) // 6


def one_round(binary):
    workdir = h.WorkDir()
    server = h.Server(workdir, program=binary).wait_listening()
    try:
        conn = H2(settings={INITIAL_WINDOW_SIZE: 0})
        conn.ack_settings()
        for i in range(250):
            conn.headers(2 * i + 1, request_fields("/"))
        # Every stream's header block has come: all 250 are open and waiting for window.
        seen = 0
        while seen < 250:
            f = conn.frame()
            if f.__class__.__name__ == "HeadersFrame":
                seen += 1
        payload = b"".join(struct.pack(">HI", INITIAL_WINDOW_SIZE, i & 1) for i in range(ENTRIES))
        frame = len(payload).to_bytes(3, "big") + bytes([4, 0]) + (0).to_bytes(4, "big") + payload
        start = time.perf_counter()
        conn.send(frame)
        conn.until(lambda f: isinstance(f, SettingsFrame) and "ACK" in f.flags)
        elapsed = time.perf_counter() - start
        conn.close()
        return elapsed * 1000
    finally:
        server.stop()
        workdir.remove()


def main():
    rounds = int(sys.argv[1])
    binaries = sys.argv[2:]
    times = {b: [] for b in binaries}
    for _ in range(rounds):
        for b in binaries:
            times[b].append(one_round(b))
    first = statistics.median(times[binaries[0]])
    for b in binaries:
        m = statistics.median(times[b])
        print("%-60s median %8.2f ms  ratio to first %.3f" % (b, m, m / first))


if __name__ == "__main__":
    main()
