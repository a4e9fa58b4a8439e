/*
 * TovRek: peer-to-peer game distribution engine, public C interface.
 *
 * Conventions
 * - One node per process. P2PInit creates it, P2PClose takes it down; every export that
 *   needs the node returns its failure value while there is none (and while P2PClose is
 *   taking it down). P2PInit and P2PClose must not run concurrently with each other. Other
 *   exports may be called from any host thread, concurrently.
 * - Errors come back as return values only, each export lists its own: 0 / true / a handle
 *   on success; -1, 0, false, NULL or the documented code otherwise. No export lets a C++
 *   exception escape.
 * - Task handles (P2PTaskHandle) are opaque keys, not addresses: the engine looks each one
 *   up before it touches anything. A handle stays valid until its task is deleted or the
 *   node is closed; a stale, made-up or NULL handle gets the export's failure value and is
 *   never dereferenced. Handles are not reused within a process.
 * - Strings returned by the library (P2PGetFileName) belong to the library: do not free
 *   them; they stay valid while the task exists. Strings passed in are copied before the
 *   export returns.
 * - All texts are UTF-8 and NUL-terminated. Game names inside task URLs use '\' as the
 *   folder separator, as peers on the wire expect.
 * - Units: speeds and speed limits are bytes per second (P2PSetSpeedLimit, P2PGetSpeed);
 *   sizes are bytes; times are milliseconds. 0 as a limit means unlimited.
 * - Console: the engine prints its trace lines only while its debug console is open
 *   (P2POpenDbg, a lock-IP file, or a remote switch from a tracker); otherwise it is
 *   silent. A lock IP set through the environment (TOVREK_LOCK_IP) opens nothing.
 *
 * The host callback (FCallBackFunc)
 * - Runs on one thread of the engine, its callback thread (named "callbacks"), and on no
 *   other: never inside an export, so a host may hold its own lock around any export and
 *   take the same lock in its callback. P2PSyncGameFrom, which runs on the host's thread,
 *   reports through that thread too, while it still runs.
 * - Deliveries come one at a time, in the order the engine raised them: the reports of one
 *   job (a sync, a deploy, a pull) arrive in the order they happened.
 * - A slow callback delays only later callbacks, not the engine's work; the engine keeps
 *   up to 4096 undelivered ones and drops newer ones past that. P2PClose delivers what is
 *   queued (for at most 2 s) before the node goes.
 * - From inside it the host may call the exports that only read or set values (the task
 *   queries, P2PSetSpeedLimit, P2PSetTracker, PPParseUrl, ...). P2PClose called from inside
 *   it fails at once with -2 and changes nothing (it would otherwise wait for the very
 *   thread it runs on); P2PInit and the blocking P2PSyncGameFrom and P2PSyncPath must not
 *   be called from it.
 * - pData is the engine's own copy and is valid until the callback returns; copy what you
 *   need to keep. NULL (and nLen 0) for the codes that carry no data. Its layout and byte
 *   order per code are given with the codes below ("BE": big-endian, network order;
 *   "host order": the byte order of this machine, little-endian on x86).
 * - The result matters only where a code says so; elsewhere it is ignored.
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
 * when it started the job that reports. The result goes back to the component that
 * reported (see each code); -1 signals failure. See "The host callback" above for threads
 * and lifetimes. */
typedef int32_t (*FCallBackFunc)(uint32_t nCode, void* pData, int32_t nLen, int32_t nKey);

/* Callback codes, with the data each carries (offset: size field, byte order). All come
 * on the callback thread; the key is the one of the job that reports (see each code). */
