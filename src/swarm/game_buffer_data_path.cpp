// GameBufferManager, receiving side of the swarm's data path: packets by type, data packets
// into the scheduler's slots, verification of a completed block, and the buffer-map answer.
//
// A data packet costs no allocation, formatting or log line here unless the game is the
// one chosen with show_sch: its payload is copied once, into the slot's block buffer,
// and a completed block is checked and written from that buffer as it is. Data packets
// mostly come in batches (one message per read of the network thread), payloads inline.
#include <cstring>

#include "buffer/ring_buffer.h"
#include "content/seed_name.h"
#include "node/net_packet_msg.h"
#include "node/node_services.h"
#include "protocol/data_packets.h"
#include "protocol/message_type.h"
#include "runtime/console_sink.h"
#include "runtime/system_log.h"
#include "runtime/tee_clock.h"
#include "swarm/buffer_owner.h"
#include "swarm/game_buffer_manager.h"
#include "swarm/member_manager.h"
#include "swarm/partner_manager.h"
#include "swarm/peer_partner.h"
#include "swarm/scheduler.h"
#include "swarm/slot.h"
#include "swarm/swarm_parts.h"

namespace {
constexpr int kProtoUdp = 1;
}  // namespace

int GameBufferManager::HandlePacket(const tovrek::Ref<CPacketBase>& packet, const CInetAddr& from) {
  if (!packet || !m_pParts || !m_pParts->partners) return -1;
  switch (packet->nType) {
    case TEE_PEER_DATA_REQ_SLOT:
      if (auto* req = dynamic_cast<const CDataSlotReqPacket*>(packet.get())) {
        return HandleDataSlotReqPacket(*req, from, nullptr);
      }
      return -1;
    case TEE_PEER_DATA_REQ_PKT:
      if (auto* req = dynamic_cast<const CDataPktReqPacket*>(packet.get())) {
        return HandleDataPktReqPacket(*req, from, nullptr);
      }
      return -1;
    case TEE_PEER_DATA_MSG:
      if (auto* data = dynamic_cast<CDataPacket*>(packet.get())) {
        return HandleDataPacket(tovrek::Ref<CDataPacket>::Share(data), from);
      }
      return -1;
    case TEE_PEER_BUFF_BM_REQ:
      if (auto* req = dynamic_cast<const CBMReqPacket*>(packet.get())) return HandleBMReqPacket(*req, from);
      return -1;
    default:
      return -1;
  }
}

// ---- buffer-map answer -------------------------------------------------------------------

int GameBufferManager::HandleBMReqPacket(const CBMReqPacket& req, const CInetAddr& from) {
  if (!m_pBitmap || !m_pSeedInfo || !m_pParts || !m_pParts->node) return -1;
  const uint32_t count = m_pSeedInfo->GetBlockCount();
  if (m_pBitmap->GetFirstSlot() != 0 || m_pBitmap->GetWinSize() != count) return -1;
  const uint32_t begin = req.nFirstSlot & ~7u;
  // A requester wraps to 0 before it asks past the end; one that does not gets nothing
  // rather than an empty map (which the packet cannot carry).
  if (begin >= count) return -1;
  const uint32_t window = count - begin < kBmAnswerWindow ? count - begin : kBmAnswerWindow;
  const uint32_t bytes = (window + 7) / 8;
  const uint32_t at = begin / 8;
  if (at + bytes > m_pBitmap->GetByteLen()) return -1;
  uint8_t map[kBmAnswerWindow / 8];
  std::memcpy(map, m_pBitmap->GetBits() + at, bytes);
  // Bits after the last slot of the answer carry nothing; a loaded bitmap file may have
  // them set, and a receiver ORs whole bytes.
  if (window % 8 != 0) map[bytes - 1] &= static_cast<uint8_t>(0xFF00u >> (window % 8));
  uint8_t hash[20];
  m_pOwner->GetGameHash(hash);
  auto answer = tovrek::MakeRef<CBMPacket>(hash, m_pParts->node->OwnRecord().guid, begin, window, map,
                                           static_cast<uint16_t>(bytes));
  return m_pParts->node->SendPacket(std::move(answer), from, kProtoUdp) == 0 ? 0 : -1;
}

// ---- data packets ------------------------------------------------------------------------

CPeerPartner* GameBufferManager::DownloadStat(uint32_t len, const CInetAddr& from, uint32_t slot) {
  CPeerPartner* partner = m_pParts->partners->FindPartnerByAddr(from);
  if (!partner) {
    if (m_pParts->members) m_pParts->members->WakeUp(from);
    // A stranger's flood must not turn into a flood of log lines.
    if (Traced()) {
      TEE_LOG_AT(LOG_INFO, "BUFF_MNG", "Recv Data Packet But sender is not my Partner!:%s Wake UP IT\n",
                 from.ToString().c_str());
    }
    m_Statistics.AddFailed(len);
    return nullptr;
  }
  const uint32_t now = tee_get_tick_count();
  partner->AddReceived(tovrek::swarm::ToSlot(slot), len, now);
  m_pParts->partners->NotePacket(*partner, 0, 1);
  m_pParts->partners->NoteReceivedBytes(from, partner->IsServer(), len);
  CountReceived(len, partner->IsServer());
  return partner;
}

