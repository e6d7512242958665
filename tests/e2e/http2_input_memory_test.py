"""End-to-end tests of what HTTP/2 clients can make pageserver hold with
their input: frame headers that announce large frames, header blocks that
HPACK amplifies, large frames that arrive in pieces."""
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
from hyperframe.frame import DataFrame, HeadersFrame, PingFrame, RstStreamFrame, SettingsFrame  # noqa: E402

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


class AmplifiedHeaderBlocks(unittest.TestCase):
    """249 streams whose blocks each decode to about 1 MB of fields, held by
    handlers that wait for a send window: the connection keeps only a few
    mebibytes of them and refuses the rest with REFUSED_STREAM; the ones it
    kept are answered once the window opens, and a refused one sent again
    after that is answered too."""

    STREAMS = 249

    def test_streams_past_the_bound_are_refused(self):
        with Server() as server:
            idle = rss_kib(server.proc.pid)
            c = H2(settings={4: 0})  # SETTINGS_INITIAL_WINDOW_SIZE 0: every answer waits
            frames = b"".join(raw_frame(HEADERS, END_STREAM | END_HEADERS, 2 * i + 1, h2_raw.amplified_block(i == 0))
                              for i in range(self.STREAMS))
            c.send(frames + PingFrame(0, opaque_data=b"amplify!").serialize())
            seen = c.until(lambda f: isinstance(f, PingFrame) and "ACK" in f.flags)
            refused = sorted(f.stream_id for f in seen
                             if isinstance(f, RstStreamFrame) and f.error_code == h2_raw.REFUSED_STREAM)
            grown_mib = (rss_kib(server.proc.pid) - idle) / 1024
            self.assertGreater(len(refused), self.STREAMS - 20, "only %d streams refused" % len(refused))
            self.assertLess(grown_mib, 64, "the streams grew RSS by %.0f MiB" % grown_mib)
            kept = [2 * i + 1 for i in range(self.STREAMS) if 2 * i + 1 not in refused]
            self.assertEqual(refused, [2 * i + 1 for i in range(len(kept), self.STREAMS)])

            # The answers' header blocks may come before the window opens; the
            # bodies come after.
            c.send_frame(SettingsFrame(0, settings={4: 65535}))
            status, ended = {}, set()
            frame = iter(seen)
            while not ended.issuperset(kept):
                f = next(frame, None) or c.frame()
                if isinstance(f, HeadersFrame):
                    status[f.stream_id] = f.fields[0]
                if isinstance(f, (HeadersFrame, DataFrame)) and "END_STREAM" in f.flags:
                    ended.add(f.stream_id)
            self.assertEqual({s: status.get(s) for s in kept}, {s: (":status", "200") for s in kept})
            # A refused stream may be retried, as clients do; the streams just
            # answered give their bytes back as their handlers end, which may
            # come a moment after their last frames.
            status, again = None, 2 * self.STREAMS + 1
            for _ in range(20):
                c.send(raw_frame(HEADERS, END_STREAM | END_HEADERS, again, h2_raw.amplified_block(False)))
                try:
                    status = c.response(again)[0]
                    break
                except AssertionError as reset:
                    self.assertIn("reset with %d" % h2_raw.REFUSED_STREAM, str(reset))
                    again += 2
                    time.sleep(0.05)
            self.assertEqual(status, 200)
            c.close()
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
