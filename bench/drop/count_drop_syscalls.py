#!/usr/bin/env python3
"""Counts the system calls of a local session's carrier drop, and the bytes it writes, by file.

A fresh demo system directory is laid out (pexhost demo --into) and copied twice, in each
the module's TRASHCAN.CTL line turned on and Anna de Vries's level set to 20, above her
expiry level; in one copy she moves to FILES and drops carrier, in the other she moves to
FILES and logs off. Both run under strace -f -y, which names the file behind every descriptor, so
each call is put to the file it acts on. The drop's cost is the first session minus the
second: what losing the carrier adds to a session that ends normally. The table shows both
sessions and the difference per file, with the calls that make the difference and the bytes
the write calls (write, pwrite64, writev) add, as strace shows each call's result.

With --baseline, another build's pexhost (main's, say) is measured the same way in the same
run, and what the drop adds by file is shown for both side by side.

Usage: count_drop_syscalls.py --pexhost build/pexhost [--baseline OTHER/pexhost] [--keep DIR] [--smoke]
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

DROP_GOAL_CALLS = 48
DROP_GOAL_SYNCS = 1
DROP_GOAL_BYTES = 10 * 1024
SYNC_CALLS = {"fsync", "fdatasync", "sync_file_range", "syncfs", "msync"}
WRITE_CALLS = {"write", "pwrite64", "writev", "pwritev", "pwritev2"}
BYTES = "bytes written"  # a pseudo call name: the sum of what the write calls wrote

CALL = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(.*)$")
UNFINISHED = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)<unfinished \.\.\.>$")
ANNOTATED_FD = re.compile(r"^-?\d+<([^>]*)>")
QUOTED_PATH = re.compile(r'"((?:[^"\\]|\\.)*)"')
# The calls whose first quoted argument is a path (for the others it is data).
PATH_CALLS = {"open", "openat", "openat2", "creat", "stat", "lstat", "newfstatat", "statx",
              "access", "faccessat", "faccessat2", "unlink", "unlinkat", "rename", "renameat",
              "renameat2", "mkdir", "mkdirat", "rmdir", "readlink", "readlinkat", "chdir",
              "truncate", "chmod", "fchmodat", "chown", "fchownat", "link", "linkat",
              "symlink", "symlinkat", "utimensat", "execve"}


def category(path, system_directory):
    """The row a call on `path` is counted in."""
    if path is None:
        return "no file (memory, process, clock)"
    if path.startswith("pipe:") or path.startswith("/dev/pts") or path in ("/dev/null", "/dev/tty"):
        return "screen and event script (standard streams)"
    inside = not path.startswith("/")  # relative to the session's working directory
    relative = path
    if path == system_directory or path.startswith(system_directory + "/"):
        inside = True
        relative = path[len(system_directory):].lstrip("/") or "."
    base = os.path.basename(relative)
    if base == "PEXHOST.LOG":
        return "log (PEXHOST.LOG)"
    if base == "TRASHCAN.CTL":
        return "TRASHCAN.CTL (the module, through libc)"
    if base == "QUENLOW.INI":
        return "settings (QUENLOW.INI)"
    if base.startswith("users.db") or path == "/dev/urandom":
        # SQLite seeds its own randomness (the WAL's salt) from /dev/urandom.
        return "user base (SQLite: users.db, -wal, -shm, /dev/urandom)"
    if relative == ".":
        return "system directory itself (a directory sync)"
    if relative.startswith("msgbase"):
        return "message base (JAM: msgbase/)"
    if base.upper().endswith(".MSG"):
        return "message file (the module, through libc)"
    if base.upper().endswith(".PEX"):
        return "module file (QUENLOW.PEX)"
    if path.startswith("/etc/") or path.startswith("/usr/") or path.startswith("/lib"):
        return "system libraries and time zone"
    if not inside:
        return "other files outside the system directory"
    return "other: " + relative


def file_of(name, arguments, result):
    """The file a call acts on: its first argument's descriptor as strace -y names it, else
    the first path it is given, else the descriptor it returns."""
    first = arguments.split(", ", 1)[0]
    named = ANNOTATED_FD.match(first)
    if named and not first.startswith("AT_FDCWD"):
        return named.group(1)
    quoted = QUOTED_PATH.search(arguments) if name in PATH_CALLS else None
    if quoted and quoted.group(1):
        return quoted.group(1)
    if named:
        return named.group(1)
    returned = ANNOTATED_FD.match(result)
    if returned:
        return returned.group(1)
    return None


def count_calls(trace_path, system_directory):
    """{category: Counter(system call name)} for the calls in one strace -f -y output."""
    counts = collections.defaultdict(collections.Counter)
    with open(trace_path, encoding="utf-8", errors="replace") as trace:
        for line in trace:
            line = line.rstrip("\n")
            if "resumed>" in line or line.startswith("+++") or "--- SIG" in line:
                continue  # the second half of a call counted at its start, or a notice
            match = CALL.match(line) or UNFINISHED.match(line)
            if not match:
                continue
            name, arguments = match.group(1), match.group(2)
            result = match.group(3) if match.re is CALL else ""
            if name == "execve":
                continue  # the start of the program, not its work
            row = category(file_of(name, arguments, result), system_directory)
            counts[row][name] += 1
            written = re.match(r"^(\d+)", result)
            if name in WRITE_CALLS and written:
                counts[row][BYTES] += int(written.group(1))
    return counts


def run_session(pexhost, directory, script, trace_path):
    with open(os.devnull, "w") as quiet:
        run = subprocess.run(
            ["strace", "-f", "-y", "-qq", "-o", trace_path, pexhost, "session", "--sysdir", directory,
             "--user", "Anna de Vries"],
            input=script.encode(), stdout=quiet, stderr=subprocess.PIPE, cwd=directory)
    if run.returncode != 0:
        sys.exit("count_drop_syscalls: the session in %s failed (%d): %s"
                 % (directory, run.returncode, run.stderr.decode(errors="replace")))


def punish_drops(directory):
    """Turns the module's TRASHCAN.CTL line on in a copy of the demo, which the demo leaves
    in whatever state its last step set (a demo copy served as it is may punish no one)."""
    path = os.path.join(directory, "QUENLOW.INI")
    with open(path, encoding="cp437", newline="") as settings:
        lines = settings.read().splitlines(keepends=True)
    found = False
    for index, line in enumerate(lines):
        if line.split("=", 1)[0].strip().lower() == "addtotrashcan":
            ending = line[len(line.rstrip("\r\n")):]
            lines[index] = "AddToTrashcan = Yes" + ending
            found = True
    if not found:
        sys.exit("count_drop_syscalls: %s has no AddToTrashcan line" % path)
    with open(path, "w", encoding="cp437", newline="") as settings:
        settings.write("".join(lines))


def trashcan_names(directory):
    try:
        with open(os.path.join(directory, "TRASHCAN.CTL"), encoding="cp437") as names:
            return [line.rstrip("\n") for line in names]
    except FileNotFoundError:
        return []


def measure(pexhost, scratch):
    """{session name: {category: Counter}} for the drop and logoff sessions of one pexhost,
    each on a copy of that pexhost's own demo laid out under scratch."""
    demo = os.path.join(scratch, "demo")
    with open(os.devnull, "w") as quiet:
        subprocess.run([pexhost, "demo", "--into", demo], stdout=quiet, stderr=quiet, check=True)
    sessions = {"drop": "menu FILES\ndrop\n", "logoff": "menu FILES\nlogoff\n"}
    counts = {}
    for name, script in sessions.items():
        directory = os.path.realpath(os.path.join(scratch, name))
        shutil.rmtree(directory, ignore_errors=True)
        shutil.copytree(demo, directory, symlinks=True)
        punish_drops(directory)
        # Above her expiry level, so that the drop lowers it: the write-back is counted.
        with open(os.devnull, "w") as quiet:
            subprocess.run([pexhost, "user", "--sysdir", directory, "set", "Anna de Vries", "level=20"],
                           stdout=quiet, stderr=quiet, check=True)
        trace = os.path.join(scratch, name + ".trace")
        run_session(pexhost, directory, script, trace)
        counts[name] = count_calls(trace, directory)
        if ("Anna de Vries" in trashcan_names(directory)) != (name == "drop"):
            sys.exit("count_drop_syscalls: the %s session did not do what a %s does "
                     "(TRASHCAN.CTL in %s)" % (name, name, directory))
    return counts


