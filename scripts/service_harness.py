"""Shared pieces of the scripts that run the service and put load on it
(the HTTP load test, the soak test and the peer benchmark).

Standard library only, for Debian's /usr/bin/python3. Everything here talks
to 127.0.0.1 only, and every process it starts is stopped by its recorded
pid, never by name.
"""

import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

SERVICE_NAME = "KestruneService"
COMPANION_NAME = "KestruneLHMService"


# --- process figures ---------------------------------------------------------

def proc_stats(pid):
    """(VmRSS in kB, threads, open descriptors) of one process. Log files are
    left out of the descriptors: they are opened at a category's first line
    and then kept, which is not what a leak check looks for."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        fds += 0 if "/Kestrune/log/" in target else 1
    return rss, threads, fds


def _parents():
    """{pid: parent pid} of every process now running."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields
        # after its last ")" are fixed.
        fields = text[text.rfind(")") + 2:].split()
        parents[int(entry)] = int(fields[1])
    return parents


def process_tree(pid):
    """`pid` and all its descendants now running."""
    children = {}
    for child, parent in _parents().items():
        children.setdefault(parent, []).append(child)
    tree, todo = [], [pid]
    while todo:
        current = todo.pop()
        tree.append(current)
        todo.extend(children.get(current, []))
    return tree


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def companion_of(pid):
    """The pid of the service's companion, or None while none runs."""
    for member in process_tree(pid)[1:]:
        # comm is cut at 15 characters.
        if process_name(member) == COMPANION_NAME[:15]:
            return member
    return None


# --- HTTP ----------------------------------------------------------------------

