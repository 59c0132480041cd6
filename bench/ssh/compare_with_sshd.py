#!/usr/bin/env python3
"""OpenSSH's client to the first prompt: pexhost serve's name prompt against Debian's sshd's
password prompt, measured in the same run on loopback.

A fresh demo system directory is laid out (pexhost demo --into) and served with SSH on a
free loopback port; sshd (openssh-server) is started beside it with host keys and a
configuration of its own in a temporary folder. Each round starts `ssh` on a terminal of
its own (a pty, as a caller's shell has): against pexhost as `new`, which needs no password
and leads to the login dialogue, until "Your name: "; against sshd until its "password:".
The rounds alternate between the two servers.

Two figures per server, each as the median and the 90th percentile of the rounds:
  - from ssh's start: from just before the client program is started to the moment its
    terminal shows the prompt. This includes the client's own start (about 9 ms: loading,
    reading its configuration, looking for identity files) before it connects at all.
  - from the connect: from the moment the client calls connect() for its TCP connection to
    the same end. This is what the server and the network can change: the TCP handshake,
    the whole key exchange (both sides' work), the login, the channel, the pty and the
    shell. The moment is written by connect_stamp.so, preloaded into the client, which
    reads CLOCK_MONOTONIC (the clock of time.monotonic()) as connect() is called.
The goal of at most 20 ms is judged on pexhost's median from the connect; pexhost's median
must be below sshd's in both figures.

Usage: compare_with_sshd.py --pexhost build/pexhost --connect-stamp build/bench/connect_stamp.so
       [--rounds N] [--smoke]
"""
import argparse
import os
import pty
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

GOAL_MILLISECONDS = 20.0
SSHD = "/usr/sbin/sshd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def to_prompt(port, user, prompt, stamp_library, stamp_file, limit=10.0):
    """Milliseconds to the prompt on ssh's terminal, (from its start, from its connect);
    None when the prompt does not come."""
    command = ["ssh", "-F", "/dev/null", "-tt", "-p", str(port), "-l", user,
               "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
               "-o", "LogLevel=ERROR", "-o", "IdentityAgent=none", "-o", "PubkeyAuthentication=no",
               "-o", "GSSAPIAuthentication=no", "-o", "PreferredAuthentications=none,password",
               "-o", "NumberOfPasswordPrompts=1", "127.0.0.1"]
    if os.path.exists(stamp_file):
        os.remove(stamp_file)
    start = time.monotonic()
    pid, terminal = pty.fork()
    if pid == 0:
        os.environ["LD_PRELOAD"] = stamp_library
        os.environ["QUENLOW_CONNECT_STAMP"] = stamp_file
        os.execvp(command[0], command)
    seen = b""
    try:
        while prompt not in seen:
            left = limit - (time.monotonic() - start)
            if left <= 0 or not select.select([terminal], [], [], left)[0]:
                return None
            try:
                data = os.read(terminal, 4096)
            except OSError:
                return None
            if not data:
                return None
            seen += data
        end = time.monotonic()
        try:
            with open(stamp_file) as f:
                connected = float(f.read())
        except (OSError, ValueError):
            sys.exit("compare_with_sshd: the client's connect was not stamped (is %s loadable?)" % stamp_library)
        return (end - start) * 1000, (end - connected) * 1000
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(terminal)


