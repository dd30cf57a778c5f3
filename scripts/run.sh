#!/bin/sh
# Builds the agent for everyday use and starts it. Run as root on a fresh machine to install
# what the build needs; later runs only build what changed.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DHALCYRA_BUILD_BENCH=OFF
cmake --build build
exec ./build/src/app/halcyra
