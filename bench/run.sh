#!/usr/bin/env bash
# Runs every benchmark of a built `bench` preset and prints each figure beside
# its target. Counts come from the programs' own output.
#
# usage: bench/run.sh BUILD_DIR TREES_DIR
set -euo pipefail
build=$(realpath "$1")
trees=$(realpath -m "$2")
bin=$build/bench
out=$build/results
mkdir -p "$out"

echo "generating the benchmark trees in $trees (about 1.5 GiB on disk, partly sparse; kept for later runs)"
"$bin/walk_tree" --make "$trees" >/dev/null
find "$trees/large" "$trees/small" "$trees/separate" "$trees/many" "$trees/single" "$trees/wide" -type f \
  -exec cat {} + >/dev/null # warm the cache

# The machine the figures come from: its name, CPU, the features the
# relocation paths choose between, and the load while they ran.
{
  echo "machine: $(uname -n), $(nproc) cores: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  echo "features: $(grep -m1 '^flags' /proc/cpuinfo | tr ' ' '\n' | grep -xE 'sse4_2|avx|avx2|bmi2|avx512f|avx512bw|avx512vl' | tr '\n' ' ')"
  echo "load average before the relocation benchmarks: $(cut -d ' ' -f 1-3 /proc/loadavg)"
} >"$out/machine.txt"
"$bin/relocation_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/relocation.json" --benchmark_out_format=json
# Instructions, cycles, branch and L1 misses per relocation of each way of applying a section.
python3 "$(dirname "$0")/relocation_counts.py" "$bin/relocation_counts" >"$out/relocation-counts.txt"
DOVRA_ELF_BENCH_TREES="$trees" "$bin/fingerprint_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_out="$out/fingerprint.json" --benchmark_out_format=json

# System calls per file: the small tree's walk less a one-file walk (the
# process's own start-up), divided by the files the walk reports beyond one.
walk_calls() { strace -f -c -o "$out/strace.txt" "$bin/walk_tree" "$1" >"$out/walk.txt" && awk '/total$/ {print $4}' "$out/strace.txt"; }
tree_calls=$(walk_calls "$trees/small/k0.inc")
files=$(awk '{print $2}' "$out/walk.txt")
one_calls=$(walk_calls "$trees/chain1000/c999.inc")
awk -v t="$tree_calls" -v o="$one_calls" -v f="$files" 'BEGIN {printf "%.2f\n", (t - o) / (f - 1)}' >"$out/syscalls.txt"

# Peak memory of walks: the large tree, and files whose lines are far longer than a block.
for walk in large/part0.S long-lines/no-line-feed.S long-lines/spaces.S; do
  /usr/bin/time -v "$bin/walk_tree" "$trees/$walk" 2>"$out/memory-${walk//\//-}.txt" >/dev/null
done

# What including a public header costs: preprocessed lines.
include_dir="$(dirname "$0")/../crates/dovra-elf/include"
for header in relocation fingerprint lib; do
  echo "$header $(echo "#include <dovra_elf/$header.hpp>" | c++ -std=c++23 -E -x c++ -I "$include_dir" - | wc -l)"
done >"$out/headers.txt"

