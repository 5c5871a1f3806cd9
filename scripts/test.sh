#!/usr/bin/env bash
# The test command: installs the packages, checks the format of every C++
# file against .clang-format, builds with warnings as errors,
# registers the components into a throw-away prefix, runs every test through
# CTest, then builds again under AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the unit tests there, then once more under ThreadSanitizer, builds
# with clang's thread-safety analysis as errors, and last builds the fuzz
# targets with clang's libFuzzer and runs each for a short while over its
# corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/formatcheck.sh

jobs="$(nproc)"
bash scripts/build.sh build -DVORN_WERROR=ON -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

# -O1 with line tables only: the sanitizers need no more, and it halves the
# compile time of the second build.
bash scripts/build.sh build-asan -DVORN_WERROR=ON -DVORN_SANITIZE=ON -DVORN_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" -L unit --timeout 900)

# ThreadSanitizer: the unit tests again in a build of their own. g++'s
# runtime also watches the components that the tests load with dlopen. The
# first report fails the test; the suppressions name only libraries that we
# do not build (see the file), never our own code.
bash scripts/build.sh build-tsan -DVORN_WERROR=ON -DVORN_TSAN=ON -DVORN_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
tsan_supp="$PWD/scripts/tsan.supp"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$tsan_supp" \
   ctest --output-on-failure -j "$jobs" -L unit --timeout 900)

# The lock rules written on the classes, checked by clang's thread-safety
# analysis: a build only, unoptimised, without the benchmarks (nothing runs).
CC=clang CXX=clang++ bash scripts/build.sh build-tsa -DVORN_WERROR=ON -DVORN_THREAD_SAFETY=ON -DVORN_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0"

# 15 s per target, as many at once as there are cores.
bash scripts/fuzz.sh 15
