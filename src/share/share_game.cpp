#include "share/share_game.h"

#include <cstring>

#include "node/node_services.h"
#include "protocol/message_type.h"
#include "swarm/peer_partner.h"

CShareGame::CShareGame(INodeServices& node, std::shared_ptr<const ShareRecord> record, uint32_t uploadLimit,
                       uint32_t seed)
    : m_pRecord(std::move(record)),
      m_nUploadLimit(uploadLimit),
      m_Random(seed),
      // Addresses only: the pieces below are built next and read the record from then on.
      m_Parts{&node, this, &m_Buffer, &m_Members, &m_Partners, nullptr},
      m_Buffer(this),
      m_Members(&m_Parts, &m_Random),
      m_Partners(&m_Parts, &m_Random) {
  m_Buffer.SetSwarmParts(&m_Parts);
  m_Members.SetPartnerCapacity(m_nUploadLimit);
}

CShareGame::~CShareGame() {
  // Partners hold caches and count themselves in the node's figures: they go before the
  // members whose states they would report to.
  m_Partners.ReleasePartners();
}

int CShareGame::Init() { return m_Buffer.RestoreForShare(m_pRecord->seed); }

void CShareGame::GetGameHash(uint8_t out[20]) const { std::memcpy(out, m_pRecord->url.hash, 20); }

uint32_t CShareGame::FreePlaces() const {
  const size_t partners = m_Partners.PartnerCount();
  return partners >= m_nUploadLimit ? 0 : m_nUploadLimit - static_cast<uint32_t>(partners);
}

void CShareGame::RecountPlaces() { m_Members.SetOwnCapacity(FreePlaces()); }

int CShareGame::HandlePacket(const tovrek::Ref<CPacketBase>& packet, const CInetAddr& from) {
  if (!packet) return -1;
  switch (packet->nType) {
    case TEE_PEER_DATA_REQ_SLOT:
    case TEE_PEER_DATA_REQ_PKT:
    case TEE_PEER_BUFF_BM_REQ:
      return m_Buffer.HandlePacket(packet, from);
    case TEE_PEER_PING:
      // Pongs report the places left, counted now.
      RecountPlaces();
      return m_Members.HandlePacket(packet, from);
    case TEE_PEER_IDENTITY_REQ:
    case TEE_PEER_PARTNER_CANCLE:
      RecountPlaces();
      return m_Partners.HandlePacket(packet, from);
    default:
      return -1;
  }
}

void CShareGame::Maintain() {
  m_Members.Maintain();
  m_Partners.Maintain();
}

size_t CShareGame::AdoptPartners(std::vector<std::unique_ptr<CPeerPartner>>* partners) {
  size_t taken = 0;
  for (auto& partner : *partners) {
    if (!partner || FreePlaces() == 0) break;
    if (m_Partners.AdoptPartner(std::move(partner)) == 0) ++taken;
  }
  partners->clear();
  return taken;
}
