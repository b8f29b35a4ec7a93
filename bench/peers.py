#!/usr/bin/python3
"""Side-by-side benchmark of Kestrune and its peers (run by
scripts/bench-peers.sh, as root). bench/README.md says what each figure
means.

All agents run at once, on the same CPUs, through the same phases: a
warm-up, then idle, 1,000 sleeping processes, busy host, process churn and
HTTP. Each agent is started
here in the foreground on 127.0.0.1 only and stopped by its recorded pid.
Its CPU time comes from a cpuacct cgroup of its own (children and exited
processes included) where the hierarchy is writable, else from the
/proc/<pid>/stat times of its process tree; its memory is the VmRSS and
smaps_rollup PSS summed over its process tree. After the phases, the
service runs once more under callgrind for the instructions of a
collection cycle, beside the floor program's bare /proc scan.

Writes, under --out: <stamp>/phases.csv, <stamp>/http.csv, <stamp>/run.json
and <stamp>/RESULTS.md (medians over the runs). Other work on the machine
spoils every figure, so the machine is checked before the start and after
each phase, and results measured beside other work are refused (exit 3)
unless --allow-busy is given, which marks them instead.
"""

import argparse
import csv
import datetime
import glob
import json
import math
import os
import platform
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import service_harness  # noqa: E402
from service_harness import (ProcessChurn, StreamWatcher, complete_first_run,  # noqa: E402
                             process_tree, run_wrk, seed_ui, start_service, stop_process)

PEER_PACKAGES = ("netdata", "prometheus-node-exporter", "glances")
# The peers' current-snapshot endpoints, as driven in the HTTP phase.
PEER_ENDPOINTS = {"netdata": "/api/v1/data?chart=system.cpu&after=-60",
                  "node_exporter": "/metrics", "glances": "/api/3/all"}
CGROUP_ROOT = "/sys/fs/cgroup/cpuacct"
CGROUP_V2_ROOT = "/sys/fs/cgroup"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# --- agents ------------------------------------------------------------------------

class Agent:
    """One monitoring agent: how to start it, where it answers, and the
    endpoints the HTTP phase drives."""

    def __init__(self, name, port, endpoints, poll_path=None):
        self.name, self.port, self.endpoints, self.poll_path = name, port, endpoints, poll_path
        self.process = None
        self.cgroup = None
        self.polls = 0

    def pid(self):
        return self.process.pid

    def tree(self):
        return process_tree(self.pid())


class Netdata(Agent):
    def __init__(self):
        super().__init__("netdata", 19999, [PEER_ENDPOINTS["netdata"]])

    def start(self, prefix, work):
        env = dict(os.environ, DO_NOT_TRACK="1")
        self.process = subprocess.Popen(
            prefix + ["netdata", "-D", "-p", str(self.port),
                      "-W", "set", "global", "bind socket to IP", "127.0.0.1",
                      "-W", "set", "global", "update every", "1"],
            env=env, stdout=work.log("netdata"), stderr=subprocess.STDOUT)
        wait_for_http(self, "/api/v1/info")

    def cycles(self, seconds):
        return seconds  # update every = 1


