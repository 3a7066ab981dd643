#!/usr/bin/env bash
# Runs scripts/check-deps.sh against this build with package lists that leave out what the build
# needs, and against bad input, and checks that it fails, saying what is wrong. One more case
# builds a tiny project whose header belongs to no package at all.
#
# Usage: tests/scripts/tst_check_deps.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2; exit 2; }
source_dir=$1
build_dir=$2
check=$source_dir/scripts/check-deps.sh
real_list=$source_dir/scripts/debian-packages.txt

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A copy of the real list without the packages named: the rest of the list must not bring them
# back in, or the case proves nothing.
# Each argument is a regular expression (extended).
without() { local names="$*" file
            file=$tmp/without-${names//[^a-z0-9-]/_}.txt
            cp "$real_list" "$file"
            for name in "$@"; do
                sed -E -i "s/(^|[[:space:]])$name([[:space:]]|\$)/\\1\\2/" "$file"
            done
            echo "$file"; }
printf '# only comments\n\n' >"$tmp/empty.txt"
{ cat "$real_list"; echo "no-such-package-for-tavelle"; } >"$tmp/unknown.txt"

# A build whose only header lives outside the project, the build tree and every package.
mkdir -p "$tmp/foreign/include" "$tmp/foreign/src" "$tmp/foreign/build"
echo 'inline int foreign() { return 1; }' >"$tmp/foreign/include/foreign.h"
printf '#include "foreign.h"\nint main() { return foreign() - 1; }\n' >"$tmp/foreign/src/main.cpp"
cat >"$tmp/foreign/build/build.ninja" <<EOF
rule cxx
  command = c++ -I$tmp/foreign/include -MD -MF \$out.d -c \$in -o \$out
  deps = gcc
  depfile = \$out.d
build main.o: cxx $tmp/foreign/src/main.cpp
EOF
ninja -C "$tmp/foreign/build" >/dev/null || { echo "FAIL: could not build the foreign project"; exit 1; }

# name | arguments to check-deps.sh | expected exit status | text the output must contain (each
# ';'-separated part)
cases=(
    "real list|$build_dir|0|all come from $real_list"
    "no libsqlite3-dev|--packages $(without libsqlite3-dev) $build_dir|1|files of libsqlite3-dev;/usr/include/sqlite3.h;/libsqlite3.so (linking"
    "no qt6-base-dev|--packages $(without qt6-base-dev qt6-httpserver-dev qt6-websockets-dev) $build_dir|1|files of qt6-base-dev;/qt6/QtCore/"
    "no g++ (what the driver links by itself)|--packages $(without 'g\+\+') $build_dir|1|files of gcc-12;/liblto_plugin.so (linking"
    "unknown package|--packages $tmp/unknown.txt $build_dir|1|names no-such-package-for-tavelle, which is not installed"
    "empty list|--packages $tmp/empty.txt $build_dir|1|$tmp/empty.txt names no package"
    "missing list|--packages $tmp/nonexistent.txt $build_dir|1|cannot read the package list $tmp/nonexistent.txt"
    "not a build|$tmp|1|$tmp is not a Ninja build directory"
    "unowned header|$tmp/foreign/build|1|no package owns $tmp/foreign/include/foreign.h (main.o)"
)

failures=0
for row in "${cases[@]}"; do
    IFS='|' read -r name args want_rc want_text <<<"$row"
    read -r -a argv <<<"$args"
    output=$("$check" "${argv[@]}" 2>&1)
    rc=$?
    problem=
    [ "$rc" -eq "$want_rc" ] || problem="exit status $rc, expected $want_rc"
    IFS=';' read -r -a parts <<<"$want_text"
    for part in "${parts[@]}"; do
        [[ $output == *"$part"* ]] || problem="${problem:+$problem; }output lacks \"$part\""
    done
    if [ -n "$problem" ]; then
        echo "FAIL: $name: $problem. Output:"
        sed 's/^/    /' <<<"$output"
        failures=$((failures + 1))
    else
        echo "PASS: $name"
    fi
done
[ "$failures" -eq 0 ]
