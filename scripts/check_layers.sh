#!/usr/bin/env bash
# Fails when a source file includes a layer above its own. Layers, lowest first:
#   runtime < buffer < protocol < net < node; content on buffer and runtime only;
#   swarm, share, lansync, tracker on node and content (share also on swarm: a shared
#   game is served by the same buffer, member and partner code); api on top.
# "tovrek/..." is the public C header (codes and types), allowed everywhere.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [runtime]="runtime"
  [buffer]="runtime buffer"
  [protocol]="runtime buffer protocol"
  [net]="runtime buffer protocol net"
  [node]="runtime buffer protocol net node"
  [content]="runtime buffer content"
  [swarm]="runtime buffer protocol net node content swarm"
  [share]="runtime buffer protocol net node content swarm share"
  [lansync]="runtime buffer protocol net node content lansync"
  [tracker]="runtime buffer protocol net node content tracker"
  [api]="runtime buffer protocol net node content swarm share lansync tracker api"
)

status=0
for layer in "${!allowed[@]}"; do
  [ -d "src/$layer" ] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$rest")
    [ "$target" = tovrek ] && continue
    case " ${allowed[$layer]} " in
      *" $target "*) ;;
      *) echo "layer violation: $file:$line ($layer includes $target)"; status=1 ;;
    esac
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include "[a-z_]+/' "src/$layer" || true)
done
[ $status -eq 0 ] && echo "layers: every include goes downward"
exit $status
