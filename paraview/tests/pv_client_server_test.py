#!/usr/bin/python3
"""The plugin in client-server use: pvserver under mpirun -np 2, pvpython connected to it.

    pv_client_server_test.py --mpirun MPIRUN --pvserver PVSERVER --pvpython PVPYTHON
        --plugin ZEMReader.so --zem ZEM --header HEADER --out DIR

Starts the server on a free port, runs pv_client.py in pvpython against it (which loads
the plugin on both sides, opens the header, and checks the times and every block's values
bit for bit against zem read), and stops the server. The server is stopped on every way
out, and every wait has a time limit.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import time

parser = argparse.ArgumentParser()
for a in ("--mpirun", "--pvserver", "--pvpython", "--plugin", "--zem", "--header", "--out"):
    parser.add_argument(a, required=True)
args = parser.parse_args()

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]

os.makedirs(args.out, exist_ok=True)
log_path = os.path.join(args.out, "pvserver.log")
log = open(log_path, "w")
server = subprocess.Popen([args.mpirun, "-np", "2", "--bind-to", "none", args.pvserver,
                           "--server-port=%d" % port, "--force-offscreen-rendering"],
                          stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
status = 1
try:
    deadline = time.time() + 60
    while time.time() < deadline and server.poll() is None:
        with open(log_path) as f:
            if "Accepting connection" in f.read():
                break
        time.sleep(0.2)
    else:
        raise RuntimeError("pvserver did not start: " + open(log_path).read())
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_COMM", "PMIX_"))}
    client = subprocess.run([args.pvpython, os.path.join(os.path.dirname(__file__), "pv_client.py"),
                             "--port", str(port), "--plugin", args.plugin, "--zem", args.zem,
                             "--header", args.header, "--out", args.out],
                            env=env, timeout=240)
    status = client.returncode
finally:
    try:
        os.killpg(server.pid, signal.SIGTERM)
        server.wait(timeout=20)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(server.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    log.close()
if status != 0:
    print(open(log_path).read()[-4000:])
sys.exit(status)