class NodeExporter(Agent):
    def __init__(self):
        super().__init__("node_exporter", 9100, [PEER_ENDPOINTS["node_exporter"]],
                         poll_path="/metrics")

    def start(self, prefix, work):
        self.process = subprocess.Popen(
            prefix + ["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=work.log("node_exporter"), stderr=subprocess.STDOUT)
        wait_for_http(self, "/metrics")

    def cycles(self, seconds):
        return self.polls  # it collects when scraped


class Glances(Agent):
    def __init__(self):
        super().__init__("glances", 61208, [PEER_ENDPOINTS["glances"]], poll_path="/api/3/all")

    def start(self, prefix, work):
        self.process = subprocess.Popen(
            prefix + ["glances", "-w", "-B", "127.0.0.1", "-p", str(self.port),
                      "--disable-webui", "--disable-check-update", "-t", "1"],
            stdout=work.log("glances"), stderr=subprocess.STDOUT)
        wait_for_http(self, "/api/3/status")

    def cycles(self, seconds):
        return self.polls  # it refreshes when asked, at most once a second


class Kestrune(Agent):
    def __init__(self, bin_dir):
        super().__init__("kestrune", 0, ["/api/sensors", "/api/processes/cpu"])
        self.bin_dir = bin_dir
        self.stream = None
        self.events_at_start = 0

    def start(self, prefix, work):
        root = tempfile.mkdtemp(prefix="kestrune-bench-", dir=work.dir)
        seed_ui(root)
        self.process, self.port = start_service(self.bin_dir, root, prefix=prefix,
                                                output=work.log("kestrune"))
        status = complete_first_run(self.port, "Bench", "Bench Runner")
        if status != 200:
            raise RuntimeError(f"Kestrune's first-run form answered {status}")
        # The telemetry events of the stream come one per collection cycle.
        self.stream = StreamWatcher(self.port)
        self.stream.start()

    def mark(self):
        self.events_at_start = self.stream.events

    def cycles(self, seconds):
        return self.stream.events - self.events_at_start


def http_get(port, path, timeout=5.0):
    """Status of a GET on 127.0.0.1 (0 when unanswered), reading the whole
    answer; works for servers that keep the connection open."""
    raw = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n").encode()
    return service_harness.request(port, raw, timeout)[0]


def wait_for_http(agent, path, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if agent.process.poll() is not None:
            raise RuntimeError(f"{agent.name} ended at start ({agent.process.returncode})")
        if http_get(agent.port, path, timeout=10.0) == 200:
            return
        time.sleep(0.5)
    raise RuntimeError(f"{agent.name} did not answer {path} within {timeout} s")


# --- accounting --------------------------------------------------------------------------

class CpuAccount:
    """CPU nanoseconds of one agent: a cgroup of its own when one can be
    made (cgroup v1 cpuacct or v2 cpu.stat), else its process tree's
    /proc/<pid>/stat times, where a process that ended loses the time since
    the last sample and one shorter than a sample is not seen."""

    def __init__(self, name):
        self.path = self.kind = None
        for root, kind in ((CGROUP_ROOT, "v1"), (CGROUP_V2_ROOT, "v2")):
            if kind == "v2" and not os.path.exists(os.path.join(root, "cgroup.controllers")):
                continue
            if kind == "v1" and not os.path.exists(os.path.join(root, "cpuacct.usage")):
                continue
            path = os.path.join(root, f"kestrune-bench-{os.getpid()}-{name}")
            try:
                os.mkdir(path)
            except OSError:
                continue
            self.path, self.kind = path, kind
            break
        self.seen = {}  # pid -> last ticks, for the /proc form

    def prefix(self):
        """A command line that enters the cgroup and execs the rest."""
        if not self.path:
            return []
        return ["sh", "-c", f'echo $$ > {self.path}/cgroup.procs && exec "$@"', "agent"]

    def ns(self, tree):
        if self.kind == "v1":
            with open(os.path.join(self.path, "cpuacct.usage")) as usage:
                return int(usage.read())
        if self.kind == "v2":
            with open(os.path.join(self.path, "cpu.stat")) as stat:
                for line in stat:
                    if line.startswith("usage_usec"):
                        return int(line.split()[1]) * 1000
        for pid in tree:
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                self.seen[pid] = int(fields[11]) + int(fields[12])  # utime, stime
            except (OSError, IndexError):
                pass
        return sum(self.seen.values()) * 1_000_000_000 // CLOCK_TICKS

    def remove(self):
        if self.path:
            try:
                os.rmdir(self.path)
            except OSError:
                pass


def memory_kb(tree):
    """(RSS, PSS) in kB summed over a process tree."""
    rss = pss = 0
    for pid in tree:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def host_busy():
    """(busy, total) jiffies of the whole machine, from /proc/stat."""
    with open("/proc/stat") as stat:
        values = [int(v) for v in stat.readline().split()[1:]]
    idle = values[3] + values[4]
    return sum(values) - idle, sum(values)


# --- other work on the machine ---------------------------------------------------------

# How much other work a phase tolerates, in CPUs and in the 1-minute load
# average, beyond what the benchmark itself accounts for.
BUSY_MARGIN = 1.0
# The kernel's 1-minute load average: an exponential average over a minute.
LOAD_PERIOD_S = 60.0
START_CHECK_S = 5.0


def busy_reasons(when, load, expected_load, busy_cpus, own_cpus):
    """Why the machine was busy with other work `when` (texts; none when it
    was not), from the load (in a phase the 1-minute load average) beside
    the load the benchmark expects (its own tasks: the agents', the load
    generators' and this harness's, and what remains of the load before the
    start), and the CPUs the whole machine kept busy beside those the
    benchmark used. The load average lags a minute behind, so the CPUs catch
    what it does not show yet; each allows BUSY_MARGIN beyond the
    benchmark's own."""
    reasons = []
    if load > expected_load + BUSY_MARGIN:
        reasons.append(f"{when}: load {load:.2f}, expected {expected_load:.2f}")
    other_cpus = busy_cpus - own_cpus
    if other_cpus > BUSY_MARGIN:
        reasons.append(f"{when}: other work kept {other_cpus:.2f} CPUs busy (the whole machine "
                       f"{busy_cpus:.2f}, the benchmark {own_cpus:.2f})")
    return reasons


def own_cpu_s():
    """CPU seconds of this harness (every thread) and of the children it has
    reaped: the load generators (stress-ng with its workers, the churn's
    processes, wrk). The agents are reaped only after the phases, and are
    counted through their own accounts."""
    return sum(usage.ru_utime + usage.ru_stime
               for usage in (resource.getrusage(resource.RUSAGE_SELF),
                             resource.getrusage(resource.RUSAGE_CHILDREN)))


def loadavg_fields():
    """/proc/loadavg: the 1-, 5- and 15-minute load averages, "runnable
    now/threads", the last pid."""
    with open("/proc/loadavg") as loadavg:
        return loadavg.read().split()


def counted_tasks(pids, skip_tid):
    """Tasks of `pids` that the load average counts now: running or
    runnable (R) and in uninterruptible sleep (D), `skip_tid` left out."""
    count = 0
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            if int(tid) == skip_tid:
                continue
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as stat:
                    text = stat.read()
            except OSError:
                continue
            if text[text.rfind(")") + 2] in "RD":
                count += 1
    return count


class ExpectedLoad(threading.Thread):
    """The 1-minute load average the benchmark accounts for: once a second
    the tasks of this harness and of everything it started (agents, load
    generators) that the kernel counts, averaged as the kernel averages
    them. It starts from the load average at the start, when the machine
    was found idle: that tail of earlier work (the build just before, say)
    fades here as it fades in the kernel's figure. A daemon thread between
    start() and finish(); value() may be read from any thread."""

    def __init__(self):
        super().__init__(daemon=True)
        self._value = float(loadavg_fields()[0])
        self._lock = threading.Lock()
        self._done = threading.Event()

    def finish(self):
        self._done.set()
        self.join()

    def value(self):
        with self._lock:
            return self._value

    def run(self):
        me = threading.get_native_id()  # running only because it counts
        last = time.monotonic()
        while not self._done.wait(1.0):
            tasks = counted_tasks(process_tree(os.getpid()), me)
            now = time.monotonic()
            decay = math.exp(-(now - last) / LOAD_PERIOD_S)
            last = now
            with self._lock:
                self._value = self._value * decay + tasks * (1.0 - decay)


class HostWindow:
    """The whole machine over one phase beside the benchmark's own use:
    opened at the phase's start, closed at its end, read once the phase's
    load generators have been stopped and reaped. Used by one thread."""

    def __init__(self, expected_load):
        self._expected_load = expected_load
        self._busy0, self._total0 = host_busy()
        self._own_s0 = own_cpu_s()
        self._started = time.monotonic()

    def close(self):
        self._busy1, self._total1 = host_busy()
        self._elapsed = time.monotonic() - self._started
        self._loadavg = loadavg_fields()[0]
        self._expected_load_end = self._expected_load.value()

    def figures(self, agents_cpu_s):
        busy_cpus = (self._busy1 - self._busy0) / CLOCK_TICKS / self._elapsed
        own_cpus = (agents_cpu_s + own_cpu_s() - self._own_s0) / self._elapsed
        return {"busy_pct_of_machine": 100.0 * (self._busy1 - self._busy0)
                / max(1, self._total1 - self._total0),
                "loadavg": self._loadavg, "expected_load": self._expected_load_end,
                "busy_cpus": busy_cpus, "own_cpus": own_cpus}


def host_busy_reasons(when, host):
    return busy_reasons(when, float(host["loadavg"]), host["expected_load"], host["busy_cpus"],
                        host["own_cpus"])


def start_check():
    """busy_reasons before anything starts. The load average still holds
    the last minute (the build just before, among others), so this looks at
    the present only: the runnable tasks the kernel counts now (this reader
    among them), sampled for a few seconds, and the CPUs busy meanwhile."""
    busy0, _ = host_busy()
    own_s0 = own_cpu_s()
    started = time.monotonic()
    running = []
    while time.monotonic() - started < START_CHECK_S:
        running.append(int(loadavg_fields()[3].split("/")[0]))
        time.sleep(0.5)
    elapsed = time.monotonic() - started
    busy1, _ = host_busy()
    return busy_reasons("before the start", statistics.mean(running), 1.0,
                        (busy1 - busy0) / CLOCK_TICKS / elapsed,
                        (own_cpu_s() - own_s0) / elapsed)


class MachineBusy(Exception):
    """Other work ran beside the benchmark; its texts say where."""


def socket_inodes(tree):
    inodes = set()
    for pid in tree:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            pass
    return inodes


def _address(hex_text, family):
    address, port = hex_text.split(":")
    raw = bytes.fromhex(address)
    if family == socket.AF_INET:
        raw = raw[::-1]
    else:  # four little-endian 32-bit words
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
    return socket.inet_ntop(family, raw), int(port, 16)


def _loopback(text):
    return (text.startswith("127.") or text == "::1" or text.startswith("::ffff:127."))


def outside_sockets(tree):
    """Sockets of a process tree that listen on, are bound to or connect to
    an address other than loopback (an unconnected remote is all zeros)."""
    inodes = socket_inodes(tree)
    found = []
    for name, family in (("tcp", socket.AF_INET), ("udp", socket.AF_INET),
                         ("tcp6", socket.AF_INET6), ("udp6", socket.AF_INET6)):
        try:
            with open(f"/proc/net/{name}") as table:
                next(table)
                for line in table:
                    fields = line.split()
                    if fields[9] not in inodes:
                        continue
                    local, remote = _address(fields[1], family), _address(fields[2], family)
                    remote_unset = remote[1] == 0
                    if not _loopback(local[0]) or (not remote_unset and not _loopback(remote[0])):
                        found.append(f"{name} {local[0]}:{local[1]} -> {remote[0]}:{remote[1]}")
        except OSError:
            pass
    return found


class Sampler:
    """Once a second: each agent's memory; the pollers of the agents that
    collect when asked. Runs on its own daemon thread."""

    def __init__(self, agents):
        self.agents = agents
        self.samples = {agent.name: [] for agent in agents}
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._sample, daemon=True)]
        for agent in agents:
            if agent.poll_path:
                self._threads.append(threading.Thread(target=self._poll, args=(agent,),
                                                      daemon=True))

    def start(self):
        for thread in self._threads:
            thread.start()

    def finish(self):
        self._stop.set()
        for thread in self._threads:
            thread.join()

    def take(self):
        """The memory samples since the last take."""
        with self._lock:
            taken = self.samples
            self.samples = {agent.name: [] for agent in self.agents}
        return taken

    def _sample(self):
        while not self._stop.is_set():
            for agent in self.agents:
                figures = memory_kb(agent.tree())
                with self._lock:
                    self.samples[agent.name].append(figures)
            self._stop.wait(1.0)

    def _poll(self, agent):
        while not self._stop.is_set():
            started = time.monotonic()
            if http_get(agent.port, agent.poll_path, timeout=10.0) == 200:
                agent.polls += 1
            self._stop.wait(max(0.0, 1.0 - (time.monotonic() - started)))


# --- phases ----------------------------------------------------------------------------------

class Work:
    def __init__(self, directory):
        self.dir = directory
        self._logs = []

    def log(self, name):
        sink = open(os.path.join(self.dir, f"{name}.log"), "ab")
        self._logs.append(sink)
        return sink

    def close(self):
        for sink in self._logs:
            sink.close()


def cpu_sets(count):
    """(agents' CPUs, load generators' CPUs) for taskset."""
    if count <= 2:
        return "0", str(count - 1)
    return "0,1", f"2-{count - 1}"


# The load phases, in the order a run goes through them (HTTP follows).
PHASES = ("idle", "sleeping", "busy", "churn")


def run_phase(name, seconds, agents, accounts, sampler, load_cpus, work, expected_load):
    """Runs one phase and returns ({agent: figures}, the machine's figures)."""
    load = None
    if name == "busy":
        load = subprocess.Popen(["taskset", "-c", load_cpus, "stress-ng", "--cpu", "2", "--vm", "1",
                                 "--vm-bytes", "512M", "--hdd", "1", "--timeout", f"{seconds}s",
                                 "--temp-path", work.dir],
                                stdout=work.log("stress-ng"), stderr=subprocess.STDOUT)
    elif name == "sleeping":
        load = ProcessChurn(per_second=0, cpus=load_cpus)
        load.start()
    elif name == "churn":
        load = ProcessChurn(cpus=load_cpus)
        load.start()
    trees = {agent.name: agent.tree() for agent in agents}
    start_ns = {agent.name: accounts[agent.name].ns(trees[agent.name]) for agent in agents}
    start_polls = {agent.name: agent.polls for agent in agents}
    for agent in agents:
        if isinstance(agent, Kestrune):
            agent.mark()
    window = HostWindow(expected_load)
    sampler.take()
    started = time.monotonic()
    end = started + seconds
    while time.monotonic() < end:
        # Sampled through the phase so the /proc form sees most processes.
        for agent in agents:
            accounts[agent.name].ns(agent.tree())
        time.sleep(min(1.0, max(0.0, end - time.monotonic())))
    elapsed = time.monotonic() - started
    window.close()
    memory = sampler.take()
    figures = {}
    for agent in agents:
        used_s = (accounts[agent.name].ns(agent.tree()) - start_ns[agent.name]) / 1e9
        if isinstance(agent, Kestrune):
            cycles = agent.cycles(elapsed)
        elif agent.poll_path:
            cycles = agent.polls - start_polls[agent.name]
        else:
            cycles = agent.cycles(elapsed)
        rss = [m[0] for m in memory[agent.name]] or [0]
        pss = [m[1] for m in memory[agent.name]] or [0]
        figures[agent.name] = {
            "cpu_s": used_s, "cpu_pct": 100.0 * used_s / elapsed, "cycles": cycles,
            "cpu_ms_per_cycle": 1000.0 * used_s / cycles if cycles else None,
            "rss_mb_median": statistics.median(rss) / 1024, "rss_mb_max": max(rss) / 1024,
            "pss_mb_median": statistics.median(pss) / 1024, "pss_mb_max": max(pss) / 1024,
        }
    if isinstance(load, ProcessChurn):
        load.finish()
    elif load is not None:
        stop_process(load)
    return figures, window.figures(sum(f["cpu_s"] for f in figures.values()))


def http_phase(agents, wrk_seconds, load_cpus):
    """wrk at 8 and 64 connections on every endpoint, with and without
    "Connection: close" (Kestrune closes every connection either way)."""
    rows = []
    for agent in agents:
        for path in agent.endpoints:
            for connections in (8, 64):
                for close in (False, True):
                    headers = ["Connection: close"] if close else []
                    result = run_wrk(agent.port, path, connections=connections,
                                     seconds=wrk_seconds, threads=2, latency=True,
                                     headers=headers, cpus=load_cpus)
                    result.update(agent=agent.name, path=path, connections=connections,
                                  connection_close=close)
                    rows.append(result)
                    print(f"  {agent.name} {path} c{connections}{' close' if close else ''}: "
                          f"{result['req_per_s']:.0f} req/s, p99 {result['p99_ms']} ms, "
                          f"non-2xx {result['non_2xx']}", flush=True)
    return rows


def check_sockets(agents):
    for agent in agents:
        found = outside_sockets(agent.tree())
        if found:
            raise RuntimeError(f"{agent.name} has sockets beyond loopback: {found}")


def agents_cpu_s(agents, accounts):
    return sum(accounts[agent.name].ns(agent.tree()) for agent in agents) / 1e9


def check_host(args, run_number, phase, host, busy):
    """Adds the phase's busy_reasons to `busy`; raises MachineBusy on the
    first unless --allow-busy was given."""
    reasons = host_busy_reasons(f"run {run_number}, {phase}", host)
    if reasons and not args.allow_busy:
        raise MachineBusy(reasons)
    busy.extend(reasons)


def one_run(args, run_number, work, cpus, expected_load):
    agent_cpus, load_cpus = cpus
    agents = [Kestrune(args.bin), Netdata(), NodeExporter(), Glances()]
    agents = [a for a in agents if a.name in args.agents]
    accounts = {agent.name: CpuAccount(f"{agent.name}-{run_number}") for agent in agents}
    sampler = None
    phases, http_rows, hosts, busy = {}, [], {}, []
    try:
        for agent in agents:
            prefix = accounts[agent.name].prefix() + ["taskset", "-c", agent_cpus]
            agent.start(prefix, work)
            print(f"run {run_number}: {agent.name} pid {agent.pid()} on port {agent.port}",
                  flush=True)
        sampler = Sampler(agents)
        sampler.start()
        time.sleep(args.warmup)
        check_sockets(agents)
        for phase in PHASES:
            print(f"run {run_number}: phase {phase} ({args.phase_seconds} s)", flush=True)
            phases[phase], hosts[phase] = run_phase(phase, args.phase_seconds, agents, accounts,
                                                    sampler, load_cpus, work, expected_load)
            check_sockets(agents)
            check_host(args, run_number, phase, hosts[phase], busy)
        print(f"run {run_number}: phase http", flush=True)
        start_s = agents_cpu_s(agents, accounts)
        window = HostWindow(expected_load)
        http_rows = http_phase(agents, args.wrk_seconds, load_cpus)
        window.close()
        hosts["http"] = window.figures(agents_cpu_s(agents, accounts) - start_s)
        check_sockets(agents)
        check_host(args, run_number, "http", hosts["http"], busy)
    finally:
        if sampler is not None:
            sampler.finish()
        for agent in agents:
            if isinstance(agent, Kestrune) and agent.stream is not None:
                agent.stream.finish()
            if agent.process is not None:
                stop_process(agent.process)
        for account in accounts.values():
            account.remove()
    return phases, http_rows, hosts, busy


# --- instructions per cycle -----------------------------------------------------------------

def callgrind_total(path):
    with open(path) as out:
        for line in out:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    return None


def callgrind_service(args, work, agent_cpus):
    """Instructions of the service per collection cycle, counted over
    `args.cycles` cycles after a few to settle, with the companion left
    out (it runs natively and is measured in the phases)."""
    root = tempfile.mkdtemp(prefix="kestrune-callgrind-", dir=work.dir)
    seed_ui(root)
    install = os.path.join(root, "install")
    os.makedirs(os.path.join(install, "LHM"))
    for name in ("KestruneService", "kestrune-sc"):
        shutil.copy2(os.path.join(args.bin, name), install)
    shutil.copy2(os.path.join(args.bin, "LHM", "KestruneLHMService"), os.path.join(install, "LHM"))
    config = os.path.join(root, "Kestrune", "config")
    os.makedirs(config)
    with open(os.path.join(config, "kestrune.conf"), "w") as conf:
        conf.write("# Kestrune configuration file\nLOG_LEVEL_GRPC_SERVER=DEBUG\n")
    out_pattern = os.path.join(work.dir, "callgrind.out.%p")
    command = ["taskset", "-c", agent_cpus, "valgrind", "--tool=callgrind", "--trace-children=yes",
               "--trace-children-skip=*KestruneLHMService*", f"--callgrind-out-file={out_pattern}",
               os.path.join(install, "kestrune-sc"), "run", "KestruneService"]
    process = subprocess.Popen(command, env=dict(os.environ, ProgramData=root),
                               stdout=work.log("callgrind"), stderr=subprocess.STDOUT)
    settle = 3
    counted, dumped = 0, []
    try:
        def completed():
            total = 0
            for log in glob.glob(os.path.join(root, "Kestrune", "log", "**", "*"), recursive=True):
                if os.path.isfile(log):
                    with open(log, errors="replace") as text:
                        total += text.read().count("[BACKGROUND] Collection completed")
            return total

        deadline = time.monotonic() + 900
        while completed() < settle and process.poll() is None and time.monotonic() < deadline:
            time.sleep(1.0)
        if completed() < settle:
            raise RuntimeError(f"fewer than {settle} cycles under callgrind")
        subprocess.run(["callgrind_control", "-z", str(process.pid)], check=True,
                       capture_output=True)
        zeroed = seen = completed()
        # A dump after every cycle: a service that stops itself under the
        # tool (see below) still leaves the cycles it completed counted.
        deadline = time.monotonic() + 60 * args.cycles
        while counted < args.cycles and process.poll() is None and time.monotonic() < deadline:
            now = completed()
            if now > seen:
                seen = now
                dump = subprocess.run(["callgrind_control", "-d", str(process.pid)],
                                      capture_output=True)
                if dump.returncode != 0:
                    break
                counted = now - zeroed
                dumped.append(counted)
            time.sleep(0.5)
    finally:
        stop_process(process, timeout=120)
    # The numbered files are the dumps asked for, in order; the one without
    # a number is written at exit.
    dumps = sorted(glob.glob(os.path.join(work.dir, f"callgrind.out.{process.pid}.*")),
                   key=lambda path: int(path.rsplit(".", 1)[1]))[:len(dumped)]
    instructions = sum(callgrind_total(d) or 0 for d in dumps)
    with open(os.path.join(work.dir, "callgrind.log"), errors="replace") as log:
        text = log.read()
    # valgrind 3.19 has no pidfd_open (syscall 434): the service cannot
    # start its companion under it and stops at the end of its grace period.
    companion = ("not started: valgrind lacks pidfd_open"
                 if "unhandled amd64-linux syscall: 434" in text else "skipped, ran natively")
    return {"instructions": instructions, "cycles": counted,
            "per_cycle": instructions / counted if counted else None, "companion": companion}


def callgrind_floor(args, work):
    out = os.path.join(work.dir, "callgrind.floor")
    subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=ScanProcOnce",
                    f"--callgrind-out-file={out}", args.floor, "1"],
                   check=True, capture_output=True)
    processes = len([e for e in os.listdir("/proc") if e.isdigit()])
    return {"instructions": callgrind_total(out), "processes": processes}


