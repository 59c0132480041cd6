#!/usr/bin/env python3
"""Lists the messages of a JAM base as Debian's jamnntpd shows them, one JSON line each.

The tests use it to check that what pexhost writes is read right by other JAM software.
Usage: read_through_jamnntpd.py BASE   (the base's path without .jhr/.jdt/.jdx/.jlr)

Each line holds number, from, to, subject, private, date_written (the Date header's clock
read as UTC; jamnntpd runs with TZ=UTC, so that is DateWritten), body (CP437 decoded,
lines joined with LF), and the thread as jamnntpd shows it: message_id and references (the
Message-ID and References headers; references is null for a message that answers none), msgid
and replyid (the MSGID and REPLYID subfields, null when absent). Deleted messages are left out.

How it runs: jamnntpd always listens on every interface, so it is started inside a network
namespace of its own that has nothing but loopback (util-linux unshare), on a copy of the
base in a scratch directory; the base itself is never opened for writing. jamnntpd 1.3 on
64-bit machines steps through .jdx in 16-byte records and so shows only every other
message; when the article count says so, jamnntpd gets an index copy in which each 8-byte
record is followed by 8 filler bytes.

Exit status: 0 read; 2 jamnntpd or unshare is not installed; 3 not a JAM base; 4 jamnntpd
failed or read a message wrong; 5 the kernel gives no private network namespace here.
Python standard library only.
"""

import calendar
import fcntl
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

INSIDE = "QUENLOW_PEER_INSIDE"
JAMNNTPD = "/usr/sbin/jamnntpd"
GROUP = "AREA"
DEADLINE = time.monotonic() + 60


