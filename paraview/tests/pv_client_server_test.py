#!/usr/bin/python3
"""The plugin in client-server use: pvserver under mpirun -np N, pvpython connected to it.

    pv_client_server_test.py --mpirun MPIRUN --pvserver PVSERVER --pvpython PVPYTHON
        --plugin ZEMReader.so --zem ZEM --header HEADER --out DIR
        [--np N] [--client SCRIPT] [--no-server-errors]

Starts the server on a free port, runs the client script (pv_client.py by default: it
loads the plugin on both sides, opens the header, and checks the times and every block's
values bit for bit against zem read) in pvpython against it, and stops the server. With
--no-server-errors any error the server logged fails the test. The server is stopped on
every way out, and every wait has a time limit.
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
parser.add_argument("--np", type=int, default=2)
parser.add_argument("--client", default=os.path.join(os.path.dirname(__file__), "pv_client.py"))
parser.add_argument("--no-server-errors", action="store_true")
args = parser.parse_args()

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]

os.makedirs(args.out, exist_ok=True)
log_path = os.path.join(args.out, "pvserver.log")
log = open(log_path, "w")
server = subprocess.Popen([args.mpirun, "-np", str(args.np), "--bind-to", "none", args.pvserver,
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
    client = subprocess.run([args.pvpython, args.client,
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
server_log = open(log_path, errors="replace").read()
if status == 0 and args.no_server_errors:
    errors = [line for line in server_log.splitlines()
              if "ERROR" in line or "glBindTexture" in line or "does not support" in line]
    if errors:
        print("the server logged %d error lines, the first: %s" % (len(errors), errors[:3]))
        status = 1
if status != 0:
    print(server_log[-4000:])
sys.exit(status)