enum {
  CMD_GET_GAME_SAVE_DIR = 256,       /* 0x100: a deploy order asks where to store a game.
                                      * Data: a 256-byte buffer; nLen = 4; 0: 4 game id,
                                      * host order. The host writes the absolute folder
                                      * over it, UTF-8 with a NUL (at most 255 bytes).
                                      * Result -1 (or no folder) refuses the deploy. */
  CMD_GET_SEED_ERROR = 257,          /* 0x101: named only; never raised */
  CMD_SYNC_GAME_FINISH = 258,        /* 0x102: a sync into this node finished. Data: the
                                      * game's task URL text, nLen bytes, no NUL. */
  CMD_GAME_BLOCK_ERROR = 261,        /* 0x105: a received block was refused or missing.
                                      * Data (4): 0: 4 game id, host order. Result -1
                                      * cancels the copy. From a download task (key 0): a
                                      * game file can never be written (a link or folder in
                                      * its place) and the task stops; data = game id (4,
                                      * host order) then the file's name in the seed. */
  CMD_GAME_SYNC_STATE = 262,         /* 0x106: progress of a sync or pull into this node.
                                      * Data (40), host order: 0: 4 game id, 4: 20 game
                                      * hash (bytes), 24: 8 bytes done, 32: 8 bytes to get.
                                      * Result -1 cancels the copy (at its next report). */
  CMD_GAME_SYNC_HASHING = 263,       /* 0x107: the local files are being hashed. Data (32),
                                      * host order: 0: 4 game id, 4: 20 game hash, 24: 4
                                      * blocks hashed, 28: 4 blocks to hash. Result -1
                                      * cancels the copy. */
  CMD_GAME_DEPLOY_PROC = 264,        /* 0x108: deploy progress from the target. Data (4):
                                      * 0: 4 game id, BE. Key: the deploy's key. */
  CMD_GAME_DEPLOY_FINISH = 265,      /* 0x109: deploy finished at the target; as 264. */
  CMD_SYNC_TO_NORMAL_ERR = 272,      /* 0x110: a sync-to failed at the target. Data (6),
                                      * BE: 0: 4 the order's speed limit, 4: 2 the target's
                                      * result code. */
  CMD_SYNC_TO_DISK_AVALID_ERR = 273, /* 0x111: the target lacks disk space; as 272. */
  CMD_SYNC_TO_OK = 274,              /* 0x112: a sync-to finished at the target; as 272. */
  CMD_GAME_DEPLOY_ERR = 275,         /* 0x113: deploy failed at the target; as 264. */
  CMD_GAME_NEED_FIX = 276,           /* 0x114: the game on disk needs repair. Data (4):
                                      * 0: 4 game id, BE. */
  CMD_GAME_DEPLOY_SPEED = 277,       /* 0x115: deploy progress of the target's download.
                                      * Data (20), BE: 0: 8 total bytes, 8: 8 bytes done,
                                      * 16: 4 download speed in bytes/s. */
  CMD_GAME_SYNC_SEND_OK = 278,       /* 0x116: the sync-to order was sent. No data. */
  CMD_GAME_SYNC_SEND_ERR = 279,      /* 0x117: the sync-to order could not be sent. Data
                                      * (4): 0: 4 sender code, BE (1 not shared, 2 no
                                      * connection, 3 no seed file, 4 other). */
  CMD_GAME_SYNC_TO_SPEED = 280,      /* 0x118: the target's progress of a sync-to. Data
                                      * (20), BE: 0: 4 game id, 4: 8 total bytes, 12: 8
                                      * bytes done. */
  CMD_GAME_SYNC_NET_CLOSE = 289,     /* 0x121: named only; never raised */
  CMD_GAME_DEPLOY_DISK_ERR = 290,    /* 0x122: the deploy target lacks disk space; as 264. */
  CMD_GAME_DEPLOY_SEND_OK = 291,     /* 0x123: the deploy order was sent. No data. */
  CMD_GAME_DEPLOY_SEND_ERR = 292,    /* 0x124: the deploy order could not be sent; data as
                                      * 279 (3: the order could not be built). */
  CMD_TASK_TRAFFIC = 293             /* 0x125: once a second per downloading task, where its
                                      * data came from: data = struct TovrekTaskTraffic,
                                      * len = its size, key = the game id. Raised only when
                                      * the environment has TOVREK_TRAFFIC_CALLBACK=1 at
                                      * P2PInit, so hosts that do not know the code never
                                      * see it. */
};

/* The data of CMD_TASK_TRAFFIC: counts since the task started, in this process's byte
 * order. "Servers" are the task's name servers and server-class peers, "peers" every
 * other machine it received blocks from. */
