#!/usr/bin/env bash
# Fails when a build uses a header or library from outside the project that no package in
# scripts/debian-packages.txt provides, itself or through its dependencies: a machine that had the
# package from earlier work would build fine, and a fresh one would not.
#
# What the build used comes from the build itself, after it ran: Ninja's record of each object's
# headers, the files CMake read while configuring, the libraries on the link lines, and what the
# loader resolves for every program built. Ownership comes from dpkg; the dependency closure from
# the Depends and Pre-Depends of the installed packages, as apt would have resolved them on a
# fresh machine with --no-install-recommends.
#
# Usage: scripts/check-deps.sh [--packages FILE] BUILD_DIR
#   --packages FILE  check against FILE instead of scripts/debian-packages.txt (same format)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
list=$here/debian-packages.txt
me=check-deps.sh

usage() { echo "usage: $0 [--packages FILE] BUILD_DIR" >&2; exit 2; }
fail() { echo "$me: $*" >&2; exit 1; }

build_dir=
while [ $# -gt 0 ]; do
    case $1 in
        --packages) [ $# -ge 2 ] || usage; list=$2; shift 2 ;;
        -h|--help) usage ;;
        -*) echo "$me: unknown option $1" >&2; usage ;;
        *) [ -z "$build_dir" ] || usage; build_dir=$1; shift ;;
    esac
done
[ -n "$build_dir" ] || usage
[ -r "$list" ] || fail "cannot read the package list $list"
[ -f "$build_dir/build.ninja" ] || fail "$build_dir is not a Ninja build directory (no build.ninja)"
[ -f "$build_dir/.ninja_deps" ] || fail "$build_dir has not been built yet (no .ninja_deps)"
build_dir=$(realpath "$build_dir")
for tool in ninja dpkg dpkg-query ldd realpath awk; do
    command -v "$tool" >/dev/null || fail "needs $tool, which is not installed"
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

