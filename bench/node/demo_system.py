"""A fresh demo system directory for the benchmarks that serve it: laid out by pexhost demo
--into, its SSH port taken away, and [System] and [Logins] settings of the benchmark's own;
the many users the benchmarks log in, and the reading of a caller's screen up to a prompt."""
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time


def lay_out_demo(pexhost, directory, system, logins):
    """system: {key: value} replacing keys of [System]; logins: {key: value} for [Logins]."""
    subprocess.run([pexhost, "demo", "--into", directory], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    ini = os.path.join(directory, "pexhost.ini")
    with open(ini, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    text = re.sub(r"(?m)^Listen = .*$", "", text)
    for key, value in system.items():
        text = re.sub(r"(?m)^%s = .*$" % key, "%s = %s" % (key, value), text)
    text += "\n[Logins]\n" + "".join("%s = %s\n" % item for item in logins.items())
    with open(ini, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)


def add_callers(pexhost, directory, count, password):
    """Users "Caller 1" to "Caller COUNT" who share one password: the first is added and given
    it by pexhost user, the others are copies of its row (its hash among them, so that the
    setup hashes once), each with a name and name key of its own."""
    first = "Caller 1"
    subprocess.run([pexhost, "user", "add", first, "--sysdir", directory, "--level", "20", "--expire-level", "5"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([pexhost, "user", "passwd", first, "--sysdir", directory], input=password + "\n", text=True,
                   check=True, stdout=subprocess.DEVNULL)
    base = sqlite3.connect(os.path.join(directory, "users.db"))
    columns = [row[1] for row in base.execute("PRAGMA table_info(users)") if row[1] != "number"]
    picked = ", ".join(columns)
    for number in range(2, count + 1):
        values = ", ".join("?" if column in ("name", "name_key") else column for column in columns)
        name = "Caller %d" % number
        base.execute("INSERT INTO users (%s) SELECT %s FROM users WHERE name = ?" % (picked, values),
                     [name if column == "name" else name.lower() for column in columns
                      if column in ("name", "name_key")] + [first])
    base.commit()
    base.close()


def read_until(connection, text, limit):
    """True once text arrived on the connection within limit seconds; False when the time ran
    out or the connection ended first."""
    seen = b""
    deadline = time.monotonic() + limit
    while text not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        connection.settimeout(left)
        try:
            data = connection.recv(4096)
        except OSError:
            return False
        if not data:
            return False
        seen += data
    return True


def start_serve(pexhost, directory, who):
    """pexhost serve on the system directory, telnet on a free loopback port: the process and
    the port. Ends the benchmark (named by who) when serve does not start."""
    serve = subprocess.Popen([pexhost, "serve", "--sysdir", directory, "--listen", "127.0.0.1:0"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    found = re.search(r"listening on 127\.0\.0\.1:(\d+)", serve.stdout.readline().decode())
    if not found:
        sys.exit("%s: serve did not start: %s" % (who, serve.stderr.read().decode()))
    return serve, int(found.group(1))


def stop_serve(serve):
    """SIGTERM, which logs every caller off; killed when it does not end within two minutes."""
    serve.send_signal(signal.SIGTERM)
    try:
        serve.wait(timeout=120)
    except subprocess.TimeoutExpired:
        serve.kill()
        serve.wait()
