#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
set -euo pipefail
packages=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libexpat1-dev libgmp-dev
  libssl-dev libuv1-dev            # benchmarks only: reference implementations to compare with
  clang libclang-rt-dev            # fuzz targets
  python3 nginx-light curl         # test servers on 127.0.0.1; curl: the HTTP benchmark's yardstick
  python3-cryptography             # the fake hub and statistics server: AES of the hub packet
  gzip coreutils openssl
  aria2                            # the engine benchmark's multi-connection yardstick
  mktorrent transmission-cli       # torrents for the bencode and torrent parser tests
  python3-libtorrent               # hybrid (v1 and v2) torrents and an independent file list
  opentracker                      # a real HTTP tracker for the tracker client test
  vsftpd                           # an FTP server on 127.0.0.1 for the FTP pipe tests
  rhash                            # eD2k and MD4 hashes for the eMule part checks and benchmark
  amule-daemon amule-utils         # an eD2k client on loopback (amulecmd: its shared files): the fake eD2k server's check, the eMule pipe's peer
  iproute2 nftables                # the NAT testbed: network namespaces with NAT routers (root)
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