def start_pexhost(pexhost, work):
    directory = os.path.join(work, "bbs")
    subprocess.run([pexhost, "demo", "--into", directory], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    process = subprocess.Popen([pexhost, "serve", "--sysdir", directory, "--listen", "127.0.0.1:0",
                                "--ssh-listen", "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    port = None
    deadline = time.monotonic() + 30
    while port is None and time.monotonic() < deadline:
        line = process.stdout.readline().decode()
        if not line:
            break
        found = re.search(r"SSH on 127\.0\.0\.1:(\d+)", line)
        if found:
            port = int(found.group(1))
    if port is None:
        process.kill()
        sys.exit("compare_with_sshd: pexhost serve did not start SSH: " + process.stderr.read().decode())
    return process, port


def start_sshd(work):
    if not os.path.exists(SSHD):
        sys.exit("compare_with_sshd: %s is missing (scripts/install-deps installs openssh-server)" % SSHD)
    key = os.path.join(work, "ssh_host_ed25519_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    port = free_port()
    config = os.path.join(work, "sshd_config")
    with open(config, "w") as f:
        f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s\nUsePAM no\n"
                "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
                "AuthorizedKeysFile none\nStrictModes no\nUseDNS no\nPermitRootLogin no\n"
                % (port, key, os.path.join(work, "sshd.pid")))
    # As root, sshd wants its privilege separation folder, which the package's service makes.
    if os.geteuid() == 0:
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    process = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, port
        except OSError:
            if process.poll() is not None:
                break
            time.sleep(0.05)
    process.kill()
    sys.exit("compare_with_sshd: sshd did not start: " + process.stderr.read().decode())


def summary(times):
    got = sorted(t for t in times if t is not None)
    if not got:
        return float("inf"), float("inf"), 0
    return statistics.median(got), got[max(0, int(len(got) * 0.9) - 1)], len(got)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pexhost", required=True)
    parser.add_argument("--connect-stamp", required=True, help="connect_stamp.so, preloaded into the client")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--smoke", action="store_true",
                        help="three rounds, only to show that it runs: the times are printed, not judged")
    arguments = parser.parse_args()
    if arguments.smoke:
        arguments.rounds = 3
    with tempfile.TemporaryDirectory(prefix="sshd-compare-") as work:
        pexhost, pexhost_port = start_pexhost(arguments.pexhost, work)
        sshd, sshd_port = start_sshd(work)
        try:
            stamp_file = os.path.join(work, "connected")
            library = os.path.abspath(arguments.connect_stamp)
            ours, theirs = [], []
            for _ in range(arguments.rounds):
                ours.append(to_prompt(pexhost_port, "new", b"Your name: ", library, stamp_file))
                theirs.append(to_prompt(sshd_port, "nobody", b"password:", library, stamp_file))
        finally:
            sshd.terminate()
            pexhost.send_signal(signal.SIGTERM)
            sshd.wait(timeout=10)
            pexhost.wait(timeout=30)
    figures = {}
    for server, times in (("pexhost", ours), ("sshd", theirs)):
        for which, index in (("start", 0), ("connect", 1)):
            figures[server, which] = summary([t[index] if t is not None else None for t in times])
    for server, prompt in (("pexhost", "pexhost's name prompt"), ("sshd", "sshd's password prompt")):
        for which, words in (("start", "from ssh's start"), ("connect", "from its connect")):
            median, p90, count = figures[server, which]
            print("OpenSSH to %s, %s: median %.1f ms, p90 %.1f ms (%d of %d rounds)"
                  % (prompt, words, median, p90, count, arguments.rounds))
    failed = []
    our_count = figures["pexhost", "connect"][2]
    if our_count < arguments.rounds:
        failed.append("%d rounds of pexhost reached no name prompt" % (arguments.rounds - our_count))
    if arguments.smoke and not failed:
        # A loaded machine's few rounds judge nothing; that both servers answered is the point.
        return
    our_median = figures["pexhost", "connect"][0]
    if our_median > GOAL_MILLISECONDS:
        failed.append("pexhost's median from the connect, %.1f ms, is above %.0f ms" % (our_median, GOAL_MILLISECONDS))
    for which, words in (("start", "from ssh's start"), ("connect", "from the connect")):
        ours_then, theirs_then = figures["pexhost", which][0], figures["sshd", which][0]
        if ours_then >= theirs_then:
            failed.append("pexhost (%.1f ms) is not below sshd (%.1f ms) %s" % (ours_then, theirs_then, words))
    if failed:
        sys.exit("compare_with_sshd: " + "; ".join(failed))


if __name__ == "__main__":
    main()
