#!/usr/bin/env bash
# Every C++ file of the tree against the root .clang-format: lists the files
# that differ and fails if any does. `bash scripts/formatcheck.sh --fix`
# rewrites them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v '/corpus/')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 50 clang-format --dry-run -Werror
echo "formatcheck: ${#files[@]} files as .clang-format has them"
