#!/bin/sh
# Builds the tree that index_pass_bench re-indexes to see how a pass grows
# with the tree: the .cpp, .hpp and .md files git tracks in a source
# directory, copied into ten subdirectories copy0 ... copy9 of a new
# directory, and committed there (so the index lists them through git).
#
#   bench/semindex/make_tenfold_tree.sh <source tree> <new directory>
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 <source tree> <new directory>" >&2
  exit 2
fi
src=$(cd "$1" && pwd)
dst=$2
if [ -e "$dst" ]; then
  echo "$dst exists already" >&2
  exit 1
fi
mkdir -p "$dst"
dst=$(cd "$dst" && pwd)
list=$(mktemp)
trap 'rm -f "$list"' EXIT
git -C "$src" ls-files -z -- '*.cpp' '*.hpp' '*.md' >"$list"
for i in 0 1 2 3 4 5 6 7 8 9; do
  mkdir -p "$dst/copy$i"
  (cd "$src" && xargs -0 cp --parents -t "$dst/copy$i" <"$list")
done
cd "$dst"
git init -q
git add -A
git -c user.name=bench -c user.email=bench@localhost commit -q -m "ten copies"
echo "$(git ls-files | wc -l) files in $(pwd)"
