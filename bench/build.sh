#!/usr/bin/env bash
# A whole CMake + Ninja build (-j 2) of KERNELS kernels, half C at -O2 and half
# assembly, with no cache, with ccache and with the kernel build cache as the
# compiler launcher: cold (an empty store, a fresh build tree), warm (after
# `ninja clean`, every compile a hit) and after an edit of one shared header.
# Each figure is the median of 3 runs, in wall time and in CPU time (user +
# system of ninja and everything it ran); the runs of the three take turns, so
# that a machine whose speed drifts favours none of them. After the edits,
# checks that each build recompiled exactly the kernels that include the
# header, and that the cached builds' objects are byte for byte the uncached
# build's. The warm builds also run beside a floor: a launcher that only
# copies each object the uncached build made (bench/copy_launcher.c), the
# least any cache costs through the same Ninja and shell. Writes RESULTS_DIR/build.json and prints the table
# (bench/build_figures.py).
#
# usage: bench/build.sh DOVRA_ELF RESULTS_DIR [KERNELS]   (KERNELS: default 300)
set -euo pipefail
here=$(dirname "$(realpath "$0")")
command=$(realpath "$1")
out=$(realpath "$2")
kernels=${3:-300}
runs=3
jobs=2
configs=(none ccache ours)
work=$out/whole-build
rm -rf "$work"
mkdir -p "$work/src/include" "$work/runs"
cd "$work"

# The project, two object libraries. Ten C headers and four .inc files are
# shared; C kernel i includes <stdint.h> and two or three of the headers,
# assembly kernel j one .inc through the preprocessor, and every third also
# gas's macros.inc through `.include`, which the assembler finds through the -I
# the driver hands it.
src=$work/src
for n in $(seq 0 9); do
  {
    printf '#ifndef BENCH_H%d_H\n#define BENCH_H%d_H\n#define H%d_TILE %d\n#define H%d_SHIFT %d\n' \
      "$n" "$n" "$n" $((8 + n * 4)) "$n" $((1 + n % 5))
    printf 'static inline unsigned h%d_mix(unsigned a, unsigned b)\n{\n  return (a * %du) ^ (b >> H%d_SHIFT);\n}\n' \
      "$n" $((2 * n + 3)) "$n"
    printf 'static inline float h%d_scale(float x)\n{\n  return x * %d.5f;\n}\n#endif\n' "$n" $((n + 1))
  } >"$src/include/h$n.h"
done
for n in $(seq 0 3); do
  printf '#define M%d_STRIDE %d\n#define M%d_BIAS %d\n' "$n" $((16 << n)) "$n" $((n * 7 + 1)) >"$src/include/m$n.inc"
done
printf '.macro bench_step a, b\n  addq \\a, \\b\n  rolq $3, \\b\n.endm\n' >"$src/include/macros.inc"