int GameBufferManager::HandleDataPacket(const tovrek::Ref<CDataPacket>& packet, const CInetAddr& from) {
  if (!packet) return -1;
  const CDataPacket& data = *packet;
  return HandleData(data.nSlot, data.nIndex, data.Payload.data(), static_cast<uint32_t>(data.Payload.size()), from);
}

int GameBufferManager::HandleDataBatch(const DataPacketBatch& batch) {
  int placed = 0;
  for (uint32_t i = 0; i < batch.count; ++i) {
    const DataPacketBatch::Entry& e = batch.entries[i];
    if (HandleData(e.slot, e.index, batch.Payload(e), e.len, CInetAddr(e.senderIp, e.senderPort)) == 0) ++placed;
  }
  return placed;
}

int GameBufferManager::HandleData(uint32_t slotNum, uint16_t index, const uint8_t* payload, uint32_t len,
                                  const CInetAddr& from) {
  if (!m_bInited || m_bReadOnly || !m_pSeedInfo || !m_pBitmap) return -1;
  if (!m_pParts || !m_pParts->scheduler || !m_pParts->partners) return -1;
  CSlot* slot = m_pParts->scheduler->GetSlot(slotNum);
  if (!slot) {
    if (Traced()) {
      TEE_LOG_AT(LOG_DEBUG, "PACK", "[Slot:%5u-%1u]From:%s No this schdule!\n", slotNum, index,
                 from.ToString().c_str());
    }
    return -1;
  }
  if (slot->GetState() == CSlot::kComplete) return -1;
  CPeerPartner* partner = DownloadStat(len, from, slotNum);
  if (!partner) return -1;
  // The payload must be exactly what this index of this block holds: a short or long
  // packet would shift every byte after it, and is refused before the slot sees it.
  const uint32_t blockLen = m_pSeedInfo->GetBlockLen(slotNum);
  if (len != PacketSize(blockLen, index) || slot->PutPayload(CSlot::PacketIndex{index}, payload, len) != 0) {
    if (Traced()) {
      TEE_LOG_AT(LOG_DEBUG, "BUFF_MNG", " PupPacker:[Slot:%5u-%1u]From:%s EROR\n", slotNum, index,
                 from.ToString().c_str());
    }
    m_Statistics.AddFailed(len);
    return -1;
  }
  if (Traced()) {
    TEE_LOG_AT(LOG_DEBUG, "BUFF_MNG", "[Slot:%5u-%1u]From:%s \n", slotNum, index, from.ToString().c_str());
  }
  CScheduler* scheduler = m_pParts->scheduler;
  if (slot->GetState() != CSlot::kComplete) {
    scheduler->OnPipeData(partner, len);
    return 0;
  }
  const CGuid provider = slot->GetProvider();
  VerifyCompleteSlot(slotNum, partner, from);
  // The block left the slot table: its provider (and the sender, when another) may start
  // the next one now rather than at the next tick.
  scheduler->OnPipeSlotDone(provider, partner, len);
  return 0;
}

void GameBufferManager::VerifyCompleteSlot(uint32_t slotNum, CPeerPartner* sender, const CInetAddr& from) {
  // With disk threads the check and the write happen there; the slot leaves the
  // scheduler when they are back.
  if (SubmitBlockWrite(slotNum, from)) return;
  CSlot* slot = m_pParts->scheduler->GetSlot(slotNum);
  const uint32_t blockLen = m_pSeedInfo->GetBlockLen(slotNum);
  const uint8_t* block = slot ? slot->BlockData() : nullptr;
  if (!block || slot->GetBlockLen() != blockLen) {
    TEE_CONSOLE("xxxxxxxxxxxxxxxxxxxxxxxxxxxxpSlot->ToBufferxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n");
    m_Statistics.AddFailed(blockLen);
  } else {
    bool mismatch = false;
    // Hash first, then write, then the bit: WriteVerifiedBlock counts a failure itself.
    WriteVerifiedBlock(slotNum, block, blockLen, &mismatch);
    if (mismatch) BlameSender(slotNum, sender, from);
  }
  // Complete slots leave the scheduler whatever became of them, so a block that failed
  // can be scheduled again (from another partner, when this one lost the bit).
  m_pParts->scheduler->DelSchSlot(slotNum);
}

void GameBufferManager::BlameSender(uint32_t slotNum, CPeerPartner* sender, const CInetAddr& from) {
  if (!sender) return;
  // That partner's map claimed a block it does not hold intact: it is not asked for this
  // block again by that map.
  sender->BufferMap().ClearBit(slotNum);
  TEE_CONSOLE("xxxxxxxxxxxx(CLERA PARTNER BIT IF HASH ERR GameId:%u BLkId:%u)xxxxxxxxxxxx\n", m_pSeedInfo->GetGameId(),
              slotNum);
  TEE_LOG_AT(LOG_WARNING, "BUFF_MNG", "block %u from %s failed its hash\n", slotNum, from.ToString().c_str());
}
