"""Runs the real pageserver in a temporary working directory and talks to it.

The tests using this run inside a private network namespace (CTest starts them
with `unshare -n`), so port 8443 is theirs alone.
"""
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time

BIN_DIR = os.environ.get("BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
PAGESERVER = os.path.join(BIN_DIR, "pageserver")
PORT = 8443

_cert_cache = None


def make_certs(directory):
    """Writes certs/localhost.cert and certs/localhost.key (made once per test run)."""
    global _cert_cache
    if _cert_cache is None:
        _cert_cache = tempfile.mkdtemp(prefix="certs.")
        subprocess.run([os.path.join(SOURCE_DIR, "tools/make_certs.sh"), _cert_cache], check=True)
    os.makedirs(directory, exist_ok=True)
    for name in ("localhost.cert", "localhost.key"):
        shutil.copy(os.path.join(_cert_cache, name), os.path.join(directory, name))


class WorkDir:
    """A working directory for pageserver: template, certificates and resources."""

    def __init__(self, template="<p>Hello {{.}}</p>\n", certs=True, resources=None):
        self.path = tempfile.mkdtemp(prefix="pageserver.")
        if template is not None:
            self.write("templates/main.html", template)
        if certs:
            make_certs(os.path.join(self.path, "certs"))
        for name, content in (resources or {}).items():
            self.write(os.path.join("resource", name), content)

    def write(self, relative, content):
        full = os.path.join(self.path, relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(full, mode) as f:
            f.write(content)
        return full

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def wait_until_listening(proc, timeout=10.0):
    """Waits until the pageserver process `proc` completes a handshake on its port."""
    deadline = time.time() + timeout
    while True:
        if proc.poll() is not None:
            raise AssertionError("pageserver exited with %d" % proc.returncode)
        try:
            tls_connect().close()
            return
        except OSError:
            if time.time() > deadline:
                raise AssertionError("pageserver did not start listening")
            time.sleep(0.05)


class Server:
    """A running pageserver; stderr is collected in a file."""

    def __init__(self, workdir, program=PAGESERVER):
        self.workdir = workdir
        self.stderr_path = os.path.join(workdir.path, "stderr.log")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([program], cwd=workdir.path, stdout=subprocess.DEVNULL,
                                     stderr=self._stderr)

    def wait_listening(self, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("pageserver exited with %d: %s" % (self.proc.returncode, self.stderr()))
            try:
                # A full handshake, so that the probe leaves no handshake error in the log.
                tls_connect().close()
                return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("pageserver did not start listening")

    def wait_exit(self, timeout=10.0):
        return self.proc.wait(timeout=timeout)

    def stderr(self):
        self._stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._stderr.close()


def client_context(min_version=ssl.TLSVersion.TLSv1, max_version=ssl.TLSVersion.TLSv1_2, alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.minimum_version = min_version
    ctx.maximum_version = max_version
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def tls_connect(ctx=None, host="127.0.0.1"):
    sock = socket.create_connection((host, PORT), timeout=10)
    return (ctx or client_context()).wrap_socket(sock, server_hostname="localhost")


def read_until_close(conn):
    chunks = []
    while True:
        try:
            data = conn.recv(65536)
        except (ssl.SSLEOFError, ConnectionResetError):
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def raw_exchange(request_bytes, ctx=None):
    """Sends raw bytes over TLS and returns everything until the server closes."""
    conn = tls_connect(ctx)
    try:
        conn.sendall(request_bytes)
        return read_until_close(conn)
    finally:
        conn.close()


class Connection:
    """A kept-open TLS connection that reads HTTP/1.x responses one after another."""

    def __init__(self, ctx=None):
        self.sock = tls_connect(ctx)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise AssertionError("connection closed early; have %r" % self.buf[:200])
        self.buf += data

    def _take(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def response(self, head_only=False):
        """Returns (status line, [(name, value)], body). With head_only (a HEAD
        request) no body is read, whatever the fields say."""
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        fields = [tuple(line.split(": ", 1)) for line in lines[1:]]
        names = {n.lower(): v for n, v in fields}
        code = int(lines[0].split(" ")[1])
        if head_only or code in (204, 304) or 100 <= code < 200:
            return lines[0], fields, b""
        if "content-length" in names:
            return lines[0], fields, self._take(int(names["content-length"]))
        if names.get("transfer-encoding") == "chunked":
            body = b""
            while True:
                while b"\r\n" not in self.buf:
                    self._more()
                size_line, self.buf = self.buf.split(b"\r\n", 1)
                size = int(size_line, 16)
                body += self._take(size + 2)[:size]
                if size == 0:
                    self._take(0)
                    return lines[0], fields, body
        body = self.buf
        self.buf = b""
        return lines[0], fields, body + read_until_close(self.sock)

    def close(self):
        self.sock.close()


def request(method, target, extra=b"", head_only=None):
    """One request on a fresh connection; returns (status line, fields, body)."""
    conn = Connection()
    try:
        conn.send(b"%s %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % (method, target, extra))
        return conn.response(head_only=(method == b"HEAD") if head_only is None else head_only)
    finally:
        conn.close()


def curl(*args):
    """Runs curl against the server; returns (exit status, stdout bytes)."""
    out = subprocess.run(["curl", "-sk", "--max-time", "20", *args], capture_output=True)
    return out.returncode, out.stdout
