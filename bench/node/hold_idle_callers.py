#!/usr/bin/env python3
"""Holds many idle callers on the nodes of one listener (1,000 by default) and measures what
they cost: the memory of a node (proportional and private, from /proc/PID/smaps_rollup), the
listener's CPU time while they log in and while they sit idle, and how soon a drop among them
is punished, against a drop on an otherwise empty system in the same run.

A fresh demo system directory is laid out (pexhost demo --into) with Nodes = CALLERS and room
for that many logins, and CALLERS users are added who share one password (hashed once, its
hash copied). `pexhost serve` is started, and the callers log in over telnet from addresses
of their own (127.1.x.y), a few dozen at a time, and stay at the menu. Then one of them drops
carrier (closes its connection) and the time until the log says its carrier was lost is
taken.

Usage: hold_idle_callers.py --pexhost build/pexhost [--callers N] [--idle SECONDS]
"""
import argparse
import concurrent.futures
import os
import resource
import shutil
import socket
import sys
import tempfile
import time

from demo_system import add_callers, lay_out_demo, read_until, start_serve, stop_serve

PASSWORD = "harbour42"
LOGIN_LIMIT = 60.0


def lay_out(pexhost, directory, callers):
    lay_out_demo(pexhost, directory, {"Nodes": callers, "NodesPerAddress": 1}, {"PasswordChecks": 8})
    add_callers(pexhost, directory, callers, PASSWORD)


def address(number):
    return "127.1.%d.%d" % (1 + number // 200, 1 + number % 200)


def log_in(port, number):
    connection = socket.create_connection(("127.0.0.1", port), timeout=LOGIN_LIMIT,
                                          source_address=(address(number), 0))
    if not read_until(connection, b"Your name: ", LOGIN_LIMIT):
        return None
    connection.sendall(b"Caller %d\r\n" % number)
    if not read_until(connection, b"Password: ", LOGIN_LIMIT):
        return None
    connection.sendall(PASSWORD.encode() + b"\r\n")
    if not read_until(connection, b"Your choice: ", LOGIN_LIMIT):
        return None
    return connection


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_kib(pid):
    """(proportional, private) resident KiB of one process."""
    proportional = private = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key == "Pss":
                proportional = int(value.split()[0])
            elif key in ("Private_Clean", "Private_Dirty"):
                private += int(value.split()[0])
    return proportional, private


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(word) for word in f.read().split()]


def drop_time(log_path, connection, name, limit=30.0):
    """Seconds from the caller's close to the log line of its lost carrier."""
    marker = "%s: carrier lost" % name
    start = time.monotonic()
    connection.close()
    while time.monotonic() - start < limit:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            if marker in f.read():
                return time.monotonic() - start
        time.sleep(0.005)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pexhost", required=True)
    parser.add_argument("--callers", type=int, default=1000)
    parser.add_argument("--idle", type=float, default=10.0)
    parser.add_argument("--smoke", action="store_true", help="20 callers for a second, only to show that it runs")
    arguments = parser.parse_args()
    if arguments.smoke:
        arguments.callers, arguments.idle = 20, 1.0
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="idle-callers-")
    directory = os.path.join(work, "bbs")
    serve = None
    try:
        lay_out(arguments.pexhost, directory, arguments.callers + 1)
        serve, port = start_serve(arguments.pexhost, directory, "hold_idle_callers")
        log_path = os.path.join(directory, "PEXHOST.LOG")

        # A drop on an otherwise empty system first: the usual time.
        alone = log_in(port, arguments.callers + 1)
        if alone is None:
            sys.exit("hold_idle_callers: the first caller did not reach the menu")
        usual = drop_time(log_path, alone, "Caller %d" % (arguments.callers + 1))
        print("a drop on an empty system: punished (carrier lost logged) %s"
              % ("after %.0f ms" % (usual * 1000) if usual is not None else "NOT within 30 s"))
        cpu_before = cpu_seconds(serve.pid)
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
            held = list(pool.map(lambda number: log_in(port, number), range(1, arguments.callers + 1)))
        logged_in_seconds = time.monotonic() - started
        cpu_logging_in = cpu_seconds(serve.pid) - cpu_before
        count = sum(1 for connection in held if connection is not None)
        print("%d of %d callers logged in and at the menu in %.1f s; the listener's CPU meanwhile %.2f s"
              % (count, arguments.callers, logged_in_seconds, cpu_logging_in))

        cpu_before = cpu_seconds(serve.pid)
        time.sleep(arguments.idle)
        cpu_idle = cpu_seconds(serve.pid) - cpu_before
        nodes = children(serve.pid)
        figures = [memory_kib(pid) for pid in nodes]
        listener_memory = memory_kib(serve.pid)
        proportional = sum(p for p, _ in figures) / max(1, len(figures))
        private = sum(q for _, q in figures) / max(1, len(figures))
        print("%d idle callers held for %.0f s: the listener's CPU %.3f s; a node %.2f MiB proportional, "
              "%.2f MiB of its own (all nodes %.0f MiB proportional); the listener %.1f MiB proportional"
              % (len(nodes), arguments.idle, cpu_idle, proportional / 1024, private / 1024,
                 sum(p for p, _ in figures) / 1024, listener_memory[0] / 1024))

        dropped = next((number for number, connection in enumerate(held, 1) if connection is not None), None)
        if dropped is not None:
            among = drop_time(log_path, held[dropped - 1], "Caller %d" % dropped)
            print("a drop among them: punished (carrier lost logged) %s"
                  % ("after %.0f ms" % (among * 1000) if among is not None else "NOT within 30 s"))
        failed = []
        if count < arguments.callers:
            failed.append("%d callers did not reach the menu" % (arguments.callers - count))
        if dropped is None or among is None:
            failed.append("the drop was not punished")
        for connection in held:
            if connection is not None:
                connection.close()
        if failed:
            sys.exit("hold_idle_callers: " + "; ".join(failed))
    finally:
        if serve is not None:
            stop_serve(serve)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
