#!/usr/bin/env bash
# A NAT lab of network namespaces: a "wan" with two sites, each site a NAT
# router in front of its hosts. Tests build it through testing/nat_lab.h; it
# can also be built by hand to look around:
#
#   sudo testing/nat_lab.sh up demo --nat-b random --loss 1
#   sudo ip netns exec demo-a1 ping 198.51.100.1
#   sudo testing/nat_lab.sh down demo
#
#   NAME-wan  bridge br0, 198.51.100.1/24 (where a coordinator would listen)
#             and 198.51.100.9/24 (any other server on the internet)
#   NAME-ra   router of site A: wan 198.51.100.2/24, lan 10.1.0.1/24
#   NAME-a1   host A: eth0 10.1.0.2/24
#   NAME-rb   router of site B: wan 198.51.100.3/24, lan 10.2.0.1/24
#   NAME-b1   host B: eth0 10.2.0.2/24
#   NAME-b2   host C (with --hosts-b 2): eth0 10.2.0.3/24, on host B's LAN
#
# Each router masquerades what leaves through "wan" and drops every new
# connection that comes in through it, as a home router does; without that
# rule a probe that arrives first makes the router pick another port for
# the host's own flow, or answer with a reset.
#
# NAT kinds (--nat-a, --nat-b):
#   preserve                   keep the host's port where it is free (the default)
#   random                     a random port for every new flow: a symmetric NAT
#   shift:N:FIRST-LAST         flows from host ports FIRST..LAST to anywhere but
#                              198.51.100.1 leave from port + N; to 198.51.100.1
#                              (and from other ports) as preserve
#
# --loss PERCENT makes each router drop that share of the packets it forwards
# across its wan link, picked at random in each direction (there is no netem
# here; nft draws a number per packet).
#
# `up` deletes what it made when a step fails. `down` deletes every namespace
# whose name starts with NAME-, and with them every link inside them.
set -Eeuo pipefail

readonly WAN_PREFIX=198.51.100
readonly COORDINATOR=$WAN_PREFIX.1

usage() {
  echo "usage: $0 up NAME [--nat-a KIND] [--nat-b KIND] [--hosts-b 1|2] [--loss PERCENT]" >&2
  echo "       $0 down NAME" >&2
  exit 2
}

check_name() {
  [[ "$1" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,40}$ ]] || { echo "nat_lab: bad lab name: $1" >&2; exit 2; }
}

check_kind() {
  case "$1" in
    preserve | random) ;;
    shift:*)
      [[ "$1" =~ ^shift:([0-9]{1,5}):([0-9]{1,5})-([0-9]{1,5})$ ]] || { echo "nat_lab: bad NAT kind: $1" >&2; exit 2; }
      local shift=${BASH_REMATCH[1]} first=${BASH_REMATCH[2]} last=${BASH_REMATCH[3]}
      if ((first < 1 || last < first || last + shift > 65535 || last - first > 1023)); then
        echo "nat_lab: bad port shift: $1" >&2
        exit 2
      fi
      ;;
    *) echo "nat_lab: bad NAT kind: $1" >&2; exit 2 ;;
  esac
}

in_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# The nft rules of one router: its NAT kind, its wan address and the loss
# on its wan link in percent.
router_rules() {
  local kind=$1 wan_address=$2 loss=$3 lossy=""
  if ((loss > 0)); then
    lossy="iifname \"wan\" numgen random mod 100 < $loss drop
    oifname \"wan\" numgen random mod 100 < $loss drop"
  fi
  local snat="oifname \"wan\" masquerade"
  case "$kind" in
    random) snat="oifname \"wan\" masquerade random" ;;
    shift:*)
      [[ "$kind" =~ ^shift:([0-9]+):([0-9]+)-([0-9]+)$ ]]
      local shift=${BASH_REMATCH[1]} first=${BASH_REMATCH[2]} last=${BASH_REMATCH[3]} map="" port
      for ((port = first; port <= last; port++)); do
        map+="${map:+, }$port : $wan_address . $((port + shift))"
      done
      snat="oifname \"wan\" ip daddr != $COORDINATOR meta l4proto { tcp, udp } th sport $first-$last snat ip to th sport map { $map }
    oifname \"wan\" masquerade"
      ;;
  esac
  cat <<EOF
