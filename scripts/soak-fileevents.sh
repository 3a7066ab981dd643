#!/usr/bin/env bash
# Runs the table of file events (tests/e2e/tst_fileevents.cpp: metadata changed after a crash,
# the write-ahead log removed, garbage written into the live file, hostile copies moved over it
# or restored, each around a storm of registrations and followed by a kill or a stop and a
# restart) N times, and prints per case: the runs, the runs that failed, and the radios
# acknowledged, stored after the restart and lost, summed over the runs, with the worst run's
# loss. Several of these faults show in one run of a few, so one pass of the test says little.
# Not part of CI.
#
#   scripts/soak-fileevents.sh [-n N] [-b BUILD] [CASE...]
#
# N defaults to 20. BUILD is the build directory (default build; build-asan runs the
# AddressSanitizer build). Each CASE is a row of the table by its name, e.g. "touch after a
# kill"; all rows by default. The output of every run is kept in a temporary directory, named at
# the end. Exit status: 0 when every run of every case passed, 1 otherwise, 2 for a usage or
# build error. See docs/reliability.md.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: scripts/soak-fileevents.sh [-n N] [-b BUILD] [CASE...]   (N default 20, BUILD default build)" >&2
    exit 2
}
runs=20
build=build
while getopts "n:b:h" option; do
    case "$option" in
    n) runs=$OPTARG ;;
    b) build=$OPTARG ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || usage
rows=()
for name in "$@"; do rows+=("fileEvent:$name"); done

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    echo "soak-fileevents: $build is not a configured build directory" >&2
    exit 2
fi
cmake --build "$build" --target tavelle tst_fileevents >/dev/null || {
    echo "soak-fileevents: the build in $build failed" >&2
    exit 2
}

outputs=$(mktemp -d /tmp/tavelle-soak-fileevents-XXXXXX)
echo "soak-fileevents: $runs runs of $build/tests/tst_fileevents${rows[*]:+ (${#rows[@]} cases)}"
for run in $(seq "$runs"); do
    output="$outputs/run-$run.txt"
    "$build/tests/tst_fileevents" "${rows[@]}" >"$output" 2>&1 || true
    echo "run $run/$runs: $(grep -E '^Totals: ' "$output" || echo 'no totals: the test did not finish')"
done

# One line per case and run: "F<tab>case<tab>acknowledged<tab>stored<tab>lost" for its figures,
# "X<tab>case" for a failure.
cat "$outputs"/run-*.txt |
    sed -n -e 's/^QINFO *: tst_FileEvents::fileEvent(\([^)]*\)) figures: acknowledged \([0-9]*\) stored \([0-9]*\) lost \([0-9]*\)$/F\t\1\t\2\t\3\t\4/p' \
        -e 's/^FAIL! *: tst_FileEvents::fileEvent(\([^)]*\)).*/X\t\1/p' |
    awk -F'\t' '
        !($2 in runs) { order[++cases] = $2; runs[$2] = 0; failed[$2] = 0; lossy[$2] = 0 }
        $1 == "F" {
            runs[$2]++; acknowledged[$2] += $3; stored[$2] += $4; lost[$2] += $5
            if ($5 > worst[$2]) worst[$2] = $5
            if ($5 > 0) lossy[$2]++
        }
        $1 == "X" { failed[$2]++ }
        END {
            printf "%-50s %5s %6s %6s %12s %12s %10s %8s\n", "case", "runs", "failed", "lossy",
                "acknowledged", "stored", "lost", "worst"
            for (i = 1; i <= cases; i++) {
                c = order[i]
                printf "%-50s %5d %6d %6d %12d %12d %10d %8d\n", c, runs[c], failed[c], lossy[c],
                    acknowledged[c], stored[c], lost[c], worst[c]
            }
        }'
echo "outputs: $outputs"
if grep -q '^FAIL! ' "$outputs"/run-*.txt || grep -L '^Totals: ' "$outputs"/run-*.txt | grep -q .; then
    exit 1
fi
exit 0
