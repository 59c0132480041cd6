#!/usr/bin/env python3
"""Counts the instructions of a whole local session with callgrind: the program's start (the
dynamic linking of every library it loads included), the module's start, a move to FILES and
the logoff.

A fresh demo system directory is laid out (pexhost demo --into); Anna de Vries's session
then runs under valgrind --tool=callgrind, and the instructions it executed are shown, with
the share the dynamic linker took. With --baseline PEXHOST, another build is counted the same
way in the same run.

Usage: count_session_instructions.py --pexhost build/pexhost [--baseline OTHER]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The last round's whole session, and how far above it a session may go.
LAST_ROUND_INSTRUCTIONS = 4_670_000
GOAL_FACTOR = 1.2
SCRIPT = "menu FILES\nlogoff\n"


def count(pexhost, work, label):
    directory = os.path.join(work, label)
    subprocess.run([pexhost, "demo", "--into", directory], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    script = os.path.join(work, label + ".script")
    with open(script, "w") as f:
        f.write(SCRIPT)
    profile = os.path.join(work, label + ".callgrind")
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + profile, pexhost, "session",
                          "--sysdir", directory, "--user", "Anna de Vries", "--script", script],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    found = re.search(r"Collected : (\d+)", run.stderr)
    if run.returncode != 0 or not found:
        sys.exit("count_session_instructions: the session failed (%d): %s" % (run.returncode, run.stderr[-2000:]))
    total = int(found.group(1))
    linker = 0
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=no", profile], capture_output=True, text=True)
    for line in annotated.stdout.splitlines():
        cost = re.match(r"\s*([\d,]+)\s+\(.*\)\s+(.*)$", line)
        if cost and "ld-linux" in cost.group(2):
            linker += int(cost.group(1).replace(",", ""))
    print("%-9s a whole local session: %.2fM instructions, %.2fM of them in the dynamic linker"
          % (label, total / 1e6, linker / 1e6))
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pexhost", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--smoke", action="store_true",
                        help="only that it runs: the count is printed, the goal not enforced")
    arguments = parser.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("count_session_instructions: valgrind is missing (scripts/install-deps installs it)")
    with tempfile.TemporaryDirectory(prefix="session-instructions-") as work:
        if arguments.baseline:
            count(arguments.baseline, work, "baseline")
        total = count(arguments.pexhost, work, "this")
    goal = LAST_ROUND_INSTRUCTIONS * GOAL_FACTOR
    if total > goal and arguments.smoke:
        print("count_session_instructions: goal not met in the smoke run: %.2fM instructions, above %.2fM"
              % (total / 1e6, goal / 1e6))
    elif total > goal:
        sys.exit("count_session_instructions: %.2fM instructions, above %.2fM (%.1fx the last round's %.2fM)"
                 % (total / 1e6, goal / 1e6, GOAL_FACTOR, LAST_ROUND_INSTRUCTIONS / 1e6))


if __name__ == "__main__":
    main()
