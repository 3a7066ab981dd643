#!/usr/bin/env python3
"""What application connections cost the radios and the memory of the service.

Fills a tvl.db with N stored radios (sqlite3 command-line tool), starts the service on it in the
foreground on a temporary data root, keeps a steady stream of registrations going from loopback
addresses (127.2.0.0/16) and measures their acknowledgement latency while applications do one of:

  churn    connect at RATE a second, read as fast as they can for 50 ms and reset the connection
  crowd    APPS connect at once and read their whole dump; the peak of resident memory
  stalled  APPS connect and never read; resident memory with them and after they have gone
  close    APPS connect (maximumApplications is raised to fit) and then all close at once; the
           longest gap between two acknowledgements and the time until all are logged gone

Applications connect from 127.6.0.0/16, at most --per-address from each (the service takes only
so many connections at once, and a second, from one address). Loopback only; everything it makes
is removed at the end.

    bench/application_load.py churn [--radios 1000000] [--rate 20] [--per-address 1000000]
    bench/application_load.py crowd [--radios 1000000] [--apps 10]
    bench/application_load.py stalled --radios 20000 --services 255 --apps 100
    bench/application_load.py close --radios 10000 --apps 19000
"""

import argparse
import os
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

MAGIC = b"TVLS"
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "storage", "Tavelle.schema")


def registration(index):
    # Version 1 Registration: ESN BE 4E C4 02 + index, one service (code 1).
    esn = bytes([0xBE, 0x4E, 0xC4, 0x02]) + index.to_bytes(4, "big")
    return MAGIC + bytes([1]) + esn + bytes([1, 2, 0, 1, 1])


def fill(database, radios, services):
    with open(SCHEMA, encoding="utf-8") as schema:
        script = schema.read()
    script += f"""
PRAGMA journal_mode=WAL;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {radios})
INSERT INTO subscribers (esn, suid, ip_address, availability, last_contact_time,
    num_discovery_attempts, last_discovery_attempt, protocol_version)
SELECT randomblob(8), zeroblob(7), 167772160 + i, 3, strftime('%s', 'now'), 0, 0, 1 FROM n;
WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < {services})
INSERT INTO supported_services (subscriber_id, service) SELECT id, n FROM subscribers, s;
COMMIT;
"""
    subprocess.run(["sqlite3", database], input=script, text=True, check=True,
                   stdout=subprocess.DEVNULL)


def resident_mib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Registrations:
    """Streams of registrations, one outstanding each; records every acknowledgement's latency."""

    def __init__(self, port, streams):
        self.port = port
        self.sockets = []
        for k in range(streams):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((f"127.2.{k // 250}.{k % 250 + 1}", 0))
            s.setblocking(False)
            self.sockets.append(s)
        self.index = {s.fileno(): k for k, s in enumerate(self.sockets)}
        self.sent_at = {}
        self.resent_at = {}
        self.acks = []  # (sent at, latency)
        for k in range(streams):
            self.send(k)

    def send(self, k):
        self.sockets[k].sendto(registration(k), ("127.0.0.1", self.port))
        self.sent_at[k] = time.monotonic()

    def poll(self, timeout):
        ready, _, _ = select.select(self.sockets, [], [], timeout)
        now = time.monotonic()
        for s in ready:
            k = self.index[s.fileno()]
            try:
                answer = s.recv(64)
            except BlockingIOError:
                continue
            if answer.startswith(MAGIC) and len(answer) == 17 and answer[13] == 2:
                self.acks.append((self.sent_at[k], now - self.sent_at[k]))
                self.send(k)
        # A lost datagram is sent again after 2 s, as a radio would; its latency counts from
        # the first send.
        for k, at in list(self.sent_at.items()):
            if now - max(at, self.resent_at.get(k, 0)) > 2.0:
                self.sockets[k].sendto(registration(k), ("127.0.0.1", self.port))
                self.resent_at[k] = now

    def answered(self, end):
        """Polls until every registration sent before end is answered, for at most 120 s."""
        waited = time.monotonic()
        while any(at <= end for at in self.sent_at.values()) and time.monotonic() - waited < 120:
            self.poll(0.05)

    def latencies(self, start, end):
        """Of the registrations sent between start and end."""
        inside = sorted(latency for at, latency in self.acks if start <= at <= end)
        if not inside:
            return "no acknowledgements"
        def at(q):
            return inside[min(len(inside) - 1, int(q * len(inside)))] * 1000
        return (f"{len(inside)} acks, p50 {at(0.5):.1f} ms, p99 {at(0.99):.1f} ms, "
                f"max {inside[-1] * 1000:.1f} ms")

    def longest_gap(self, start, end):
        inside = sorted(at + latency for at, latency in self.acks if start <= at + latency <= end)
        gaps = [b - a for a, b in zip(inside, inside[1:])]
        return max(gaps) * 1000 if gaps else float("nan")


