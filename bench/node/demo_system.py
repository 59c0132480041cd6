"""A fresh demo system directory for the benchmarks that serve it: laid out by pexhost demo
--into, its SSH port taken away, and [System] and [Logins] settings of the benchmark's own."""
import os
import re
import subprocess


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
