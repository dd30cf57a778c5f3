#!/bin/sh
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs them all.
# Run as root on a fresh machine to install what the build and the tests need.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# The tests talk to fake servers on loopback: the program under test is built for that address.
cmake -S . -B build-tests -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALCYRA_SANITIZE=ON \
  -DHALCYRA_SERVER_URL=http://127.0.0.1:18741
cmake --build build-tests -j "$(nproc)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd build-tests
xvfb-run -a ctest --output-on-failure -j "$(nproc)" "$@"
