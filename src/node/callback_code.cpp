/*
 * Turns a callback code into the name of its constant as text, for console and log lines, with one
 * fallback name for codes it does not know.
 */
#include "node/callback_code.h"

#include "tovrek/tovrek.h"

// Each case returns a string literal, so the pointer stays valid for the whole process and the
// caller must neither free nor change it.
const char* CallbackCodeName(uint32_t code) {
  switch (code) {
    case CMD_GET_GAME_SAVE_DIR: return "CMD_GET_GAME_SAVE_DIR";
    case CMD_GET_SEED_ERROR: return "CMD_GET_SEED_ERROR";
    case CMD_SYNC_GAME_FINISH: return "CMD_SYNC_GAME_FINISH";
    case CMD_GAME_BLOCK_ERROR: return "CMD_GAME_BLOCK_ERROR";
    case CMD_GAME_SYNC_STATE: return "CMD_GAME_SYNC_STATE";
    case CMD_GAME_SYNC_HASHING: return "CMD_GAME_SYNC_HASHING";
    case CMD_GAME_DEPLOY_PROC: return "CMD_GAME_DEPLOY_PROC";
    case CMD_GAME_DEPLOY_FINISH: return "CMD_GAME_DEPLOY_FINISH";
    case CMD_SYNC_TO_NORMAL_ERR: return "CMD_SYNC_TO_NORMAL_ERR";
    case CMD_SYNC_TO_DISK_AVALID_ERR: return "CMD_SYNC_TO_DISK_AVALID_ERR";
    case CMD_SYNC_TO_OK: return "CMD_SYNC_TO_OK";
    case CMD_GAME_DEPLOY_ERR: return "CMD_GAME_DEPLOY_ERR";
    case CMD_GAME_NEED_FIX: return "CMD_GAME_NEED_FIX";
    case CMD_GAME_DEPLOY_SPEED: return "CMD_GAME_DEPLOY_SPEED";
    case CMD_GAME_SYNC_SEND_OK: return "CMD_GAME_SYNC_SEND_OK";
    case CMD_GAME_SYNC_SEND_ERR: return "CMD_GAME_SYNC_SEND_ERR";
    case CMD_GAME_SYNC_TO_SPEED: return "CMD_GAME_SYNC_TO_SPEED";
    case CMD_GAME_SYNC_NET_CLOSE: return "CMD_GAME_SYNC_NET_CLOSE";
    case CMD_GAME_DEPLOY_DISK_ERR: return "CMD_GAME_DEPLOY_DISK_ERR";
    case CMD_GAME_DEPLOY_SEND_OK: return "CMD_GAME_DEPLOY_SEND_OK";
    case CMD_GAME_DEPLOY_SEND_ERR: return "CMD_GAME_DEPLOY_SEND_ERR";
    // Any code not listed above, such as a newer or corrupt one, gets this shared text, so the
    // result is never null.
    default: return "UNKNOW_CAllBACK_MSG";
  }
}
