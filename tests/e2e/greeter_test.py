"""End-to-end tests of greeter: its output, the broken pipe, and a closed standard output."""
import os
import signal
import subprocess
import tempfile
import unittest

GREETER = os.path.join(os.environ.get("BIN_DIR", "build/bin"), "greeter")
GREETING = b"Hello Quendo\n"


def ignore_sigpipe():
    # Ignored signals survive exec: the program must restore the default itself.
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


class Greeter(unittest.TestCase):
    def run_to_file(self, args):
        with tempfile.TemporaryFile() as out:
            status = subprocess.run([GREETER, *args], stdout=out, stderr=subprocess.PIPE, timeout=30)
            out.seek(0)
            return status, out.read()

    def test_writes_the_greeting_to_a_file(self):
        status, output = self.run_to_file([])
        self.assertEqual(output, GREETING)
        self.assertEqual(len(output), 13)
        self.assertEqual(status.returncode, 0)
        self.assertEqual(status.stderr, b"")

    def test_arguments_change_nothing(self):
        for args in (["x"], ["--help"], ["-v", "a b", ""]):
            status, output = self.run_to_file(args)
            self.assertEqual((status.returncode, output, status.stderr), (0, GREETING, b""), args)

    def test_closed_pipe_kills_by_the_broken_pipe_signal(self):
        for preexec in (None, ignore_sigpipe):
            read_end, write_end = os.pipe()
            os.close(read_end)
            try:
                status = subprocess.run([GREETER], stdout=write_end, stderr=subprocess.PIPE,
                                        preexec_fn=preexec, timeout=30)
            finally:
                os.close(write_end)
            self.assertEqual(status.returncode, -signal.SIGPIPE, preexec)
            self.assertEqual(status.stderr, b"", "no report on a broken pipe")

    def test_closed_standard_output_ends_abnormally(self):
        status = subprocess.run([GREETER], stderr=subprocess.PIPE,
                                preexec_fn=lambda: os.close(1), timeout=30)
        self.assertEqual(status.returncode, 2)
        self.assertTrue(status.stderr.startswith(b"panic: write /dev/stdout: bad file descriptor\n\n"),
                        status.stderr)
        trace = status.stderr.split(b"\n\n", 1)[1]
        self.assertGreater(len(trace.strip()), 0, "a stack trace follows the empty line")

    def test_full_disk_is_reported_with_the_device_reason(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        with open("/dev/full", "wb") as full:
            status = subprocess.run([GREETER], stdout=full, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(status.returncode, 2)
        self.assertTrue(status.stderr.startswith(b"panic: write /dev/stdout: no space left on device\n\n"),
                        status.stderr)


if __name__ == "__main__":
    unittest.main()
