#!/usr/bin/env python3
"""Counts the instructions of a logon and of the module's settings reads, under callgrind.

A fresh demo system directory is laid out (pexhost demo --into) and copied once per case.
In each copy John Caller logs on in a local session and logs off at the first menu; the
session runs under valgrind --tool=callgrind, which counts the instructions of the whole
process, and of the new-mail count (scan_mail) and the settings reads (read_ini_value)
alone. The cases: the demo as it is, then the demo with its message area replaced by a
base of 100,000 messages (one of them to John) and by one of 1,000,000 (1,000 to John),
both written here in the JAM layout, John without a last-read record there, so that every
message counts as new. The table shows each figure beside the demo's, and the goals.

Usage: count_instructions.py --pexhost build/pexhost [--smoke] [--keep DIR]
--smoke runs small bases (1,000 and 10,000 messages): it shows that the benchmark runs,
not the figures.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

LOGON_GOALS = {100000: 1.5, 1000000: 3.0}  # at most this many times the demo's logon
SETTINGS_GOAL = 2.0  # the module's settings reads, at most this many times one parse
CALLER = "John Caller"
SUMMARY = re.compile(rb"^(?:summary|totals):\s+(\d+)", re.MULTILINE)


def jam_crc(name):
    """The JAM CRC of a name: CRC-32 of the ASCII-lower-cased bytes, not inverted."""
    lowered = bytes(b + 32 if 65 <= b <= 90 else b for b in name.encode("cp437"))
    return ~zlib.crc32(lowered) & 0xFFFFFFFF


def subfield(identifier, text):
    data = text.encode("cp437")
    return struct.pack("<HHI", identifier, 0, len(data)) + data


def write_base(path, messages, to_caller):
    """A JAM base of `messages` local messages at path (without extension): to_caller of
    them, spread evenly, to the caller, the others to All; one short text each."""
    every = messages // to_caller if to_caller else messages + 1
    text = b"A message of the benchmark.\r"
    date = 1766620800  # 2025-12-25, local wall clock as JAM stores it
    headers, index = bytearray(), bytearray()
    header_offset = 1024
    crcs = {CALLER: jam_crc(CALLER), "All": jam_crc("All")}
    fixed = struct.Struct("<4sHHIIIIIIIIIIIIIIIII")
    tails = {}
    for to in crcs:
        tails[to] = subfield(2, "Sam Sysop") + subfield(3, to) + subfield(6, "Benchmark")
    for position in range(messages):
        to = CALLER if (to_caller and position % every == every - 1
                        and position // every < to_caller) else "All"
        tail = tails[to]
        headers += fixed.pack(b"JAM\0", 1, 0, len(tail), 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0,
                              date, 0, date, position + 1, 0x00800001, 0,
                              position * len(text), len(text), 0xFFFFFFFF, 0)
        headers += tail
        index += struct.pack("<II", crcs[to], header_offset)
        header_offset += fixed.size + len(tail)
    base_header = struct.pack("<4sIIIII", b"JAM\0", date, 1, messages, 0xFFFFFFFF, 1)
    base_header += bytes(1024 - len(base_header))
    with open(path + ".jhr", "wb") as out:
        out.write(base_header)
        out.write(headers)
    with open(path + ".jdx", "wb") as out:
        out.write(index)
    with open(path + ".jdt", "wb") as out:
        out.write(text * messages)
    open(path + ".jlr", "wb").close()


def callgrind(pexhost, directory, collect, scratch, name):
    """Instructions of the logon; with collect, of the calls to that function only."""
    output = os.path.join(scratch, "callgrind.%s.%s" % (name, "all" if not collect else collect.split("(")[0]))
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + output]
    if collect:
        command += ["--collect-atstart=no", "--toggle-collect=" + collect]
    command += [pexhost, "session", "--sysdir", directory, "--user", CALLER]
    run = subprocess.run(command, input=b"logoff\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         cwd=directory)
    if run.returncode != 0:
        sys.exit("count_instructions: the logon in %s failed (%d): %s"
                 % (directory, run.returncode, run.stderr.decode(errors="replace")[-2000:]))
    if b"Your choice" not in run.stdout:
        sys.exit("count_instructions: the logon in %s did not reach the menu" % directory)
    with open(output, "rb") as counts:
        found = SUMMARY.search(counts.read())
    if not found:
        sys.exit("count_instructions: no total in %s" % output)
    return int(found.group(1)), run.stdout


def parse_within(output):
    """The instructions of IniFile::parse inside the calls a callgrind output collected: the
    one parse of QUENLOW.INI that the module's first settings read makes."""
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", output], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, check=True).stdout.decode(errors="replace")
    for line in annotated.splitlines():
        if "pexhost::IniFile::parse(" in line:
            return int(line.split()[0].replace(",", ""))
    sys.exit("count_instructions: no parse of the settings in %s" % output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pexhost", required=True, help="the pexhost program")
    parser.add_argument("--smoke", action="store_true", help="small bases: only that it runs")
    parser.add_argument("--keep", help="lay the directories out here and keep them")
    options = parser.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("count_instructions: valgrind is missing (scripts/install-deps installs it)")
    pexhost = os.path.abspath(options.pexhost)
    sizes = [(1000, 1), (10000, 10)] if options.smoke else [(100000, 1), (1000000, 1000)]

    scratch = options.keep or tempfile.mkdtemp(prefix="pexhost-instructions-")
    os.makedirs(scratch, exist_ok=True)
    rows = []
    try:
        demo = os.path.join(scratch, "demo")
        with open(os.devnull, "w") as quiet:
            subprocess.run([pexhost, "demo", "--into", demo], stdout=quiet, stderr=quiet, check=True)
        cases = [("the demo's area", None)] + [("%d messages, %d to %s" % (messages, to_caller, CALLER),
                                                (messages, to_caller)) for messages, to_caller in sizes]
        for label, size in cases:
            directory = os.path.realpath(os.path.join(scratch, "logon-%d" % len(rows)))
            shutil.rmtree(directory, ignore_errors=True)
            shutil.copytree(demo, directory, symlinks=True)
            if size:
                base = os.path.join(directory, "msgbase", "sysop")
                for extension in (".jhr", ".jdt", ".jdx", ".jlr", ".pxpost"):
                    if os.path.exists(base + extension):
                        os.remove(base + extension)
                write_base(base, *size)
            logon, screen = callgrind(pexhost, directory, None, scratch, "logon-%d" % len(rows))
            count, _ = callgrind(pexhost, directory, "pexhost::scan_mail(*", scratch, "logon-%d" % len(rows))
            expected = size[1] if size else None
            if expected is not None:
                notice = ("You have %d new message%s" % (expected, "" if expected == 1 else "s")).encode()
                if notice not in screen:
                    sys.exit("count_instructions: the logon with %s did not tell of %d new messages"
                             % (label, expected))
            rows.append((label, size, logon, count))
        reads, _ = callgrind(pexhost, os.path.join(scratch, "logon-0"), "pexhost::read_ini_value(*",
                             scratch, "settings")
        parse = parse_within(os.path.join(scratch, "callgrind.settings.pexhost::read_ini_value"))
    finally:
        if not options.keep:
            shutil.rmtree(scratch, ignore_errors=True)

    demo_logon = rows[0][2]
    print("Instructions of a local logon (John Caller, to the first menu and logoff), callgrind")
    print("%-40s %14s %10s %14s  %s" % ("area", "logon", "x demo", "new-mail count", "goal"))
    for label, size, logon, count in rows:
        goal = LOGON_GOALS.get(size[0]) if size else None
        ratio = logon / demo_logon
        verdict = "" if goal is None else ("at most %.1fx: %s" % (goal, "met" if ratio <= goal else "NOT MET"))
        print("%-40s %14d %9.2fx %14d  %s" % (label, logon, ratio, count, verdict))
    calls = reads / parse
    print("the module's settings reads (read_ini_value, all of them): %d instructions; one parse of "
          "QUENLOW.INI: %d; %.2fx (goal at most %.1fx: %s)"
          % (reads, parse, calls, SETTINGS_GOAL, "met" if calls <= SETTINGS_GOAL else "NOT MET"))


if __name__ == "__main__":
    main()
