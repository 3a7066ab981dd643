#!/usr/bin/env bash
# Runs the service for DURATION under a steady mixed load on loopback (tavelle-soak: radios that
# register, re-register, deregister and come back, secondary registrations renewed every 10 s,
# probes at a 1-second minimumDiscoveryPeriod, applications that stay, ask for probes, or come
# and go), samples its resident memory and open files every SAMPLE seconds, and says whether
# both stayed flat: the last sample within 10 % + 4 MiB (memory) and 4 descriptors (files) of
# the first, which is taken after one sample period of warm-up. Not part of CI.
#
#   scripts/soak.sh DURATION [SAMPLE]      DURATION and SAMPLE: 600, 600s, 10m, 2h (SAMPLE 60)
#
# Exit status: 0 when both stayed flat and the service stopped cleanly, 1 otherwise, 2 for a
# usage or build error. See docs/reliability.md. scripts/soak-fileevents.sh repeats the table
# of file events (tst_fileevents) and adds up what each case lost.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: scripts/soak.sh DURATION [SAMPLE]   (e.g. 3m, 2h, 600; SAMPLE default 60)" >&2
    exit 2
}
seconds() {
    case "$1" in
    *[!0-9smh]* | "" | [smh]*) usage ;;
    *s) echo "${1%s}" ;;
    *m) echo $((${1%m} * 60)) ;;
    *h) echo $((${1%h} * 3600)) ;;
    *) echo "$1" ;;
    esac
}
[[ $# -ge 1 && $# -le 2 ]] || usage
duration=$(seconds "$1")
sample=$(seconds "${2:-60}")
((sample > 0 && duration >= 2 * sample)) || {
    echo "soak: DURATION must cover at least two samples of SAMPLE seconds" >&2
    exit 2
}

build=build
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target tavelle >/dev/null
# The main build has the load program once tests/support/soak is part of it; otherwise it is
# built on its own.
if cmake --build "$build" --target tavelle-soak >/dev/null 2>&1; then
    load_program="$build/tests/support/soak/tavelle-soak"
else
    cmake -S tests/support/soak -B "$build/soak" -G Ninja >/dev/null
    cmake --build "$build/soak" >/dev/null
    load_program="$build/soak/tavelle-soak"
fi

# A port that no UDP or TCP socket on this machine uses.
in_use() { grep -q "$(printf ':%04X ' "$1")" /proc/net/udp /proc/net/tcp; }
port=$((20000 + RANDOM % 40000))
while in_use "$port"; do port=$((20000 + RANDOM % 40000)); done

root=$(mktemp -d /tmp/tavelle-soak-XXXXXX)
service_pid=""
load_pid=""
cleanup() {
    for pid in $load_pid $service_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/Kestrane/Tavelle"
printf 'minimumDiscoveryPeriod=1\nradioRegistrationPort=%d\napplicationPort=%d\n' "$port" "$port" \
    >"$root/Kestrane/Tavelle/tvl.cfg"
TAVELLE_DATA_ROOT="$root" "$build/tavelle" -e 2>"$root/service.log" &
service_pid=$!
for _ in $(seq 200); do
    grep -q "Service started" "$root/service.log" && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q "Service started" "$root/service.log" || {
    echo "soak: the service did not start:" >&2
    cat "$root/service.log" >&2
    exit 1
}

# The load outlasts the last sample, so every sample is taken under load.
"$load_program" --port "$port" --seconds $((duration + 5)) >"$root/load.out" &
load_pid=$!
echo "soak: $duration s on port $port, samples every $sample s (the first one is the baseline)"
printf '%8s %12s %6s\n' "time" "VmRSS KiB" "fds"

rss=()
fds=()
elapsed=0
while ((elapsed + sample <= duration)); do
    for _ in $(seq "$sample"); do
        kill -0 "$service_pid" 2>/dev/null || {
            echo "soak: the service died after $elapsed s" >&2
            tail -n 20 "$root/service.log" >&2
            exit 1
        }
        sleep 1
    done
    elapsed=$((elapsed + sample))
    rss+=("$(awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status")")
    fds+=("$(find "/proc/$service_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)")
    printf '%5d:%02d %12d %6d\n' $((elapsed / 60)) $((elapsed % 60)) "${rss[-1]}" "${fds[-1]}"
done
wait "$load_pid"
load_pid=""
cat "$root/load.out"

kill -TERM "$service_pid"
stopped=0
wait "$service_pid" || stopped=$?
service_pid=""

first_rss=${rss[0]} last_rss=${rss[-1]} first_fds=${fds[0]} last_fds=${fds[-1]}
rss_bound=$((first_rss + first_rss / 10 + 4096))
fds_bound=$((first_fds + 4))
verdict=0
if ((last_rss <= rss_bound)); then rss_word=flat; else rss_word=GREW verdict=1; fi
if ((last_fds <= fds_bound)); then fds_word=flat; else fds_word=GREW verdict=1; fi
echo "resident memory: $rss_word ($first_rss KiB -> $last_rss KiB, bound $rss_bound KiB)"
echo "open files: $fds_word ($first_fds -> $last_fds, bound $fds_bound)"

count() { grep -c " $1: " "$root/service.log" || true; }
echo "log: $(count Information) Information, $(count Warning) Warning, $(count Error) Error"
# Expected: the new database's replacement at start, and the probes, which go to each radio's
# address at the service's own port, on one host the service's own socket: each shows as a
# refused opcode. Anything else is listed.
grep -E " (Warning|Error): " "$root/service.log" | cut -d' ' -f2- |
    grep -v -e '^Warning: TVLS Protocol error: invalid message (2)$' \
        -e '^Warning: Unable to update database.  Replacing database...$' |
    sort | uniq -c | head -n 10 || true
if ((stopped == 0)) && grep -q "Service stopped" "$root/service.log"; then
    echo "stop: clean"
else
    echo "stop: exit status $stopped"
    verdict=1
fi
exit "$verdict"