def collector_cycles(args, work, agent_cpus):
    """The process collector's processor time per update against the floor's
    per bare pass, at idle and with 1,000 sleeping processes, from the
    collector program (the real collector, natively)."""
    results = []
    # Its log goes under a data root of its own, as the service's does.
    env = dict(os.environ, ProgramData=tempfile.mkdtemp(prefix="kestrune-collector-", dir=work.dir))
    for label, sleepers in (("idle", 0), ("sleeping", 1000)):
        load = ProcessChurn(sleepers=sleepers, per_second=0) if sleepers else None
        if load:
            load.start()
        try:
            out = subprocess.run(["taskset", "-c", agent_cpus, args.collector,
                                  str(args.collector_updates)],
                                 check=True, capture_output=True, text=True, env=env).stdout
        finally:
            if load:
                load.finish()
        with open(os.path.join(work.dir, f"collector-{label}.txt"), "w") as sink:
            sink.write(out)
        fields = out.split()
        values = dict(zip(fields[0::2], fields[1::2]))
        results.append({"phase": label, "processes": int(values["processes"]),
                        "update_ms": float(values["update_ms"]), "floor_ms": float(values["floor_ms"]),
                        "ratio": float(values["ratio"])})
    return results


# --- the report --------------------------------------------------------------------------------

