#!/usr/bin/env bash
# A small internet in network namespaces, for tests that need real NAT routers.
#
#   nat_testbed.sh check              exit 0 when namespaces can be made here; otherwise print
#                                     the step that was refused and exit 77
#   nat_testbed.sh up PREFIX [--fully-random]
#   nat_testbed.sh down PREFIX        delete every namespace whose name starts with PREFIX-
#
# Layout (namespace names are PREFIX-<name>):
#   inet   the bridge "br0" on 198.51.100.0/24 with no route out; 198.51.100.1 is this
#          namespace's own address (the SN and other "internet" servers run here)
#   nat1   router: wan 198.51.100.10, lan 192.168.1.1, nftables masquerade on wan
#   nat2   router: wan 198.51.100.20, lan 192.168.2.1, the same
#   lan1   host 192.168.1.2 behind nat1 (default route through it)
#   lan2   host 192.168.2.2 behind nat2
#   pub    public host 198.51.100.30
# --fully-random makes nat1 masquerade with "fully-random" (a new port for every mapping);
# nat2 always keeps source ports where it can. Both routers keep UDP mappings for 180 s and,
# like a home router's firewall, drop what arrives on wan unasked before conntrack keeps it (a
# kept entry would make the router's next mapping to that sender take another port).
# A failed "up" deletes what it made. Needs root.
set -u

prefix_ok() { [[ "$1" =~ ^[A-Za-z0-9_]{1,10}$ ]]; }

down() {
  local p="$1" ns
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case "$ns" in "$p"-*) ip netns del "$ns" 2>/dev/null ;; esac
  done
  return 0
}

check() {
  if ! command -v ip >/dev/null; then echo "ip (iproute2) is not installed"; return 77; fi
  if ! command -v nft >/dev/null; then echo "nft (nftables) is not installed"; return 77; fi
  local probe="nbprobe$$" err
  if ! err=$(ip netns add "$probe" 2>&1); then echo "ip netns add refused: $err"; return 77; fi
  if ! err=$(ip netns exec "$probe" nft -f - 2>&1 <<'NFT'
table ip nat {
  chain postrouting { type nat hook postrouting priority 100; policy accept; }
}
NFT
  ); then
    ip netns del "$probe"
    echo "nft nat table refused: $err"
    return 77
  fi
  ip netns del "$probe"
  return 0
}

step() {  # runs a command; on failure names it and fails
  local err
  if ! err=$("$@" 2>&1); then
    echo "testbed step failed: $* : $err" >&2
    return 1
  fi
}

# link NS_A IF_A NS_B IF_B: a veth pair made directly inside the two namespaces
link() { step ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"; }

up() {
  local p="$1" random="$2" n
  step ip netns add "$p-inet" || return 1
  for n in nat1 nat2 lan1 lan2 pub; do step ip netns add "$p-$n" || return 1; done
  for n in inet nat1 nat2 lan1 lan2 pub; do step ip -n "$p-$n" link set lo up || return 1; done
  local in="ip -n $p-inet"
  step $in link add br0 type bridge || return 1
  step $in addr add 198.51.100.1/24 dev br0 || return 1
  step $in link set br0 up || return 1
  # inet side of each wire: p1 to nat1, p2 to nat2, p3 to pub
  link "$p-inet" p1 "$p-nat1" wan || return 1
  link "$p-inet" p2 "$p-nat2" wan || return 1
  link "$p-inet" p3 "$p-pub" eth0 || return 1
  for n in p1 p2 p3; do
    step $in link set "$n" master br0 || return 1
    step $in link set "$n" up || return 1
  done
  step ip -n "$p-pub" addr add 198.51.100.30/24 dev eth0 || return 1
  step ip -n "$p-pub" link set eth0 up || return 1
  local i
  for i in 1 2; do
    local r="$p-nat$i" h="$p-lan$i"
    link "$r" lan "$h" eth0 || return 1
    step ip -n "$r" addr add "198.51.100.${i}0/24" dev wan || return 1
    step ip -n "$r" addr add "192.168.$i.1/24" dev lan || return 1
    step ip -n "$r" link set wan up || return 1
    step ip -n "$r" link set lan up || return 1
    step ip -n "$h" addr add "192.168.$i.2/24" dev eth0 || return 1
    step ip -n "$h" link set eth0 up || return 1
    step ip -n "$h" route add default via "192.168.$i.1" || return 1
    step ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1 || return 1
    local how="masquerade"
    if [ "$i" = 1 ] && [ "$random" = 1 ]; then how="masquerade fully-random"; fi
    if ! ip netns exec "$r" nft -f - <<NFT
table ip nat {
  chain postrouting { type nat hook postrouting priority 100; policy accept; oifname "wan" $how; }
}
table ip filter {
  chain input { type filter hook input priority 0; policy accept; iifname "wan" ct state new drop; }
  chain forward { type filter hook forward priority 0; policy accept; iifname "wan" ct state new drop; }
}
NFT
    then
      echo "testbed step failed: nft in $r" >&2
      return 1
    fi
    # the table is loaded, so conntrack is there to be tuned
    step ip netns exec "$r" sysctl -qw net.netfilter.nf_conntrack_udp_timeout=180 || return 1
    step ip netns exec "$r" sysctl -qw net.netfilter.nf_conntrack_udp_timeout_stream=180 || return 1
  done
  return 0
}

case "${1:-}" in
  check) check; exit $? ;;
  up)
    [ $# -ge 2 ] && prefix_ok "$2" || { echo "usage: nat_testbed.sh up PREFIX [--fully-random]" >&2; exit 2; }
    random=0
    [ "${3:-}" = "--fully-random" ] && random=1
    down "$2"
    if ! up "$2" "$random"; then down "$2"; exit 1; fi
    exit 0 ;;
  down)
    [ $# -ge 2 ] && prefix_ok "$2" || { echo "usage: nat_testbed.sh down PREFIX" >&2; exit 2; }
    down "$2"; exit 0 ;;
  *) echo "usage: nat_testbed.sh check | up PREFIX [--fully-random] | down PREFIX" >&2; exit 2 ;;
esac
