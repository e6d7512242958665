"""Opens COUNT idle TLS connections to 127.0.0.1:8443, each after one request
for the 2 KiB file (HTTP/2 or HTTP/1.1), then prints
the growth of the server's resident memory per connection in KiB.

    idle_connections.py h2|h1 COUNT SERVER_PID
"""
import os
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


def tree_rss_kib(pid):
    """Resident memory of `pid` and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def main():
    protocol, count, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_alpn_protocols(["h2"] if protocol == "h2" else ["http/1.1"])
    time.sleep(0.5)
    before = tree_rss_kib(pid)
    conns = []
    for _ in range(count):
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", 8443), timeout=10), server_hostname="localhost")
        if protocol == "h2":
            s.sendall(H2_REQUEST)
            received = b""
            while len(received) < 2048 + 80:  # settings, their ack, the header block and the data
                received += s.recv(65536)
        else:
            s.sendall(b"GET /resource/small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
            s.recv(65536)
        conns.append(s)
    time.sleep(1)
    after = tree_rss_kib(pid)
    print("%.1f" % ((after - before) / count))


if __name__ == "__main__":
    main()
