"""Memory of pageserver under clients that hoard unfinished request heads.

Starts pageserver (from BIN_DIR, default build/bin) in a temporary directory,
opens CONNECTIONS TLS connections (argument, default 4000) and has each send
a request head of 1 MiB that never ends, as fast as the server takes it.
When no connection has made progress for a few seconds, prints the server's
resident memory, the bytes it took, the machine's available memory before and
after, and whether an honest request on a fresh connection is still answered.

Run inside a private network namespace (port 8443 is fixed):
    unshare -n tests/e2e/run_in_netns.sh python3 bench/head_hoarders.py [connections]
"""
import os
import resource
import selectors
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../tests/e2e"))
import pageserver_harness as h  # noqa: E402

HEAD = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Hoard: "
HOARD_BYTES = 1 << 20


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def mem_available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return -1


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    workdir = h.WorkDir()
    stderr = open(os.path.join(workdir.path, "stderr.log"), "wb")
    server = subprocess.Popen([h.PAGESERVER], cwd=workdir.path, stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        h.wait_until_listening(server)
        available_before = mem_available_mib()
        rss_idle = status_kib(server.pid, "VmRSS")

        ctx = h.client_context()
        conns = []
        for i in range(count):
            try:
                conns.append(h.tls_connect(ctx))
            except OSError as e:
                print("stopped opening at %d connections: %s" % (i, e))
                break
        # One payload for all; each connection keeps only how far it got.
        payload = memoryview(HEAD + b"a" * (HOARD_BYTES - len(HEAD)))
        left = {}
        sel = selectors.DefaultSelector()
        for c in conns:
            c.setblocking(False)
            left[c] = 0
            sel.register(c, selectors.EVENT_WRITE)
        sent = 0
        last_progress = time.time()
        while left and time.time() - last_progress < 5:
            for key, _ in sel.select(timeout=1):
                c = key.fileobj
                offset = left[c]
                try:
                    n = c.send(payload[offset:offset + 16384])
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    continue
                except OSError:
                    n = len(payload) - offset  # gone: nothing more to send
                sent += n
                if n:
                    last_progress = time.time()
                left[c] = offset + n
                if left[c] == len(payload):
                    sel.unregister(c)
                    del left[c]
        time.sleep(1)
        rss = status_kib(server.pid, "VmRSS")
        hwm = status_kib(server.pid, "VmHWM")
        available_after = mem_available_mib()
        status, _, body = h.request(b"GET", b"/")
        print("binary:", h.PAGESERVER)
        print("connections: %d, each sending an unfinished head of %d bytes" % (len(conns), HOARD_BYTES))
        print("client sent: %.1f MiB (%.0f KiB per connection); %d connections still had bytes to send"
              % (sent / 2**20, sent / 1024 / max(1, len(conns)), len(left)))
        print("server RSS: idle %.1f MiB, hoarded %.1f MiB (peak %.1f MiB)"
              % (rss_idle / 1024, rss / 1024, hwm / 1024))
        print("machine MemAvailable: %d MiB before, %d MiB with the hoarders (%d MiB used)"
              % (available_before, available_after, available_before - available_after))
        print("honest request on a fresh connection:", status, body)
        for c in conns:
            c.close()
    finally:
        server.kill()
        server.wait()
        workdir.remove()


if __name__ == "__main__":
    main()
