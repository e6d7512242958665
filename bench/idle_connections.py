#!/usr/bin/env python3
"""Holds COUNT idle keep-alive TLS connections to 127.0.0.1:8443, each after one
answered request, and prints the server's resident memory per connection.

    idle_connections.py COUNT PID...

The PIDs are the server's processes (all of them, for servers with worker
processes); their resident set sizes are summed before and after."""
import socket
import ssl
import sys
import time


def resident_kib(pids):
    total = 0
    for pid in pids:
        with open("/proc/%s/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def one_request(ctx):
    conn = ctx.wrap_socket(socket.create_connection(("127.0.0.1", 8443), timeout=30), server_hostname="localhost")
    conn.sendall(b"GET /resource/small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += conn.recv(65536)
    head, body = data.split(b"\r\n\r\n", 1)
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += conn.recv(65536)
    return conn


def main():
    count = int(sys.argv[1])
    pids = sys.argv[2:]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    # Warm up every worker's pools first, so that only per-connection memory is counted.
    warm = [one_request(ctx) for _ in range(64)]
    for c in warm:
        c.close()
    time.sleep(1)
    before = resident_kib(pids)
    held = [one_request(ctx) for _ in range(count)]
    time.sleep(1)
    after = resident_kib(pids)
    print("%.1f" % ((after - before) / count))
    for c in held:
        c.close()


main()
