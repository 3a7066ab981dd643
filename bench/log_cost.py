#!/usr/bin/env python3
"""What the registration records cost, for each logRegistrations setting.

Starts the service in the foreground on a temporary data root, once per setting (all, changes,
none), with its standard error going to a file (the stand-in for the journal's stream), and
sends ROUNDS rounds of registrations from RADIOS loopback addresses (127.3.0.0/16): the first
round registers every radio, the rest renew them unchanged, as radios do every 12 hours. Up to
WINDOW registrations wait for their acknowledgement at once. For each setting it prints the
registrations a second, the records written and written a second, the bytes they took, and the
service's CPU seconds (user + system, from /proc) per 100,000 registrations.

    bench/log_cost.py [--service build/tavelle] [--radios 2000] [--rounds 50] [--window 256]
"""

import argparse
import os
import resource
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

START = b"Service started with the following configuration"


def registration(esn):
    # "TVLS", version 1, the ESN, opcode 1 (registration), length 2, one service.
    return b"TVLS" + bytes([1]) + esn + bytes([1, 2, 0, 1, 1])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run(service, setting, radios, rounds, window):
    root = tempfile.mkdtemp(prefix="tvl-logcost-")
    try:
        directory = os.path.join(root, "Kestrane", "Tavelle")
        os.makedirs(directory, mode=0o700)
        os.chmod(os.path.join(root, "Kestrane"), 0o700)
        port = free_port()
        with open(os.path.join(directory, "tvl.cfg"), "w") as config:
            config.write(f"radioRegistrationPort={port}\napplicationPort=0\n"
                         f"logRegistrations={setting}\n")
        log_path = os.path.join(root, "stderr")
        environment = dict(os.environ, TAVELLE_DATA_ROOT=root)
        for name in ("NOTIFY_SOCKET", "JOURNAL_STREAM"):
            environment.pop(name, None)
        with open(log_path, "wb") as log:
            process = subprocess.Popen([service, "-e"], stderr=log, env=environment)
        try:
            deadline = time.monotonic() + 60
            while START not in open(log_path, "rb").read():
                if time.monotonic() > deadline or process.poll() is not None:
                    raise RuntimeError("the service did not start: " + open(log_path).read())
                time.sleep(0.05)
            started_bytes = os.path.getsize(log_path)
            started_lines = open(log_path, "rb").read().count(b"\n")

            sockets = []
            for i in range(radios):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((f"127.3.{i // 250}.{i % 250 + 1}", 0))
                s.setblocking(False)
                sockets.append(s)
            by_fd = {s.fileno(): s for s in sockets}
            poller = select.epoll()
            for s in sockets:
                poller.register(s.fileno(), select.EPOLLIN)
            datagrams = [registration(bytes([0xC3, 0, 0, 0]) + i.to_bytes(4, "big"))
                         for i in range(radios)]

            cpu_before = cpu_seconds(process.pid)
            began = time.monotonic()
            sent = acknowledged = 0
            total = radios * rounds
            while acknowledged < total:
                while sent < total and sent - acknowledged < window:
                    i = sent % radios
                    sockets[i].sendto(datagrams[i], ("127.0.0.1", port))
                    sent += 1
                events = poller.poll(5)
                if not events and time.monotonic() - began > 600:
                    raise RuntimeError("the acknowledgements stopped")
                for fd, _ in events:
                    try:
                        while by_fd[fd].recv(64):
                            acknowledged += 1
                    except BlockingIOError:
                        pass
            elapsed = time.monotonic() - began
            # The records are written at the end of each event; let the last ones out.
            time.sleep(0.5)
            cpu = cpu_seconds(process.pid) - cpu_before
            for s in sockets:
                s.close()
            content = open(log_path, "rb").read()
            records = content.count(b"\n") - started_lines
            return {
                "setting": setting,
                "registrations/s": total / elapsed,
                "records": records,
                "records/s": records / elapsed,
                "bytes": len(content) - started_bytes,
                "cpu s per 100k": cpu * 100000 / total,
            }
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(30)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--service", default=os.path.join(here, "..", "build", "tavelle"))
    parser.add_argument("--radios", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--window", type=int, default=256)
    arguments = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, arguments.radios + 64)), hard))
    print(f"{arguments.radios} radios, {arguments.rounds} rounds "
          f"({arguments.rounds - 1} of them unchanged renewals), window {arguments.window}")
    print(f"{'setting':8} {'registrations/s':>16} {'records':>8} {'records/s':>10} "
          f"{'bytes':>10} {'CPU s per 100k':>15}")
    for setting in ("all", "changes", "none"):
        r = run(arguments.service, setting, arguments.radios, arguments.rounds, arguments.window)
        print(f"{r['setting']:8} {r['registrations/s']:16.0f} {r['records']:8d} "
              f"{r['records/s']:10.0f} {r['bytes']:10d} {r['cpu s per 100k']:15.2f}")


if __name__ == "__main__":
    main()
