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

# The layers: platform/ is the floor every other folder stands on, so none of
# its files may include a header of a folder above it (the support library,
# the shared layouts, the components, the player, the tools...). Every
# top-level folder but platform/ counts as above it.
mapfile -t above < <(git ls-files | grep / | cut -d/ -f1 | sort -u | grep -vx -e platform -e "\..*")
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($(IFS='|'; echo "${above[*]}"))/"
if git grep -n -E "$pattern" -- 'platform/*.cpp' 'platform/*.h' >&2; then
  echo "formatcheck: platform/ includes the headers above it (listed above)" >&2
  exit 1
fi
# The SDK headers (platform/include) are the floor of the floor: they include
# each other by name and nothing of the libraries built on them (the base
# classes, ATL, the media components).
if git grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z]+/' -- 'platform/include/*.h' >&2; then
  echo "formatcheck: the SDK headers in platform/include include project headers (listed above)" >&2
  exit 1
fi
echo "formatcheck: platform/ includes nothing from ${above[*]}"
