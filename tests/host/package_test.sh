#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh left in DIST:
#  - for amd64 and arm64: the three packages, their architecture, the files
#    each must hold (and nothing outside /usr), binaries built for the
#    architecture, libscanout.so.1 as the library's SONAME, the dependencies
#    between them and on the X libraries console loads;
#  - lintian: no error and no warning, with no override anywhere;
#  - installation: apt resolves the amd64 packages' dependencies from an
#    empty system, and in a copy-on-write copy of this machine's root
#    (an overlay, thrown away afterwards) `apt-get install ./DIST/*_amd64.deb`
#    installs them; there `rivo-host layout` and the installed
#    examples/host.py work on Xvfb, and the example of rivo_drm_rgba(3) and
#    tests/host/install_check.c, built with
#    `pkg-config --cflags --libs rivo-scanout`, convert a framebuffer.
#   package_test.sh DIST
set -euo pipefail
dist=$(cd "${1:-dist}" && pwd)
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

version=$(cd "$source" && dpkg-parsechangelog -S Version)
declare -A machine=([amd64]="Advanced Micro Devices X86-64" [arm64]="AArch64")
declare -A triplet=([amd64]=x86_64-linux-gnu [arm64]=aarch64-linux-gnu)
has() { tr ',' '\n' <<<"$1" | sed 's/^ *//' | grep -qx "$2"; }

for arch in amd64 arm64; do
  lib=usr/lib/${triplet[$arch]}
  declare -A want=(
    [rivo]="usr/bin/rivo-host usr/libexec/rivo/console usr/share/man/man1/rivo-host.1.gz
      usr/share/doc/rivo/protocol.md.gz usr/share/doc/rivo/examples/host.py
      usr/share/rivo/view/index.html usr/share/rivo/view/view.js usr/share/rivo/view/view.css"
    [libscanout1]="$lib/libscanout.so.1 $lib/libscanout.so.1.0.0"
    [libscanout-dev]="$lib/libscanout.so usr/include/rivo/scanout.h $lib/pkgconfig/rivo-scanout.pc
      usr/share/man/man3/rivo_drm_rgba.3.gz"
  )
  for pkg in rivo libscanout1 libscanout-dev; do
    deb=$dist/${pkg}_${version}_$arch.deb
    [ -f "$deb" ] || fail "no $(basename "$deb") in $dist"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$pkg: Architecture is not $arch"
    files=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||; s|/$||')
    for f in ${want[$pkg]} usr/share/doc/$pkg/copyright usr/share/doc/$pkg/changelog.gz; do
      grep -qx "$f" <<<"$files" || fail "$pkg ($arch) lacks /$f"
    done
    ! grep -v '^usr\b\|^$' <<<"$files" | grep -q . || fail "$pkg ($arch) has files outside /usr"
    ! grep -q lintian <<<"$files" || fail "$pkg ($arch) carries a lintian override"
    dpkg-deb -x "$deb" "$work/$arch"
  done
  root=$work/$arch
  for f in usr/bin/rivo-host usr/libexec/rivo/console "$lib/libscanout.so.1.0.0"; do
    readelf -h "$root/$f" | grep -q "Machine: *${machine[$arch]}\$" || fail "/$f is not built for $arch"
  done
  readelf -d "$root/$lib/libscanout.so.1.0.0" | grep -q 'SONAME.*\[libscanout\.so\.1\]' ||
    fail "libscanout's SONAME is not libscanout.so.1 ($arch)"
  [ "$(readlink "$root/$lib/libscanout.so")" = libscanout.so.1 ] || fail "libscanout.so does not link to libscanout.so.1"
  # OpenSSL is rivo-host's alone (view's TLS): console and libscanout take none of it.
  readelf -d "$root/usr/bin/rivo-host" | grep -q 'NEEDED.*\[libssl\.so' || fail "rivo-host does not link OpenSSL ($arch)"
  for f in usr/libexec/rivo/console "$lib/libscanout.so.1.0.0"; do
    ! readelf -d "$root/$f" | grep -q 'NEEDED.*\[lib\(ssl\|crypto\)\.so' || fail "/$f links OpenSSL ($arch)"
  done

  depends=$(dpkg-deb -f "$dist/rivo_${version}_$arch.deb" Depends)
  recommends=$(dpkg-deb -f "$dist/rivo_${version}_$arch.deb" Recommends)
  for d in "libscanout1 (= $version)" libx11-6 libxtst6; do
    has "$depends" "$d" || fail "rivo ($arch) does not depend on $d: $depends"
  done
  has "$depends" 'libssl3 (>= .*)' || fail "rivo ($arch) does not depend on libssl3: $depends"
  for r in libxdamage1 libxext6 libxfixes3 libxrandr2; do
    has "$recommends" "$r" || fail "rivo ($arch) does not recommend $r: $recommends"
  done
  has "$(dpkg-deb -f "$dist/libscanout-dev_${version}_$arch.deb" Depends)" "libscanout1 (= $version)" ||
    fail "libscanout-dev ($arch) does not depend on libscanout1 (= $version)"
  echo "$arch: rivo, libscanout1 and libscanout-dev hold their files; rivo depends on $depends"
