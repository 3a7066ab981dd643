#!/usr/bin/env python3
"""Start-up after a SIGKILL with a long write-ahead log.

Fills a tvl.db with N stored radios (sqlite3 command-line tool), starts the service on it in
the foreground on a temporary data root, and re-registers known radios in random order from
64 loopback addresses (127.3.0.0/16) until the log holds at least --frames frames (read from
the wal-index header in tvl.db-shm), kills the service with SIGKILL, and times the next start
to its start message, which includes SQLite's recovery of the log. Loopback only; everything it
makes is removed at the end.

    bench/crash_start.py [--service build/tavelle] [--radios 1000000] [--frames 9500]
"""

import argparse
import os
import random
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

MAGIC = b"TVLS"
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "storage", "Tavelle.schema")


def esn(index):
    return bytes([0xBE, 0x4E, 0xC4, 0x02]) + index.to_bytes(4, "big")


def registration(index):
    # Version 1 Registration of radio index, one service (code 1).
    return MAGIC + bytes([1]) + esn(index) + bytes([1, 2, 0, 1, 1])


def fill(database, radios):
    # Radio index has row index + 1, one service, and is Registered, as after a storm.
    with open(SCHEMA, encoding="utf-8") as schema:
        script = schema.read()
    db = sqlite3.connect(database)
    db.executescript(script)
    db.execute("PRAGMA journal_mode=WAL")
    now = int(time.time())
    db.executemany(
        "INSERT INTO subscribers (id, esn, suid, ip_address, availability, last_contact_time, "
        "num_discovery_attempts, last_discovery_attempt, protocol_version) "
        "VALUES (?, ?, zeroblob(7), ?, 3, ?, 0, 0, 1)",
        ((i + 1, esn(i), 0x7F030000 + i, now) for i in range(radios)))
    db.execute("INSERT INTO supported_services (subscriber_id, service) "
               "SELECT id, 1 FROM subscribers")
    db.commit()
    db.close()


def frames_in_log(data):
    # The wal-index header: mxFrame, the last valid frame, is the u32 at byte 16 (native order).
    try:
        with open(os.path.join(data, "tvl.db-shm"), "rb") as shm:
            header = shm.read(20)
    except OSError:
        return 0
    return struct.unpack("=I", header[16:20])[0] if len(header) == 20 else 0


def start(service, environment, log_path):
    log = open(log_path, "w+", encoding="utf-8")
    process = subprocess.Popen([service, "-e"], env=environment, stderr=log)
    began = time.monotonic()
    while "Service started" not in open(log_path, encoding="utf-8", errors="replace").read():
        if process.poll() is not None or time.monotonic() - began > 120:
            raise SystemExit("the service did not start; see " + log_path)
        time.sleep(0.005)
    return process, time.monotonic() - began


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", default="build/tavelle")
    parser.add_argument("--radios", type=int, default=1000000)
    parser.add_argument("--frames", type=int, default=9500)
    options = parser.parse_args()

    root = tempfile.mkdtemp(prefix="tavelle-crash-start-")
    data = os.path.join(root, "Kestrane", "Tavelle")
    os.makedirs(data)
    port = 20000 + os.getpid() % 1000
    with open(os.path.join(data, "tvl.cfg"), "w", encoding="ascii") as config:
        config.write(f"radioRegistrationPort={port}\napplicationPort={port}\n")
    environment = dict(os.environ, TAVELLE_DATA_ROOT=root)
    service = None
    try:
        fill(os.path.join(data, "tvl.db"), options.radios)
        service, first = start(options.service, environment, os.path.join(root, "first.log"))
        print(f"first start with {options.radios} radios: {first:.3f} s", file=sys.stderr)
        sockets = []
        for i in range(64):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((f"127.3.0.{i + 1}", 0))
            s.setblocking(False)
            sockets.append(s)
        chooser = random.Random(3)
        sent = acknowledged = 0
        began = time.monotonic()
        for s in sockets:
            s.sendto(registration(chooser.randrange(options.radios)), ("127.0.0.1", port))
            sent += 1
        # The start's own rewrite of the rows may have left a longer log: counted from the
        # registrations' log, once the first commit after a checkpoint has started it afresh.
        restarted = False
        while not restarted or frames_in_log(data) < options.frames:
            restarted = restarted or frames_in_log(data) < options.frames
            if time.monotonic() - began > 300:
                raise SystemExit("the log did not reach the frames asked for in 300 s")
            for s in sockets:
                try:
                    s.recv(64)
                except BlockingIOError:
                    continue
                acknowledged += 1
                s.sendto(registration(chooser.randrange(options.radios)),
                         ("127.0.0.1", port))
                sent += 1
        frames = frames_in_log(data)
        service.send_signal(signal.SIGKILL)
        service.wait()
        service = None
        log_bytes = os.path.getsize(os.path.join(data, "tvl.db-wal"))
        print(f"killed with {frames} frames in the log ({log_bytes / 1e6:.1f} MB file), after "
              f"{acknowledged} acknowledged re-registrations in {time.monotonic() - began:.1f} s",
              file=sys.stderr)
        service, again = start(options.service, environment, os.path.join(root, "second.log"))
        print(f"start after the kill: {again:.3f} s to the start message (first start {first:.3f} s)")
        service.terminate()
        service.wait(60)
        service = None
    finally:
        if service:
            service.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