table ip nat {
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    $snat
  }
}
table inet fw {
  chain inp {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state new drop
  }
  chain forw {
    type filter hook forward priority filter; policy accept;
    $lossy
    iifname "wan" ct state new drop
  }
}
EOF
}

# The lab is made in a few batches of ip commands (one process per
# namespace), since starting processes is what takes the time on a loaded
# machine.

# The wan bridge and its links to both routers.
wan_batch() {
  local name=$1
  cat <<EOF
link set dev lo up
link add br0 type bridge
addr add $COORDINATOR/24 dev br0
addr add $WAN_PREFIX.9/24 dev br0
link set br0 up
link add ra type veth peer name wan netns $name-ra
link set ra master br0 up
link add rb type veth peer name wan netns $name-rb
link set rb master br0 up
EOF
}

# A router's addresses, its LAN bridge and its links to its hosts.
router_batch() {
  local name=$1 site=$2 wan_octet=$3 lan_octet=$4 hosts=$5 host
  cat <<EOF
link set dev lo up
addr add $WAN_PREFIX.$wan_octet/24 dev wan
link set wan up
link add lan type bridge
addr add 10.$lan_octet.0.1/24 dev lan
link set lan up
EOF
  for ((host = 1; host <= hosts; host++)); do
    echo "link add h$host type veth peer name eth0 netns $name-$site$host"
    echo "link set h$host master lan up"
  done
}

host_batch() {
  local lan_octet=$1 host=$2
  cat <<EOF
link set dev lo up
addr add 10.$lan_octet.0.$((host + 1))/24 dev eth0
link set eth0 up
route add default via 10.$lan_octet.0.1
EOF
}

# Forwarding and the NAT and filter rules of one router.
router_rules_apply() {
  local ns=$1 kind=$2 wan_address=$3 loss=$4
  router_rules "$kind" "$wan_address" "$loss" | in_ns "$ns" sh -c 'sysctl -q -w net.ipv4.ip_forward=1 && nft -f -'
}

down() {
  local name=$1 ns
  for ns in $(ls /run/netns 2>/dev/null); do
    if [[ "$ns" == "$name"-* ]]; then echo "netns delete $ns"; fi
  done | ip -force -batch - || true
}

up() {
  local name=$1
  shift
  local nat_a=preserve nat_b=preserve hosts_b=1 loss=0
  while (($#)); do
    case "$1" in
      --nat-a) nat_a=${2:?}; shift 2 ;;
      --nat-b) nat_b=${2:?}; shift 2 ;;
      --hosts-b) hosts_b=${2:?}; shift 2 ;;
      --loss) loss=${2:?}; shift 2 ;;
      *) usage ;;
    esac
  done
  check_kind "$nat_a"
  check_kind "$nat_b"
  [[ "$hosts_b" == 1 || "$hosts_b" == 2 ]] || usage
  [[ "$loss" =~ ^[0-9]{1,2}$ ]] || { echo "nat_lab: the loss is a whole percentage below 100: $loss" >&2; exit 2; }
  if ls /run/netns 2>/dev/null | grep -q "^$name-"; then
    echo "nat_lab: a lab named $name exists already" >&2
    exit 1
  fi

  trap 'down "$name"' ERR
  local namespaces=(wan ra a1 rb b1) ns
  if ((hosts_b == 2)); then namespaces+=(b2); fi
  for ns in "${namespaces[@]}"; do echo "netns add $name-$ns"; done | ip -batch -
  wan_batch "$name" | ip -n "$name-wan" -batch -
  router_batch "$name" a 2 1 1 | ip -n "$name-ra" -batch -
  router_batch "$name" b 3 2 "$hosts_b" | ip -n "$name-rb" -batch -
  host_batch 1 1 | ip -n "$name-a1" -batch -
  host_batch 2 1 | ip -n "$name-b1" -batch -
  if ((hosts_b == 2)); then host_batch 2 2 | ip -n "$name-b2" -batch -; fi
  router_rules_apply "$name-ra" "$nat_a" "$WAN_PREFIX.2" "$loss"
  router_rules_apply "$name-rb" "$nat_b" "$WAN_PREFIX.3" "$loss"
  trap - ERR
}

(($# >= 2)) || usage
check_name "$2"
case "$1" in
  up) up "${@:2}" ;;
  down) down "$2" ;;
  *) usage ;;
esac
