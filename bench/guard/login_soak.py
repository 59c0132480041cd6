#!/usr/bin/env python3
"""Soak run of the login protections: the real pexhost serve on a scratch copy of the demo
system with the default [Logins] settings, password guessers over loopback, and the real
caller logging in from another address every few seconds. Prints what the guessers got
(password checks per minute, from the log), how many of their calls were turned away, and
how the real caller was served.

    bench/guard/login_soak.py [--build build] [--seconds 60] [--connections 16] [--addresses 32]

Two runs: every guesser from one address (127.0.0.2), then one guesser from each of many
addresses (127.0.1.x) against the same name. Needs nothing but Python and the build."""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read_until(sock, texts, limit, stop=None):
    """Reads until one of texts arrived; returns the index found, or -1 (also once stop is set)."""
    seen = b""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and not (stop is not None and stop.is_set()):
        for index, text in enumerate(texts):
            if text in seen:
                return index
        sock.settimeout(max(0.01, min(0.2, deadline - time.monotonic())))
        try:
            data = sock.recv(4096)
        except socket.timeout:
            continue
        except OSError:
            return -1
        if not data:
            return -1
        seen += data
    return -1


def call(port, source):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def guesser(port, source, name, stop, counts):
    number = 0
    while not stop.is_set():
        try:
            sock = call(port, source)
        except OSError:
            time.sleep(0.05)
            continue
        with sock:
            if read_until(sock, [b"Your name: "], 5, stop) != 0:
                if stop.is_set():
                    break
                counts["turned away"] += 1
                time.sleep(0.02)
                continue
            sock.sendall(name + b"\n")
            while read_until(sock, [b"Password: "], 65, stop) == 0:
                number += 1
                sock.sendall(b"guess%d\n" % number)


def log_in(port, source, stop):
    """The real John Caller's call: logs in and logs off through the menus; True when served."""
    try:
        with call(port, source) as sock:
            ok = read_until(sock, [b"Your name: "], 10, stop) == 0
            if ok:
                sock.sendall(b"John Caller\n")
                ok = read_until(sock, [b"Password: "], 10, stop) == 0
            if ok:
                sock.sendall(b"harbour42\n")
                ok = read_until(sock, [b"Your choice: "], 70, stop) == 0
            if ok:
                # The demo's menus: G to GOODBYE, where Y logs off (no dropped carrier).
                sock.sendall(b"g")
                read_until(sock, [b"Your choice: "], 5)
                sock.sendall(b"y")
                read_until(sock, [b"Goodbye"], 5)
            return ok
    except OSError:
        return False


def real_caller(port, source, stop, served):
    while not stop.is_set():
        began = time.monotonic()
        ok = log_in(port, source, stop)
        if ok or not stop.is_set():  # a try cut short by the end of the run is no try
            served.append((ok, time.monotonic() - began))
        stop.wait(5)


def soak(build, seconds, sources, connections_each, title):
    directory = tempfile.mkdtemp(prefix="pexhost-soak-")
    try:
        system = os.path.join(directory, "sysdir") + "/"
        shutil.copytree(os.path.join(SOURCE, "demo", "sysdir"), system)
        os.makedirs(system + "msgbase")
        pexhost = os.path.join(build, "pexhost")
        subprocess.run([pexhost, "user", "--sysdir", system, "add", "John Caller", "--level", "20"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([pexhost, "user", "--sysdir", system, "passwd", "John Caller"], input=b"harbour42\n",
                       check=True, stdout=subprocess.DEVNULL)
        server = subprocess.Popen([pexhost, "serve", "--sysdir", system, "--listen", "127.0.0.1:0",
                                   "--nodes", "64", "--modules", build], stdout=subprocess.PIPE)
        port = int(re.search(rb"127\.0\.0\.1:(\d+)", server.stdout.readline()).group(1))
        stop = threading.Event()
        counts = {"turned away": 0}
        # John calls from home (127.0.0.3) before the guessing starts, and from there and from
        # an address he never used (127.0.0.4) every few seconds while it lasts.
        if not log_in(port, "127.0.0.3", stop):
            print("the real caller cannot log in before the run", file=sys.stderr)
        served = {"127.0.0.3": [], "127.0.0.4": []}
        threads = [threading.Thread(target=guesser, args=(port, source, b"John Caller", stop, counts))
                   for source in sources for _ in range(connections_each)]
        threads += [threading.Thread(target=real_caller, args=(port, source, stop, served[source]))
                    for source in served]
        began = time.monotonic()
        for thread in threads:
            thread.start()
        time.sleep(seconds)
        stop.set()
        for thread in threads:
            thread.join()
        elapsed = time.monotonic() - began
        server.terminate()
        server.wait(30)
        with open(system + "PEXHOST.LOG", encoding="latin-1") as log:
            lines = log.read().splitlines()
        checked = sum(1 for line in lines if "login failed from 127.0.0.2" in line or "login failed from 127.0.1." in line)
        bans = sum(1 for line in lines if " banned for " in line)
        def real(source, what):
            ok = [time_taken for success, time_taken in served[source] if success]
            return (f"{what} {len(ok)} of {len(served[source])} times"
                    + (f", in {max(ok):.1f} s at most" if ok else ""))
        print(f"{title}: {elapsed:.0f} s, {checked} guesses checked ({checked * 60 / elapsed:.1f} a minute), "
              f"{bans} bans, {counts['turned away']} calls turned away; the real caller logged in "
              f"{real('127.0.0.3', 'from home')}, {real('127.0.0.4', 'from a new address')}")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--addresses", type=int, default=32)
    options = parser.parse_args()
    soak(options.build, options.seconds, ["127.0.0.2"], options.connections,
         f"{options.connections} connections from one address")
    soak(options.build, options.seconds, [f"127.0.1.{i}" for i in range(1, options.addresses + 1)], 1,
         f"{options.addresses} addresses, one connection each, one name")
    return 0


if __name__ == "__main__":
    sys.exit(main())
