"""End-to-end test of tools/cluster.sh: three pageserver instances behind
HAProxy. Clients from many source addresses spread over all instances, each
address stays on its instance and resumes its TLS session there, the health
checks leave the instances' logs empty, and once HAProxy has noticed that a
killed instance is down no request fails. The failures while it dies are
counted and printed.

Run as CTest runs it; the script starts itself again inside the cluster
(tools/cluster.sh runs it in the balancer's namespace)."""
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
REQUEST = b"GET /resource/instance.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
VICTIM = 1  # the index of the instance that is killed


def environment(name):
    return os.environ[name].split()


class Client:
    """One client: a fixed source address and the TLS session it keeps."""

    def __init__(self, source, context):
        self.source = source
        self.context = context
        self.session = None
        self.front = os.environ["CLUSTER_FRONT"].rsplit(":", 1)

    def fetch(self):
        """One request on a new connection: (instance name, whether the session was resumed)."""
        sock = socket.create_connection((self.front[0], int(self.front[1])), timeout=10,
                                        source_address=(self.source, 0))
        with self.context.wrap_socket(sock, server_hostname="localhost", session=self.session) as conn:
            conn.sendall(REQUEST)
            answer = b""
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                answer += data
            reused = conn.session_reused
            self.session = conn.session
        head, _, body = answer.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 "):
            raise AssertionError("answer %r" % answer[:200])
        return body.decode().strip(), reused


def haproxy_status():
    """{server name: status} of the backend, from HAProxy's admin socket."""
    with socket.socket(socket.AF_UNIX) as sock:
        sock.connect(os.environ["CLUSTER_HAPROXY_SOCKET"])
        sock.sendall(b"show stat\n")
        text = b"".join(iter(lambda: sock.recv(65536), b"")).decode()
    lines = text.splitlines()
    names = lines[0].lstrip("# ").split(",")
    rows = [dict(zip(names, line.split(","))) for line in lines[1:] if line]
    return {r["svname"]: r["status"] for r in rows if r["pxname"] == "pageservers" and r["svname"].startswith("s")}


class Cluster(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.context = ssl.create_default_context(cafile=os.environ["CLUSTER_CERT"])
        cls.context.maximum_version = ssl.TLSVersion.TLSv1_2
        cls.clients = [Client(source, cls.context) for source in environment("CLUSTER_CLIENT_ADDRESSES")]
        cls.names = ["s%d" % (i + 1) for i in range(len(environment("CLUSTER_INSTANCES")))]
        # Three requests per client, one after another, each on a new connection.
        cls.first_round = {c.source: [c.fetch() for _ in range(3)] for c in cls.clients}

    def test_1_clients_spread_over_every_instance(self):
        served = {answers[0][0] for answers in self.first_round.values()}
        self.assertEqual(served, set(self.names))
        counts = {name: sum(1 for a in self.first_round.values() if a[0][0] == name) for name in self.names}
        print("clients per instance:", counts)

    def test_2_a_client_stays_on_its_instance_and_resumes_there(self):
        for source, answers in self.first_round.items():
            with self.subTest(source):
                self.assertEqual({name for name, _ in answers}, {answers[0][0]})
                self.assertEqual([reused for _, reused in answers], [False, True, True])

    def test_3_no_request_fails_once_haproxy_notices_a_killed_instance(self):
        victim = self.names[VICTIM]
        home = {source: answers[0][0] for source, answers in self.first_round.items()}
        results = []  # (start time, source, instance or None, resumed or the failure)
        stop = threading.Event()

        def load(client):
            while not stop.is_set():
                started = time.monotonic()
                try:
                    name, reused = client.fetch()
                    results.append((started, client.source, name, reused))
                except (OSError, AssertionError) as failure:
                    client.session = None
                    results.append((started, client.source, None, repr(failure)))

        threads = [threading.Thread(target=load, args=(c,)) for c in self.clients]
        for t in threads:
            t.start()
        try:
            time.sleep(1.0)
            killed_at = time.monotonic()
            os.kill(int(environment("CLUSTER_PIDS")[VICTIM]), signal.SIGKILL)
            while haproxy_status()[victim] != "DOWN":
                self.assertLess(time.monotonic() - killed_at, 30, "HAProxy never marked %s down" % victim)
                time.sleep(0.02)
            noticed_at = time.monotonic()
            # Enough rounds after the notice for every client to make a
            # few requests on its new instance.
            rounds_after = lambda: min(sum(1 for r in results if r[1] == c.source and r[0] > noticed_at)
                                       for c in self.clients)
            while rounds_after() < 3:
                time.sleep(0.05)
        finally:
            stop.set()
            for t in threads:
                t.join()

        # Failures of requests that were under way at the kill, and of those
        # started before HAProxy noticed: counted and shown, not refused.
        in_flight = [r for r in results if r[0] < killed_at and r[2] is None]
        while_dying = [r for r in results if killed_at <= r[0] < noticed_at and r[2] is None]
        print("killed %s: HAProxy noticed after %.2f s; failed: %d under way at the kill, %d of %d started "
              "before the notice" % (victim, noticed_at - killed_at, len(in_flight), len(while_dying),
                                     sum(1 for r in results if killed_at <= r[0] < noticed_at)))
        for failure in in_flight + while_dying:
            print("  failed:", failure[1], failure[3])
        after = [r for r in results if r[0] >= noticed_at]
        self.assertEqual([r for r in after if r[2] is None], [])
        self.assertNotIn(victim, {r[2] for r in after})
        for client in self.clients:
            with self.subTest(client.source):
                mine = [r for r in after if r[1] == client.source]
                if home[client.source] != victim:
                    # Consistent hashing: clients of the other instances stay
                    # where they were, and keep resuming.
                    self.assertEqual({r[2] for r in mine}, {home[client.source]})
                    self.assertTrue(all(r[3] for r in mine), mine)
                else:
                    # A moved client stays on its new instance and resumes
                    # there after one full handshake.
                    self.assertEqual(len({r[2] for r in mine}), 1, mine)
                    self.assertTrue(all(r[3] for r in mine[1:]), mine)

    def test_4_health_checks_and_clients_leave_the_logs_empty(self):
        for name, log in zip(self.names, environment("CLUSTER_LOGS")):
            with self.subTest(name):
                with open(log) as f:
                    self.assertEqual(f.read(), "")


if __name__ == "__main__":
    if "CLUSTER_FRONT" not in os.environ:
        sys.exit(subprocess.run([os.path.join(SOURCE_DIR, "tools/cluster.sh"), sys.executable,
                                 os.path.abspath(__file__)] + sys.argv[1:]).returncode)
    unittest.main()
