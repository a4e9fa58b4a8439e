/*
 * Declares the 16-bit message type codes and the lookup of their log names; the node and tracker
 * factory tables are indexed directly by these values.
 */
#pragma once
// Message types of the packet protocol, grouped by their high byte: 0x11 tracker
// registration, 0x12 swarm membership at the tracker, 0x13 data exchange and the LAN
// sync/deploy family, 0x14 peer-to-peer membership and partner handshakes, 0x15 NAT
// traversal, 0x21-0x23 storage servers. The values travel in the header's nType field and
// are fixed by the nodes already deployed.

#include <cstdint>

// Registration with a tracker by peers and file servers; the node parses TEE_PEER_REG_ACK with
// CRegAckPacket and the tracker parses TEE_PEER_REG_REQ with CRegPacket.
constexpr uint16_t TEE_PEER_REG_REQ = 0x1101;
constexpr uint16_t TEE_PEER_REG_ACK = 0x1102;
constexpr uint16_t TEE_FILESERVER_REG_REQ = 0x1103;
constexpr uint16_t TEE_FILESERVER_REG_ACK = 0x1104;
constexpr uint16_t TEE_FILESERVER_KEEPALIVE = 0x1105;
constexpr uint16_t TEE_PEER_SERVER_LIST_REQ = 0x1106;
constexpr uint16_t TEE_PEER_SERVER_LIST_ACK = 0x1107;
constexpr uint16_t TEE_FILESERVER_RANGE_REQ = 0x1108;
constexpr uint16_t TEE_FILESERVER_RANGE_ACK = 0x1109;
// Registration between trackers: the tracker parses TEE_TRACKER_REG_REQ with the same CRegPacket
// that it uses for a peer's request.
constexpr uint16_t TEE_TRACKER_REG_REQ = 0x1128;
constexpr uint16_t TEE_TRACKER_REG_ACK = 0x1129;
constexpr uint16_t TEE_TRACKER_KEEPALIVE = 0x112A;
// The tracker parses all three join variants with CPeerJoinGamePacket, and the node reads
// TEE_PEER_JOIN_ACK as a CPeerListPacket.
constexpr uint16_t TEE_PEER_JOIN_REQ = 0x1201;
constexpr uint16_t TEE_PEER_JOIN_ACK = 0x1202;
constexpr uint16_t TEE_PEER_JOIN_LEFT_REQ = 0x1203;
constexpr uint16_t TEE_PEER_JOIN_RIGHT_REQ = 0x1204;
constexpr uint16_t TEE_PEER_ALIVE_MSG = 0x1205;
constexpr uint16_t TEE_PEER_LEAVE_REQ = 0x1206;
constexpr uint16_t TEE_TOTAL_PEER_REQ = 0x1207;
constexpr uint16_t TEE_TOTAL_PEER_ACK = 0x1208;
constexpr uint16_t TEE_PEER_SHARE_FILE_MSG = 0x1209;
constexpr uint16_t TEE_PEER_SHARE_PEER_REQ = 0x120A;
constexpr uint16_t TEE_PEER_SHARE_PEER_ACK = 0x120B;
// The node and the tracker both parse this code, each with CPeerSpeedPacket.
constexpr uint16_t TEE_PEER_REPORT_SEEPD = 0x120C;
// The node parses TEE_PEER_DATA_REQ_SLOT, TEE_PEER_DATA_REQ_PKT and TEE_PEER_DATA_MSG with
// CDataSlotReqPacket, CDataPktReqPacket and CDataPacket.
constexpr uint16_t TEE_PEER_DATA_REQ_SLOT = 0x130A;
constexpr uint16_t TEE_PEER_DATA_REQ_PKT = 0x130B;
constexpr uint16_t MESSAGE_DATA_RESERVED_130C = 0x130C;
constexpr uint16_t TEE_PEER_DATA_MSG = 0x130F;
constexpr uint16_t MESSAGE_DATA_RESERVED_1310 = 0x1310;
// Of the bitmap codes, the catalogue registers only the buffer pair, TEE_PEER_BUFF_BM_REQ and
// TEE_PEER_BUFF_BM.
constexpr uint16_t TEE_PEER_FILE_BM_REQ = 0x1314;
constexpr uint16_t TEE_PEER_BUFF_BM_REQ = 0x1315;
constexpr uint16_t TEE_PEER_FILE_BM = 0x1319;
constexpr uint16_t TEE_PEER_BUFF_BM = 0x131A;
constexpr uint16_t TEE_PEER_CHECK_PARTNER = 0x1332;
constexpr uint16_t TEE_PEER_CHECK_PARTNER_ACK = 0x1333;
// From here to MESSAGE_SHARE_HASH_UPDATE, twelve codes are parsed by the node as a bare header
// whose arguments sit in nParam1, nParam2 and GameHash. The node gives a body class to
// MESSAGE_SEED_REQUEST, MESSAGE_DEPLOY_REQUEST, MESSAGE_SYNC_TO, MESSAGE_SYNC_TO_SPEED,
// MESSAGE_BLOCK_REQUEST_ALL and MESSAGE_TASK_SPEED.
constexpr uint16_t TEE_PEER_OPEN_CONSOL = 0x1363;
constexpr uint16_t MESSAGE_SEED_REQUEST = 0x1366;
constexpr uint16_t MESSAGE_SYNC_RESERVED_1367 = 0x1367;
constexpr uint16_t MESSAGE_BLOCK_REQUEST = 0x1369;
// MESSAGE_BLOCK_DATA and MESSAGE_DELETE_GAME have no catalogue line, so neither factory builds a
// packet for them.
constexpr uint16_t MESSAGE_BLOCK_DATA = 0x136A;
constexpr uint16_t MESSAGE_REPAIR_REQUEST = 0x136B;
constexpr uint16_t MESSAGE_DEPLOY_REQUEST = 0x136D;
constexpr uint16_t MESSAGE_DEPLOY_PROCCING = 0x136E;
constexpr uint16_t MESSAGE_DEPLOY_FINISH = 0x136F;
constexpr uint16_t MESSAGE_SYNC_TO = 0x1370;
constexpr uint16_t MESSAGE_SYNC_TO_NORMAL_ERR = 0x1371;
constexpr uint16_t MESSAGE_SYNC_TO_DISK_AVALID_ERR = 0x1372;
constexpr uint16_t MESSAGE_SYNC_TO_OK = 0x1373;
constexpr uint16_t MESSAGE_DEPLOY_ERR = 0x1374;
constexpr uint16_t MESSAGE_SYNC_TO_SPEED = 0x1375;
constexpr uint16_t MESSAGE_DEPLOY_DISK_ERR = 0x1376;
constexpr uint16_t MESSAGE_BLOCK_REQUEST_ALL = 0x1377;
constexpr uint16_t MESSAGE_DELETE_GAME = 0x1378;
// Shares CPeerSpeedPacket with TEE_PEER_REPORT_SEEPD.
constexpr uint16_t MESSAGE_TASK_SPEED = 0x1379;
constexpr uint16_t MESSAGE_SHARE_HASH_UPDATE = 0x137A;
// Swarm membership between peers, with bodies in member_packets.h; ping and pong share one class.
constexpr uint16_t TEE_PEER_PING = 0x1401;
constexpr uint16_t TEE_PEER_PONG = 0x1402;
constexpr uint16_t TEE_PEER_GOSSIP = 0x1403;
// The node parses a member request as CPeerRequestPacket and TEE_PEER_MEMBER_ACK as a
// CPeerListPacket.
constexpr uint16_t TEE_PEER_MEMBER_REQ = 0x1404;
constexpr uint16_t TEE_PEER_MEMBER_ACK = 0x1405;
constexpr uint16_t TEE_PEER_IDENTITY_REQ = 0x1406;
constexpr uint16_t TEE_PEER_IDENTITY_ACK = 0x1407;
constexpr uint16_t TEE_PEER_PARTNER_CANCLE = 0x1408;
// The tracker parses the traversal request and the node parses the command.
constexpr uint16_t TEE_NAT_TRANS_REQ = 0x1501;
constexpr uint16_t TEE_NAT_TRANS_CMD = 0x1502;
constexpr uint16_t TEE_NAT_TRANS_VOID_PKT = 0x1503;
constexpr uint16_t TEE_TEST_PKT = 0x1504;
// Of the storage codes, only STORAGE_REQUEST_SEED (node, CSeedPacketReq) and
// STORAGE_NETBAR_FINISHEDGAME_LIST (tracker, CSeedListPacket) are in the catalogue.
constexpr uint16_t STORAGE_NODE_KEEP_ALIVE = 0x2101;
constexpr uint16_t STORAGE_NODE_GAMELIST = 0x2102;
constexpr uint16_t STORAGE_NODE_CREATE_GAME = 0x2103;
constexpr uint16_t STORAGE_NODE_UPDATE_GAME = 0x2104;
constexpr uint16_t STORAGE_NODE_CREATE_GAME_ACK = 0x2105;
constexpr uint16_t STORAGE_NODE_UPDATE_GAME_ACK = 0x2106;
constexpr uint16_t STORAGE_REQUEST_SEED = 0x2107;
constexpr uint16_t STORAGE_SEED_FILE = 0x2108;
constexpr uint16_t STORAGE_NODE_GAMESEED_REQ = 0x2109;
constexpr uint16_t STORAGE_CLIENT_KEEP_ALIVE = 0x2201;
constexpr uint16_t STORAGE_CLIENT_CREATE_GAME = 0x2202;
constexpr uint16_t STORAGE_CLIENT_UPDATE_GAME = 0x2203;
constexpr uint16_t STORAGE_CLIENT_CREATE_GAME_ACK = 0x2204;
constexpr uint16_t STORAGE_CLIENT_UPDATE_GAME_ACK = 0x2205;
constexpr uint16_t STORAGE_CLIENT_GAMEHASH_REQ = 0x2206;
constexpr uint16_t STORAGE_CLIENT_GAMEHASH = 0x2207;
constexpr uint16_t STORAGE_NETBAR_GAMELIST_HASH_REQ = 0x2301;
constexpr uint16_t STORAGE_NETBAR_GAMELIST_HASH = 0x2302;
constexpr uint16_t STORAGE_NETBAR_SEEDLIST_REQ = 0x2307;
constexpr uint16_t STORAGE_NETBAR_SEEDLIST = 0x2308;
constexpr uint16_t STORAGE_NETBAR_FINISHEDGAME_LIST = 0x230D;

// The log name of a message type; "UNKNOW_MSG" for every code without one (including some
// that are in use, such as MESSAGE_SYNC_TO).
const char* MessageName(uint16_t nType);
