#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (every library they reach
# instrumented, under AddressSanitizer and UndefinedBehaviorSanitizer) into
# build-fuzz/ and runs each for the given number of seconds over its corpus,
# several at once where cores allow.
#
#   scripts/fuzz.sh SECONDS [TARGET...]     (default: every target)
#
# New corpus entries go to the scratch folder ($VORN_FUZZ_SCRATCH, by default
# build-fuzz/scratch/TARGET), never into the checked-in corpus; crashing
# inputs to build-fuzz/scratch/crashes/. $VORN_FUZZ_BUILD names another build
# folder, $VORN_FUZZ_JOBS caps how many targets run at once (default: cores). Copy an input worth keeping into
# fuzz/<folder>/corpus by hand. Exit status 1 when any target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

# All in one function, read whole before it runs: editing this file while
# it runs does not change a run under way.
main() {
  seconds="${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}"
  shift
  dir="${VORN_FUZZ_BUILD:-build-fuzz}"
  scratch="${VORN_FUZZ_SCRATCH:-$dir/scratch}"
  jobs="${VORN_FUZZ_JOBS:-$(nproc)}"

  local started=$SECONDS
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    # -O1 with line tables: what the sanitizers need, and a quicker build.
    # Through ccache where it is installed, as the g++ builds are: clang's
    # objects are cached apart from g++'s under the same launcher.
    local launcher=()
    if command -v ccache >/dev/null; then
      launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVORN_FUZZ=ON \
      -DVORN_WERROR=ON -DVORN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
      "${launcher[@]}" >/dev/null
  fi

  declare -A corpus_of
  all=()
  while read -r name corpus; do
    [ -n "$name" ] || continue
    corpus_of[$name]="$corpus"
    all+=("$name")
  done <"$dir/fuzz-targets.txt"

  targets=("$@")
  if [ ${#targets[@]} -eq 0 ]; then targets=("${all[@]}"); fi
  for t in "${targets[@]}"; do
    if [ -z "${corpus_of[$t]+x}" ]; then
      echo "fuzz: no target $t (known: ${all[*]})" >&2
      exit 2
    fi
  done

  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  echo "fuzz: configured and built in $((SECONDS - started)) s"
  started=$SECONDS

  mkdir -p "$scratch/crashes" "$scratch/logs"
  # Components and registry writes go to a throw-away prefix.
  prefix="$(mktemp -d)"
  trap 'rm -rf "$prefix"' EXIT
  export VORN_PREFIX="$prefix"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

  run_one() {
    local t="$1" corpus="$2"
    mkdir -p "$scratch/$t"
    # The scratch folder comes first: libFuzzer writes new entries there. An
    # input that runs 30 s is a hang (the header phase alone may take 15).
    if "$dir/bin/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$scratch/crashes/$t-" "$scratch/$t" "$corpus" >"$scratch/logs/$t.log" 2>&1; then
      local execs cov
      execs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$scratch/logs/$t.log" | grep -o '[0-9]*$' || echo 0)"
      cov="$(grep -o 'cov: [0-9]*' "$scratch/logs/$t.log" | tail -1 || true)"
      echo "fuzz: $t ok: $execs runs in ${seconds} s ($((execs / (seconds > 0 ? seconds : 1))) /s), $cov"
    else
      echo "fuzz: $t FAILED; log $scratch/logs/$t.log:"
      grep -E 'ERROR|SUMMARY|invariant|runtime error|Test unit written' "$scratch/logs/$t.log" | head -20
      return 1
    fi
  }
  export -f run_one
  export dir scratch seconds

  status=0
  printf '%s\n' "${targets[@]}" | while read -r t; do echo "$t ${corpus_of[$t]}"; done |
    xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$1"' || status=1
  echo "fuzz: ran ${#targets[@]} targets in $((SECONDS - started)) s"
  exit $status
}

main "$@"
