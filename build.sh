#!/usr/bin/env bash
# The project's one entry point. See README.md.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'USAGE'
Usage: ./build.sh COMMAND [ARGS...]

  run [ARGS...]   build the release preset and run dovra-elf-checks with ARGS
  test            build the debug preset and run every test through CTest
  help            print this help

Missing Debian packages are installed first (as root), or named for you to install.
USAGE
}

# Debian packages each command needs.
BASE_PACKAGES=(g++ cmake ninja-build libssl-dev)
TEST_PACKAGES=(libgtest-dev)

need_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "build.sh: missing packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "build.sh: installing ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -- --quiet
}

command=${1:-help}
[ $# -gt 0 ] && shift
case "$command" in
  run)
    need_packages "${BASE_PACKAGES[@]}"
    build release >&2
    exec build/release/crates/dovra-elf/dovra-elf-checks "$@"
    ;;
  test)
    need_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    build debug
    ctest --preset debug -j "$(nproc)"
    ;;
  help | -h | --help) usage ;;
  *)
    echo "build.sh: unknown command '$command'" >&2
    usage >&2
    exit 2
    ;;
esac
