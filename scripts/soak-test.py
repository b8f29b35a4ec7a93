#!/usr/bin/python3
"""Soak test of the running service (run by scripts/soak-test.sh).

Usage: soak-test.py <bin dir> <hours> <output dir>

Runs the service of the release folder (`kestrune-sc run KestruneService`)
in a temporary data root for <hours>, with the first-run form completed,
under process churn (1,000 sleeping processes, 20 short-lived ones a
second), one "/api/stream" client that must see a telemetry event at least
every 5 s, and a 10-s wrk burst at 64 connections on "/api/sensors" and
"/api/processes/cpu" every 10 minutes. Every 60 s it writes VmRSS, threads
and open descriptors (log files excluded) of the service and of its
companion to samples.csv in the output folder.

It fails when, for the service or the companion, the least-squares slope
of VmRSS after the first hour exceeds 1 MB per hour, or when descriptors or
threads at the end exceed their first-hour maximum; and when the stream
client waits more than 5 s, a burst gets an answer other than 2xx or a
connection error, or the service ends on its own. In a run of an hour or
less, the first half stands in for the first hour.
"""

import csv
import json
import os
import shutil
import sys
import time

from service_harness import (ProcessChurn, StreamWatcher, companion_of, complete_first_run,
                             proc_stats, raise_descriptor_limit, run_wrk, seed_ui, start_service,
                             stop_process)

SAMPLE_SECONDS = 60
BURST_EVERY_SECONDS = 600
BURST_SECONDS = 10
BURST_CONNECTIONS = 64
BURST_PATHS = ("/api/sensors", "/api/processes/cpu")
MAX_EVENT_GAP_SECONDS = 5.0
MAX_SLOPE_KB_PER_HOUR = 1000.0  # 1 MB
WARM_SECONDS = 3600


def slope_per_hour(points):
    """Least-squares slope of (seconds, kB) points, in kB per hour."""
    if len(points) < 2:
        return 0.0
    n = len(points)
    mean_t = sum(t for t, _ in points) / n
    mean_v = sum(v for _, v in points) / n
    spread = sum((t - mean_t) ** 2 for t, _ in points)
    if spread == 0:
        return 0.0
    return sum((t - mean_t) * (v - mean_v) for t, v in points) / spread * 3600.0


def judge(samples, warm_seconds):
    """The failures of the samples' figures (see the module's text)."""
    failures, figures = [], {}
    for who in ("service", "companion"):
        rows = [s for s in samples if s[f"{who}_rss_kb"] is not None]
        early = [s for s in rows if s["elapsed_s"] <= warm_seconds]
        late = [s for s in rows if s["elapsed_s"] >= warm_seconds]
        if not early or not late:
            failures.append(f"{who}: too few samples to judge")
            continue
        slope = slope_per_hour([(s["elapsed_s"], s[f"{who}_rss_kb"]) for s in late])
        last = rows[-1]
        figures[who] = {
            "rss_slope_kb_per_hour": round(slope, 1),
            "rss_first_kb": rows[0][f"{who}_rss_kb"],
            "rss_last_kb": last[f"{who}_rss_kb"],
            "threads_first_hour_max": max(s[f"{who}_threads"] for s in early),
            "threads_end": last[f"{who}_threads"],
            "fds_first_hour_max": max(s[f"{who}_fds"] for s in early),
            "fds_end": last[f"{who}_fds"],
        }
        if slope > MAX_SLOPE_KB_PER_HOUR:
            failures.append(f"{who}: VmRSS grows {slope:.0f} kB/h after the first hour")
        for figure in ("threads", "fds"):
            if figures[who][f"{figure}_end"] > figures[who][f"{figure}_first_hour_max"]:
                failures.append(f"{who}: {figure} at the end {figures[who][f'{figure}_end']} "
                                f"above the first hour's maximum "
                                f"{figures[who][f'{figure}_first_hour_max']}")
    return failures, figures


def sample(service_pid, started):
    row = {"time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
           "elapsed_s": round(time.monotonic() - started)}
    companion = companion_of(service_pid)
    for who, pid in (("service", service_pid), ("companion", companion)):
        try:
            rss, threads, fds = proc_stats(pid) if pid else (None, None, None)
        except OSError:  # the companion ended between the lookup and the read
            rss, threads, fds = None, None, None
        row.update({f"{who}_pid": pid, f"{who}_rss_kb": rss,
                    f"{who}_threads": threads, f"{who}_fds": fds})
    return row


