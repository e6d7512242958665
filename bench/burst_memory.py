"""Resident memory of pageserver during and after a burst of connections.

Starts pageserver (from BIN_DIR, default build/bin) in a temporary directory
and opens CONNECTIONS TLS connections (argument, default 4000) that each send
PIECE bytes (default 60 KiB) of something unfinished and hold it: with SHAPE
"head" (default) an HTTP/1.1 request head, with "frame" an HTTP/2 HEADERS frame
that announces 1 MiB. Prints the server's resident memory idle, with the
burst, and SETTLE seconds (default 3) after every client has gone.

Run inside a private network namespace (port 8443 is fixed):
    unshare -n tests/e2e/run_in_netns.sh python3 bench/burst_memory.py [connections]
"""
import os
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../tests/e2e"))
import hoarding_clients as hoarding  # noqa: E402
import pageserver_harness as h  # noqa: E402

SHAPE = os.environ.get("SHAPE", "head")
PIECE = int(os.environ.get("PIECE", str(60 << 10)))
SETTLE = float(os.environ.get("SETTLE", "3"))
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")


def rss_mib(pid):
    return hoarding.status_kib(pid, "VmRSS") / 1024


def unfinished():
    if SHAPE == "frame":
        preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
        header = (1 << 20).to_bytes(3, "big") + b"\x01\x04" + (1).to_bytes(4, "big")
        return preface + header + b"\x00" * (PIECE - len(preface) - len(header))
    head = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Burst: "
    return head + b"a" * (PIECE - len(head))


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    workdir = h.WorkDir()
    server = subprocess.Popen(["taskset", "-c", SERVER_CPUS, h.PAGESERVER], cwd=workdir.path,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        h.wait_until_listening(server)
        idle = rss_mib(server.pid)
        ctx = h.client_context(alpn=["h2"] if SHAPE == "frame" else ["http/1.1"])
        payload = unfinished()
        conns = []
        for i in range(count):
            c = h.tls_connect(ctx)
            c.sendall(payload)
            conns.append(c)
        time.sleep(1)  # the server has read what the kernel holds
        burst = rss_mib(server.pid)
        for c in conns:
            c.close()
        time.sleep(SETTLE)
        after = rss_mib(server.pid)
        print("binary:", h.PAGESERVER)
        print("%d connections, each holding %d bytes of an unfinished %s" % (count, PIECE, SHAPE))
        print("server RSS: idle %.1f MiB, burst %.1f MiB, %.0f s after the clients left %.1f MiB"
              % (idle, burst, SETTLE, after))
    finally:
        server.kill()
        server.wait()
        workdir.remove()


if __name__ == "__main__":
    main()
