#!/usr/bin/env bash
# Installs every Debian package the agent, its tests and benchmarks need. Idempotent: when all
# packages are present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-16 libclang-rt-16-dev
  protobuf-compiler libprotobuf-dev
  libpcap-dev libwebsockets-dev libssl-dev openssl libcap-dev
  libboost-dev libpcre2-dev
  libgoogle-glog-dev libgflags-dev libyaml-cpp-dev libcli11-dev
  libgoogle-perftools-dev libicu-dev linux-perf
  libelf-dev
  golang-github-gogo-googleapis-dev
  libgtest-dev libbenchmark-dev
  iproute2 iptables ipset tcpdump softflowd util-linux procps
  tcpreplay
  forkstat
  python3-websockets
)

# One dpkg-query for all: packages it does not report as installed are missing.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$NF == "installed" {print $1}' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: run as root to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