struct TovrekTaskTraffic {
  uint32_t nGameId;
  uint32_t nPartners;     /* partners the task exchanges data with now */
  uint64_t nFromServers;  /* block bytes received from servers */
  uint64_t nFromPeers;    /* block bytes received from other machines */
  uint64_t nQueueDrops;   /* received packets this engine dropped at a full task queue */
};

/* P2PClose's result when it is called from inside the host callback (or another engine
 * thread): refused at once, nothing done. */
#define TOVREK_CLOSE_REFUSED (-2)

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
/* Starts the node: UDP on nPort, TCP on nPort + 10, HTTP on nPort + 20 (each moves up to
 * the next free port when taken). pszText is only printed. Bit 0 of nClientId set: no
 * default servers and no registration unless the client type is 5. pCallBack may be NULL.
 * true on success; false when a node runs or is still shutting down, the port leaves no
 * room for +20, or the node cannot start (nothing is left running then). */
TOVREK_API bool P2PInit(const char* pszText, uint16_t nPort, uint64_t nClientId, uint32_t nHostValue,
                        uint32_t nIgnored1, FCallBackFunc pCallBack, uint32_t nIgnored2);
/* Takes the node down: new calls are refused at once, then managers, sockets, tasks and
 * timers stop. Waits at most 5000 ms. 0 when finished (also without a node); -1 when the
 * shutdown goes on in the background (a later P2PInit fails until it ends);
 * TOVREK_CLOSE_REFUSED (-2) from inside the host callback. After 0, P2PInit may start a
 * new node in the same process. */
TOVREK_API int32_t P2PClose(void);
/* Adds a tracker (dotted IPv4 or host name). 0; -1 without node or when the name does not
 * resolve. */
TOVREK_API int32_t P2PSetTracker(const char* pszHost, uint16_t nPort);
/* Adds a name server for seeds. 0; -1 without node or download manager, or when the name
 * does not resolve. */
TOVREK_API int32_t P2PSetNameServer(const char* pszHost, uint16_t nPort);
/* nCmd: 1 closes a listener, 2 adds one; pszIp NULL or invalid = any address; bTcp false
 * means UDP. 0 when queued; -1 for another command or without node. */
TOVREK_API int32_t P2PModifyLisen(uint32_t nCmd, const char* pszIp, uint16_t nPort, bool bTcp);
/* Sets the client type (4 and 5 count as server-class links). Returns nType; without node
 * nothing is set. */
TOVREK_API uint16_t P2PSetClientType(uint16_t nType);
/* The client type; 0 without node. */
TOVREK_API uint16_t P2PGetClientType(void);
/* Download and upload limits in bytes per second for all tasks together; 0 = unlimited.
 * 0; -1 without node. */
TOVREK_API int32_t P2PSetSpeedLimit(uint32_t nDownLimit, uint32_t nUpLimit);
/* Accepted for compatibility; no effect. Always 0. */
TOVREK_API int32_t P2PSetSyncSpeed(int32_t n1, int32_t n2, int32_t n3, int32_t n4);

/* ---- Download tasks ----
 * Every export below that takes a handle answers an unknown handle (stale, made up, NULL,
 * or no node) with the failure value given. */
/* Creates and starts a download of the game named by the task URL into pszDir; start
 * mode 0 leaves it paused. The new handle; NULL on failure (also while this build has no
 * download manager). */
TOVREK_API P2PTaskHandle P2PNewTask(const char* pszUrl, const char* pszDir, uint32_t nStartMode);
/* The handle of the task with that URL; NULL when there is none. */
TOVREK_API P2PTaskHandle P2PGetTaskFromUrl(const char* pszUrl);
/* true when started; false for an unknown handle. */
TOVREK_API bool P2PStart(P2PTaskHandle hTask);
/* true when paused; false for an unknown handle. */
TOVREK_API bool P2PPause(P2PTaskHandle hTask);
/* Deletes the task; with bDeleteFiles false the finished game is handed on to sharing and
 * its files stay. true when done; false for an unknown handle. The handle is invalid
 * afterwards. */
