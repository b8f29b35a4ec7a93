#!/usr/bin/python3
"""Load check of the HTTP server (run by scripts/load-test.sh).

Runs the service of the release folder given as the first argument
(`kestrune-sc run KestruneService`) in a temporary data root, from a copy
of the installation without its UI folder so that it serves a seeded UI
with a 3 MiB bundle, completes the first-run identity, then runs two
identical rounds of:
wrk on "/health", "/api/sensors" and a 3 MiB UI asset; 1,000 idle
connections that never send a byte, held 15 s, while "/health" must answer
200 within 1 s every half second; 40 "/api/stream" clients of which 20 never read; the malformed
request table replayed 20 times. Throughout, a probe asks "/health" every
second (it must be answered, 200 or 503, within 1 s) and a stream client
must see a telemetry event at least every 5 s. After each phase "/health"
must answer 200 and the server's threads and open descriptors must be back
at their baseline within 15 s. VmRSS must stay within baseline + 64 MiB,
and the second round must end within 8 MiB of the first.
"""

import concurrent.futures
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

import service_harness
from service_harness import (StreamWatcher, complete_first_run, get, proc_stats,
                             raise_descriptor_limit, request, seed_ui, start_service)

RSS_HEADROOM_KB = 64 * 1024
ROUND_DRIFT_KB = 8 * 1024
SETTLE_SECONDS = 15
WRK_SECONDS = 20


class Monitor:
    """The probe, the reading stream client and the RSS sampler."""

    def __init__(self, pid, port):
        self.pid, self.port = pid, port
        self.stop = threading.Event()
        self.probe_failures = []
        self.max_rss = 0
        self.stream = StreamWatcher(port)
        self.threads = [threading.Thread(target=f, daemon=True)
                        for f in (self._probe, self._sample)]

    @property
    def max_event_gap(self):
        return self.stream.max_event_gap

    def start(self):
        self.stream.start()
        for thread in self.threads:
            thread.start()

    def finish(self):
        self.stop.set()
        self.stream.finish()
        for thread in self.threads:
            thread.join()

    def _probe(self):
        while not self.stop.is_set():
            status, took = request(self.port, f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{self.port}"
                                   "\r\n\r\n".encode(), timeout=1.0)
            if status not in (200, 503) or took > 1.0:
                self.probe_failures.append((time.strftime("%H:%M:%S"), status, round(took, 3)))
            self.stop.wait(1.0)

    def _sample(self):
        while not self.stop.is_set():
            try:
                self.max_rss = max(self.max_rss, proc_stats(self.pid)[0])
            except OSError:
                pass
            self.stop.wait(0.5)


def run_wrk(port, path):
    result = service_harness.run_wrk(port, path, connections=256, seconds=WRK_SECONDS)
    return {key: result[key] for key in
            ("requests", "connect_errors", "read_errors", "timeouts", "non_2xx")}


def idle_connections(port, count=1000, hold=15):
    """Holds `count` connections that never send a byte; returns the
    "/health" probes made meanwhile that were not 200 within 1 s."""
    conns = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(count)]
    slow = []
    end = time.monotonic() + hold
    while time.monotonic() < end:
        status, took = request(port, f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}"
                               "\r\n\r\n".encode(), timeout=1.0)
        if status != 200 or took > 1.0:
            slow.append((status, round(took, 3)))
        time.sleep(0.5)
    for conn in conns:
        conn.close()
    return {"slow_health": slow}


def streams(port, total=40, silent=20, hold=15):
    stop = threading.Event()
    conns = []
    for _ in range(total):
        conn = socket.create_connection(("127.0.0.1", port), timeout=10)
        conn.sendall(f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        conns.append(conn)
    for conn in conns[silent:]:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)

    def read(conn):
        conn.settimeout(1)
        while not stop.is_set():
            try:
                if not conn.recv(65536):
                    return
            except OSError:
                if stop.is_set():
                    return

    readers = [threading.Thread(target=read, args=(c,), daemon=True) for c in conns[:silent]]
    for reader in readers:
        reader.start()
    time.sleep(hold)
    stop.set()
    for reader in readers:
        reader.join()
    for conn in conns:
        conn.close()


