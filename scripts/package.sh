#!/usr/bin/env bash
# Builds the Debian packages for amd64 and arm64 with dpkg-buildpackage and
# leaves them in dist/:
#   rivo_VERSION_ARCH.deb           console and rivo-host
#   libscanout1_VERSION_ARCH.deb    libscanout.so.1
#   libscanout-dev_VERSION_ARCH.deb header, pkg-config file, -lscanout link
# arm64 is cross-built with the multiarch build dependencies.  Each
# architecture is built in a copy of the tree under /tmp, so the tree itself
# stays as it was.
#   package.sh [ARCH...]     default: amd64 arm64
set -euo pipefail
cd "$(dirname "$0")/.."

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64)
native=$(dpkg --print-architecture)
for arch in "${arches[@]}"; do
  [ "$arch" = "$native" ] || { bash scripts/setup.sh aarch64; break; }
done
bash scripts/setup.sh
for arch in "${arches[@]}"; do
  bash scripts/setup.sh deb "$arch"
done

version=$(dpkg-parsechangelog -S Version)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The files of the tree, committed or not, without build folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files() { git ls-files -z --cached --others --exclude-standard; }
else
  files() { find . -path ./dist -prune -o -path './build*' -prune -o -type f -print0; }
fi

mkdir -p dist
for arch in "${arches[@]}"; do
  src="$work/$arch/rivo-$version"
  mkdir -p "$src"
  files | tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$src"
  cross=()
  [ "$arch" = "$native" ] || cross=(-a "$arch")
  echo "package: building $arch in $src"
  (cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc) noautodbgsym" dpkg-buildpackage -b -us -uc "${cross[@]}" \
    >"$work/$arch.log" 2>&1) || { tail -n 40 "$work/$arch.log" >&2; echo "package: the $arch build failed" >&2; exit 1; }
  rm -f dist/*_"$arch".deb
  cp "$work/$arch"/*_"$arch".deb dist/
done
ls -l dist/*.deb