def machine():
    model = ""
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as info:
        mem_kb = int(info.readline().split()[1])
    debian = open("/etc/debian_version").read().strip() if os.path.exists("/etc/debian_version") else ""
    return {"cpu": model, "cpus": os.cpu_count(), "memory_gib": round(mem_kb / 1024 / 1024, 1),
            "kernel": platform.release(), "debian": debian}


def versions():
    found = {}
    for package in PEER_PACKAGES:
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                             capture_output=True, text=True)
        found[package] = out.stdout.strip() or "not installed"
    return found


def median_of(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=2):
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:,.{digits}f}"
    return f"{value:,}"


def ratio(a, b):
    return a / b if a is not None and b else None


def report(runs, callgrind, floor, meta, args, busy, collector=None):
    """The Markdown table (medians over the runs) and the ratios, headed by
    BUSY_NOTE and its reasons when other work ran beside the benchmark."""
    agents = args.agents
    phase_median = {}
    for phase in PHASES:
        for agent in agents:
            rows = [run["phases"][phase][agent] for run in runs if phase in run["phases"]]
            phase_median[(phase, agent)] = {key: median_of([r[key] for r in rows])
                                            for key in rows[0]} if rows else {}
    http_median = {}
    keys = {(r["agent"], r["path"], r["connections"], r["connection_close"])
            for run in runs for r in run["http"]}
    for key in sorted(keys, key=lambda k: (agents.index(k[0]), k[1], k[2], k[3])):
        rows = [r for run in runs for r in run["http"]
                if (r["agent"], r["path"], r["connections"], r["connection_close"]) == key]
        http_median[key] = {field: median_of([r[field] for r in rows])
                            for field in ("req_per_s", "p50_ms", "p99_ms", "latency_max_ms",
                                          "non_2xx", "connect_errors", "read_errors", "timeouts")}

    lines = ["# Benchmark results", ""]
    if busy:
        lines += [f"**{BUSY_NOTE}**", ""] + [f"- {reason}" for reason in busy] + [""]
    lines += [f"Date: {meta['date']}", "",
              f"Machine: {meta['machine']['cpu']}, {meta['machine']['cpus']} CPUs, "
              f"{meta['machine']['memory_gib']} GiB, kernel {meta['machine']['kernel']}, "
              f"Debian {meta['machine']['debian']}", "",
              "Peers: " + ", ".join(f"{p} {v}" for p, v in meta["versions"].items()), "",
              f"Runs: {len(runs)} (medians), warm-up {args.warmup} s, phases {args.phase_seconds} s, "
              f"wrk {args.wrk_seconds} s per load; agents on CPUs {meta['cpus'][0]}, "
              f"load generators on {meta['cpus'][1]}; CPU accounting: {meta['accounting']}.", ""]
    lines += ["## Machine load besides the agents", "",
              "| run | phase | whole machine busy (% of all CPUs) | 1-min load average "
              "| expected load | CPUs busy | the benchmark's CPUs |",
              "|---|---|---|---|---|---|---|"]
    for number, run in enumerate(runs, 1):
        for phase, host in run["hosts"].items():
            lines.append(f"| {number} | {phase} | {fmt(host['busy_pct_of_machine'], 1)} | "
                         f"{host['loadavg']} | {fmt(host['expected_load'])} | {fmt(host['busy_cpus'])} | "
                         f"{fmt(host['own_cpus'])} |")
    lines += ["", "## Per agent and phase", "",
              "| agent | phase | CPU % of one core | cycles | CPU ms per cycle | RSS MB median / max "
              "| PSS MB median / max |", "|---|---|---|---|---|---|---|"]
    for agent in agents:
        for phase in PHASES:
            f = phase_median[(phase, agent)]
            if not f:
                continue
            lines.append(f"| {agent} | {phase} | {fmt(f['cpu_pct'])} | {fmt(f['cycles'], 0)} | "
                         f"{fmt(f['cpu_ms_per_cycle'])} | {fmt(f['rss_mb_median'], 1)} / "
                         f"{fmt(f['rss_mb_max'], 1)} | {fmt(f['pss_mb_median'], 1)} / "
                         f"{fmt(f['pss_mb_max'], 1)} |")
    lines += ["", "## HTTP", "",
              "| agent | path | connections | Connection: close | req/s | p50 ms | p99 ms | max ms "
              "| non-2xx | socket errors |", "|---|---|---|---|---|---|---|---|---|---|"]
    for key, f in http_median.items():
        errors = sum(f[k] or 0 for k in ("connect_errors", "read_errors", "timeouts"))
        lines.append(f"| {key[0]} | `{key[1]}` | {key[2]} | {'yes' if key[3] else 'no'} | "
                     f"{fmt(f['req_per_s'], 0)} | {fmt(f['p50_ms'])} | {fmt(f['p99_ms'])} | "
                     f"{fmt(f['latency_max_ms'])} | {fmt(f['non_2xx'], 0)} | {fmt(errors, 0)} |")

    def http(agent, path, close, field):
        return http_median.get((agent, path, 64, close), {}).get(field)

    peers = [a for a in agents if a != "kestrune"]
    lines += ["", "## Ratios", "",
              "| ratio | value |", "|---|---|"]
    idle_k, idle_n = phase_median.get(("idle", "kestrune"), {}), phase_median.get(("idle", "netdata"), {})
    lines.append("| Kestrune / netdata CPU per second of collection (idle) | "
                 f"{fmt(ratio(idle_k.get('cpu_pct'), idle_n.get('cpu_pct')))} |")
    lines.append("| Kestrune / netdata PSS (idle, median) | "
                 f"{fmt(ratio(idle_k.get('pss_mb_median'), idle_n.get('pss_mb_median')))} |")
    sleep_k = phase_median.get(("sleeping", "kestrune"), {})
    sleep_n = phase_median.get(("sleeping", "netdata"), {})
    lines.append("| Kestrune / netdata CPU per second of collection (1,000 sleeping processes) | "
                 f"{fmt(ratio(sleep_k.get('cpu_pct'), sleep_n.get('cpu_pct')))} |")
    lines.append("| Kestrune / netdata PSS (1,000 sleeping processes, median) | "
                 f"{fmt(ratio(sleep_k.get('pss_mb_median'), sleep_n.get('pss_mb_median')))} |")
    netdata_path = PEER_ENDPOINTS["netdata"]
    for path in ("/api/sensors", "/api/processes/cpu"):
        for close in (False, True):
            label = f"`{path}`" + (", Connection: close" if close else "")
            lines.append(f"| Kestrune / netdata req/s at 64 connections ({label}) | "
                         f"{fmt(ratio(http('kestrune', path, close, 'req_per_s'), http('netdata', netdata_path, close, 'req_per_s')))} |")
            peer_p99 = [http(p, PEER_ENDPOINTS[p], close, "p99_ms") for p in peers]
            peer_rate = [http(p, PEER_ENDPOINTS[p], close, "req_per_s") for p in peers]
            best_p99 = min((v for v in peer_p99 if v is not None), default=None)
            best_rate = max((v for v in peer_rate if v is not None), default=None)
            lines.append(f"| Kestrune / best peer HTTP p99 at 64 connections ({label}) | "
                         f"{fmt(ratio(http('kestrune', path, close, 'p99_ms'), best_p99))} |")
            lines.append(f"| Kestrune / best peer req/s at 64 connections ({label}) | "
                         f"{fmt(ratio(http('kestrune', path, close, 'req_per_s'), best_rate))} |")
            lines.append(f"| Kestrune's own p99 at 64 connections ({label}), ms | "
                         f"{fmt(http('kestrune', path, close, 'p99_ms'))} |")
    for row in collector or []:
        lines.append(f"| Kestrune's process collector, CPU per update / the floor ({row['phase']}, "
                     f"{row['processes']:,} processes) | {fmt(row['ratio'])} |")
    if callgrind and floor:
        lines.append("| Kestrune's instructions per cycle / the floor | "
                     f"{fmt(ratio(callgrind['per_cycle'], floor['instructions']), 1)} |")
        lines += ["", f"Instructions per collection cycle: Kestrune {fmt(callgrind['per_cycle'], 0)} "
                  f"(callgrind, {callgrind['cycles']} cycles; companion {callgrind['companion']}); floor "
                  f"{fmt(floor['instructions'])} (one bare pass over /proc/<pid>/stat of "
                  f"{floor['processes']} processes)."]
    if collector:
        lines += ["", "Process collector per update (the list refresh and the CPU, memory and GPU "
                  "passes, natively; processor time of user and kernel), against one bare pass over "
                  "/proc/<pid>/stat right after it: " + "; ".join(
                      f"{row['phase']}, {row['processes']:,} processes: {fmt(row['update_ms'])} ms "
                      f"against {fmt(row['floor_ms'])} ms" for row in collector) + "."]
    return "\n".join(lines) + "\n"


