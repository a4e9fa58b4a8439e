/*
 * Names a peer kind by table index; out-of-range values get a fallback.
 */
#include "node/peer_kind.h"

const char* PeerKindName(uint16_t kind) {
  static const char* const kNames[] = {"Server", "TovRek", "NetBar", "Storage"};
  return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "Unknow";
}
