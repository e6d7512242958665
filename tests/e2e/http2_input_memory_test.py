"""End-to-end tests of what HTTP/2 clients can make pageserver hold with
their input: frame headers that announce large frames, large frames that
arrive in pieces."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import h2_raw  # noqa: E402
import hoarding_clients as hoarding  # noqa: E402
import pageserver_harness as h  # noqa: E402
from h2_raw import H2, raw_frame  # noqa: E402
from hyperframe.frame import GoAwayFrame  # noqa: E402

HEADERS, UNKNOWN_TYPE = 0x1, 0xEE
END_STREAM, END_HEADERS = 0x1, 0x4
MIB = 1 << 20


def plain_block(c, fields):
    """The fields' header block without Huffman coding (quick for large values)."""
    return c.encoder.encode(fields, huffman=False)


def rss_kib(pid):
    return hoarding.status_kib(pid, "VmRSS")


class Server:
    def __enter__(self):
        hoarding.raise_descriptor_limit()
        self.workdir = h.WorkDir()
        self.proc = subprocess.Popen([h.PAGESERVER], cwd=self.workdir.path, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        h.wait_until_listening(self.proc)
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        self.workdir.remove()


class FrameHoarders(unittest.TestCase):
    """Connections that send only the header of a HEADERS frame announcing
    1 MiB: the announced length commits no memory; only bytes that came do."""

    HOARDERS = 300

    def test_announced_length_commits_no_memory(self):
        with Server() as server:
            idle = rss_kib(server.proc.pid)
            hoarders = []
            for _ in range(self.HOARDERS):
                c = H2()
                c.send(MIB.to_bytes(3, "big") + bytes([HEADERS, END_HEADERS]) + (1).to_bytes(4, "big"))
                hoarders.append(c)
            # The server has read what the kernel holds: an honest request on
            # a new connection is answered after them.
            honest = H2()
            self.assertEqual(honest.get(1)[0], 200)
            time.sleep(0.5)
            grown_mib = (rss_kib(server.proc.pid) - idle) / 1024
            # Each announced mebibyte held would be 300 MiB.
            self.assertLess(grown_mib, 64, "%d hoarders of announced 1 MiB frames grew RSS by %.0f MiB"
                            % (self.HOARDERS, grown_mib))
            for c in hoarders:
                c.close()
            honest.close()
            self.assertIsNone(server.proc.poll())


class LargeFramesInPieces(unittest.TestCase):
    """Frames larger than a connection's free input bytes, sent in pieces
    with pauses, are still read whole and handled as before."""

    def send_in_pieces(self, c, data, piece=48 << 10):
        for i in range(0, len(data), piece):
            c.send(data[i:i + piece])
            time.sleep(0.01)

    def test_large_frames(self):
        cases = [
            # (what, the frame sent in pieces, the status of stream 1)
            ("unknown frame of 1 MiB is skipped", lambda c: raw_frame(UNKNOWN_TYPE, 0, 0, b"u" * MIB), 200),
            ("header block of 600 KB in one frame",
             lambda c: raw_frame(HEADERS, END_STREAM | END_HEADERS, 1,
                                 plain_block(c, h2_raw.request_fields(extra=[("x-big", "v" * 600000)]))), 200),
            ("header block of 1,000,000 bytes, near the list limit",
             lambda c: raw_frame(HEADERS, END_STREAM | END_HEADERS, 1,
                                 plain_block(c, h2_raw.request_fields(extra=[("x-big", "v" * 1000000)]))), 200),
        ]
        with Server() as server:
            for what, build, status in cases:
                with self.subTest(what):
                    c = H2()
                    frames = build(c)
                    self.send_in_pieces(c, frames)
                    if frames[3] != HEADERS:
                        c.headers(1, h2_raw.request_fields())
                    self.assertEqual(c.response(1)[0], status)
                    c.close()
            # A frame longer than the largest the server reads ends the connection.
            c = H2()
            c.send((MIB + 1).to_bytes(3, "big") + bytes([UNKNOWN_TYPE, 0]) + (0).to_bytes(4, "big"))
            self.assertEqual(c.goaway().error_code, h2_raw.FRAME_SIZE_ERROR)
            c.close()
            self.assertIsNone(server.proc.poll())


if __name__ == "__main__":
    unittest.main()
