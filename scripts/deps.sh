#!/usr/bin/env bash
# Installs, with apt-get and only when missing, the packages that building,
# testing and the test-data producers need (qemu-user emulates older
# processors, on which every export must refuse instead of dying).
set -euo pipefail
pkgs=(cmake g++ make pkg-config libgtest-dev zlib1g-dev zstd gzip xz-utils python3 ca-certificates libdeflate-tools ccache libsnappy-dev libzstd-dev liblz4-dev libjpeg-turbo-progs zip libcurl4-openssl-dev libssl-dev openssl sqlite3 nginx bsdutils clang-16 libclang-rt-16-dev curl qemu-user)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