def main():
    bin_dir, hours, out_dir = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    duration = hours * 3600.0
    warm_seconds = min(WARM_SECONDS, duration / 2)
    raise_descriptor_limit()
    os.makedirs(out_dir, exist_ok=True)
    root = os.path.join(out_dir, "data")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    root = os.path.abspath(root)
    failures, samples, bursts = [], [], []
    server = churn = stream = None
    try:
        churn = ProcessChurn()
        churn.start()
        seed_ui(root)
        server, port = start_service(bin_dir, root)
        print(f"service pid {server.pid} on port {port}; soak of {hours:g} h", flush=True)
        status = complete_first_run(port, "Soak Test", "Soak Runner")
        if status != 200:
            failures.append(f"first-run answered {status}")
        stream = StreamWatcher(port)
        stream.start()

        started = time.monotonic()
        next_sample = started
        next_burst = started + BURST_EVERY_SECONDS
        columns = None
        with open(os.path.join(out_dir, "samples.csv"), "w", newline="") as sink:
            while time.monotonic() - started < duration:
                if server.poll() is not None:
                    failures.append(f"the service ended on its own ({server.returncode})")
                    break
                now = time.monotonic()
                if now >= next_sample:
                    row = sample(server.pid, started)
                    row["max_event_gap_s"] = round(stream.max_event_gap, 1)
                    samples.append(row)
                    if columns is None:
                        columns = list(row)
                        writer = csv.DictWriter(sink, fieldnames=columns)
                        writer.writeheader()
                    writer.writerow(row)
                    sink.flush()
                    next_sample += SAMPLE_SECONDS
                if now >= next_burst:
                    for path in BURST_PATHS:
                        result = run_wrk(port, path, connections=BURST_CONNECTIONS,
                                         seconds=BURST_SECONDS, latency=True)
                        result.update(elapsed_s=round(now - started), path=path)
                        bursts.append(result)
                        print(f"burst {path}: {result['req_per_s']:.0f} req/s, "
                              f"p99 {result['p99_ms']} ms, non-2xx {result['non_2xx']}, "
                              f"connect errors {result['connect_errors']}, "
                              f"timeouts {result['timeouts']}", flush=True)
                        # A burst nobody answered, or whose requests timed
                        # out, failed as surely as one answered with errors.
                        if (result["non_2xx"] or result["connect_errors"] or result["timeouts"]
                                or result["requests"] == 0):
                            failures.append(f"burst on {path} at {result['elapsed_s']} s: "
                                            f"{result['requests']} requests, "
                                            f"{result['non_2xx']} non-2xx, "
                                            f"{result['connect_errors']} connect errors, "
                                            f"{result['timeouts']} timeouts")
                    next_burst += BURST_EVERY_SECONDS
                time.sleep(max(0.0, min(next_sample, next_burst, started + duration)
                               - time.monotonic()))
            # The sample at the very end is the one the end figures are read from.
            if server.poll() is None:
                samples.append(dict(sample(server.pid, started),
                                    max_event_gap_s=round(stream.max_event_gap, 1)))
                if columns:
                    writer.writerow(samples[-1])

        stream.finish()
        if stream.events == 0:
            failures.append("the stream client saw no telemetry event")
        elif stream.max_event_gap > MAX_EVENT_GAP_SECONDS:
            failures.append(f"the stream client waited {stream.max_event_gap:.1f} s for an event")
        judged, figures = judge(samples, warm_seconds)
        failures += judged
        code = stop_process(server)
        if code != 0:
            failures.append(f"the service exited with {code}")
    finally:
        if server is not None:
            stop_process(server)
        if churn is not None:
            churn.finish()

    summary = {"hours": hours, "samples": len(samples), "warm_seconds": warm_seconds,
               "max_event_gap_s": round(stream.max_event_gap, 1) if stream else None,
               "events": stream.events if stream else 0,
               "processes_spawned": churn.spawned if churn else 0,
               "figures": figures if samples else {}, "bursts": bursts, "failures": failures}
    with open(os.path.join(out_dir, "summary.json"), "w") as sink:
        json.dump(summary, sink, indent=2)
    print(json.dumps(summary["figures"], indent=2))
    for failure in failures:
        print("FAIL:", failure)
    print("soak test", "FAILED" if failures else "passed")
    if not failures:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
