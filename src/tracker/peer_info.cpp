/*
 * Copies the ports of a later contact into the record, skipping zero ones so that unsent ports
 * keep their earlier value.
 */
#include "tracker/peer_info.h"

void CPeerInfo::RefreshPorts(const CPeerBase& peer) {
  if (peer.GetPubTcpPort()) m_nPubTcpPort = peer.GetPubTcpPort();
  if (peer.GetPubUdpPort()) m_nPubUdpPort = peer.GetPubUdpPort();
  if (peer.GetPriTcpPort()) m_nPriTcpPort = peer.GetPriTcpPort();
  if (peer.GetPriUdpPort()) m_nPriUdpPort = peer.GetPriUdpPort();
}
