#!/usr/bin/env bash
# Builds the toolkit and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_TESTS=OFF \
      -DTALVO_BUILD_PYTHON=OFF -DTALVO_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j"$jobs"
echo "built the libraries: $(ls build/release/*/libtalvo_*.a | xargs -n1 basename | tr '\n' ' ')"
if compgen -G "python/src/*.cpp" >/dev/null; then
  install_module
  .venv/bin/python -c "import _talvo_rs; print('_talvo_rs', _talvo_rs.__version__, 'exports', len(_talvo_rs.__all__), 'names')"
fi