# Whole processes, beside what a user would run instead.
command=$build/cli/dovra-elf
pipeline=$(realpath "$(dirname "$0")/cpp_pipeline.sh")
(
  cd "$trees/separate"
  hyperfine --warmup 2 --runs 10 -N --export-json "$out/large-sources.json" \
    "$command fingerprint p0.S p1.S p2.S p3.S p4.S p5.S p6.S p7.S" \
    "sha256sum p0.S p1.S p2.S p3.S p4.S p5.S p6.S p7.S" \
    "openssl dgst -sha256 p0.S p1.S p2.S p3.S p4.S p5.S p6.S p7.S" >/dev/null
  # Many small files, beside sha256sum over the same files. The names are too
  # many for one argument of hyperfine's, so xargs passes them, all to one process.
  cd "$trees/single"
  hyperfine --warmup 1 --runs 10 -N --export-json "$out/one-file-sources.json" \
    "xargs -a sources.txt -s 2000000 $command fingerprint" "xargs -a sources.txt -s 2000000 sha256sum" >/dev/null
  cd "$trees/wide"
  hyperfine --warmup 1 --runs 10 -N --export-json "$out/wide-source.json" \
    "xargs -a wide.txt $command fingerprint" "xargs -a files.txt -s 2000000 sha256sum" >/dev/null
  cd "$trees/many"
  # Two jobs can only be measured against one on cores that nothing else uses.
  load=$(cut -d ' ' -f 1 /proc/loadavg)
  echo "$load" >"$out/load.txt"
  if awk -v load="$load" 'BEGIN { exit !(load > 0.5) }'; then
    echo "warning: the load average is $load (above 0.5): other work shares the cores, so -j 2 against -j 1" \
      "is not measured with nothing else running" >&2
  fi
  all=$(seq -f 's%g.S' 0 1999 | tr '\n' ' ')
  first=$(seq -f 's%g.S' 0 999 | tr '\n' ' ')
  hyperfine --warmup 2 --runs 10 -N --export-json "$out/jobs.json" \
    "$command fingerprint -j 1 $all" "$command fingerprint -j 2 $all" >/dev/null
  hyperfine --warmup 1 --runs 3 --export-json "$out/pipeline.json" \
    "$command fingerprint $first" "$pipeline $first" >/dev/null
)
# The linker: 200 objects of 5,000 relocations each, end to end beside ld.lld
# linking x86-64 objects of the same shape; then the shares of its passes.
"$bin/link_objects" --make "$trees/link"
"$bin/link_objects" "$trees/link/ostrel" >"$out/link-shares.json"
(
  cd "$trees/link"
  ostrel=$(seq -f 'ostrel/o%g.o' 0 199 | tr '\n' ' ')
  x86=$(seq -f 'x86/o%g.o' 0 199 | tr '\n' ' ')
  hyperfine --warmup 2 --runs 20 -N --export-json "$out/link.json" \
    "$command link -o $out/link.img $ostrel" "ld.lld -o $out/link-x86.out -e f0 $x86" \
    "mold --no-fork -o $out/link-x86-mold.out -e f0 $x86" >/dev/null
)
# The large case: 2,000 objects, 10 million relocations, beside ld.lld and
# mold --no-fork (both from Debian) on their x86-64 twins; wall and CPU from
# hyperfine, peak memory from GNU time.
"$bin/link_objects" --make "$trees/link-large" 2000
"$bin/link_objects" "$trees/link-large/ostrel" 2000 >"$out/link-large-shares.json"
(
  cd "$trees/link-large"
  ostrel=$(seq -f 'ostrel/o%g.o' 0 1999 | tr '\n' ' ')
  x86=$(seq -f 'x86/o%g.o' 0 1999 | tr '\n' ' ')
  hyperfine --warmup 1 --runs 5 -N --export-json "$out/link-large.json" \
    "$command link -o $out/link-large.img $ostrel" "ld.lld -o $out/link-large-x86.out -e f0 $x86" \
    "mold --no-fork -o $out/link-large-x86-mold.out -e f0 $x86" >/dev/null
  for linker in "$command link -o $out/link-large.img $ostrel" "ld.lld -o $out/link-large-x86.out -e f0 $x86" \
    "mold --no-fork -o $out/link-large-x86-mold.out -e f0 $x86"; do
    /usr/bin/time -f "%M KiB peak, %U s user, %S s system: ${linker%% *}" $linker 2>>"$out/link-large-memory.txt"
  done
  du -cb ostrel/*.o | tail -n 1 >>"$out/link-large-memory.txt"
)
# At scale, each in CPU seconds: an archive of 24,000 chained members, a layout
# of 120,000 rules, and the HTML map of 20,000 one-section objects.
"$bin/link_objects" --scale >"$out/link-scale.json"
# The Python module: two threads at once against one (the GIL is released in walks).
PYTHONPATH="$build/python" /usr/bin/python3 "$(dirname "$0")/python_threads.py" \
  "$trees/separate/p0.S" "$trees/separate/p1.S" >"$out/python-threads.json"

# The kernel build cache: hits, misses and remote hits.
"$(dirname "$0")/cache.sh" "$command" "$out"
# A whole CMake + Ninja build through no cache, ccache and ours: 60 kernels keep
# it to a minute or two; the 300 of bench/build.sh's default are run by hand.
"$(dirname "$0")/build.sh" "$command" "$out" 60

hyperfine --warmup 5 --runs 50 -N --export-json "$out/startup.json" \
  "$build/crates/dovra-elf/dovra-elf-checks -q" "$bin/empty_static" "$bin/empty_gtest --gtest_brief=1" >/dev/null
echo
python3 "$(dirname "$0")/summary.py" "$out"