BUSY_NOTE = ("Measured on a busy machine (--allow-busy): other work ran beside the benchmark, so "
             "these figures are not trustworthy.")


def write_busy_line(sink, busy):
    """The line before a CSV's header when other work ran beside the
    benchmark."""
    if busy:
        sink.write(f"# {BUSY_NOTE} {'; '.join(busy)}.\n")


def write_csvs(runs, busy, out_dir):
    with open(os.path.join(out_dir, "phases.csv"), "w", newline="") as sink:
        write_busy_line(sink, busy)
        writer = None
        for number, run in enumerate(runs, 1):
            for phase, by_agent in run["phases"].items():
                for agent, figures in by_agent.items():
                    row = dict(run=number, phase=phase, agent=agent, **figures)
                    if writer is None:
                        writer = csv.DictWriter(sink, fieldnames=list(row))
                        writer.writeheader()
                    writer.writerow(row)
    with open(os.path.join(out_dir, "http.csv"), "w", newline="") as sink:
        write_busy_line(sink, busy)
        writer = None
        for number, run in enumerate(runs, 1):
            for result in run["http"]:
                row = dict(run=number, **result)
                if writer is None:
                    writer = csv.DictWriter(sink, fieldnames=list(row))
                    writer.writeheader()
                writer.writerow(row)


