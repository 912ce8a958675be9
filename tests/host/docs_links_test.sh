#!/usr/bin/env bash
# The documentation's links hold: every relative link in README.md and in
# docs/*.md names a file or folder that exists, every #anchor names a heading
# of its page (as the page's renderer makes anchors: lower case, punctuation
# dropped, spaces as hyphens), and every page in docs/ is linked from the
# README.  Links to other sites are not followed.  Needs no build, no X and
# no network.  Exits non-zero naming each broken link.
#
#   bash tests/host/docs_links_test.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"

# The lines of a page outside fenced code blocks.
prose() {
  awk '/^[[:space:]]*(```|~~~)/ { fenced = !fenced; next } !fenced' "$1"
}

# The anchors of a page's headings, one a line; a repeated heading gets -1,
# -2 and so on, as the renderer numbers them.
anchors() {
  prose "$1" | awk '
    /^#+[[:space:]]/ {
      h = $0
      sub(/^#+[[:space:]]+/, "", h)
      sub(/[[:space:]]+#*[[:space:]]*$/, "", h)
      h = tolower(h)
      gsub(/[^a-z0-9 _-]/, "", h)
      gsub(/ /, "-", h)
      n = seen[h]++
      print (n ? h "-" n : h)
    }'
}

# The targets of a page's links and pictures, one a line: [text](target) and
# ![alt](target), an optional "title" left off.
targets() {
  prose "$1" | sed 's/`[^`]*`//g' | grep -o '\]([^)[:space:]]*' | sed 's/^](//' || true
}

pages=(README.md docs/*.md)
broken=0
linked=()
for page in "${pages[@]}"; do
  dir=$(dirname "$page")
  while IFS= read -r target; do
    case $target in
      '' | *://* | mailto:*) continue ;;
    esac
    path=${target%%#*}
    anchor=
    [ "$path" = "$target" ] || anchor=${target#*#}
    if [ -z "$path" ]; then
      file=$page
    else
      file=$dir/$path
    fi
    if [ ! -e "$file" ]; then
      echo "$page: the link ($target) names $file, which does not exist" >&2
      broken=1
      continue
    fi
    [ "$page" = README.md ] && linked+=("$(realpath -m "$file")")
    if [ -n "$anchor" ]; then
      case $file in
        *.md)
          # Read whole first: grep -q ending early must not fail the pipe.
          names=$(anchors "$file")
          if ! grep -qxF -- "$anchor" <<<"$names"; then
            echo "$page: the link ($target) names #$anchor, which is no heading of $file" >&2
            broken=1
          fi
          ;;
      esac
    fi
  done < <(targets "$page")
done

for page in docs/*.md; do
  whole=$(realpath -m "$page")
  found=0
  for l in "${linked[@]}"; do
    [ "$l" = "$whole" ] && found=1 && break
  done
  if [ "$found" = 0 ]; then
    echo "README.md links no page $page" >&2
    broken=1
  fi
done

if [ "$broken" = 0 ]; then
  echo "docs links: every link of README.md and docs/*.md resolves"
fi
exit "$broken"
