#!/usr/bin/env bash
# The kernel build cache as a compiler launcher against what a user would run
# instead, in CPU time (user + system, the compiler's included) beside wall
# time, each set of commands side by side in one hyperfine run:
# - an assembly kernel (`gcc -c kernel.S`, about 40 KB and an include) and a C
#   kernel (`gcc -c -O2`, three system headers and one of its own through -I):
#   a local hit beside ccache's direct-mode hit; a miss beside ccache's miss,
#   the bare compiler, and the bare compiler with the observer preloaded alone
#   (its share of the miss);
# - a remote hit (Redis on a Unix socket here, an empty local store) beside a
#   local hit.
# Every hit starts without the object, as in a fresh build tree; every miss
# keeps the store's memory of the compiler, as a store in use has it. Prints
# each figure beside its target (bench/cache_figures.py).
#
# usage: bench/cache.sh DOVRA_ELF RESULTS_DIR
set -euo pipefail
here=$(dirname "$(realpath "$0")")
command=$(realpath "$1")
out=$(realpath "$2")
work=$out/cache
rm -rf "$work"
mkdir -p "$work"
cd "$work"

{
  echo '#include "ops.inc"'
  echo '.text'
  for f in $(seq 0 59); do
    echo ".globl k$f"
    echo "k$f:"
    for i in $(seq 0 19); do printf '  addq $%d, %%rax\n  imulq %%rbx, %%rcx\n' "$i"; done
    echo '  ret'
  done
} >kernel.S
echo '.macro nothing' >ops.inc
echo '.endm' >>ops.inc

redis-server --port 0 --unixsocket "$work/redis.sock" --save "" --appendonly no --dir "$work" >/dev/null &
redis=$!
trap 'kill $redis' EXIT
for _ in $(seq 100); do [ -S "$work/redis.sock" ] && break; sleep 0.05; done
remote="redis+unix://$work/redis.sock"

compile="$command compile"
export CCACHE_DIR=$work/ccache CCACHE_DIRECT=1 CCACHE_NOSTATS=1
unset DOVRA_ELF_CACHE_DIR DOVRA_ELF_REMOTE DOVRA_ELF_REMOTE_SECRET_FILE
# Fill each store once.
$compile --cache-dir local --remote "$remote" gcc -c kernel.S -o kernel.o
ccache gcc -c kernel.S -o kernel.o
ccache gcc -c kernel.S -o kernel.o
# A miss keeps the store's memory of the compiler, as a store in use has it.
cat >reset-entries.sh <<'RESET'
#!/bin/sh
rm -f kernel.o && find miss -path 'miss/??/*' -delete
RESET
chmod +x reset-entries.sh
$compile --cache-dir miss gcc -c kernel.S -o kernel.o

hyperfine -N --warmup 5 --runs 60 --export-json "$out/cache-hit.json" \
  --prepare "rm -f kernel.o" "$compile --cache-dir local gcc -c kernel.S -o kernel.o" \
  --prepare "rm -f kernel.o" "ccache gcc -c kernel.S -o kernel.o" >/dev/null
observer=$(dirname "$command")/../libexec/dovra-elf/libdovra-elf-observe.so
observed="env LD_PRELOAD=$(realpath "$observer") DOVRA_ELF_OBSERVE_DIR=$work/records"
mkdir -p records
hyperfine -N --warmup 3 --runs 30 --export-json "$out/cache-miss.json" \
  --prepare "$work/reset-entries.sh" "$compile --cache-dir miss gcc -c kernel.S -o kernel.o" \
  --prepare "ccache -C" "ccache gcc -c kernel.S -o kernel.o" \
  --prepare "rm -f kernel.o" "gcc -c kernel.S -o kernel.o" \
  --prepare "find $work/records -type f -delete" "$observed gcc -c kernel.S -o kernel.o" >/dev/null
hyperfine -N --warmup 5 --runs 60 --export-json "$out/cache-remote.json" \
  --prepare "rm -rf kernel.o remote-local" "$compile --cache-dir remote-local --remote $remote gcc -c kernel.S -o kernel.o" \
  --prepare "rm -f kernel.o" "$compile --cache-dir local --remote $remote gcc -c kernel.S -o kernel.o" >/dev/null
# Each remote hit above was a hit: the compiler never ran for it.
"$command" cache stats --cache-dir remote-local --format json >"$out/cache-remote-stats.json"

# A C kernel that reads system headers and one of its own through -I: a hit
# and a miss beside the same compile keyed by the include walk alone
# (--compiler-type other), ccache, the bare compiler and the observer alone.
mkdir -p depend/inc
cd depend
printf '#define TILE 16\n' >inc/tile.h
{
  printf '#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n#include "tile.h"\n'
  for f in $(seq 0 39); do
    printf 'int k%d(const int *a, int n) { int s = 0; for (int i = 0; i < n; i += TILE) s += a[i] * %d; return s; }\n' "$f" "$f"
  done
} >kernel.c
gcc_args="-c -O2 -I inc kernel.c -o kernel.o"
depend="$command compile --source kernel.c --output kernel.o --cache-dir depend-store -- gcc $gcc_args"
walked="$command compile -I inc --source kernel.c --output kernel.o --cache-dir walk-store --compiler-type other -- gcc $gcc_args"
cat >reset.sh <<'RESET'
#!/bin/sh
rm -f kernel.o && find depend-store walk-store -path '*/??/*' -delete 2>/dev/null; ccache -C >/dev/null
RESET
chmod +x reset.sh
$depend && $walked && ccache gcc $gcc_args
hyperfine -N --warmup 5 --runs 40 --export-json "$out/cache-depend-hit.json" \
  --prepare "rm -f kernel.o" "$depend" --prepare "rm -f kernel.o" "$walked" \
  --prepare "rm -f kernel.o" "ccache gcc $gcc_args" >/dev/null
hyperfine -N --warmup 3 --runs 20 --export-json "$out/cache-depend-miss.json" \
  --prepare "./reset.sh" "$depend" --prepare "./reset.sh" "$walked" \
  --prepare "./reset.sh" "ccache gcc $gcc_args" --prepare "rm -f kernel.o" "gcc $gcc_args" \
  --prepare "find $work/records -type f -delete" "$observed gcc $gcc_args" >/dev/null
python3 "$here/cache_figures.py" "$out"
