/*
 * TovRek: peer-to-peer game distribution engine, public C interface.
 *
 * Conventions
 * - The library holds at most one node. P2PInit creates it, P2PClose destroys it; every
 *   other export that needs the node returns its failure value while there is none.
 *   P2PInit and P2PClose must not run concurrently with other exports.
 * - Errors come back as return values only: 0 / true / a handle on success; -1, 0, false,
 *   NULL or the documented code otherwise. No export lets a C++ exception escape.
 * - Task handles (P2PTaskHandle) are opaque. They stay valid until the task is deleted.
 *   Text returned by the library (P2PGetFileName) belongs to the library.
 * - All texts are UTF-8 and NUL-terminated. Game names inside task URLs use '\' as the
 *   folder separator, as peers on the wire expect.
 * - The host callback runs on engine threads (task threads and LAN sync threads), never
 *   on the thread that called the export that started the job.
 */
#ifndef TOVREK_TOVREK_H
#define TOVREK_TOVREK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TOVREK_API __attribute__((visibility("default")))
#else
#define TOVREK_API
#endif

/* Host callback: (code, data, data length, key). The key is the value the host passed
 * when it started the job that reports. Return -1 to signal failure to the engine. */
typedef int32_t (*FCallBackFunc)(uint32_t nCode, void* pData, int32_t nLen, int32_t nKey);

/* Callback codes. */
enum {
  CMD_GET_GAME_SAVE_DIR = 256,       /* 0x100: deploy target asks where to store a game */
  CMD_GET_SEED_ERROR = 257,          /* 0x101: named only */
  CMD_SYNC_GAME_FINISH = 258,        /* 0x102: sync finished, data = task URL text */
  CMD_GAME_BLOCK_ERROR = 261,        /* 0x105 */
  CMD_GAME_SYNC_STATE = 262,         /* 0x106 */
  CMD_GAME_SYNC_HASHING = 263,       /* 0x107 */
  CMD_GAME_DEPLOY_PROC = 264,        /* 0x108 */
  CMD_GAME_DEPLOY_FINISH = 265,      /* 0x109 */
  CMD_SYNC_TO_NORMAL_ERR = 272,      /* 0x110 */
  CMD_SYNC_TO_DISK_AVALID_ERR = 273, /* 0x111 */
  CMD_SYNC_TO_OK = 274,              /* 0x112 */
  CMD_GAME_DEPLOY_ERR = 275,         /* 0x113 */
  CMD_GAME_NEED_FIX = 276,           /* 0x114 */
  CMD_GAME_DEPLOY_SPEED = 277,       /* 0x115 */
  CMD_GAME_SYNC_SEND_OK = 278,       /* 0x116 */
  CMD_GAME_SYNC_SEND_ERR = 279,      /* 0x117 */
  CMD_GAME_SYNC_TO_SPEED = 280,      /* 0x118 */
  CMD_GAME_SYNC_NET_CLOSE = 289,     /* 0x121: named only */
  CMD_GAME_DEPLOY_DISK_ERR = 290,    /* 0x122 */
  CMD_GAME_DEPLOY_SEND_OK = 291,     /* 0x123 */
  CMD_GAME_DEPLOY_SEND_ERR = 292     /* 0x124 */
};

/* Download task states as returned by P2PGetStatus. */
enum {
  TOVREK_TASK_DELETE = 1,
  TOVREK_TASK_INVALIDATED = 2,
  TOVREK_TASK_WAIT = 3,
  TOVREK_TASK_DOWNLOAD_ING = 4,
  TOVREK_TASK_PAUSE = 5,
  TOVREK_TASK_DOWNLOAD_ED = 6,
  TOVREK_TASK_ERROR = 7,
  TOVREK_TASK_INITIALIZE = 8,
  TOVREK_TASK_STATUS_CALC_HASH = 9,
  TOVREK_TASK_UNKNOWN = 97 /* P2PGetStatus of a handle the node does not know */
};

/* Opaque handle of a download task. */
typedef void* P2PTaskHandle;

/* Progress of P2PSyncPath: context, total bytes to copy (low, high), bytes of finished files
 * (low, high), current file size (low, high), bytes of the current file done (low, high),
 * current file name, speed in bytes per second, cancel flag. The flag arrives as 1 when the
 * run is already cancelled; leaving it at 1 cancels the copy. */
typedef void (*FSyncPathProgress)(void* pContext, uint32_t nTotalLow, uint32_t nTotalHigh,
                                  uint32_t nCopiedLow, uint32_t nCopiedHigh,
                                  uint32_t nFileSizeLow, uint32_t nFileSizeHigh,
                                  uint32_t nFileDoneLow, uint32_t nFileDoneHigh,
                                  const char* pszFileName, double dSpeed, uint8_t* pCancel);

