#!/usr/bin/env python3
"""Holds COUNT idle TLS connections to 127.0.0.1:8443, each after one answered
request for the 2 KiB file (HTTP/1.1 keep-alive or HTTP/2), and prints the
server's resident memory per connection in KiB.

    idle_connections.py h1|h2 COUNT PID...

The PIDs are the server's processes (all of them, for servers with worker
processes); their resident set sizes are summed before and after."""
import socket
import ssl
import sys
import time


def h2_request():
    """Preface, empty SETTINGS, its acknowledgement and GET /resource/small.txt on stream 1."""
    path = b"/resource/small.txt"
    block = b"\x82\x87" + b"\x01\x09localhost" + b"\x04" + bytes([len(path)]) + path
    headers = len(block).to_bytes(3, "big") + b"\x01\x05" + (1).to_bytes(4, "big") + block
    return (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
            + b"\x00\x00\x00\x04\x01\x00\x00\x00\x00" + headers)


H2_REQUEST = h2_request()


def resident_kib(pids):
    total = 0
    for pid in pids:
        with open("/proc/%s/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def one_request(ctx, protocol):
    conn = ctx.wrap_socket(socket.create_connection(("127.0.0.1", 8443), timeout=30), server_hostname="localhost")
    if protocol == "h2":
        conn.sendall(H2_REQUEST)
        received = b""
        while len(received) < 2048 + 80:  # settings, their ack, the header block and the data
            received += conn.recv(65536)
        return conn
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
    protocol, count, pids = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_alpn_protocols(["h2"] if protocol == "h2" else ["http/1.1"])
    # Warm up every worker's pools first, so that only per-connection memory is counted.
    warm = [one_request(ctx, protocol) for _ in range(64)]
    for c in warm:
        c.close()
    time.sleep(1)
    before = resident_kib(pids)
    held = [one_request(ctx, protocol) for _ in range(count)]
    time.sleep(1)
    after = resident_kib(pids)
    print("%.1f" % ((after - before) / count))
    for c in held:
        c.close()


main()
