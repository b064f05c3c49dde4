#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need; with "--fuzz" also
# clang and libFuzzer for the fuzz build (fuzz/CMakeLists.txt).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbus-1-dev
  libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libssl-dev libbrotli-dev libfmt-dev libpng-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev minisign openssl
  xvfb xauth x11-utils xdotool openbox imagemagick
  dbus-daemon at-spi2-core libatspi2.0-dev
)
if [ "${1:-}" = "--fuzz" ]; then packages+=(clang-16 libclang-rt-16-dev); fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