def application(port, number, per_address):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    source = number // per_address
    s.bind((f"127.6.{source // 250}.{source % 250 + 1}", 0))
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return s


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["churn", "crowd", "stalled", "close"])
    parser.add_argument("--service", default="build/tavelle")
    parser.add_argument("--radios", type=int, default=1000000)
    parser.add_argument("--services", type=int, default=1)
    parser.add_argument("--streams", type=int, default=64)
    parser.add_argument("--rate", type=float, default=20)
    parser.add_argument("--apps", type=int, default=10)
    parser.add_argument("--per-address", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=10)
    options = parser.parse_args()

    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    root = tempfile.mkdtemp(prefix="tavelle-application-load-")
    data = os.path.join(root, "Kestrane", "Tavelle")
    os.makedirs(data)
    port = 20000 + os.getpid() % 1000
    with open(os.path.join(data, "tvl.cfg"), "w", encoding="ascii") as config:
        config.write(f"radioRegistrationPort={port}\napplicationPort={port}\n")
        if options.mode == "close":
            config.write(f"maximumApplications={options.apps + 500}\n")
    environment = dict(os.environ, TAVELLE_DATA_ROOT=root)
    service = None
    try:
        fill(os.path.join(data, "tvl.db"), options.radios, options.services)
        log = open(os.path.join(root, "stderr.log"), "w+", encoding="utf-8")
        service = subprocess.Popen([options.service, "-e"], env=environment, stderr=log)
        started = time.monotonic()

        def logged(text):
            with open(log.name, encoding="utf-8", errors="replace") as records:
                return records.read().count(text)

        while not logged("Service started"):
            if service.poll() is not None or time.monotonic() - started > 300:
                raise SystemExit("the service did not start")
            time.sleep(0.1)
        registrations = Registrations(port, options.streams)
        settle = time.monotonic()
        while time.monotonic() - settle < 3:
            registrations.poll(0.02)
        baseline = resident_mib(service.pid)
        begin = time.monotonic()
        print(f"{options.mode}: {options.radios} radios of {options.services} services; "
              f"service {resident_mib(service.pid):.1f} MiB resident", flush=True)

        if options.mode == "churn":
            made = failed = 0
            open_apps = []  # (socket, opened at)
            while time.monotonic() - begin < options.seconds:
                now = time.monotonic()
                while made < (now - begin) * options.rate:
                    try:
                        open_apps.append((application(port, made, options.per_address), now))
                    except OSError:
                        failed += 1
                    made += 1
                # One read per connection and turn, so that the registrations are served too.
                for s, at in list(open_apps):
                    try:
                        s.recv(1 << 20)
                    except (BlockingIOError, ConnectionError):
                        pass
                    if now - at >= 0.05:
                        reset(s)
                        open_apps.remove((s, at))
                registrations.poll(0.002)
            end = time.monotonic()
            for s, _ in open_apps:
                reset(s)
            registrations.answered(end)
            print(f"churn of {options.rate:g} connections a second, each reset after 50 ms, "
                  f"{options.per_address} from each address: "
                  f"{registrations.latencies(begin, end)}; "
                  f"{logged('Application connected from')} admitted of {made} ({failed} failed to "
                  f"connect)")
            print(f"without churn before it: {registrations.latencies(settle, begin)}")
        elif options.mode == "crowd":
            apps = [application(port, i, options.per_address) for i in range(options.apps)]
            received = [0] * len(apps)
            cut_off = set()
            peak = baseline
            dump = options.radios * (30 + options.services)
            last_byte = time.monotonic()
            while any(received[i] < dump and i not in cut_off for i in range(len(apps))) \
                    and time.monotonic() - begin < 300:
                for i, s in enumerate(apps):
                    if i in cut_off:
                        continue
                    try:
                        chunk = s.recv(1 << 20)
                        if not chunk:
                            cut_off.add(i)
                        received[i] += len(chunk)
                        last_byte = time.monotonic()
                    except BlockingIOError:
                        pass
                    except ConnectionError:
                        cut_off.add(i)
                peak = max(peak, resident_mib(service.pid))
                registrations.poll(0.005)
            end = last_byte
            registrations.answered(end)
            print(f"{options.apps} applications connecting at once, each reading "
                  f"{min(received) / 1e6:.1f}-{max(received) / 1e6:.1f} MB in "
                  f"{end - begin:.1f} s, {len(cut_off)} cut off: resident {baseline:.1f} MiB "
                  f"before, peak {peak:.1f} MiB; registrations meanwhile: "
                  f"{registrations.latencies(begin, end)}")
            for s in apps:
                s.close()
        elif options.mode == "stalled":
            apps = []
            for i in range(options.apps):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                source = i // options.per_address
                s.bind((f"127.6.{source // 250}.{source % 250 + 1}", 0))
                s.connect(("127.0.0.1", port))
                apps.append(s)
            wait = time.monotonic()
            while time.monotonic() - wait < 3:
                registrations.poll(0.02)
            held = resident_mib(service.pid)
            for s in apps:
                s.close()
            wait = time.monotonic()
            while time.monotonic() - wait < 4:
                registrations.poll(0.02)
            kept = resident_mib(service.pid)
            print(f"{options.apps} applications that never read: resident {baseline:.1f} MiB "
                  f"before, {held:.1f} MiB with them, {kept:.1f} MiB 4 s after they went")
        else:
            apps = []
            while len(apps) < options.apps:
                try:
                    apps.append(application(port, len(apps), options.per_address))
                except OSError as error:
                    raise SystemExit(f"connection {len(apps)}: {error}")
                if len(apps) % 500 == 0:
                    registrations.poll(0.001)
                    for s in apps:
                        try:
                            while s.recv(1 << 20):
                                pass
                        except (BlockingIOError, ConnectionError):
                            pass
            while logged("Application connected from") < options.apps:
                registrations.poll(0.05)
            held = resident_mib(service.pid)
            closing = time.monotonic()
            for s in apps:
                s.close()
            while logged("Application disconnected from") < options.apps:
                registrations.poll(0.05)
                if time.monotonic() - closing > 600:
                    break
            gone = time.monotonic()
            wait = time.monotonic()
            while time.monotonic() - wait < 4:
                registrations.poll(0.02)
            print(f"{options.apps} applications closed at once: all logged gone after "
                  f"{gone - closing:.1f} s; longest gap between acknowledgements "
                  f"{registrations.longest_gap(closing, gone + 4):.0f} ms; resident "
                  f"{baseline:.1f} MiB before they came, {held:.1f} MiB with them, "
                  f"{resident_mib(service.pid):.1f} MiB 4 s after they went")
    finally:
        if service is not None and service.poll() is None:
            service.terminate()
            service.wait(60)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
