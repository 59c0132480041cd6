#!/usr/bin/env python3
"""Logins at one moment: 250 telnet callers (by default), each from an address of its own
(127.2.x.y), start their logins together and each has its password checked for real. It
reports how many reached the menu, the time from the start to the menu (p50, p90, the
slowest) and the CPU time that pexhost serve and its nodes took for it all; a caller who did
not get there is shown with the step it stopped at and the log's lines about its call.

A fresh demo system directory is laid out (pexhost demo --into) with the demo's settings but
one: Nodes = CALLERS, so that every caller can have a node. NodesPerAddress (2), LoginSlots
(0: twice the nodes), PasswordChecks (0: from the machine's memory, at most 8), LoginTimeout
(60 s) and the rest of [Logins] stay the demo's defaults. CALLERS users are added who share
one password (hashed once, its hash copied, so that each login is still one whole Argon2id
check). Each caller's thread waits at a barrier until all are ready, then connects, answers
the name prompt and the password prompt, and waits for the menu.

Usage: logins_at_once.py --pexhost build/pexhost [--callers N] [--smoke]
"""
import argparse
import os
import re
import resource
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

from demo_system import add_callers, lay_out_demo, read_until, start_serve, stop_serve

PASSWORD = "harbour42"
# Longer than the demo's LoginTimeout: a caller the host gives up on is seen to be ended.
STEP_LIMIT = 90.0
STEPS = ("connect", "name prompt", "password prompt", "menu")


def address(number):
    return "127.2.%d.%d" % (1 + number // 200, 1 + number % 200)


class Login:
    """One caller's login: how far it got (an index into STEPS, the step it stopped at or
    len(STEPS) once at the menu), and the seconds from the barrier to the menu."""

    def __init__(self, number):
        self.number = number
        self.reached = 0
        self.seconds = None
        self.connection = None

    def run(self, port, barrier):
        barrier.wait()
        start = time.monotonic()
        try:
            self.connection = socket.create_connection(("127.0.0.1", port), timeout=STEP_LIMIT,
                                                       source_address=(address(self.number), 0))
        except OSError:
            return
        self.reached = 1
        if not read_until(self.connection, b"Your name: ", STEP_LIMIT):
            return
        self.reached = 2
        self.connection.sendall(b"Caller %d\r\n" % self.number)
        if not read_until(self.connection, b"Password: ", STEP_LIMIT):
            return
        self.reached = 3
        self.connection.sendall(PASSWORD.encode() + b"\r\n")
        if not read_until(self.connection, b"Your choice: ", STEP_LIMIT):
            return
        self.reached = len(STEPS)
        self.seconds = time.monotonic() - start


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, max(0, int(len(sorted_values) * fraction + 0.5) - 1))]


def log_lines_of(log_path, login):
    """The log's lines that name the caller or its address."""
    pattern = re.compile(r"(%s|Caller %d)(?!\d)" % (re.escape(address(login.number)), login.number))
    with open(log_path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n") for line in f if pattern.search(line)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pexhost", required=True)
    parser.add_argument("--callers", type=int, default=250)
    parser.add_argument("--smoke", action="store_true", help="20 callers, only to show that it runs")
    arguments = parser.parse_args()
    if arguments.smoke:
        arguments.callers = 20
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="logins-at-once-")
    directory = os.path.join(work, "bbs")
    serve = None
    logins = []
    try:
        lay_out_demo(arguments.pexhost, directory, {"Nodes": arguments.callers}, {})
        add_callers(arguments.pexhost, directory, arguments.callers, PASSWORD)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        serve, port = start_serve(arguments.pexhost, directory, "logins_at_once")

        logins = [Login(number) for number in range(1, arguments.callers + 1)]
        barrier = threading.Barrier(len(logins))
        threads = [threading.Thread(target=login.run, args=(port, barrier)) for login in logins]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

        times = sorted(login.seconds for login in logins if login.seconds is not None)
        print("%d logins at one moment from %d addresses: %d of %d reached the menu"
              % (len(logins), len(logins), len(times), len(logins)))
        if times:
            print("time to the menu: p50 %.2f s, p90 %.2f s, the slowest %.2f s (mean %.2f s)"
                  % (percentile(times, 0.5), percentile(times, 0.9), times[-1], statistics.mean(times)))
        # Logged off by the system, not dropped: no carrier handlers add to the time.
        stop_serve(serve)
        # The nodes are serve's children, waited for by it: their time is in serve's.
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        print("CPU of pexhost serve and its nodes: %.2f s user, %.2f s system"
              % (after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime))
        serve = None
        stopped = [login for login in logins if login.seconds is None]
        log_path = os.path.join(directory, "PEXHOST.LOG")
        for login in stopped[:10]:
            print("Caller %d (%s) got no %s; the log of its call:" % (login.number, address(login.number),
                                                                      STEPS[login.reached]))
            for line in log_lines_of(log_path, login):
                print("    " + line)
        if stopped:
            sys.exit("logins_at_once: %d of %d callers did not reach the menu" % (len(stopped), len(logins)))
    finally:
        for login in logins:
            if login.connection is not None:
                login.connection.close()
        if serve is not None:
            stop_serve(serve)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
