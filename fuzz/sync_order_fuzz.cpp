// Fuzzes where a sync-to order may write: the bytes as a received packet (an order that
// parses has its path placed) and as a path on their own. A placed path names a folder
// strictly below an allowed root, with no NUL, no "." or ".." left and no empty part, and
// was sent whole in at most 255 bytes: a sync-to deletes what the game does not name in
// that folder, so anything else could empty another game or the root.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lansync/sync_target.h"
#include "protocol/packet_factory.h"
#include "protocol/sync_packets.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Place(const CSyncRoots& roots, std::string path) {
  while (!path.empty() && path.back() == '\0') path.pop_back();
  std::string root, rel, why;
  if (!CSyncTarget::PlacePath(roots, path, &root, &rel, &why)) {
    Check(!why.empty());
    return;
  }
  Check(path.size() <= CSyncTarget::kMaxPathBytes);
  Check(path.find('\0') == std::string::npos);
  Check(root == roots.Roots()[0] || root == roots.Roots()[1]);
  Check(!rel.empty() && rel.front() != '/' && rel.back() != '/');
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    Check(!part.empty() && part != "." && part != "..");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const CSyncRoots roots = [] {
    CSyncRoots r;
    r.AddRoot("/tmp");
    r.AddRoot("/");
    return r;
  }();
  static const bool registered = CPacketFactory::CatalogueComplete();
  Check(registered && roots.Roots().size() == 2);
  CBufferBase in(static_cast<const void*>(data), static_cast<uint32_t>(size));
  tovrek::Ref<CPacketBase> packet = CPacketFactory::Node().RestoreNetPacket(in);
  if (auto* order = dynamic_cast<CSyncToPacket*>(packet.get()); order && order->Path) {
    Place(roots, std::string(reinterpret_cast<const char*>(order->Path->Data()), order->Path->Length()));
  }
  Place(roots, std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
