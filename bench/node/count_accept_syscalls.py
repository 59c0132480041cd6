#!/usr/bin/env python3
"""Counts the listener's system calls per accepted call, and how many of a burst of telnet
callers got the name prompt, and how soon.

A fresh demo system directory is laid out (pexhost demo --into), its SSH port taken away,
and `pexhost serve` started on it under strace -c (the listener alone: its node processes
are not followed). CALLS callers then connect one after another, each waiting for the name
prompt and closing; then BURST callers connect at one moment. The listener is stopped with
SIGTERM. The same is done with one caller only, and the difference, divided by the calls,
is what one accepted call costs the listener (one call at a time: the worst case, as nothing
is shared between calls; for the burst, the same per call of it). With --baseline PEXHOST, another build is
measured the same way in the same run, for a figure side by side.

Usage: count_accept_syscalls.py --pexhost build/pexhost [--baseline OTHER] [--calls N] [--burst N]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from demo_system import lay_out_demo

GOAL_CALLS_PER_ACCEPT = 10
GOAL_BURST_P90_SECONDS = 1.0
PROMPT = b"Your name: "


def lay_out(pexhost, directory, nodes):
    lay_out_demo(pexhost, directory, {"Nodes": nodes, "NodesPerAddress": 250}, {"LoginSlots": 1000})


def call(port, source, timeout=30.0):
    """Seconds from the connect to the name prompt, or None when it did not come."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0)) as s:
            seen = b""
            while PROMPT not in seen:
                data = s.recv(4096)
                if not data:
                    return None
                seen += data
            return time.monotonic() - start
    except OSError:
        return None


def serve(pexhost, directory, calls, burst):
    """(system calls of the listener, prompt times of the burst)."""
    counts = os.path.join(directory, "strace.txt")
    process = subprocess.Popen(["strace", "-c", "-o", counts, pexhost, "serve", "--sysdir", directory,
                                "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = process.stdout.readline().decode()
    found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
    if not found:
        process.kill()
        sys.exit("count_accept_syscalls: serve did not start: %s %s" % (line, process.stderr.read().decode()))
    port = int(found.group(1))
    for number in range(calls):
        # Callers from many addresses, as on the Internet: each address within its limits.
        if call(port, "127.0.%d.%d" % (1 + number // 200, 1 + number % 200)) is None:
            sys.exit("count_accept_syscalls: caller %d got no name prompt" % number)
    times = []
    if burst:
        results = [None] * burst
        gate = threading.Barrier(burst)

        def one(index):
            gate.wait()
            results[index] = call(port, "127.1.%d.%d" % (1 + index // 200, 1 + index % 200))
        threads = [threading.Thread(target=one, args=(i,)) for i in range(burst)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        times = results
    # SIGTERM to the listener itself (strace's child), which logs its callers off and ends.
    with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
        listener = int(f.read().split()[0])
    os.kill(listener, signal.SIGTERM)
    process.wait(timeout=60)
    total = 0
    with open(counts) as f:
        for row in f:
            fields = row.split()
            if len(fields) >= 5 and fields[-1] == "total":
                total = int(fields[2]) if len(fields) == 5 else int(fields[3])
    return total, times


def measure(pexhost, label, calls, burst, keep):
    work = tempfile.mkdtemp(prefix="accept-syscalls-")
    try:
        quiet = os.path.join(work, "quiet")
        busy = os.path.join(work, "busy")
        burst_directory = os.path.join(work, "burst")
        for directory in (quiet, busy, burst_directory):
            lay_out(pexhost, directory, max(250, burst))
        # Each run starts with one call of its own: the first call after the start looks at the
        # lock of every node number once, which the figure per call leaves out.
        none, _ = serve(pexhost, quiet, 1, 0)
        some, _ = serve(pexhost, busy, 1 + calls, 0)
        at_once, times = serve(pexhost, burst_directory, 1, burst)
        per_call = (some - none) / calls
        got = sorted(t for t in times if t is not None)
        p90 = got[int(len(got) * 0.9) - 1] if got else float("inf")
        print("%-9s listener system calls per accepted call: %.1f (%d calls; %d with one, %d with them)"
              % (label, per_call, calls, none, some))
        if burst:
            print("%-9s %d telnet callers at once: %d got the name prompt, p50 %.3f s, p90 %.3f s; "
                  "%.1f listener system calls per call" % (label, burst, len(got), got[len(got) // 2] if got
                                                             else float("inf"), p90, (at_once - none) / burst))
        return per_call, len(got), p90
    finally:
        if keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pexhost", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--calls", type=int, default=100)
    parser.add_argument("--burst", type=int, default=200)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--smoke", action="store_true",
                        help="a few calls, only to show that it runs: the goals are printed, not enforced")
    arguments = parser.parse_args()
    if arguments.smoke:
        arguments.calls, arguments.burst = 5, 10
    if shutil.which("strace") is None:
        sys.exit("count_accept_syscalls: strace is missing (scripts/install-deps installs it)")
    if arguments.baseline:
        measure(arguments.baseline, "baseline", arguments.calls, arguments.burst, arguments.keep)
    per_call, got, p90 = measure(arguments.pexhost, "this", arguments.calls, arguments.burst, arguments.keep)
    failed = []
    if per_call > GOAL_CALLS_PER_ACCEPT:
        failed.append("%.1f system calls per accepted call (goal %d)" % (per_call, GOAL_CALLS_PER_ACCEPT))
    if arguments.burst and got < arguments.burst:
        failed.append("%d of %d callers got no name prompt" % (arguments.burst - got, arguments.burst))
    elif arguments.burst and p90 > GOAL_BURST_P90_SECONDS:
        failed.append("%d of %d prompts, p90 %.3f s (goal: all, under %.0f s)"
                      % (got, arguments.burst, p90, GOAL_BURST_P90_SECONDS))
    if arguments.smoke and got == arguments.burst:
        for goal in failed:
            print("count_accept_syscalls: goal not met in the smoke run: " + goal)
    elif failed:
        sys.exit("count_accept_syscalls: " + "; ".join(failed))


if __name__ == "__main__":
    main()
