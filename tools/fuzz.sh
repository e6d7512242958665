#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, address and undefined-behaviour
# sanitizers) in build-fuzz/ and runs them.
#
#   tools/fuzz.sh SECONDS [TARGET...]   fuzz each target for SECONDS, at most
#                                       FUZZ_JOBS at once (default: the core
#                                       count, at most 6)
#   tools/fuzz.sh --regression          run every target once over its
#                                       committed corpus, without mutation
#
# Fuzzing keeps the inputs it finds in build-fuzz/run/TARGET/corpus (the
# committed seeds in fuzz/corpus/TARGET are read, never written) and a crash in
# build-fuzz/run/TARGET/crash-*; the log of each run is build-fuzz/run/TARGET/log.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 SECONDS [TARGET...] | $0 --regression" >&2
  exit 2
}
[ $# -ge 1 ] || usage

cmake -S . -B build-fuzz -G Ninja -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" >build-fuzz/build.log 2>&1 || { cat build-fuzz/build.log; exit 1; }

all_targets() {
  for d in fuzz/corpus/*/; do basename "$d"; done
}

options_for() {
  local target=$1
  echo -n "-timeout=20 -rss_limit_mb=2048"
  [ -f "fuzz/dict/$target.dict" ] && echo -n " -dict=fuzz/dict/$target.dict"
  echo
}

if [ "$1" = --regression ]; then
  failed=0 passed=0
  for target in $(all_targets); do
    # shellcheck disable=SC2046
    if build-fuzz/fuzz/"${target}_fuzz" -runs=0 $(options_for "$target") "fuzz/corpus/$target" \
        >"build-fuzz/$target.regression.log" 2>&1; then
      echo "fuzz regression $target: $(ls "fuzz/corpus/$target" | wc -l) inputs passed"
      passed=$((passed + 1))
    else
      echo "fuzz regression $target: FAILED (build-fuzz/$target.regression.log)"
      tail -30 "build-fuzz/$target.regression.log"
      failed=$((failed + 1))
    fi
  done
  echo "fuzz: $passed passed, $failed failed"
  exit $((failed > 0))
fi

seconds=$1
shift
[[ "$seconds" =~ ^[0-9]+$ ]] || usage
targets=("$@")
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(all_targets)
jobs=${FUZZ_JOBS:-$(( $(nproc) < 6 ? $(nproc) : 6 ))}

run_one() {
  local target=$1 seconds=$2
  local dir=build-fuzz/run/$target
  mkdir -p "$dir/corpus"
  local status=0 TIMEFORMAT='%U %S'
  # shellcheck disable=SC2046
  { time build-fuzz/fuzz/"${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$dir/" $(options_for "$target") "$dir/corpus" "fuzz/corpus/$target" \
      >"$dir/log" 2>&1 || status=$?; } 2>"$dir/cpu"
  local cpu
  cpu=$(awk '{ printf "%.1f", ($1 + $2) / 60 }' "$dir/cpu")
  echo "$cpu" >>"$dir/cpu-minutes"
  if [ $status -eq 0 ]; then
    echo "$target: clean, $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$') runs in ${seconds}s, $cpu CPU-minutes (in all: $(awk '{ s += $1 } END { print s }' "$dir/cpu-minutes")), corpus $(ls "$dir/corpus" | wc -l)"
  else
    echo "$target: FOUND A FAULT, see $dir/log and $dir/crash-*"
    return 1
  fi
}
export -f run_one options_for

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds"