class Stop(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


def namespace_command():
    """unshare's words for a fresh network namespace (a user namespace too when not root)."""
    unshare = shutil.which("unshare") or "/usr/bin/unshare"
    if not os.access(unshare, os.X_OK):
        raise Stop(2, "util-linux unshare is not installed")
    words = [unshare, "--net", "--fork", "--kill-child"]
    if os.geteuid() != 0:
        words[1:1] = ["--user", "--map-root-user"]
    probe = subprocess.run(words + ["true"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        raise Stop(5, "no private network namespace: " +
                   probe.stderr.decode("utf-8", "replace").strip())
    return words


def loopback_up():
    get_flags, set_flags, up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack("16sh22x", b"lo", 0)
        flags = struct.unpack("16sh22x", fcntl.ioctl(probe, get_flags, request))[1]
        fcntl.ioctl(probe, set_flags, struct.pack("16sh22x", b"lo", flags | up))


def write_index(copy, index, padded):
    with open(copy + ".jdx", "wb") as out:
        if padded:
            out.write(b"".join(index[at:at + 8] + b"\xff" * 8
                               for at in range(0, len(index) - len(index) % 8, 8)))
        else:
            out.write(index)


def configure(scratch, copy, port):
    """jamnntpd's files: one echo group serving the copy, read-only for 127.0.0.1."""
    files = {name: os.path.join(scratch, name) for name in ("groups", "allow", "users", "xlat")}
    with open(files["groups"], "w") as out:
        out.write("%s A 1:1/1 %s\n" % (GROUP, copy))  # tag, access group, address, base
    with open(files["allow"], "w") as out:
        out.write("127.0.0.1 A -\n")  # may read group A, may post nowhere
    with open(files["users"], "w") as out:
        out.write("")
    with open(files["xlat"], "w") as out:
        # Bytes as stored; -keepsoftcr keeps 0x8D, a letter in CP437.
        out.write('read * unknown-8bit -keepsoftcr\npost * ""\n')
    config = os.path.join(scratch, "jamnntpd.config")
    with open(config, "w") as out:
        # The start-up probe's and a closed reader's connections may not have ended in
        # jamnntpd yet when the next one comes: a low "max" turns it away with 502.
        out.write("port %d\nmax 16\n" % port)
        for name, path in files.items():
            out.write('%s "%s"\n' % (name, path))
        out.write('logfile "%s"\n' % os.path.join(scratch, "jamnntpd.log"))
        out.write("noecholog\nnoencode\nnocancel\ndef_flowed on\ndef_showto off\n")
    return config


class Reader:
    """One NNTP connection to the jamnntpd started here."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.lines = self.socket.makefile("rb")
        status = self.line()[:3]
        if status not in (b"200", b"201"):
            raise Stop(4, "jamnntpd greeted with %r" % status)

    def line(self):
        if time.monotonic() > DEADLINE:
            raise Stop(4, "jamnntpd took longer than 60 s")
        text = self.lines.readline(1 << 16)
        if not text:
            raise Stop(4, "jamnntpd closed the connection")
        return text.rstrip(b"\r\n")

    def ask(self, command, multiline):
        self.socket.sendall(command.encode("ascii") + b"\r\n")
        answer = self.line().decode("latin-1")
        block = []
        if multiline and answer.startswith("220"):
            while True:
                text = self.line()
                if text == b".":
                    break
                block.append(text[1:] if text.startswith(b"..") else text)
        return answer, block

    def close(self):
        self.socket.close()


def group(reader):
    answer, _ = reader.ask("GROUP " + GROUP, False)
    if not answer.startswith("211 "):
        raise Stop(4, "jamnntpd cannot open the base: " + answer)
    count, low, high = (int(word) for word in answer.split()[1:4])
    return count, low, high


def unflow(lines):
    """format=flowed back to the stored lines: a line ending in a blank goes on."""
    joined, pending = [], b""
    for text in lines:
        if text.startswith(b" "):
            text = text[1:]
        if text.endswith(b" ") and text != b"-- ":
            pending += text
        else:
            joined.append(pending + text)
            pending = b""
    if pending:
        joined.append(pending)
    return joined


DATE = re.compile(r"^\w{3}, (\d{1,2}) (\w{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2})")
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def message(number, article):
    blank = article.index(b"") if b"" in article else len(article)
    unfolded = []
    for text in article[:blank]:
        if text[:1] in (b" ", b"\t") and unfolded:
            unfolded[-1] += b" " + text.strip()  # a header continued on the next line
        else:
            unfolded.append(text)
    headers = {}
    for text in unfolded:
        name, _, value = text.partition(b":")
        headers.setdefault(name.decode("latin-1").lower(), value.strip().decode("cp437"))

    def name_of(field):
        value = headers.get(field)
        if value is None:
            return None
        match = re.match(r"^(.*) <[^<>]*>$", value)
        return match.group(1) if match else value

    written = None
    date = DATE.match(headers.get("date", ""))
    if date and date.group(2) in MONTHS:
        written = calendar.timegm((int(date.group(3)), MONTHS.index(date.group(2)) + 1,
                                   int(date.group(1)), int(date.group(4)), int(date.group(5)),
                                   int(date.group(6)), 0, 0, 0))
    body = unflow(article[blank + 1:])
    return {
        "number": number,
        "from": name_of("x-jam-from"),
        "to": name_of("x-jam-to"),
        "subject": headers.get("subject", ""),
        "private": "Private" in headers.get("x-jam-attributes", "").split(),
        "date_written": written,
        "body": "\n".join(text.decode("cp437") for text in body),
        "message_id": headers.get("message-id"),
        "references": headers.get("references"),
        "msgid": headers.get("x-jam-msgid"),
        "replyid": headers.get("x-jam-replyid"),
    }


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_jamnntpd(scratch, copy):
    port = free_port()
    config = configure(scratch, copy, port)
    environment = dict(os.environ, TZ="UTC")
    with open(os.path.join(scratch, "jamnntpd.out"), "wb") as output:
        server = subprocess.Popen([JAMNNTPD, "-config", config], cwd=scratch, env=environment,
                                  stdin=subprocess.DEVNULL, stdout=output, stderr=output)
    until = time.monotonic() + 10
    while time.monotonic() < until and server.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            return server, port
        except OSError:
            time.sleep(0.05)
    server.kill()
    server.wait()
    with open(os.path.join(scratch, "jamnntpd.out"), "rb") as output:
        raise Stop(4, "jamnntpd did not start: " + output.read().decode("utf-8", "replace"))


def read_inside(base):
    """Runs in the private namespace: the copy, jamnntpd on it, and every article."""
    loopback_up()
    scratch = tempfile.mkdtemp(prefix="quenlow-peer-", dir="/tmp")  # jamnntpd keeps 99 bytes of a path
    try:
        copy = os.path.join(scratch, "base")
        for extension in (".jhr", ".jdt"):
            shutil.copyfile(base + extension, copy + extension)
        if os.path.exists(base + ".jlr"):
            shutil.copyfile(base + ".jlr", copy + ".jlr")
        else:
            open(copy + ".jlr", "wb").close()  # jamnntpd refuses a base without one
        with open(base + ".jdx", "rb") as source:
            index = source.read()
        records = len(index) // 8
        write_index(copy, index, False)
        server, port = start_jamnntpd(scratch, copy)
        try:
            reader = Reader(port)
            count, low, high = group(reader)
            if records > 0 and count != records and count == records // 2:
                reader.close()
                write_index(copy, index, True)  # the 64-bit jamnntpd's 16-byte stride
                reader = Reader(port)
                count, low, high = group(reader)
            if count != records:
                raise Stop(4, "jamnntpd counts %d articles, the index holds %d" % (count, records))
            found = []
            for number in range(low, high + 1) if count else ():
                answer, article = reader.ask("ARTICLE %d" % number, True)
                if answer.startswith("220"):
                    found.append(message(number, article))
                elif not (answer.startswith("503") and "deleted" in answer.lower()):
                    raise Stop(4, "message %d: %s" % (number, answer))
            reader.close()
            for item in found:
                sys.stdout.write(json.dumps(item, ensure_ascii=False) + "\n")
        finally:
            server.terminate()
            server.wait()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main(arguments):
    if len(arguments) != 1:
        raise Stop(3, "usage: read_through_jamnntpd.py BASE")
    base = os.path.abspath(re.sub(r"\.(jhr|jdt|jdx|jlr)$", "", arguments[0], flags=re.I))
    if not os.access(JAMNNTPD, os.X_OK):
        raise Stop(2, JAMNNTPD + " is not installed (Debian package jamnntpd; scripts/install-deps)")
    for extension in (".jhr", ".jdt", ".jdx"):
        if not os.path.isfile(base + extension):
            raise Stop(3, "not a JAM base: %s%s is missing" % (base, extension))
    if os.environ.get(INSIDE):
        read_inside(base)
        return 0
    words = namespace_command()
    inside = subprocess.run(words + [sys.executable, os.path.abspath(__file__), base],
                            env=dict(os.environ, **{INSIDE: "1"}), stdin=subprocess.DEVNULL,
                            timeout=90)
    return inside.returncode


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Stop as stop:
        sys.stderr.write("read_through_jamnntpd: %s\n" % stop)
        sys.exit(stop.status)
