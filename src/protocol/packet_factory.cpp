#include "protocol/packet_factory.h"

#include "protocol/message_type.h"

using tovrek::Ref;

CPacketFactory& CPacketFactory::Node() {
  static CPacketFactory factory;
  return factory;
}

CPacketFactory& CPacketFactory::Tracker() {
  static CPacketFactory factory;
  return factory;
}

bool CPacketFactory::Register(uint16_t type, Creator creator) {
  if (!creator) return false;
  Creator expected = nullptr;
  if (m_Table[type].compare_exchange_strong(expected, creator, std::memory_order_acq_rel)) return true;
  return expected == creator;
}

Ref<CPacketBase> CPacketFactory::Create(uint16_t type) const {
  Creator creator = m_Table[type].load(std::memory_order_acquire);
  return creator ? creator() : nullptr;
}

Ref<CPacketBase> CPacketFactory::RestoreNetPacket(CBufferBase& buf, Restore* why) const {
  Restore local;
  Restore& result = why ? *why : local;
  Ref<CPacketBase> packet = Create(buf.PeekU16(tovrek::wire::kOffType));
  if (!packet || !buf.HasRoom(tovrek::wire::kHeaderLen)) {
    result = Restore::kUnknownType;
    return nullptr;
  }
  if (packet->FromBuffer(buf) != 0) {
    result = Restore::kParseFailed;
    return nullptr;
  }
  result = Restore::kOk;
  return packet;
}

namespace {

// Header-only messages of the LAN sync, deploy, repair and console family: the node parses
// them as a bare header and acts on nParam1, nParam2 and GameHash.
const bool g_header_only_registered = [] {
  const uint16_t kHeaderOnly[] = {
      TEE_PEER_OPEN_CONSOL,           MESSAGE_SYNC_RESERVED_1367, MESSAGE_BLOCK_REQUEST, MESSAGE_REPAIR_REQUEST,
      MESSAGE_DEPLOY_PROCCING,        MESSAGE_DEPLOY_FINISH,      MESSAGE_SYNC_TO_NORMAL_ERR,
      MESSAGE_SYNC_TO_DISK_AVALID_ERR, MESSAGE_SYNC_TO_OK,         MESSAGE_DEPLOY_ERR,
      MESSAGE_DEPLOY_DISK_ERR,        MESSAGE_SHARE_HASH_UPDATE,
  };
  bool ok = true;
  for (uint16_t type : kHeaderOnly) ok &= CPacketFactory::Node().Register(type, &CPacketFactory::Make<CPacketBase>);
  return ok;
}();

}  // namespace