/* Shell command handler: gets the text after the command word, returns a result code. */
typedef int32_t (*FShellCmdFunc)(const char* pszArgs);

/* ---- Node and servers ---- */
TOVREK_API bool P2PInit(const char* pszText, uint16_t nPort, uint64_t nClientId, uint32_t nHostValue,
                        uint32_t nIgnored1, FCallBackFunc pCallBack, uint32_t nIgnored2);
TOVREK_API int32_t P2PClose(void);
TOVREK_API int32_t P2PSetTracker(const char* pszHost, uint16_t nPort);
TOVREK_API int32_t P2PSetNameServer(const char* pszHost, uint16_t nPort);
/* nCmd: 1 closes a listener, 2 adds one. bTcp false means UDP. */
TOVREK_API int32_t P2PModifyLisen(uint32_t nCmd, const char* pszIp, uint16_t nPort, bool bTcp);
TOVREK_API uint16_t P2PSetClientType(uint16_t nType);
TOVREK_API uint16_t P2PGetClientType(void);
TOVREK_API int32_t P2PSetSpeedLimit(uint32_t nDownLimit, uint32_t nUpLimit);
TOVREK_API int32_t P2PSetSyncSpeed(int32_t n1, int32_t n2, int32_t n3, int32_t n4);

/* ---- Download tasks ---- */
TOVREK_API P2PTaskHandle P2PNewTask(const char* pszUrl, const char* pszDir, uint32_t nStartMode);
TOVREK_API P2PTaskHandle P2PGetTaskFromUrl(const char* pszUrl);
TOVREK_API bool P2PStart(P2PTaskHandle hTask);
TOVREK_API bool P2PPause(P2PTaskHandle hTask);
TOVREK_API bool P2PDelete(P2PTaskHandle hTask, bool bDeleteFiles);
TOVREK_API uint8_t P2PGetStatus(P2PTaskHandle hTask);
TOVREK_API uint32_t P2PGetSpeed(P2PTaskHandle hTask);
TOVREK_API uint64_t P2PGetCapability(P2PTaskHandle hTask);
TOVREK_API uint64_t P2PGetFileSize(P2PTaskHandle hTask);
TOVREK_API const char* P2PGetFileName(P2PTaskHandle hTask);
/* Parses "TOV://name&length&...": copies the name into pszName (nSize bytes including the
 * terminator) and stores the length. Either output may be NULL. */
TOVREK_API int32_t PPParseUrl(const char* pszUrl, char* pszName, uint32_t nSize, uint64_t* pLength);

/* ---- Sharing ---- */
TOVREK_API int32_t P2PAddShareFile(const char* pszUrl, const char* pszDir);
TOVREK_API int32_t P2PRemoveShareFile(const char* pszUrl, const char* pszDir);

/* ---- LAN sync and deploy. Game hashes are 20 raw bytes. ---- */
TOVREK_API int32_t P2PSyncGameTo(const char* pszIp, uint16_t nPort, uint32_t nGameId,
                                 const uint8_t* pGameHash, const char* pszTargetPath,
                                 uint32_t nSpeedLimit, int32_t nKey);
TOVREK_API int32_t P2PDeployGameTo(const char* pszIp, uint16_t nPort, uint32_t nGameId,
                                   const uint8_t* pGameHash, const char* pszUrl, int32_t nKey);
/* Runs to its end on the calling thread. */
TOVREK_API int32_t P2PSyncGameFrom(const char* pszIp, uint16_t nPort, uint32_t nGameId,
                                   const uint8_t* pGameHash, const char* pszDir, int32_t nKey);
/* Mirrors pszSrc into pszDst on this machine; runs on the calling thread. Returns 0 on
 * success, 1 on failure with the reason in pszErr (cut to nErrSize - 1 bytes). Paths are
 * UTF-8 as the file system takes them; no code page conversion happens. */
TOVREK_API int32_t P2PSyncPath(const char* pszSrc, const char* pszDst, int32_t nMode,
                               uint32_t nSpeedLimit, void* pContext, uint32_t nFreeSpaceLow,
                               uint32_t nFreeSpaceHigh, char* pszErr, int32_t nErrSize,
                               FSyncPathProgress pProgress);

/* ---- Debug console and command shell ---- */
TOVREK_API int32_t P2POpenDbg(void);
TOVREK_API int32_t P2PCloseDbg(void);
TOVREK_API int32_t P2PBeginShell(void);
TOVREK_API int32_t P2PShellAddCommand(const char* pszName, FShellCmdFunc pHandler, const char* pszHelp);

#ifdef __cplusplus
}
#endif

#endif /* TOVREK_TOVREK_H */
