"""What the browser drivers share: finding the browser, and an NSS database
that trusts one certificate."""
import os
import shutil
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