done
! ls "$source"/debian/*lintian-overrides "$source"/debian/source/lintian-overrides >/dev/null 2>&1 ||
  fail "debian/ holds a lintian override"

# Debian's package checker, every tag at warning level and above.
lintian --fail-on error,warning "$dist"/*_"$version"_{amd64,arm64}.deb \
  >"$work/lintian" 2>&1 || { cat "$work/lintian" >&2; fail "lintian reports errors or warnings"; }
! grep -q '^[EW]:' "$work/lintian" || { cat "$work/lintian" >&2; fail "lintian reports errors or warnings"; }
echo "lintian: no error and no warning on the six packages"

debs=("$dist"/*_"$version"_amd64.deb)
# From an empty system: apt must find every dependency in the archive.
apt-get -s -o Dir::State::status=/dev/null -o Debug::NoLocking=1 install "${debs[@]}" >"$work/sim" 2>&1 ||
  { cat "$work/sim" >&2; fail "apt cannot install the amd64 packages on an empty system"; }
for p in rivo libscanout1 libscanout-dev libx11-6 libxtst6 libpng16-16; do
  grep -q "^Inst $p " "$work/sim" || fail "apt on an empty system would not install $p"
done
echo "apt on an empty system: installs the packages with $(grep -c '^Inst ' "$work/sim") packages in all"

# A real installation, in an overlay on this machine's root.
if [ "$(id -u)" -ne 0 ]; then
  echo "installation: skipped (needs root)"
  exit 0
fi
# The overlay's mounts are kept from the rest of the machine by making every
# mount in a namespace of its own private, which needs / to be a mount point.
# In a chroot it is not (the root's own mount lies outside it): there the
# overlay could leak its mounts to the machine, so it is not tried.
if ! awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo; then
  echo "installation: skipped (/ is not a mount point: a chroot, where the overlay's mounts could not be kept private)"
  exit 0
fi
cp "${debs[@]}" "$source/tests/host/install_check.c" "$work/"
sed -n '/^\.EX$/,/^\.EE$/p' "$source/docs/man/rivo_drm_rgba.3" | sed '/^\.E[XE]$/d; s/\\e/\\/g' |
  awk '/^int main/,/^}/ { print; next } /^#include/ { print }' >"$work/example.c"
grep -q rivo_drm_rgba "$work/example.c" || fail "no example in rivo_drm_rgba(3)"
cat >"$work/inside.sh" <<'EOF'
set -euo pipefail
cd /w
export DEBIAN_FRONTEND=noninteractive
rm -f /var/lib/man-db/auto-update # no manual page index in a root that is thrown away
apt-get install -y -q ./*_amd64.deb >apt.log 2>&1 || { tail -n 20 apt.log; exit 1; }
for p in rivo libscanout1 libscanout-dev; do dpkg -s "$p" | grep -q '^Status: install ok installed'; done
ldconfig -p | grep -q 'libscanout.so.1 ' || { echo "the loader does not know libscanout.so.1"; exit 1; }
# A free display number: the X servers' abstract sockets are shared with
# the machine outside the overlay.
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>display.txt >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb' EXIT
for i in $(seq 100); do [ -s display.txt ] && break; sleep 0.1; done
DISPLAY=:$(cat display.txt) rivo-host layout >layout.txt
grep -q 'xorg-.*1280x720' layout.txt || { cat layout.txt; exit 1; }
DISPLAY=:$(cat display.txt) python3 /usr/share/doc/rivo/examples/host.py frame.png --text "" >example.txt
grep -q 'wrote frame.png: 1280x720' example.txt || { cat example.txt; exit 1; }
for c in example install_check; do
  # shellcheck disable=SC2046 # pkg-config gives separate words
  cc -std=c99 -Wall -Werror "$c.c" $(pkg-config --cflags --libs rivo-scanout) -o "$c"
  "./$c" >"$c.out"
done
grep -qx '0 0 0 255' example.out || { cat example.out; exit 1; }
cat layout.txt
EOF
mkdir -p "$work/upper" "$work/work" "$work/root"
unshare -m bash -c '
  set -e
  w=$1
  mount -t overlay overlay -o lowerdir=/,upperdir=$w/upper,workdir=$w/work $w/root
  for m in dev proc sys; do mount --rbind /$m $w/root/$m; done
  mount -t tmpfs tmpfs $w/root/tmp
  mkdir $w/root/w && mount --bind $w $w/root/w
  chroot $w/root bash /w/inside.sh
' _ "$work" >"$work/installed" 2>&1 || { cat "$work/installed" >&2; fail "the amd64 packages do not install and work"; }
echo "installed with apt in an overlay of this machine: rivo-host layout and host.py on Xvfb, and C"
echo "programs built with pkg-config rivo-scanout, work:"
sed 's/^/  /' "$work/installed"
