"""Headless Chromium driven through the DevTools protocol over a pipe.

Chromium started with --remote-debugging-pipe reads protocol messages from
file descriptor 3 and writes its answers and events to descriptor 4, each a
JSON text ended by a NUL byte. That needs no debugging port and no WebSocket
client. The browser trusts one given certificate through an NSS database in a
home directory of its own, as a user's Chromium would after `certutil`. Every
wait has a deadline, and close() always ends the browser and removes its
profile directory.
"""
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

import browser_support

BROWSER_NAMES = ("chromium", "chromium-browser")


def find_chromium():
    return browser_support.find_browser("CHROMIUM", BROWSER_NAMES, "tools/setup.sh installs it")


def browser_flags(profile_dir):
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", "--user-data-dir=" + profile_dir, "--remote-debugging-pipe"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium refuses to run its sandbox as root
    return flags


def trusting_home(home, certificate):
    """Makes home/.pki/nssdb, where Chromium on Linux looks for trusted certificates."""
    browser_support.trusting_nss_database(os.path.join(home, ".pki/nssdb"), certificate, "P,,")


class Browser:
    def __init__(self, trusted_certificate, timeout=60.0):
        self.timeout = timeout
        self.profile_dir = tempfile.mkdtemp(prefix="chromium-profile.")
        home = os.path.join(self.profile_dir, "home")
        try:
            trusting_home(home, trusted_certificate)
        except BaseException:
            shutil.rmtree(self.profile_dir, ignore_errors=True)
            raise
        self.log_path = os.path.join(self.profile_dir, "browser.log")
        self._log = open(self.log_path, "wb")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        # The shell moves the two pipe ends from stdin and stdout to 3 and 4.
        command = ["sh", "-c", 'exec "$@" 3<&0 4>&1 </dev/null >&2', "sh",
                   find_chromium(), *browser_flags(self.profile_dir)]
        self.proc = subprocess.Popen(command, stdin=to_browser_r, stdout=from_browser_w,
                                     stderr=self._log, start_new_session=True,
                                     env=dict(os.environ, HOME=home))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        self.events = []

    def log(self):
        self._log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]

    def _read_message(self, deadline):
        """The next message, or None once the deadline has passed."""
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if not ready:
                continue
            data = os.read(self._from_browser, 1 << 20)
            if not data:
                raise AssertionError("browser closed the pipe; its log:\n" + self.log())
            self._buffer += data
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=None, **params):
        """Sends one command and returns its result; events met meanwhile are kept."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + self.timeout
        while True:
            answer = self._must_read(deadline, method)
            if answer.get("id") != self._next_id:
                self.events.append(answer)
                continue
            if "error" in answer:
                raise AssertionError("%s failed: %s" % (method, answer["error"]))
            return answer["result"]

    def wait_event(self, method, session=None):
        """Returns the first event of that name, kept or arriving before the deadline."""
        deadline = time.monotonic() + self.timeout
        index = 0
        while True:
            while index < len(self.events):
                event = self.events[index]
                index += 1
                if event.get("method") == method and event.get("sessionId") == session:
                    return event
            self.events.append(self._must_read(deadline, method))

    def _must_read(self, deadline, waited_for):
        message = self._read_message(deadline)
        if message is None:
            raise AssertionError("no %s from the browser in time; its log:\n%s" % (waited_for, self.log()))
        return message

    def drain(self, quiet_seconds):
        """Keeps events until none has arrived for quiet_seconds."""
        while True:
            message = self._read_message(time.monotonic() + quiet_seconds)
            if message is None:
                return
            self.events.append(message)

    def open_page(self):
        """A new tab; returns the session id that addresses it."""
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        return self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]

    def close(self):
        try:
            browser_support.end_browser(self.proc, lambda: self.call("Browser.close"))
        finally:
            os.close(self._to_browser)
            os.close(self._from_browser)
            self._log.close()
            shutil.rmtree(self.profile_dir, ignore_errors=True)
