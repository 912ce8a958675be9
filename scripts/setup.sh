#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demonstration need,
# but only those that are missing, so a warm machine starts at once.
#   setup.sh            native build, tests and demonstration
#   setup.sh aarch64    also the AArch64 cross compiler, arm64 libraries and qemu-user
#   setup.sh deb ARCH   what dpkg-buildpackage needs to build the packages for ARCH
#                       (amd64 or arm64): every build dependency debian/control
#                       names, build-essential included, as the package build
#                       itself checks them
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# Installing takes root, or sudo to get it.
can_install() {
  [ ${#sudo[@]} -eq 0 ] || command -v sudo >/dev/null || { echo "setup: run as root to install $1" >&2; exit 1; }
}
export DEBIAN_FRONTEND=noninteractive

# The package build's own check (dpkg-checkbuilddeps, which dpkg-buildpackage
# runs) decides; apt resolves debian/control's list, cross dependencies in
# their multiarch form.  Nothing is listed twice by hand.
if [ "${1:-}" = deb ]; then
  arch=${2:?usage: setup.sh deb ARCH}
  cross=()
  [ "$arch" = "$(dpkg --print-architecture)" ] || cross=(-a "$arch")
  command -v dpkg-checkbuilddeps >/dev/null && dpkg-checkbuilddeps "${cross[@]}" debian/control 2>/dev/null && exit 0
  can_install "the build dependencies for $arch"
  if [ ${#cross[@]} -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo[@]}" dpkg --add-architecture "$arch"
  fi
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get build-dep -y -qq --no-install-recommends "${cross[@]}" ./ </dev/null
  exit 0
fi

pkgs=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libx11-dev libxext-dev libxtst-dev libxrandr-dev libxdamage-dev libxfixes-dev libyuv-dev libpng-dev
  libboost-dev libturbojpeg0-dev nlohmann-json3-dev libx264-dev libwebp-dev libssl-dev
  libvpx-dev libopenh264-dev
  chromium chromium-driver python3-selenium openssl iproute2
  xvfb xserver-xorg-core xserver-xorg-video-dummy xcompmgr picom xfwm4 xfconf dbus-daemon libgl1-mesa-dri
  x11-xserver-utils x11-xkb-utils xkb-data util-linux procps ffmpeg valgrind
  debhelper dpkg-dev lintian python3
  xterm xclip python3-gi gir1.2-gtk-3.0 python3-pyqt5
)
cross=(
  g++-aarch64-linux-gnu qemu-user libc6:arm64 libstdc++6:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
  libx11-6:arm64 libxext6:arm64 libxtst6:arm64 libxrandr2:arm64 libxdamage1:arm64 libxfixes3:arm64 libpng-dev:arm64
  libx11-dev:arm64 libxext-dev:arm64 libboost-dev:arm64 libturbojpeg0-dev:arm64
  libx264-dev:arm64 libyuv-dev:arm64 libwebp-dev:arm64 libssl-dev:arm64
)
if [ "${1:-}" = aarch64 ]; then
  pkgs+=("${cross[@]}")
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

can_install "${missing[*]}"
if [ "${1:-}" = aarch64 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
