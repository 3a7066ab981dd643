#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build; then the fuzz targets, with clang. After
# each build, scripts/check-deps.sh fails the run if the build used a header or library that the
# packages install-deps.sh installs do not provide: a machine with leftovers would hide it. It
# first fails on any of the project's sources that clang-format would change.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

# The sources are found by their folders, not through git: CI and a fresh machine may have a
# plain copy of the tree without git.
find base qtservice storage registry radio application service tests tools bench fuzz \
    \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run --Werror

cmake -S . -B build -G Ninja
cmake --build build
scripts/check-deps.sh build
ctest --test-dir build --output-on-failure -j "$jobs" -LE fuzz

cmake -S . -B build-asan -G Ninja -DTAVELLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan
scripts/check-deps.sh build-asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE fuzz

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz --target fuzz_radiomessage fuzz_applicationstream fuzz_httprequest
scripts/check-deps.sh build-fuzz
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz
