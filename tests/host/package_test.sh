#!/usr/bin/env bash
# Builds the Debian package of a build with cpack and checks it: the build's
# architecture, the files a host application needs, binaries made for that
# architecture, and dependencies that cover every library the binaries need,
# with the X libraries only recommended.
#   package_test.sh BUILD ARCH LIBDIR
set -euo pipefail
build=$1 arch=$2 libdir=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "package test ($arch): $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages"
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"
depends=$(field Depends)
recommends=$(field Recommends)
has() { tr ',' '\n' <<<"$1" | sed 's/^ *//; s/ .*//' | grep -qx "$2"; }
has "$depends" libc6 || fail "Depends lacks libc6: $depends"
for x in libx11-6 libxtst6 libxrandr2 libxext6; do
  has "$recommends" "$x" || fail "Recommends lacks $x: $recommends"
  ! has "$depends" "$x" || fail "Depends names $x, which console only loads when it runs"
done

files=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
want=(./usr/libexec/rivo/console "./usr/$libdir/libscanout.so" ./usr/include/rivo/scanout.h
  "./usr/$libdir/pkgconfig/rivo-scanout.pc" ./usr/bin/rivo-host)
for f in "${want[@]}"; do
  grep -qx "$f" <<<"$files" || fail "the package lacks $f"
done
! grep -v '^\./usr/\|^\./$' <<<"$files" | grep -q . || fail "files outside /usr: $(grep -v '^\./usr/' <<<"$files")"

# The binaries: machine, libraries and C library versions.
declare -A machine=([amd64]="Advanced Micro Devices X86-64" [arm64]="AArch64")
declare -A package=([libc.so.6]=libc6 [libm.so.6]=libc6 [libstdc++.so.6]=libstdc++6
  [libgcc_s.so.1]=libgcc-s1 [libpng16.so.16]=libpng16-16)
glibc=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$depends")
[ -n "$glibc" ] || fail "Depends gives no libc6 version: $depends"
dpkg-deb -x "$deb" "$out/root"
for f in "${want[@]}"; do
  case $f in *.h|*.pc) continue ;; esac
  elf="$out/root/$f"
  readelf -h "$elf" | grep -q "Machine: *${machine[$arch]}\$" || fail "$f is not built for $arch"
  for lib in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    p=${package[$lib]:-}
    [ -n "$p" ] || fail "$f needs $lib, which no dependency provides"
    has "$depends" "$p" || fail "$f needs $lib from $p, which Depends lacks"
  done
  need=$(readelf -V "$elf" | { grep -o 'GLIBC_[0-9.]*' || true; } | sed 's/GLIBC_//' | sort -V | tail -n 1)
  if [ -n "$need" ] && [ "$(printf '%s\n' "$need" "$glibc" | sort -V | tail -n 1)" != "$glibc" ]; then
    fail "$f needs glibc $need, above the libc6 (>= $glibc) it depends on"
  fi
done
echo "$(basename "$deb"): $arch, $(wc -l <<<"$files") entries, Depends: $depends; Recommends: $recommends"
