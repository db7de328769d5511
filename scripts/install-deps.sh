#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests and `make run` need.
# Idempotent: packages already present are left alone, and apt is not consulted at all
# when everything is installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # core libraries
  libboost1.81-dev libboost-stacktrace1.81-dev libboost-url1.81-dev
  libfmt-dev libre2-dev nlohmann-json3-dev libssl-dev
  libcurl4-openssl-dev libnghttp2-dev zlib1g-dev
  libyaml-cpp-dev libtomlplusplus-dev libzip-dev
  # gRPC and protobuf
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # benchmark-only: measured beside our logger
  libspdlog-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