def refuse(reasons, what):
    print(f"peers.py: the machine is busy with other work, so the figures would not be "
          f"trustworthy; {what}:", file=sys.stderr)
    for reason in reasons:
        print(f"  {reason}", file=sys.stderr)
    print("Run it on an idle machine, or give --allow-busy to write results marked as measured "
          "on a busy machine.", file=sys.stderr)
    return 3


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default="build/release/bin")
    parser.add_argument("--floor", default="build/bench/proc_scan_floor")
    parser.add_argument("--out", default="build/bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--warmup", type=int, default=60)
    parser.add_argument("--phase-seconds", type=int, default=120)
    parser.add_argument("--wrk-seconds", type=int, default=30)
    parser.add_argument("--cycles", type=int, default=60, help="cycles counted under callgrind")
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--collector", default="build/release/bin/kestrune_collector_cycle")
    parser.add_argument("--collector-updates", type=int, default=20,
                        help="updates the process collector is timed over, in each of two phases")
    parser.add_argument("--agents", default="kestrune,netdata,node_exporter,glances")
    parser.add_argument("--allow-busy", action="store_true",
                        help="write results even when other work ran beside the benchmark, "
                             "marked as such")
    args = parser.parse_args()
    args.agents = args.agents.split(",")
    service_harness.raise_descriptor_limit()

    busy = start_check()
    if busy and not args.allow_busy:
        return refuse(busy, "not started")
    for reason in busy:
        print(f"peers.py: busy, going on with --allow-busy: {reason}", file=sys.stderr, flush=True)
    expected_load = ExpectedLoad()
    expected_load.start()
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    out_dir = os.path.abspath(os.path.join(args.out, stamp))
    os.makedirs(out_dir)
    work = Work(out_dir)
    cpus = cpu_sets(os.cpu_count())
    accounting_probe = CpuAccount("probe")
    accounting = (f"cgroup {accounting_probe.kind}" if accounting_probe.path
                  else "/proc/<pid>/stat of the process tree")
    accounting_probe.remove()
    meta = {"date": datetime.date.today().isoformat(), "machine": machine(),
            "versions": versions(), "cpus": cpus, "accounting": accounting}
    print(f"benchmark output in {out_dir}", flush=True)
    runs, callgrind, floor, collector = [], None, None, None
    refused = False
    try:
        for number in range(1, args.runs + 1):
            phases, http_rows, hosts, run_busy = one_run(args, number, work, cpus, expected_load)
            busy += run_busy
            runs.append({"phases": phases, "http": http_rows, "hosts": hosts, "busy": run_busy})
            write_csvs(runs, busy, out_dir)
        if not args.no_callgrind and "kestrune" in args.agents:
            print("callgrind: the service's instructions per cycle", flush=True)
            callgrind = callgrind_service(args, work, cpus[0])
            floor = callgrind_floor(args, work)
        if "kestrune" in args.agents:
            print("the process collector's CPU per update against the floor", flush=True)
            collector = collector_cycles(args, work, cpus[0])
    except MachineBusy as found:
        refused = True
        for name in ("phases.csv", "http.csv"):  # of the runs before
            if os.path.exists(os.path.join(out_dir, name)):
                os.remove(os.path.join(out_dir, name))
        return refuse(busy + found.args[0],
                      f"stopped, no results written (the agents' logs stay in {out_dir})")
    finally:
        expected_load.finish()
        work.close()
        if not refused:
            with open(os.path.join(out_dir, "run.json"), "w") as sink:
                json.dump({"machine_busy": busy, "meta": meta, "runs": runs, "callgrind": callgrind,
                           "floor": floor, "collector": collector}, sink, indent=2)
    text = report(runs, callgrind, floor, meta, args, busy, collector)
    with open(os.path.join(out_dir, "RESULTS.md"), "w") as sink:
        sink.write(text)
    print(text)
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
