#!/usr/bin/env bash
# Builds and runs every test: the C++ libraries under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Python module's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_SANITIZE=ON \
      -DTALVO_BUILD_PYTHON=OFF -DTALVO_BUILD_BENCH=OFF >/dev/null
cmake --build build/sanitize -j"$jobs"
ctest --test-dir build/sanitize --output-on-failure -j"$jobs"

if compgen -G "python/src/*.cpp" >/dev/null; then
  install_module
  .venv/bin/python -m pytest -q python/tests
fi
