"""Headless Firefox driven through WebDriver BiDi, the remote protocol built
into Firefox (no geckodriver needed).

Firefox started with --remote-debugging-port listens for WebSocket clients on
that loopback port (inside the test's private network namespace, so a fixed
port is safe); each message is a JSON text. The browser trusts one given
certificate through the NSS database of its own profile, as a user's Firefox
would after `certutil -d sql:PROFILE -A ...`, and insecure certificates are
not accepted, so the page loads only if that trust works. Every wait has a
deadline, and close() always ends the browser and removes its profile.
"""
import base64
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import time

import browser_support

PORT = 9222
BROWSER_NAMES = ("firefox-esr", "firefox")
# Preferences of a quiet test profile: no first-run pages, updates or
# background traffic of its own.
PREFERENCES = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.disabledForTesting": True,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
}


def find_firefox():
    return browser_support.find_browser("FIREFOX", BROWSER_NAMES, "tools/setup.sh installs firefox-esr")


def trusting_profile(profile, certificate):
    """A Firefox profile whose NSS database trusts `certificate` for servers.

    Firefox takes a self-signed server certificate only as a trust anchor of
    its own ("C": trusted to identify web sites, what importing it under
    Authorities does); as a trusted peer ("P", enough for Chromium) it is
    refused as self-signed."""
    browser_support.trusting_nss_database(profile, certificate, "C,,")
    with open(os.path.join(profile, "user.js"), "w") as f:
        for name, value in PREFERENCES.items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))


class WebSocket:
    """The client side of RFC 6455, as much as BiDi needs: text messages."""

    def __init__(self, port, path, deadline):
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (path, port, key)).encode())
        self._buffer = b""
        while b"\r\n\r\n" not in self._buffer:
            self._fill(deadline)
        head, self._buffer = self._buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError("WebSocket upgrade refused: %r" % head)

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self.sock], [], [], left)[0]:
            raise TimeoutError
        data = self.sock.recv(1 << 20)
        if not data:
            raise AssertionError("the browser closed its WebSocket")
        self._buffer += data

    def _take(self, n, deadline):
        while len(self._buffer) < n:
            self._fill(deadline)
        out, self._buffer = self._buffer[:n], self._buffer[n:]
        return out

    def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
        elif length < 1 << 16:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def receive(self, deadline):
        """The next text message; raises TimeoutError after the deadline."""
        message = b""
        while True:
            first, second = self._take(2, deadline)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._take(2, deadline))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._take(8, deadline))[0]
            payload = self._take(length, deadline)
            opcode = first & 0x0F
            if opcode == 0x9:  # ping
                self.send_frame(0xA, payload)
                continue
            if opcode == 0x8:
                raise AssertionError("the browser closed its WebSocket")
            if opcode in (0x0, 0x1):
                message += payload
                if first & 0x80:
                    return message.decode()

    def close(self):
        self.sock.close()


class Browser:
    def __init__(self, trusted_certificate, timeout=60.0):
        self.timeout = timeout
        self.profile_dir = tempfile.mkdtemp(prefix="firefox-profile.")
        profile = os.path.join(self.profile_dir, "profile")
        home = os.path.join(self.profile_dir, "home")
        os.makedirs(home)
        try:
            trusting_profile(profile, trusted_certificate)
        except BaseException:
            shutil.rmtree(self.profile_dir, ignore_errors=True)
            raise
        self.log_path = os.path.join(self.profile_dir, "browser.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [find_firefox(), "--headless", "--no-remote", "--profile", profile,
             "--remote-debugging-port", str(PORT), "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log, start_new_session=True,
            env=dict(os.environ, HOME=home, MOZ_CRASHREPORTER_DISABLE="1"))
        self.ws = None
        self._next_id = 0
        self.events = []
        deadline = time.monotonic() + timeout
        while "WebDriver BiDi listening on" not in self.log():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise AssertionError("Firefox did not start its remote agent; its log:\n" + self.log())
            time.sleep(0.1)
        path = re.search(r"WebDriver BiDi listening on ws://[^/\s]+(/\S*)?", self.log()).group(1) or "/session"
        self.ws = WebSocket(PORT, path if path != "/" else "/session", deadline)
        # A session that refuses insecure certificates: trust must come from
        # the profile's database.
        self.call("session.new", capabilities={"alwaysMatch": {"acceptInsecureCerts": False}})

    def log(self):
        self._log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]

    def _read(self, deadline):
        try:
            return json.loads(self.ws.receive(deadline))
        except TimeoutError:
            return None

    def call(self, method, **params):
        """Sends one command and returns its result; events met meanwhile are kept."""
        self._next_id += 1
        self.ws.send_frame(0x1, json.dumps({"id": self._next_id, "method": method, "params": params}).encode())
        deadline = time.monotonic() + self.timeout
        while True:
            answer = self._read(deadline)
            if answer is None:
                raise AssertionError("no answer to %s in time; the browser's log:\n%s" % (method, self.log()))
            if answer.get("type") == "event":
                self.events.append(answer)
                continue
            if answer.get("id") != self._next_id:
                continue
            if answer.get("type") == "error":
                raise AssertionError("%s failed: %s" % (method, answer))
            return answer["result"]

    def drain(self, quiet_seconds):
        """Keeps events until none has arrived for quiet_seconds."""
        while True:
            message = self._read(time.monotonic() + quiet_seconds)
            if message is None:
                return
            if message.get("type") == "event":
                self.events.append(message)

    def close(self):
        try:
            browser_support.end_browser(self.proc, lambda: self.ws and self.call("browser.close"))
        finally:
            if self.ws:
                self.ws.close()
            self._log.close()
            shutil.rmtree(self.profile_dir, ignore_errors=True)
