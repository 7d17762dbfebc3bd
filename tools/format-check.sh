#!/usr/bin/env bash
# tools/format-check.sh - checks that the C++ files changed on this branch
# are formatted as .clang-format says.  "Changed" means against the point
# where the branch left main, or against the previous commit when HEAD is
# main itself; files changed but not committed yet and new files count too.
# Exits 1 and names the files (and the command that formats them) when one
# differs; skips with a note when clang-format or the history is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null 2>&1; then
    echo "format check skipped: clang-format is not installed"
    exit 0
fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "format check skipped: not a git checkout"
    exit 0
fi

main=""
for ref in main origin/main; do
    if git rev-parse --verify -q "$ref^{commit}" >/dev/null; then
        main=$ref
        break
    fi
done
head=$(git rev-parse HEAD)
if [ -n "$main" ] && [ "$(git rev-parse "$main")" != "$head" ]; then
    base=$(git merge-base HEAD "$main")
elif git rev-parse --verify -q "HEAD~^{commit}" >/dev/null; then
    base=$(git rev-parse "HEAD~")
else
    echo "format check skipped: no earlier commit to compare with"
    exit 0
fi

mapfile -t files < <({
    git diff --name-only --diff-filter=d "$base" --
    git ls-files --others --exclude-standard
} | grep -E '\.(cpp|h)$' | sort -u)

bad=()
for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
    echo "not formatted as .clang-format says (changed since $(git rev-parse --short "$base")):"
    printf '  %s\n' "${bad[@]}"
    echo "format them with: clang-format -i ${bad[*]}"
    exit 1
fi
echo "format check: ${#files[@]} changed C++ files formatted"