def session_calls(session):
    return sum(value for call, value in session.items() if call != BYTES)


def drop_figures(counts):
    """{row: (calls the drop adds, bytes it adds)}, with the row "all" for the whole."""
    figures = {}
    rows = set(counts["drop"]) | set(counts["logoff"])
    for row in rows:
        drop, logoff = counts["drop"][row], counts["logoff"][row]
        figures[row] = (session_calls(drop) - session_calls(logoff), drop[BYTES] - logoff[BYTES])
    figures["all"] = (sum(calls for calls, _ in figures.values()), sum(written for _, written in figures.values()))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pexhost", required=True, help="the pexhost program")
    parser.add_argument("--baseline", help="another build's pexhost, measured in the same run and shown beside")
    parser.add_argument("--keep", help="lay the directories and traces out here and keep them")
    parser.add_argument("--smoke", action="store_true",
                        help="the run that shows the benchmark runs (the same: the count is quick)")
    options = parser.parse_args()
    if shutil.which("strace") is None:
        sys.exit("count_drop_syscalls: strace is missing (scripts/install-deps installs it)")
    pexhost = os.path.abspath(options.pexhost)

    scratch = options.keep or tempfile.mkdtemp(prefix="pexhost-drop-count-")
    os.makedirs(scratch, exist_ok=True)
    try:
        counts = measure(pexhost, scratch)
        baseline = None
        if options.baseline:
            baseline_scratch = os.path.join(scratch, "baseline")
            os.makedirs(baseline_scratch, exist_ok=True)
            baseline = measure(os.path.abspath(options.baseline), baseline_scratch)
    finally:
        if not options.keep:
            shutil.rmtree(scratch, ignore_errors=True)

    rows = sorted(set(counts["drop"]) | set(counts["logoff"]))
    width = max(len(row) for row in rows) + 2
    print("System calls of a local session's drop (menu FILES, drop) minus the same session "
          "ending with logoff, and the bytes the drop's writes add")
    print("%-*s %6s %7s %6s %8s  %s" % (width, "file", "drop", "logoff", "diff", "bytes", "what differs"))
    total = collections.Counter()
    syncs = 0
    for row in rows:
        drop, logoff = counts["drop"][row], counts["logoff"][row]
        difference = drop.copy()
        difference.subtract(logoff)
        changed = ", ".join("%s %+d" % (name, value) for name, value in sorted(difference.items())
                            if value != 0 and name != BYTES)
        syncs += sum(value for name, value in difference.items() if name in SYNC_CALLS)
        calls = {"drop": session_calls(drop), "logoff": session_calls(logoff)}
        total["drop"] += calls["drop"]
        total["logoff"] += calls["logoff"]
        total[BYTES] += difference[BYTES]
        print("%-*s %6d %7d %+6d %+8d  %s" % (width, row, calls["drop"], calls["logoff"],
                                               calls["drop"] - calls["logoff"], difference[BYTES], changed))
    drop_calls = total["drop"] - total["logoff"]
    print("%-*s %6d %7d %+6d %+8d" % (width, "all", total["drop"], total["logoff"], drop_calls, total[BYTES]))
    if baseline is not None:
        ours, theirs = drop_figures(counts), drop_figures(baseline)
        print()
        print("The drop beside the baseline (%s), measured in the same run" % options.baseline)
        print("%-*s %9s %6s %11s %8s" % (width, "file", "baseline", "this", "baseline B", "this B"))
        for row in sorted(set(ours) | set(theirs), key=lambda row: (row == "all", row)):
            mine, base = ours.get(row, (0, 0)), theirs.get(row, (0, 0))
            if mine != (0, 0) or base != (0, 0):
                print("%-*s %+9d %+6d %+11d %+8d" % (width, row, base[0], mine[0], base[1], mine[1]))
    print("the drop: %d system calls (goal at most %d), %d of them fsync/fdatasync (goal at most %d); "
          "%d bytes written (goal at most %d)"
          % (drop_calls, DROP_GOAL_CALLS, syncs, DROP_GOAL_SYNCS, total[BYTES], DROP_GOAL_BYTES))


if __name__ == "__main__":
    main()