read -r -a roots <<<"$(sed -e 's/#.*//' "$list" | tr -s ' \t\n' ' ')"
[ ${#roots[@]} -gt 0 ] || fail "$list names no package"

# --- What the build used, as "path<TAB>what used it" lines. -------------------------------------
{
    # Headers, per object. Relative paths are relative to the build directory.
    ninja -C "$build_dir" -t deps | awk -v b="$build_dir" '
        /^[^ \t]/ { user = $1; sub(/:$/, "", user); next }
        /^[ \t]+[^ \t]/ {
            sub(/^[ \t]+/, ""); if ($0 !~ /^\//) $0 = b "/" $0
            print $0 "\t" user
        }'
    # The CMake files configuring read: package configuration and find modules. A build.ninja
    # that nothing regenerates has none.
    if grep -q '^build build\.ninja' "$build_dir/build.ninja"; then
        ninja -C "$build_dir" -t query build.ninja | awk -v b="$build_dir" '
            /^[ \t]+(\| )?\// { sub(/^[ \t]+(\| )?/, ""); print $0 "\tconfiguring " b }'
    fi
    # Libraries linked: the driver's own account (-###) of the linker it would run for each link
    # line, so that what it adds itself (C runtime start files, libstdc++, sanitizer and fuzzer
    # runtimes) counts too. -l is resolved the way the linker would: first -L directory that
    # holds lib<name>.so, else lib<name>.a.
    ninja -C "$build_dir" -t commands | awk '
        / -o / && !/ -c / {
            out = ""
            for (i = 1; i < NF; i++) if ($i == "-o") out = $(i + 1)
            # CMake writes ": && LINK && POST-BUILD STEPS && :"; only the link itself is wanted.
            sub(/^: && /, ""); sub(/ && .*$/, "")
            print out "\t" $0
        }' | sort -u >"$tmp/links"
    while IFS=$'\t' read -r out command; do
        (cd "$build_dir" && eval "$command -###" 2>&1 >/dev/null) |
            awk -v user="linking $out" '
                /collect2 |\/ld"? / {
                    gsub(/"/, ""); nl = 0
                    for (i = 2; i <= NF; i++) {
                        if ($i ~ /^-L\//) dirs[++nl] = substr($i, 3)
                        else if ($i ~ /^-l./) libs[substr($i, 3)] = 1
                        else if ($i ~ /^\/.*\.(o|a|so)(\.[0-9.]+)?$/) print $i "\t" user
                    }
                    for (name in libs)
                        for (ext = 1; ext <= 2; ext++) {
                            found = ""
                            for (d = 1; d <= nl && found == ""; d++) {
                                f = dirs[d] "/lib" name (ext == 1 ? ".so" : ".a")
                                if ((getline line < f) >= 0) { found = f; close(f) }
                            }
                            if (found != "") { print found "\t" user; break }
                        }
                    exit
                }'
    done <"$tmp/links"
    # What the loader resolves for every program and shared library built.
    find "$build_dir" -path "$build_dir/CMakeFiles" -prune -o -type f \
        \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -print | sort >"$tmp/programs"
    while read -r f; do
        # Scripts and other non-ELF files are not loaded.
        if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then echo "$f"; fi
    done <"$tmp/programs" >"$tmp/elves"
    if [ -s "$tmp/elves" ]; then
        tr '\n' '\0' <"$tmp/elves" | xargs -0 ldd 2>/dev/null | awk '
            /^[^ \t].*:$/ { user = "loading " substr($0, 1, length($0) - 1); next }
            / => not found/ { print "NOT-FOUND:" $1 "\t" user; next }
            / => \// { print $3 "\t" user; next }
            /^[ \t]+\// { print $1 "\t" user }' || true
    fi
} >"$tmp/used.raw"

# Keep the first user of each path, and drop the project's own files.
awk -F'\t' -v s="$source_dir/" -v b="$build_dir/" '
    index($1, s) == 1 || index($1, b) == 1 { next }
    !seen[$1]++' "$tmp/used.raw" >"$tmp/used"

# --- Which package owns each file. ------------------------------------------------------------
# dpkg knows each file under the one spelling its package ships: /lib/... or /usr/lib/... (the
# two are one directory here), and a symlink's own path rather than its target. Try the path as
# used first, so that a -dev package's libfoo.so symlink counts as that package's, then its other
# spelling, then the resolved target and its other spelling.
cut -f1 "$tmp/used" | grep -v '^NOT-FOUND:' >"$tmp/paths" || true
: >"$tmp/candidates"
if [ -s "$tmp/paths" ]; then
    tr '\n' '\0' <"$tmp/paths" | xargs -0 realpath -s -m -- >"$tmp/plain"
    tr '\n' '\0' <"$tmp/paths" | xargs -0 realpath -m -- >"$tmp/resolved"
    paste "$tmp/paths" "$tmp/plain" "$tmp/resolved" | awk -F'\t' '
        function other(p) {
            if (p ~ /^\/usr\/(bin|sbin|lib|lib32|lib64|libx32)\//) return substr(p, 5)
            if (p ~ /^\/(bin|sbin|lib|lib32|lib64|libx32)\//) return "/usr" p
            return p
        }
        { print $1 "\t" $2 "\t" other($2) "\t" $3 "\t" other($3) }' >"$tmp/candidates"
fi

# One dpkg -S over every spelling; the output is "pkg[:arch][, pkg...]: path".
cut -f2- "$tmp/candidates" | tr '\t' '\n' | sort -u | tr '\n' '\0' |
    xargs -0 dpkg -S -- 2>/dev/null | awk '
        /^diversion by / { next }
        {
            i = index($0, ": /"); owners = substr($0, 1, i - 1); path = substr($0, i + 2)
            gsub(/ /, "", owners); gsub(/:[a-z0-9]+/, "", owners)
            print path "\t" owners
        }' >"$tmp/owners" || true

# --- The packages the list brings in. -----------------------------------------------------------
dpkg-query -W -f='${db:Status-Abbrev}\t${Package}\t${Provides}\t${Pre-Depends}, ${Depends}\n' \
    >"$tmp/installed"
printf '%s\n' "${roots[@]}" >"$tmp/roots"
awk -F'\t' -v list="$list" -v me="$me" '
    # Package names only: no version constraints, architecture qualifiers or spaces.
    function bare(s) {
        gsub(/\([^)]*\)/, "", s); gsub(/:[a-z0-9]+/, "", s); gsub(/[ \t]/, "", s)
        return s
    }
    function take(p) { if (!(p in closure)) { closure[p] = 1; queue[++last] = p } }
    FNR == NR {
        if ($1 !~ /^ii/) next
        installed[$2] = 1; depends[$2] = $4
        n = split($3, prov, ",")
        for (i = 1; i <= n; i++) if ((v = bare(prov[i])) != "") providers[v] = providers[v] " " $2
        next
    }
    {
        if (!($1 in installed)) {
            print me ": " list " names " $1 ", which is not installed" > "/dev/stderr"
            bad = 1; next
        }
        take($1)
    }
    END {
        if (bad) exit 1
        for (head = 1; head <= last; head++) {
            n = split(depends[queue[head]], groups, ",")
            for (g = 1; g <= n; g++) {
                # Of "a | b", apt installs the first it can: take the first one present, as a
                # package or through the packages that provide it.
                m = split(groups[g], alts, "|")
                for (a = 1; a <= m; a++) {
                    name = bare(alts[a]); if (name == "") continue
                    if (name in installed) { take(name); break }
                    if (name in providers) {
                        k = split(providers[name], who, " "); for (j = 1; j <= k; j++) take(who[j])
                        break
                    }
                }
            }
        }
        for (p in closure) print p
    }' "$tmp/installed" "$tmp/roots" >"$tmp/closure"

# --- The verdict. ------------------------------------------------------------------------------
awk -F'\t' -v list="$list" -v me="$me" '
    FILENAME == ARGV[1] { ok[$1] = 1; next }
    FILENAME == ARGV[2] { owner[$1] = $2; next }
    FILENAME == ARGV[3] { cand[$1] = $2 "\t" $3 "\t" $4 "\t" $5; next }
    {
        path = $1; user = $2
        if (path ~ /^NOT-FOUND:/) {
            print me ": the loader finds no " substr(path, 11) " for " substr(user, 9)
            nbad++; next
        }
        split(cand[path], c, "\t"); who = ""
        for (i = 1; i <= 4 && who == ""; i++) if (c[i] in owner) who = owner[c[i]]
        if (who == "") {
            if (system("test -e \"" path "\"") != 0)
                print me ": " path " (" user ") no longer exists: rebuild"
            else print me ": no package owns " path " (" user ")"
            nbad++; next
        }
        n = split(who, ws, ","); for (i = 1; i <= n; i++) if (ws[i] in ok) next
        if (!(who in files)) order[++npk] = who
        count[who]++
        if (count[who] <= 5) files[who] = files[who] "\n    " path " (" user ")"
    }
    END {
        for (i = 1; i <= npk; i++) {
            w = order[i]
            print me ": the build uses files of " w ", which " list " neither names nor pulls in:" \
                files[w]
            if (count[w] > 5) print "    ... and " count[w] - 5 " more"
            nbad++
        }
        exit (nbad > 0)
    }' "$tmp/closure" "$tmp/owners" "$tmp/candidates" "$tmp/used" >&2 ||
    fail "checked $(wc -l <"$tmp/used") files in $build_dir:" \
        "each must come from a package in $list or its dependencies"

echo "$me: $(wc -l <"$tmp/used") files the build uses in $build_dir all come from $list"