def request(port, raw, timeout=5.0):
    """Sends raw bytes and returns (status or 0, seconds taken)."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
            conn.sendall(raw)
            data = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return 0, time.monotonic() - start
    match = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return (int(match.group(1)) if match else 0), time.monotonic() - start


def get(port, path, timeout=5.0):
    raw = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    return request(port, raw, timeout)[0]


def complete_first_run(port, company="Load Test", user="Load Runner", wait=20):
    """Posts the first-run form until it is taken; returns the last status.
    The identity row it completes is written a few seconds after the start
    (the database's write queue starts late), hence the retries."""
    body = urllib.parse.urlencode({"company_name": company, "user_full_name": user})
    raw = (f"POST /first-run HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n"
           f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
    deadline = time.monotonic() + wait
    while True:
        status, _ = request(port, raw)
        if status == 200 or time.monotonic() > deadline:
            return status
        time.sleep(0.5)


_DURATION_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0, "h": 3600000.0}


def _milliseconds(text):
    match = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
    return float(match.group(1)) * _DURATION_UNITS[match.group(2)] if match else None


def parse_wrk(out):
    """The figures of wrk's report (latencies in ms; the percentiles only
    when it ran with --latency)."""
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    requests = re.search(r"(\d+) requests in", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    latency = re.search(r"^\s+Latency\s+(\S+)\s+(\S+)\s+(\S+)", out, re.MULTILINE)
    result = {
        "requests": int(requests.group(1)) if requests else 0,
        "connect_errors": int(errors.group(1)) if errors else 0,
        "read_errors": int(errors.group(2)) if errors else 0,
        "timeouts": int(errors.group(4)) if errors else 0,
        "non_2xx": int(non2xx.group(1)) if non2xx else 0,
        "req_per_s": float(rate.group(1)) if rate else 0.0,
        "latency_max_ms": _milliseconds(latency.group(3)) if latency else None,
    }
    for percent in ("50", "90", "99"):
        match = re.search(rf"^\s+{percent}%\s+(\S+)", out, re.MULTILINE)
        result[f"p{percent}_ms"] = _milliseconds(match.group(1)) if match else None
    return result


def run_wrk(port, path, connections=256, seconds=20, threads=2, latency=False,
            headers=(), cpus=None, host="127.0.0.1"):
    """Runs wrk against one path and returns `parse_wrk`'s figures."""
    command = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s"]
    if latency:
        command.append("--latency")
    for header in headers:
        command += ["-H", header]
    command.append(f"http://{host}:{port}{path}")
    if cpus:
        command = ["taskset", "-c", cpus] + command
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    return parse_wrk(out)


class StreamWatcher:
    """A client of "/api/stream" that reads every event and records the
    longest wait between two telemetry events; it reconnects when the
    stream ends. Runs on its own daemon thread between start() and
    finish()."""

    def __init__(self, port):
        self.port = port
        self.max_event_gap = 0.0
        self.events = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def finish(self):
        self._stop.set()
        self._thread.join()

    def _run(self):
        while not self._stop.is_set():
            try:
                conn = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                conn.sendall(f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n"
                             .encode())
                last = time.monotonic()
                buffer = b""
                while not self._stop.is_set():
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    buffer += chunk
                    while b"\n\n" in buffer:
                        message, buffer = buffer.split(b"\n\n", 1)
                        if message.startswith(b"data: {\"sensors\""):
                            now = time.monotonic()
                            self.max_event_gap = max(self.max_event_gap, now - last)
                            self.events += 1
                            last = now
                conn.close()
            except OSError:
                time.sleep(0.5)


# --- the service -----------------------------------------------------------------

def seed_ui(root, bundle_bytes=64 * 1024):
    """A small UI in the data root's UI folder ("index.html" and its two
    hashed bundles). The installation copy has none, and the service
    attaches its data routes and live events only once it found a UI."""
    ui = os.path.join(root, "Kestrune", "ui")
    os.makedirs(os.path.join(ui, "assets"))
    with open(os.path.join(ui, "index.html"), "w") as index:
        index.write("<!DOCTYPE html><title>Kestrune</title>"
                    "<link rel=\"stylesheet\" href=\"/assets/bundle-3f2a.css\">"
                    "<script src=\"/assets/bundle-3f2a.js\"></script>")
    with open(os.path.join(ui, "assets", "bundle-3f2a.js"), "wb") as bundle:
        bundle.write(os.urandom(bundle_bytes))
    with open(os.path.join(ui, "assets", "bundle-3f2a.css"), "w") as style:
        style.write("body{}")


def start_service(bin_dir, root, env_extra=None, prefix=(), output=None):
    """`kestrune-sc run KestruneService` from a copy of the installation
    without its UI folder; returns the process and the HTTP port once
    "/health" answers. `prefix` is a command line that execs the rest (such
    as taskset), so the pid stays the service's; `output` takes its stdout
    and stderr."""
    root = os.path.abspath(root)  # the service takes ProgramData as given
    install = os.path.join(root, "install")
    os.makedirs(os.path.join(install, "LHM"))
    for name in (SERVICE_NAME, "kestrune-sc"):
        shutil.copy2(os.path.join(bin_dir, name), install)
    shutil.copy2(os.path.join(bin_dir, "LHM", COMPANION_NAME), os.path.join(install, "LHM"))
    env = dict(os.environ, ProgramData=root, **(env_extra or {}))
    command = list(prefix) + [os.path.join(install, "kestrune-sc"), "run", SERVICE_NAME]
    sink = output if output is not None else subprocess.DEVNULL
    server = subprocess.Popen(command, env=env, stdout=sink, stderr=sink)
    config = os.path.join(root, "Kestrune", "config", "kestrune.conf")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            with open(config) as lines:
                ports = [int(l.split("=", 1)[1]) for l in lines if l.startswith("HTTP_PORT=")]
            if ports and get(ports[0], "/health", timeout=1.0) == 200:
                return server, ports[0]
        except (OSError, ValueError):
            pass
        if server.poll() is not None:
            break
        time.sleep(0.2)
    stop_process(server)
    raise RuntimeError("the service did not answer /health within 60 s")


def stop_process(process, timeout=30):
    """SIGTERM to the recorded pid, SIGKILL after `timeout`; returns the
    exit code."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


def raise_descriptor_limit(wanted=4096):
    """Raises the soft descriptor limit (here and in the processes started
    from here, which inherit it) to `wanted` where the hard limit allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


# --- process churn -------------------------------------------------------------------

class ProcessChurn:
    """A host with many processes that come and go: `sleepers` processes
    that only sleep, plus `per_second` short-lived ones a second, started
    and reaped on a daemon thread between start() and finish(). Every
    process is stopped by its own pid."""

    def __init__(self, sleepers=1000, per_second=20, cpus=None):
        self.sleepers, self.per_second = sleepers, per_second
        self.prefix = ["taskset", "-c", cpus] if cpus else []
        self.spawned = 0
        self._sleeping = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        for _ in range(self.sleepers):
            self._sleeping.append(subprocess.Popen(self.prefix + ["sleep", "1000000"],
                                                   stdin=subprocess.DEVNULL,
                                                   stdout=subprocess.DEVNULL))
        self._thread.start()

    def finish(self):
        self._stop.set()
        self._thread.join()
        for process in self._sleeping:
            process.send_signal(signal.SIGKILL)
        for process in self._sleeping:
            process.wait()
        self._sleeping = []

    def _run(self):
        running = []
        interval = 1.0 / self.per_second if self.per_second else 1.0
        next_spawn = time.monotonic()
        while not self._stop.is_set():
            if self.per_second:
                running.append(subprocess.Popen(self.prefix + ["sleep", "0.2"],
                                                stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL))
                self.spawned += 1
            running = [p for p in running if p.poll() is None]
            next_spawn += interval
            self._stop.wait(max(0.0, next_spawn - time.monotonic()))
        for process in running:
            process.wait()