# The header the edit appends to, and the objects that must rebuild after it.
edited=3
c_kernels=$((kernels / 2))
asm_kernels=$((kernels - c_kernels))
: >expected-rebuilt.txt
for i in $(seq 0 $((c_kernels - 1))); do
  a=$((i % 10))
  b=$(((i * 3 + 1) % 10))
  [ "$b" -eq "$a" ] && b=$(((a + 1) % 10))
  headers=("$a" "$b")
  c=$(((i * 7 + 5) % 10))
  if [ $((i % 2)) -eq 0 ] && [ "$c" -ne "$a" ] && [ "$c" -ne "$b" ]; then headers+=("$c"); else c=$a; fi
  if [[ " ${headers[*]} " == *" $edited "* ]]; then echo "k$i.c" >>expected-rebuilt.txt; fi
  {
    printf '#include <stdint.h>\n'
    printf '#include "h%d.h"\n' "${headers[@]}"
    printf '\nstatic const uint32_t k%d_table[64] = {\n' "$i"
    for row in $(seq 0 7); do
      printf '  %du, %du, %du, %du, %du, %du, %du, %du,\n' $((i * 64 + row * 8)) $((i + row)) $((row * 3)) $((i ^ row)) \
        $((i * 5)) $((row + 11)) $((i * row)) $((i + 97))
    done
    printf '};\n\n'
    for f in $(seq 0 9); do
      case $((f % 4)) in
        0) printf 'void k%d_saxpy%d(float *restrict y, const float *restrict x, float a, int n)\n{\n' "$i" "$f"
           printf '  for (int t = 0; t < n; t += H%d_TILE) {\n    int end = t + H%d_TILE < n ? t + H%d_TILE : n;\n' \
             "$a" "$a" "$a"
           printf '    for (int k = t; k < end; ++k)\n      y[k] = h%d_scale(a * x[k]) + y[k] * %d.25f;\n  }\n}\n\n' \
             "$a" "$f" ;;
        1) printf 'uint32_t k%d_hash%d(const uint32_t *p, int n)\n{\n  uint32_t h = k%d_table[%d];\n' "$i" "$f" "$i" "$f"
           printf '  for (int k = 0; k < n; ++k) {\n    h = h%d_mix(h, p[k]) + k%d_table[k & 63];\n' "$b" "$i"
           printf '    h ^= h >> 13;\n    h *= 0x9e3779b1u;\n  }\n  return h;\n}\n\n' ;;
        2) printf 'void k%d_gemm%d(float *restrict c, const float *restrict a, const float *restrict b, int n)\n{\n' "$i" "$f"
           printf '  for (int r = 0; r < n; ++r)\n    for (int q = 0; q < n; ++q) {\n      float s = 0;\n'
           printf '      for (int k = 0; k < n; ++k)\n        s += a[r * n + k] * b[k * n + q];\n'
           printf '      c[r * n + q] = h%d_scale(s) + %d.0f;\n    }\n}\n\n' "$c" "$f" ;;
        3) printf 'int64_t k%d_stencil%d(int32_t *restrict out, const int32_t *restrict in, int n)\n{\n' "$i" "$f"
           printf '  int64_t sum = 0;\n  for (int k = 1; k + 1 < n; ++k) {\n'
           printf '    int32_t v = (in[k - 1] + 2 * in[k] + in[k + 1]) >> H%d_SHIFT;\n' "$b"
           printf '    out[k] = v > %d ? v - %d : (int32_t)h%d_mix((unsigned)v, %du);\n    sum += out[k];\n  }\n' \
             "$f" "$f" "$a" "$f"
           printf '  switch (n & 7) {\n  case 0: sum += %d; break;\n  case 1: sum -= out[0]; break;\n' "$f"
           printf '  case 2: sum ^= out[n - 1]; break;\n  default: sum += n * H%d_TILE;\n  }\n  return sum;\n}\n\n' "$c" ;;
      esac
    done
  } >"$src/k$i.c"
done
for j in $(seq 0 $((asm_kernels - 1))); do
  m=$((j % 4))
  {
    printf '#include "m%d.inc"\n' "$m"
    if [ $((j % 3)) -eq 0 ]; then printf '.include "macros.inc"\n'; fi
    printf '.text\n'
    for f in $(seq 0 19); do
      printf '.globl a%d_f%d\n.type a%d_f%d, @function\na%d_f%d:\n' "$j" "$f" "$j" "$f" "$j" "$f"
      printf '  movq $M%d_STRIDE, %%rax\n  xorl %%ecx, %%ecx\n' "$m"
      for step in $(seq 0 4); do
        printf '  addq $%d, %%rcx\n  imulq %%rax, %%rcx\n' $((step * 3 + f))
      done
      if [ $((j % 3)) -eq 0 ]; then printf '  bench_step %%rax, %%rcx\n'; fi
      printf '  leaq M%d_BIAS(%%rcx), %%rax\n  ret\n.size a%d_f%d, .-a%d_f%d\n\n' "$m" "$j" "$f" "$j" "$f"
    done
  } >"$src/a$j.S"
done
{
  echo 'cmake_minimum_required(VERSION 3.25)'
  echo 'project(kernels LANGUAGES C ASM)'
  # Named, not globbed: a glob checked again by each build would cost every build a CMake run.
  # Object libraries, no archive: where clang is installed, ar and ranlib load LLVM's gold
  # plugin from bfd-plugins, about 0.15 s of CPU each, the same in every configuration,
  # which would hide what the hits of a warm build cost.
  echo "add_library(kernels_c OBJECT $(seq -f 'k%g.c' 0 $((c_kernels - 1)) | tr '\n' ' '))"
  echo 'target_compile_options(kernels_c PRIVATE -O2)'
  echo "add_library(kernels_asm OBJECT $(seq -f 'a%g.S' 0 $((asm_kernels - 1)) | tr '\n' ' '))"
  echo 'include_directories(${CMAKE_CURRENT_SOURCE_DIR}/include)'
  echo '# CMake 3.25 launches no assembler: the launcher goes in as the rule launcher of'
  echo '# the assembly target alone, which holds no C compile to launch twice.'
  echo 'get_target_property(launched kernels_asm ASM_COMPILER_LAUNCHER)'
  echo 'if(NOT launched AND CMAKE_ASM_COMPILER_LAUNCHER)'
  echo '  list(JOIN CMAKE_ASM_COMPILER_LAUNCHER " " launcher)'
  echo '  set_property(TARGET kernels_asm PROPERTY RULE_LAUNCH_COMPILE "${launcher}")'
  echo 'endif()'
} >"$src/CMakeLists.txt"

