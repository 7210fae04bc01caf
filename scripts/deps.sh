#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those
# that are missing; apt-get update runs only when something must be installed.
# Works as root with no standard input on a fresh Debian 12 machine.
set -euo pipefail
need=(g++ cmake make pkg-config zlib1g-dev libminizip-dev libcurl4-openssl-dev libgtest-dev
      zip unzip p7zip-full libarchive-tools ca-certificates openssl dpkg-dev file)
# dpkg-dev and file let cpack read the package's dependencies off the
# binaries. systemd (systemd-analyze) is not installed here: the package
# test skips its unit check without it rather than bring an init system
# into a container.
# `deps.sh fuzz`, for the fuzz build only: clang++ (package clang) and its
# libFuzzer and sanitizer runtimes, which clang only recommends.
if [ "${1:-}" = fuzz ]; then need+=(clang libclang-rt-14-dev); fi
command -v python3 >/dev/null 2>&1 || need+=(python3)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq </dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
