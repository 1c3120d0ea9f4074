#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: when nothing is missing it changes nothing and prints nothing.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libfmt-dev libasio-dev
  libprotobuf-dev protobuf-compiler
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libminiupnpc-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth x11-apps imagemagick
  chromium ripgrep
  nodejs npm
  iproute2 nftables x11-utils dbus dpkg-dev file desktop-file-utils appstream python3
  clang-16 libclang-rt-16-dev
  libcpp-httplib-dev libsqlite3-dev libpq-dev postgresql-15 wrk nginx-light openssl curl rsync
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The machine may ship node and npm outside Debian's packages; keep those.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
