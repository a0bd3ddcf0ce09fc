#!/usr/bin/env bash
# The project's one entry point. See README.md.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'USAGE'
Usage: ./build.sh COMMAND [ARGS...]

  run [ARGS...]   build the library, the command and the checks (release) and run
                  dovra-elf-checks with ARGS
  test            build the debug preset and run every test through CTest
  sanitize        every test under ASan+UBSan; under TSan the runner's tests, the
                  fingerprint tests, and the checks 200 times with 5 worker threads
  fuzz [SECONDS]  run every libFuzzer target for SECONDS each (default 60)
  bench           build the benchmarks (release) and print every figure beside its target
  help            print this help

Missing Debian packages are installed first (as root), or named for you to install.
USAGE
}

# Debian packages each command needs.
BASE_PACKAGES=(g++ cmake ninja-build lld libssl-dev libelf-dev nlohmann-json3-dev libzstd-dev)
TEST_PACKAGES=(zstd libgtest-dev make pkg-config man-db groff-base bash python3 llvm clang-16 python3-pybind11 pybind11-dev nginx openssl
  python3-dev python3-venv python3-pytest python3-setuptools python3-wheel mypy redis-server redis-tools gcc util-linux strace chromium)
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)
BENCH_PACKAGES=(python3-pybind11 pybind11-dev python3-dev libbenchmark-dev libgtest-dev hyperfine strace time python3 cpp openssl ccache valgrind linux-perf redis-server
  redis-tools mold)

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
    # Standard input is no file of the tests' (a compile that inherits one open is never cached).
    ctest --preset debug -j "$(nproc)" </dev/null
    ;;
  sanitize)
    need_packages "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    build asan
    ctest --preset asan -j "$(nproc)" </dev/null
    export TSAN_OPTIONS=halt_on_error=1:exitcode=66
    cmake --preset tsan >/dev/null
    cmake --build --preset tsan --target runner_test source_digest_test link_test dovra-elf-checks -- --quiet
    build/tsan/tests/runner_test --gtest_brief=1
    build/tsan/tests/source_digest_test --gtest_brief=1  # large files hash on a helper thread
    build/tsan/tests/link_test --gtest_brief=1           # links with LinkOptions::threads 2
    runs=200
    for ((i = 1; i <= runs; i++)); do
      if ! build/tsan/crates/dovra-elf/dovra-elf-checks --test-threads 5 -q >build/tsan/checks.log 2>&1; then
        echo "build.sh: the checks failed under ThreadSanitizer on run $i of $runs:" >&2
        cat build/tsan/checks.log >&2
        exit 1
      fi
    done
    echo "ThreadSanitizer: $runs runs of the checks with 5 worker threads, no report"
    ;;
  fuzz)
    seconds=${1:-60}
    need_packages "${BASE_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz --target relocation_fuzz include_lines_fuzz walk_fuzz link_fuzz cache_fuzz archive_fuzz remote_fuzz -- --quiet
    artifacts=build/fuzz/artifacts
    mkdir -p "$artifacts"
    for target in relocation include_lines walk link cache archive remote; do
      # Work on a copy: the committed seeds stay as they are.
      corpus=build/fuzz/corpus/$target
      mkdir -p "$corpus"
      cp -n fuzz/corpus/$target/* "$corpus"/
      echo "fuzzing $target for ${seconds}s"
      build/fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$corpus" 2>build/fuzz/$target.log ||
        { tail -n 40 build/fuzz/$target.log >&2; echo "build.sh: $target fuzzer found a failure" >&2; exit 1; }
      grep -E '^stat::number_of_executed_units' build/fuzz/$target.log
    done
    ;;
  bench)
    need_packages "${BASE_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
    build bench
    bench/run.sh build/bench build/bench-trees
    ;;
  help | -h | --help) usage ;;
  *)
    echo "build.sh: unknown command '$command'" >&2
    usage >&2
    exit 2
    ;;
esac
