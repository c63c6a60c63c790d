# Sourced by the README commands: installs what the build and the tests need
# on a Debian 12 machine (as root), then makes the venv .venv. Idempotent and
# quiet when everything is already there.
set -euo pipefail

# Installs those of the named Debian packages that are missing.
install_debian_packages() {
  local package missing=()
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

install_debian_packages g++ cmake make pkg-config libgtest-dev libfftw3-dev \
                        python3 python3-dev python3-venv sptk lua5.4 espeak-ng

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check numpy pytest scikit-build-core

jobs=$(nproc)

# Builds and installs the _talvo_rs module into .venv. The first build compiles
# every source while pip shows nothing, so it says so first; later builds
# reuse build/python and recompile only what changed. Without ninja, CMake's
# make would compile one file at a time: the level asks it for every core.
install_module() {
  if [ ! -d build/python ]; then
    echo "building the _talvo_rs module; the first build takes a few minutes"
  fi
  CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
    .venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
}
