#!/usr/bin/python3
"""paraview --data=FILE with the plugin on PV_PLUGIN_PATH, as a user starts it:

    gui_data_test.py --paraview PARAVIEW --plugin-dir DIR --header HEADER --out DIR

For each file (the ZEM header, and a comma-separated .txt file that must stay the CSV
reader's), ParaView is started under its own empty home directory with the file on the
command line and an empty test script, so that it ends by itself once the file is opened.
When two readers claim a file, ParaView asks which to use in a dialog that nobody answers
here, and the run reaches its time limit. What ParaView opened, and with which reader, is
what it records among its recently used files when it ends. Every run has a time limit, and
is ended with its children when it overstays it.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys

parser = argparse.ArgumentParser()
for a in ("--paraview", "--plugin-dir", "--header", "--out"):
    parser.add_argument(a, required=True)
parser.add_argument("--xvfb-run", default="xvfb-run")
parser.add_argument("--seconds", type=float, default=180)
args = parser.parse_args()

os.makedirs(args.out, exist_ok=True)
test_script = os.path.join(args.out, "nothing.xml")
with open(test_script, "w") as f:
    f.write('<?xml version="1.0" ?>\n<pqevents>\n</pqevents>\n')
csv = os.path.join(args.out, "table.txt")
with open(csv, "w") as f:
    f.write("x,y\n1,2\n3,4\n")


def opened_with(name, path):
    """The reader ParaView opened `path` with, or the reason there is none."""
    home = os.path.join(args.out, "home-" + name)
    shutil.rmtree(home, ignore_errors=True)
    config = os.path.join(home, ".config", "ParaView")
    os.makedirs(config)
    ini = os.path.join(config, "ParaView5.11.0.ini")
    with open(ini, "w") as f:
        # A first start greets the user with a dialog of its own.
        f.write("[General]\nGeneralSettings.ShowWelcomeDialog=0\n")
    env = dict(os.environ, HOME=home, PV_PLUGIN_PATH=args.plugin_dir,
               XDG_RUNTIME_DIR=home)
    log_path = os.path.join(args.out, name + ".log")
    with open(log_path, "w") as log:
        p = subprocess.Popen([args.xvfb_run, "-a", "-s", "-screen 0 1280x1024x24 -noreset",
                              args.paraview, "--data=" + path, "--test-script=" + test_script,
                              "--exit"],
                             env=env, stdout=log, stderr=subprocess.STDOUT,
                             start_new_session=True)
        try:
            p.wait(timeout=args.seconds)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            return "no reader within %g s (a dialog asking which reader to use?); see %s" % (
                args.seconds, log_path)
    inis = [os.path.join(d, f) for d, _, fs in os.walk(config) for f in fs if f.endswith(".ini")]
    for path_ini in inis:
        with open(path_ini, errors="replace") as f:
            for line in f:
                if line.startswith("RecentlyUsedResourcesList="):
                    entry = line.split("=", 1)[1].strip().strip('"').split("|")[0]
                    fields = entry.split(";")
                    if fields[0].split(":", 1)[-1] != path:
                        return "ParaView recorded %s, not %s" % (fields[0], path)
                    m = re.search(r"smname:([^;]+)", entry)
                    return m.group(1) if m else "no reader in %r" % entry
    return "nothing opened (exit status %d); see %s" % (p.returncode, log_path)


failures = []
for name, path, want in (("header", os.path.abspath(args.header), "BlockZEMReader"),
                         ("csv", csv, "CSVReader")):
    got = opened_with(name, path)
    print("paraview --data=%s: %s" % (path, got))
    if got != want:
        failures.append("%s: wanted %s, got %s" % (path, want, got))
for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
