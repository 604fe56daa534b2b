# The prologue the project's scripts share; sourced, never run:
#
#   source "$(dirname "$0")/lib.sh"     (from scripts/; bench/relay/run uses ../../scripts)
#
# It sets bash's strict mode, moves to the top of the checkout and offers:
#   deps PKG...               install the Debian packages that are missing
#   build PRESET [TARGET...]  install what the preset's build needs, configure it
#                             quietly and build everything or the targets named
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

deps() { scripts/deps "$@"; }

# The Debian packages each preset's configure and build need. The release
# preset configures the benchmarks too (Google Benchmark).
preset_packages() {
  case $1 in
    release | tsan) echo cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev ;;
    asan) echo cmake ninja-build clang libclang-rt-14-dev libgtest-dev libgmock-dev ;;
    fuzz) echo cmake ninja-build clang libclang-rt-14-dev ;;
    mingw) echo cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest ;;
    *) echo "unknown preset $1" >&2; return 2 ;;
  esac
}

build() {
  local preset=$1
  shift
  # shellcheck disable=SC2046 # one word per package
  deps $(preset_packages "$preset")
  cmake --preset "$preset" >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" -j "$(nproc)" --target "$@"
  else
    cmake --build --preset "$preset" -j "$(nproc)"
  fi
}