# Each configuration's store is its own, empty before each cold build.
unset DOVRA_ELF_CACHE_DIR DOVRA_ELF_REMOTE DOVRA_ELF_REMOTE_SECRET_FILE DOVRA_ELF_BASE_DIR DOVRA_ELF_CACHE_LOG \
  DOVRA_ELF_COMPILER_TYPE DOVRA_ELF_MAX_SIZE DOVRA_ELF_COMPRESSION_LEVEL
for name in $(env | sed -n 's/^\(CCACHE_[A-Z_]*\)=.*/\1/p'); do unset "$name"; done
export CCACHE_DIR=$work/ccache-store DOVRA_ELF_CACHE_DIR=$work/ours-store DOVRA_ELF_CACHE_LOG=$work/ours.log

configure() { # CONFIG: a fresh build tree
  local launcher=()
  case $1 in
    ccache) launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_ASM_COMPILER_LAUNCHER=ccache) ;;
    ours) launcher=("-DCMAKE_C_COMPILER_LAUNCHER=$command;compile" "-DCMAKE_ASM_COMPILER_LAUNCHER=$command;compile") ;;
    floor) launcher=("-DCMAKE_C_COMPILER_LAUNCHER=$work/copy_launcher;$work/build-none"
                     "-DCMAKE_ASM_COMPILER_LAUNCHER=$work/copy_launcher;$work/build-none") ;;
  esac
  rm -rf "$work/build-$1"
  cmake -S "$src" -B "$work/build-$1" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_ASM_COMPILER=gcc \
    "${launcher[@]}" >"$work/configure-$1.log"
}

empty_store() { # CONFIG
  case $1 in
    ccache) rm -rf "$CCACHE_DIR" ;;
    ours) rm -rf "$DOVRA_ELF_CACHE_DIR" ;;
  esac
}

# One timed build: wall, user and system seconds of ninja and all it ran, the
# objects it rebuilt, and for the cached builds what their stores saw.
measure() { # PHASE CONFIG RUN
  local name=$1-$2-$3 log_lines=0
  [ -f "$DOVRA_ELF_CACHE_LOG" ] && log_lines=$(wc -l <"$DOVRA_ELF_CACHE_LOG")
  [ "$2" = ccache ] && ccache --zero-stats >/dev/null
  /usr/bin/time -f '%e %U %S' -o "runs/$name.time" ninja -C "build-$2" -j "$jobs" >"runs/$name.log"
  sed -n 's/.* Building \(C\|ASM\) object .*\/\([^/]*\)\.o$/\2/p' "runs/$name.log" | sort >"runs/$name.rebuilt"
  case $2 in
    ccache) ccache --print-stats >"runs/$name.stats" ;;
    ours) tail -n +$((log_lines + 1)) "$DOVRA_ELF_CACHE_LOG" >"runs/$name.stats" ;;
  esac
  echo "$1 $2 $3 $(cat "runs/$name.time") $(wc -l <"runs/$name.rebuilt")" >>runs.txt
}

echo "load average before the runs: $(cut -d ' ' -f 1-3 /proc/loadavg)" >&2
cut -d ' ' -f 1 /proc/loadavg >load.txt
: >runs.txt
for run in $(seq "$runs"); do
  for config in "${configs[@]}"; do
    configure "$config"
    empty_store "$config"
    measure cold "$config" "$run"
  done
done
# The floor copies what the uncached build made; static, as it is small.
cc -O2 -static -o "$work/copy_launcher" "$here/copy_launcher.c"
configure floor
ninja -C build-floor -j "$jobs" >/dev/null
for run in $(seq "$runs"); do
  for config in "${configs[@]}" floor; do
    ninja -C "build-$config" clean >/dev/null
    measure warm "$config" "$run"
  done
done
# Each run's edit is new, so that no store already holds its objects.
for run in $(seq "$runs"); do
  printf '#define H%d_EDIT_%d %d\n' "$edited" "$run" "$run" >>"$src/include/h$edited.h"
  for config in "${configs[@]}"; do
    measure edit "$config" "$run"
  done
done
sort expected-rebuilt.txt -o expected-rebuilt.txt

# Every object of each cached build beside the uncached build's.
for config in ccache ours; do
  (cd build-none && find . -name '*.o' | sort) | while read -r object; do
    if cmp -s "build-none/$object" "build-$config/$object"; then echo "same $object"; else echo "differs $object"; fi
  done >"identical-$config.txt"
done
python3 "$here/build_figures.py" --write "$out" "$work" "$kernels" "$jobs" "include/h$edited.h"
python3 "$here/build_figures.py" "$out"
