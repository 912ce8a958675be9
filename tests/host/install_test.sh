#!/usr/bin/env bash
# Installs a build the way its package does (prefix /usr under a staging
# DESTDIR), builds a small C program, and the same as C++, against the
# installed header through pkg-config, and runs them against the installed
# library.  On the build machine it also runs the installed rivo-host, which
# must find the installed console and library by itself.
#   install_test.sh BUILD SOURCE CC CXX [EMULATOR]
set -euo pipefail
build=$1 source=$2 cc=$3 cxx=$4 emulator=${5:-}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

DESTDIR="$stage/root" cmake --install "$build" --prefix /usr >/dev/null
usr="$stage/root/usr"
pc=$(find "$usr" -name rivo-scanout.pc)
[ -n "$pc" ] || fail "no rivo-scanout.pc installed"
for f in libexec/rivo/console include/rivo/scanout.h bin/rivo-host; do
  [ -f "$usr/$f" ] || fail "$f is not installed"
done

export PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_LIBDIR=$(dirname "$pc")
pkg-config --exists rivo-scanout || fail "pkg-config does not find rivo-scanout"
libdir=$(pkg-config --variable=libdir rivo-scanout)
[ -f "$libdir/libscanout.so" ] || fail "libdir $libdir holds no libscanout.so"
read -r -a flags <<<"$(pkg-config --cflags --libs rivo-scanout)"
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$source/tests/host/install_check.c" "${flags[@]}" -o "$stage/check_c"
"$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror -x c++ "$source/tests/host/install_check.c" -x none \
  "${flags[@]}" -o "$stage/check_cxx"
for check in check_c check_cxx; do
  # shellcheck disable=SC2086 # the emulator is a command with its options
  LD_LIBRARY_PATH="$libdir" $emulator "$stage/$check" || fail "$check failed against the installed library"
done

if [ -z "$emulator" ]; then
  # A 2x2 XR24 framebuffer through the installed library.
  printf '\x10\x20\x30\x00\x40\x50\x60\x00\x70\x80\x90\x00\xa0\xb0\xc0\x00' >"$stage/fb.raw"
  out=$(env -u RIVO_SCANOUT "$usr/bin/rivo-host" drm "$stage/fb.raw" --format XR24 --size 2x2 "$stage/fb.png") ||
    fail "the installed rivo-host drm failed"
  [ -s "$stage/fb.png" ] || fail "the installed rivo-host drm wrote no picture ($out)"
  # No display: the installed console must start and end with status 5.
  if env -u DISPLAY -u RIVO_CONSOLE "$usr/bin/rivo-host" layout 2>"$stage/err"; then
    fail "rivo-host layout worked without a display"
  fi
  grep -q "status 5" "$stage/err" || fail "the installed rivo-host did not run the installed console: $(cat "$stage/err")"
  # view loads its page before it starts console: the installed page is found.
  for f in index.html view.js view.css; do
    [ -f "$usr/share/rivo/view/$f" ] || fail "share/rivo/view/$f is not installed"
  done
  if env -u DISPLAY -u RIVO_CONSOLE "$usr/bin/rivo-host" view >/dev/null 2>"$stage/err"; then
    fail "rivo-host view worked without a display"
  fi
  grep -q "status 5" "$stage/err" || fail "the installed rivo-host view did not find its page: $(cat "$stage/err")"
fi
echo "installed into $stage/root: header, pkg-config file, library, console and rivo-host work"
