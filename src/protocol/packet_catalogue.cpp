// Which class parses which message type, for the node's receive path and for the embedded
// tracker. Every packet class that a receiver parses gets its line here.
#include "protocol/message_type.h"
#include "protocol/packet_factory.h"

void RegisterPacketCatalogue(CPacketFactory& node, CPacketFactory& tracker) {
  (void)tracker;
  // Header-only messages of the LAN sync, deploy, repair and console family: parsed as a
  // bare header, their arguments ride in nParam1, nParam2 and GameHash.
  for (uint16_t type : {TEE_PEER_OPEN_CONSOL, MESSAGE_SYNC_RESERVED_1367, MESSAGE_BLOCK_REQUEST,
                        MESSAGE_REPAIR_REQUEST, MESSAGE_DEPLOY_PROCCING, MESSAGE_DEPLOY_FINISH,
                        MESSAGE_SYNC_TO_NORMAL_ERR, MESSAGE_SYNC_TO_DISK_AVALID_ERR, MESSAGE_SYNC_TO_OK,
                        MESSAGE_DEPLOY_ERR, MESSAGE_DEPLOY_DISK_ERR, MESSAGE_SHARE_HASH_UPDATE}) {
    node.Register(type, &CPacketFactory::Make<CPacketBase>);
  }
}
