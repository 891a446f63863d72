#!/usr/bin/env bash
# install-deps.sh [--run]: installs every Debian package the agent, its tests and benchmarks
# need; with --run only what the agent needs to build and run (and its demo). Idempotent: when
# all packages are present it only checks and returns.
set -euo pipefail

# To build and run the agent (the build configures its tests too, hence GoogleTest).
packages=(
  build-essential cmake ninja-build pkg-config
  protobuf-compiler libprotobuf-dev
  libpcap-dev libwebsockets-dev libssl-dev openssl libcap-dev
  libboost-dev libpcre2-dev
  libgoogle-glog-dev libgflags-dev libyaml-cpp-dev libcli11-dev
  libgoogle-perftools-dev libicu-dev
  libelf-dev
  golang-github-gogo-googleapis-dev
  libgtest-dev
  iproute2 iptables ipset util-linux procps
)
# Only for the tests and benchmarks.
if [[ ${1:-} != --run ]]; then
  packages+=(
    clang-16 libclang-rt-16-dev linux-perf libbenchmark-dev
    tcpdump softflowd
    tcpreplay
    forkstat
    python3-websockets
  )
fi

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
