#!/usr/bin/env bash
# Builds the toolkit and runs the main job: records a few sentences with
# espeak-ng, trains phone models on them from a flat start, aligns them and
# writes label files (examples/train_and_align.py).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh

install_module
.venv/bin/python examples/train_and_align.py examples/output