def malformed_table(port):
    host = f"Host: 127.0.0.1:{port}\r\n"
    view = f"POST /api/set-view HTTP/1.1\r\n{host}"
    return [
        b"",
        (view + "X-Pad: " + "a" * 20480 + "\r\n\r\n").encode(),
        b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\xff\xfe",
        (view + "Content-Length: abc\r\n\r\n").encode(),
        (view + "Content-Length: -5\r\n\r\n").encode(),
        (view + "Content-Length: +5\r\n\r\n").encode(),
        (view + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n").encode(),
        (view + "Content-Length: 10000000\r\n\r\n").encode(),
        (view + "Transfer-Encoding: chunked\r\n\r\n").encode(),
        (view + "Content-Length: 40\r\n\r\n{\"vi").encode(),
        b"GET /health HTTP/1.1\r\nX-A: a\x00b\r\n\r\n",
        f"GET /..%2f..%2fetc/passwd HTTP/1.1\r\n{host}\r\n".encode(),
        f"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n{host}\r\n".encode(),
        f"GET /a%00.png HTTP/1.1\r\n{host}\r\n".encode(),
        f"get /index.html HTTP/1.1\r\n{host}\r\n".encode(),
        f"GET /health HTTP/1.1\r\nHost: evil.example:{port}\r\n\r\n".encode(),
        (f"POST /api/config HTTP/1.1\r\n{host}Origin: http://evil.example\r\n"
         "Content-Length: 2\r\n\r\n{}").encode(),
    ]


def replay_malformed(port, rounds=20):
    """Every request of the table, `rounds` times, many at once (the silent
    ones wait for the server's request deadline). Returns how many requests
    that sent something went without an answer."""
    table = malformed_table(port) * rounds
    with concurrent.futures.ThreadPoolExecutor(max_workers=64) as pool:
        statuses = list(pool.map(lambda raw: request(port, raw, timeout=15)[0], table))
    return sum(1 for raw, status in zip(table, statuses) if raw and status == 0)


def settle(pid, port, baseline):
    """Waits until threads and descriptors are back at the baseline."""
    deadline = time.monotonic() + SETTLE_SECONDS
    while True:
        _, threads, fds = proc_stats(pid)
        if threads <= baseline[1] and fds <= baseline[2]:
            return True, threads, fds
        if time.monotonic() > deadline:
            return False, threads, fds
        time.sleep(0.25)


def main():
    raise_descriptor_limit()
    bin_dir = sys.argv[1]
    root = tempfile.mkdtemp(prefix="kestrune-load-")
    failures = []
    server = None
    try:
        seed_ui(root, bundle_bytes=3 * 1024 * 1024)

        server, port = start_service(bin_dir, root)
        pid = server.pid
        print(f"service pid {pid} on port {port}")

        status = complete_first_run(port, "Load Test", "Load Runner")
        if status != 200:
            failures.append(f"first-run answered {status}")

        # A warm-up, so that files the service opens on first use (a log
        # file at its first line, say) are open before the baseline.
        for path in ("/health", "/api/sensors", "/assets/bundle-3f2a.js"):
            get(port, path)
        replay_malformed(port, rounds=1)
        monitor = Monitor(pid, port)
        monitor.start()
        time.sleep(5)
        baseline = proc_stats(pid)
        print(f"baseline: VmRSS {baseline[0]} kB, {baseline[1]} threads, {baseline[2]} fds")

        round_end_rss = []
        for round_number in (1, 2):
            phases = [
                ("wrk /health", lambda: run_wrk(port, "/health")),
                ("wrk /api/sensors", lambda: run_wrk(port, "/api/sensors")),
                ("wrk asset", lambda: run_wrk(port, "/assets/bundle-3f2a.js")),
                ("1000 idle connections", lambda: idle_connections(port)),
                ("40 streams, 20 silent", lambda: streams(port)),
                ("malformed table x20", lambda: replay_malformed(port)),
            ]
            for name, phase in phases:
                started = time.monotonic()
                result = phase()
                took = time.monotonic() - started
                health = get(port, "/health")
                settled, threads, fds = settle(pid, port, baseline)
                rss = proc_stats(pid)[0]
                print(f"round {round_number} {name} ({took:.0f} s): {result} -> /health {health}, "
                      f"{threads} threads, {fds} fds, VmRSS {rss} kB")
                if health != 200:
                    failures.append(f"{name}: /health answered {health}")
                if not settled:
                    failures.append(f"{name}: {threads} threads / {fds} fds after "
                                    f"{SETTLE_SECONDS} s (baseline {baseline[1]} / {baseline[2]})")
                if isinstance(result, dict) and result.get("connect_errors"):
                    failures.append(f"{name}: {result['connect_errors']} connect errors")
                if isinstance(result, dict) and result.get("slow_health"):
                    failures.append(f"{name}: /health not 200 within 1 s: "
                                    f"{result['slow_health'][:5]}")
                if name.startswith("malformed") and result:
                    failures.append(f"{name}: {result} requests closed without an answer")
            round_end_rss.append(proc_stats(pid)[0])

        monitor.finish()
        print(f"max VmRSS {monitor.max_rss} kB (limit {baseline[0] + RSS_HEADROOM_KB} kB); "
              f"round ends {round_end_rss[0]} / {round_end_rss[1]} kB; "
              f"longest gap between telemetry events {monitor.max_event_gap:.1f} s; "
              f"probe failures {len(monitor.probe_failures)}")
        if monitor.max_rss > baseline[0] + RSS_HEADROOM_KB:
            failures.append("VmRSS grew beyond baseline + 64 MiB")
        if abs(round_end_rss[1] - round_end_rss[0]) > ROUND_DRIFT_KB:
            failures.append("the second round ended more than 8 MiB away from the first")
        if monitor.max_event_gap > 5.0:
            failures.append(f"a reading stream client waited {monitor.max_event_gap:.1f} s")
        if monitor.probe_failures:
            failures.append(f"/health probe failures: {monitor.probe_failures[:5]}")

        server.terminate()
        if server.wait(timeout=30) != 0:
            failures.append(f"service exited with {server.returncode}")
    finally:
        # However the run ended, the service it started does not outlive it.
        if server is not None and server.poll() is None:
            server.kill()
            server.wait()
        shutil.rmtree(root, ignore_errors=True)

    for failure in failures:
        print("FAIL:", failure)
    print("load test", "FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
