"""What the browser drivers share: finding the browser, and an NSS database
that trusts one certificate."""
import os
import shutil
import signal
import subprocess


def find_browser(variable, names, hint):
    """The browser named by $variable, else the first of `names` on PATH."""
    named = os.environ.get(variable)
    if named:
        return named
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    raise AssertionError("no %s on PATH (%s; or set %s)" % (names[0], hint, variable))


def trusting_nss_database(folder, certificate, trust):
    """Makes an NSS database in `folder` that holds `certificate` with the
    certutil trust flags `trust` ("P,," a trusted peer, "C,," an authority)."""
    os.makedirs(folder, exist_ok=True)
    nssdb = "sql:" + folder
    for command in (["-N", "--empty-password"], ["-A", "-t", trust, "-n", "test-server", "-i", certificate]):
        subprocess.run(["certutil", "-d", nssdb, *command], check=True, capture_output=True, timeout=30)


def end_browser(proc, ask_to_close):
    """Ends the browser: asks it to close (`ask_to_close` sends the protocol's
    command) and waits a little, then kills whatever of its process group is
    left, helper and content processes included."""
    try:
        if proc.poll() is None:
            try:
                ask_to_close()
            except (AssertionError, OSError):
                pass
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
