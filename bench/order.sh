#!/usr/bin/env bash
# Writes the order in which the static command's functions are laid out
# (cli/dovra-elf.order): every function a cached compile runs, a hit's first,
# as callgrind sees them run. Those then share a few pages of code, and a
# compile maps those instead of one scattered page after another. Run it
# again when the compile's code changes much; a name no longer there is
# skipped by the linker, and a new function is only placed among the rest.
#
# usage: bench/order.sh DOVRA_ELF ORDER_FILE
set -euo pipefail
command=$(realpath "$1")
order=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

printf '#include "ops.inc"\n.text\n.globl k\nk:\n  nothing\n  ret\n' >kernel.S
printf '.macro nothing\n  nop\n.endm\n' >ops.inc
mkdir inc
printf '#define TILE 16\n' >inc/tile.h
printf '#include <string.h>\n#include "tile.h"\nint k(const int *a) { return a[TILE] + (int)strlen("k"); }\n' >kernel.c

# Each run's functions, named as the linker knows them, in the order
# callgrind first names them.
functions() {
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/run.out" "$command" "$@" >/dev/null 2>&1
  # A name with 'N is callgrind's: the Nth level of a recursion.
  grep -hE '^c?fn=\([0-9]+\) ' run.out | sed -E "s/^c?fn=\([0-9]+\) //; s/'[0-9]+\$//" | grep -vE '^0x|[ ()]'
}

hit() { rm -f kernel.o && functions compile --cache-dir store "$@"; }
miss() { rm -rf fresh && functions compile --cache-dir fresh "$@"; }
"$command" compile --cache-dir store gcc -c kernel.S -o kernel.o
"$command" compile --cache-dir store gcc -c -I inc kernel.c -o kernel.o
"$command" compile --cache-dir store --compiler-type other -I inc gcc -c -I inc kernel.c -o kernel.o
# The hits first: a hit is all start-up and no compiler, and its code should
# be the densest.
{
  hit gcc -c kernel.S -o kernel.o
  hit gcc -c -I inc kernel.c -o kernel.o
  hit --compiler-type other -I inc gcc -c -I inc kernel.c -o kernel.o
  miss gcc -c kernel.S -o kernel.o
  miss gcc -c -I inc kernel.c -o kernel.o
  miss --compiler-type other -I inc gcc -c -I inc kernel.c -o kernel.o
} | awk '!seen[$0]++' >"$order"
echo "$(wc -l <"$order") functions in $order"
