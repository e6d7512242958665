"""Resident memory of pageserver while HTTP/2 streams hold HPACK-amplified
header blocks: CONNECTIONS connections (default 3) each open STREAMS streams
(default 249) whose block references one 4,000-byte table entry 255 times
(about 1 MB of fields from a few hundred bytes), with a send window of zero
so that every handler waits and holds its request. With AMPLIFY=0 the same
streams carry one such field instead of 255. Prints the server's RSS idle and
with the streams open, and how many streams were refused.

Run inside a private network namespace (port 8443 is fixed):
    unshare -n tests/e2e/run_in_netns.sh python3 bench/amplified_headers.py
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../tests/e2e"))
import h2_raw  # noqa: E402
import hoarding_clients as hoarding  # noqa: E402
import pageserver_harness as h  # noqa: E402
from hyperframe.frame import PingFrame, RstStreamFrame  # noqa: E402

CONNECTIONS = int(os.environ.get("CONNECTIONS", "3"))
STREAMS = int(os.environ.get("STREAMS", "249"))
AMPLIFY = os.environ.get("AMPLIFY", "1") != "0"
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")


def rss_mib(pid):
    return hoarding.status_kib(pid, "VmRSS") / 1024


def open_streams():
    c = h2_raw.H2(settings={4: 0})  # SETTINGS_INITIAL_WINDOW_SIZE 0: answers wait
    frames = b"".join(h2_raw.raw_frame(0x1, 0x5, 2 * i + 1, h2_raw.amplified_block(i == 0, 255 if AMPLIFY else 1))
                      for i in range(STREAMS))
    c.send(frames + PingFrame(0, opaque_data=b"amplify!").serialize())
    seen = c.until(lambda f: isinstance(f, PingFrame) and "ACK" in f.flags)
    refused = sum(1 for f in seen if isinstance(f, RstStreamFrame) and f.error_code == h2_raw.REFUSED_STREAM)
    return c, refused


def main():
    workdir = h.WorkDir()
    server = subprocess.Popen(["taskset", "-c", SERVER_CPUS, h.PAGESERVER], cwd=workdir.path,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        h.wait_until_listening(server)
        idle = rss_mib(server.pid)
        conns, refused = [], 0
        for _ in range(CONNECTIONS):
            c, r = open_streams()
            conns.append(c)
            refused += r
        time.sleep(0.5)
        held = rss_mib(server.pid)
        print("binary:", h.PAGESERVER)
        print("%d connections x %d streams, %s: idle %.1f MiB, streams open %.1f MiB (+%.1f), %d refused"
              % (CONNECTIONS, STREAMS, "amplified" if AMPLIFY else "not amplified", idle, held, held - idle,
                 refused))
        for c in conns:
            c.close()
    finally:
        server.kill()
        server.wait()
        workdir.remove()


if __name__ == "__main__":
    main()
