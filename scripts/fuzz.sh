#!/usr/bin/env bash
# Fuzzes with the libFuzzer targets under fuzz/ (clang 16, AddressSanitizer
# and UndefinedBehaviorSanitizer), building the fuzz tree in build-fuzz first.
#
#   scripts/fuzz.sh [target] [seconds]   one target (or every target in turn,
#                                        for "all" or none) for that long
#                                        each; 60 seconds by default
#   scripts/fuzz.sh --ci [runs]          every target for a fixed number of
#                                        runs over its seed corpus (CI)
#
# A long run keeps the inputs that reached new code in build-fuzz/corpus/
# <target> and starts from them next time; the seeds in fuzz/corpus are
# never written. A crashing input is saved as build-fuzz/crashes/<target>/
# crash-* and the run stops with the sanitizer's report; add the input to
# fuzz/corpus/<target>/ with the mend and its regression test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-fuzz"

ci=0
runs=4000
if [ "${1:-}" = "--ci" ]; then
  ci=1
  runs=${2:-$runs}
  target=all
else
  target=${1:-all}
  seconds=${2:-60}
fi

flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNLINK_FUZZ=ON
       -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16)
command -v ccache >/dev/null && flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz

for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH=$(command -v "$s"); break; fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

if [ "$target" = all ]; then
  targets=()
  for f in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$f")"); done
else
  [ -x "$dir/fuzz/fuzz_$target" ] || { echo "fuzz: no target $target (see fuzz/CMakeLists.txt)" >&2; exit 2; }
  targets=("$target")
fi

for t in "${targets[@]}"; do
  crashes="$dir/crashes/$t"
  mkdir -p "$crashes"
  if ((ci)); then
    # New inputs go to a throw-away folder; the same seed every time.
    work=$(mktemp -d)
    start=$(date +%s%N)
    if ! "$dir/fuzz/fuzz_$t" -seed=1 -runs="$runs" -artifact_prefix="$crashes/" "$work" "$root/fuzz/corpus/$t" \
        >"$crashes/last.log" 2>&1; then
      cat "$crashes/last.log" >&2
      rm -rf "$work"
      echo "fuzz: $t failed; the input is in $crashes" >&2
      exit 1
    fi
    rm -rf "$work"
    ms=$((($(date +%s%N) - start) / 1000000))
    printf 'fuzz: %-14s %s runs in %d.%01d s\n' "$t" "$runs" $((ms / 1000)) $((ms % 1000 / 100))
  else
    keep="$dir/corpus/$t"
    mkdir -p "$keep"
    echo "fuzz: $t for ${seconds} s"
    "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/" \
      "$keep" "$root/fuzz/corpus/$t"
  fi
done