TOVREK_API bool P2PDelete(P2PTaskHandle hTask, bool bDeleteFiles);
/* The task state (TOVREK_TASK_*); TOVREK_TASK_UNKNOWN (97) for an unknown handle. */
TOVREK_API uint8_t P2PGetStatus(P2PTaskHandle hTask);
/* Download speed in bytes per second; 0 while paused or for an unknown handle. */
TOVREK_API uint32_t P2PGetSpeed(P2PTaskHandle hTask);
/* Bytes playable so far (at most the game's size); 0 for an unknown handle. */
TOVREK_API uint64_t P2PGetCapability(P2PTaskHandle hTask);
/* Total bytes of the game; 0 while the seed is not loaded or for an unknown handle. */
TOVREK_API uint64_t P2PGetFileSize(P2PTaskHandle hTask);
/* The task's name, owned by the library and valid while the task exists; NULL for an
 * unknown handle. */
TOVREK_API const char* P2PGetFileName(P2PTaskHandle hTask);
/* Parses "TOV://name&length&...": copies the name into pszName (nSize bytes including the
 * terminator) and stores the length. Either output may be NULL. 0; -1 when the URL does
 * not parse or the name does not fit. Needs no node. */
TOVREK_API int32_t PPParseUrl(const char* pszUrl, char* pszName, uint32_t nSize, uint64_t* pLength);

/* ---- Sharing ---- */
/* Shares the game in pszDir. 0 when shared; -2 when it is being downloaded; -1 otherwise
 * (also without node or share manager). */
TOVREK_API int32_t P2PAddShareFile(const char* pszUrl, const char* pszDir);
/* Stops sharing the game named by the URL (pszDir is only printed). 0 when it was shared;
 * -1 when the URL does not parse, the game is not shared, or there is no node. */
TOVREK_API int32_t P2PRemoveShareFile(const char* pszUrl, const char* pszDir);

/* ---- LAN sync and deploy. Game hashes are 20 raw bytes. ---- */
/* Orders the node at pszIp:nPort to pull the game into pszTargetPath; nSpeedLimit in bytes
 * per second (0 = unlimited). Results arrive as callbacks 272-274 and 280 with nKey.
 * 0 when the order was queued; -1 without node or on failure. */
TOVREK_API int32_t P2PSyncGameTo(const char* pszIp, uint16_t nPort, uint32_t nGameId,
                                 const uint8_t* pGameHash, const char* pszTargetPath,
                                 uint32_t nSpeedLimit, int32_t nKey);
/* Orders the node at pszIp:nPort to download the game of pszUrl from the swarm. Results
 * arrive as callbacks 264, 265, 275, 290 with nKey. 0 when sent; -1 without node or on
 * failure. */
TOVREK_API int32_t P2PDeployGameTo(const char* pszIp, uint16_t nPort, uint32_t nGameId,
                                   const uint8_t* pGameHash, const char* pszUrl, int32_t nKey);
/* Pulls the game from the node at pszIp:nPort into pszDir. Runs to its end on the calling
 * thread and calls the host callback on it (codes 258, 261-263). The receiver's result
 * code (0 on success, negative on failure); 0 without node or without host callback; -4
 * when the receiver cannot be created. */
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
/* Opens the debug console: the engine's trace lines go to standard output and error from
 * now on, and when standard input is a terminal a reader thread runs shell commands typed
 * there. Non-zero. Needs no node. */
TOVREK_API int32_t P2POpenDbg(void);
/* Closes the debug console: the engine is silent again and the reader thread is stopped
 * and joined. 1 when it was open, 0 when not. */
TOVREK_API int32_t P2PCloseDbg(void);
/* Runs the command shell on standard input on the calling thread until "exit yes" or
 * the end of input. 0. */
TOVREK_API int32_t P2PBeginShell(void);
/* Adds a shell command after the ones already there (the handler gets the text after the
 * command word; the first command of a name answers). 0; -1 without a name. */
TOVREK_API int32_t P2PShellAddCommand(const char* pszName, FShellCmdFunc pHandler, const char* pszHelp);

#ifdef __cplusplus
}
#endif

#endif /* TOVREK_TOVREK_H */
