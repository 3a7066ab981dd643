#!/usr/bin/env python3
"""Longest pause in registration acknowledgements while `tavelle --backup` runs.

Fills a tvl.db with N stored radios (sqlite3 command-line tool), starts the service on it in
the foreground on a temporary data root, keeps a steady stream of registrations going from
loopback addresses (127.2.0.0/16), runs `tavelle --backup` in the middle and prints the longest
gap between two acknowledgements before, during and after the backup, with the backup's time.
With --quick-check it runs `PRAGMA quick_check` on a read-only connection of its own (the
sqlite3 tool) instead, to see what a check beside the live database costs the service.
Loopback only; everything it makes is removed at the end.

    bench/backup_pause.py [--service build/tavelle] [--radios 1000000] [--streams 64]
                          [--quick-check]
"""

import argparse
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

MAGIC = b"TVLS"
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "storage", "Tavelle.schema")


def registration(index):
    # Version 1 Registration: ESN BE 4E C4 01 + index, one service (code 1).
    esn = bytes([0xBE, 0x4E, 0xC4, 0x01]) + index.to_bytes(4, "big")
    return MAGIC + bytes([1]) + esn + bytes([1, 2, 0, 1, 1])


def fill(database, radios):
    with open(SCHEMA, encoding="utf-8") as schema:
        script = schema.read()
    script += f"""
PRAGMA journal_mode=WAL;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {radios})
INSERT INTO subscribers (esn, suid, ip_address, availability, last_contact_time,
    num_discovery_attempts, last_discovery_attempt, protocol_version)
SELECT randomblob(8), zeroblob(7), 167772160 + i, 3, strftime('%s', 'now'), 0, 0, 1 FROM n;
INSERT INTO supported_services (subscriber_id, service) SELECT id, 1 FROM subscribers;
COMMIT;
"""
    subprocess.run(["sqlite3", database], input=script, text=True, check=True,
                   stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", default="build/tavelle")
    parser.add_argument("--radios", type=int, default=1000000)
    parser.add_argument("--streams", type=int, default=64)
    parser.add_argument("--before", type=float, default=5.0)
    parser.add_argument("--after", type=float, default=5.0)
    parser.add_argument("--quick-check", action="store_true",
                        help="run PRAGMA quick_check read-only instead of the backup")
    options = parser.parse_args()

    root = tempfile.mkdtemp(prefix="tavelle-backup-pause-")
    data = os.path.join(root, "Kestrane", "Tavelle")
    os.makedirs(data)
    port = 19000 + os.getpid() % 1000
    with open(os.path.join(data, "tvl.cfg"), "w", encoding="ascii") as config:
        config.write(f"radioRegistrationPort={port}\napplicationPort={port}\n")
    environment = dict(os.environ, TAVELLE_DATA_ROOT=root)
    service = None
    try:
        started = time.monotonic()
        fill(os.path.join(data, "tvl.db"), options.radios)
        print(f"filled tvl.db with {options.radios} radios in {time.monotonic() - started:.1f} s",
              file=sys.stderr)
        log = open(os.path.join(root, "stderr.log"), "w+", encoding="utf-8")
        service = subprocess.Popen([options.service, "-e"], env=environment, stderr=log)
        started = time.monotonic()
        while "Service started" not in open(log.name, encoding="utf-8", errors="replace").read():
            if service.poll() is not None or time.monotonic() - started > 300:
                raise SystemExit("the service did not start")
            time.sleep(0.1)
        print(f"service started in {time.monotonic() - started:.1f} s", file=sys.stderr)

        sockets = []
        for k in range(options.streams):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((f"127.2.{k // 250}.{k % 250 + 1}", 0))
            s.setblocking(False)
            sockets.append(s)
        acks = []
        backup_started = backup_ended = None
        backup = None
        target = os.path.join(root, "copy.db")
        if options.quick_check:
            command = ["sqlite3", "-readonly", os.path.join(data, "tvl.db"), "PRAGMA quick_check"]
        else:
            command = [options.service, "--backup", target]
        begin = time.monotonic()

        def send(k):
            sockets[k].sendto(registration(k), ("127.0.0.1", port))

        for k in range(options.streams):
            send(k)
        sent_at = {k: time.monotonic() for k in range(options.streams)}
        while True:
            now = time.monotonic()
            if backup is None and now - begin >= options.before:
                backup_started = now
                backup = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE)
            if backup is not None and backup_ended is None and backup.poll() is not None:
                backup_ended = now
                answer = backup.stdout.read().decode().strip()
                if backup.returncode != 0 or (options.quick_check and answer != "ok"):
                    raise SystemExit(f"{command[-1]} failed: {answer} "
                                     + backup.stderr.read().decode())
            if backup_ended is not None and now - backup_ended >= options.after:
                break
            ready, _, _ = select.select(sockets, [], [], 0.05)
            for s in ready:
                k = sockets.index(s)
                try:
                    answer = s.recv(64)
                except BlockingIOError:
                    continue
                if answer.startswith(MAGIC) and len(answer) == 17 and answer[13] == 2:
                    acks.append(time.monotonic())
                    send(k)
                    sent_at[k] = time.monotonic()
            # A lost datagram is sent again after 2 s, as a radio would.
            for k, at in sent_at.items():
                if now - at > 2.0:
                    send(k)
                    sent_at[k] = now

        def longest_gap(start, end):
            inside = [t for t in acks if start <= t <= end]
            gaps = [b - a for a, b in zip(inside, inside[1:])]
            return (max(gaps) * 1000 if gaps else float("nan")), len(inside)

        before, count_before = longest_gap(begin, backup_started)
        during, count_during = longest_gap(backup_started, backup_ended)
        after, count_after = longest_gap(backup_ended, acks[-1])
        what = "quick_check" if options.quick_check else "backup"
        size = os.path.getsize(os.path.join(data, "tvl.db") if options.quick_check else target)
        print(f"radios stored: {options.radios}; {'database' if options.quick_check else 'copy'}"
              f" {size / 1e6:.0f} MB; streams: {options.streams}")
        print(f"{what} took {(backup_ended - backup_started) * 1000:.0f} ms (command start to exit)")
        print(f"longest gap between acknowledgements: before {before:.1f} ms ({count_before} acks),"
              f" during {what} {during:.1f} ms ({count_during} acks),"
              f" after {after:.1f} ms ({count_after} acks)")
    finally:
        if service is not None and service.poll() is None:
            service.terminate()
            service.wait(60)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
