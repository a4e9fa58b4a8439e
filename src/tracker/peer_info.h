#pragma once
// CPeerInfo: the peer table's record of one peer that contacted this tracker: its
// identifier and ports (the CPeerBase part), its kind split into a lower field (kinds up
// to 9, the peer kinds) and an upper field (kinds above 9, set by special clients), the
// last keep-alive value it sent, and the games whose channels list it.
//
// Threads: none of its own; CPeerManager guards every record with its table lock.
// Ownership: the peer map of CPeerManager owns each record; channels refer to it by
// identifier, so removing a peer can never leave a channel pointing at freed memory.

#include <array>
#include <cstdint>
#include <set>

#include "node/peer_base.h"

class CPeerInfo : public CPeerBase {
 public:
  using Hash = std::array<uint8_t, 20>;

  // Kinds up to this value are peer kinds (lower field); larger ones go to the upper field.
  static constexpr uint16_t kMaxLowerKind = 9;

  CPeerInfo() = default;
  explicit CPeerInfo(const CPeerBase& peer) : CPeerBase(peer) {}

  // Stores `kind` in the field it belongs to.
  void SetKind(uint16_t kind) {
    if (kind > kMaxLowerKind) {
      m_nUpperKind = kind;
    } else {
      m_nLowerKind = kind;
    }
  }
  uint16_t LowerKind() const { return m_nLowerKind; }
  uint16_t UpperKind() const { return m_nUpperKind; }
  // The kind the peer was counted under when it was first entered.
  uint16_t CountedKind() const { return m_nCountedKind; }
  void SetCountedKind(uint16_t kind) { m_nCountedKind = kind; }

  uint32_t KeepAlive() const { return m_nKeepAlive; }
  void SetKeepAlive(uint32_t value) { m_nKeepAlive = value; }
  uint32_t LastSeen() const { return m_nLastSeen; }
  void SetLastSeen(uint32_t tick) { m_nLastSeen = tick; }
  // A pinned record (this node's own entry) never expires: nothing refreshes it.
  bool Pinned() const { return m_bPinned; }
  void SetPinned(bool pinned) { m_bPinned = pinned; }
  // Silence this peer was told to expect (an HTTP announcer's interval is longer than
  // the keep-alive period); 0: the table-wide bound applies.
  uint32_t AllowedSilenceMs() const { return m_nAllowedSilenceMs; }
  void SetAllowedSilenceMs(uint32_t ms) { m_nAllowedSilenceMs = ms; }

  // The address the record was first entered from (host order): a leave is taken only
  // from there, and the per-address bound counts the record under it.
  uint32_t Source() const { return m_nSource; }
  void SetSource(uint32_t ip) { m_nSource = ip; }

  // Ports from a later contact: only the ones it carries (non-zero) replace ours.
  void RefreshPorts(const CPeerBase& peer);

  // Games whose channel lists this peer (one reference per channel).
  const std::set<Hash>& Channels() const { return m_Channels; }
  void AddChannel(const Hash& hash) { m_Channels.insert(hash); }
  void RemoveChannel(const Hash& hash) { m_Channels.erase(hash); }

 private:
  uint16_t m_nLowerKind = 0;
  uint16_t m_nUpperKind = 0;
  uint16_t m_nCountedKind = 0;
  uint32_t m_nKeepAlive = 0;
  uint32_t m_nLastSeen = 0;
  bool m_bPinned = false;
  uint32_t m_nAllowedSilenceMs = 0;
  uint32_t m_nSource = 0;
  std::set<Hash> m_Channels;
};
