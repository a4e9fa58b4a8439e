#pragma once
// CShareGame: the serving pieces of one shared game: its buffer manager (restored
// read-only from the share directory, the saved bitmap trusted), a member manager that
// answers pings and a partner manager that takes passive partners only, up to the share
// manager's upload partner limit. It is the ISwarmOwner of those pieces, as a download task
// is for its own; it never searches partners and never requests data.
//
// Threads: built, used and destroyed on the share thread only. Owned by the share manager,
// which builds it when the first swarm packet for the game arrives and drops it when the
// share goes or is replaced.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "buffer/ref.h"
#include "protocol/packet_base.h"
#include "runtime/inet_addr.h"
#include "share/share_record.h"
#include "swarm/engine_random.h"
#include "swarm/game_buffer_manager.h"
#include "swarm/member_manager.h"
#include "swarm/partner_manager.h"
#include "swarm/swarm_parts.h"

class CPeerPartner;
class INodeServices;

class CShareGame : public ISwarmOwner {
 public:
  // `uploadLimit`: passive partners the game accepts at most.
  CShareGame(INodeServices& node, std::shared_ptr<const ShareRecord> record, uint32_t uploadLimit, uint32_t seed);
  ~CShareGame() override;
  CShareGame(const CShareGame&) = delete;
  CShareGame& operator=(const CShareGame&) = delete;

  // Loads the game's bitmap. 0, or -1 when the game cannot be served.
  int Init();
  // A swarm packet for the game (share thread). 0 when handled, -1 when refused.
  int HandlePacket(const tovrek::Ref<CPacketBase>& packet, const CInetAddr& from);
  // Every second: partners silent too long and idle caches go, members are kept.
  void Maintain();
  // Passive partners of a finished download of this game. Partners taken.
  size_t AdoptPartners(std::vector<std::unique_ptr<CPeerPartner>>* partners);

  const std::shared_ptr<const ShareRecord>& Record() const { return m_pRecord; }
  uint32_t FreePlaces() const;
  GameBufferManager& Buffer() { return m_Buffer; }
  CPartnerManager& Partners() { return m_Partners; }
  CMemberManager& Members() { return m_Members; }

  // --- ISwarmOwner -----------------------------------------------------------------------
  const std::string& GetSaveDir() const override { return m_pRecord->canonicalDir; }
  uint32_t GetGameId() const override { return m_pRecord->url.game_id; }
  void GetGameHash(uint8_t out[20]) const override;
  // A shared game keeps the version it was shared with.
  void SetGameHash(const uint8_t[20]) override {}
  void SetBlkCount(uint32_t count) override { m_nBlkCount = count; }
  int32_t GetCheckMode() const override { return kCheckTrust; }
  uint32_t GetStatus() const override { return kStatusDownloaded; }
  void SetStatus(uint32_t) override {}
  int DownLoadGameSeed() override { return -1; }
  bool IsShare() const override { return true; }

 private:
  // The free places the member manager advertises and the handshake checks.
  void RecountPlaces();

  std::shared_ptr<const ShareRecord> m_pRecord;
  const uint32_t m_nUploadLimit;
  uint32_t m_nBlkCount = 0;
  CEngineRandom m_Random;
  SwarmParts m_Parts;
  GameBufferManager m_Buffer;
  CMemberManager m_Members;
  CPartnerManager m_Partners;
};
