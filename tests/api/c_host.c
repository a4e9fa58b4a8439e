/* A minimal host in C against the shared library: the exports that need no node, then two
 * lives of a node in one process (the second must start as the first did). */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tovrek/tovrek.h"

static int32_t on_event(uint32_t code, void* data, int32_t len, int32_t key) {
  (void)code;
  (void)data;
  (void)len;
  (void)key;
  return 0;
}

int main(void) {
  char home[] = "/tmp/tovrek-c-host-XXXXXX";
  char cleanup[64];
  uint16_t port = (uint16_t)(45000 + (getpid() % 400) * 25);
  int life;
  if (P2PClose() != 0) return 1;                              /* no node: still a clean close */
  if (P2PGetStatus(NULL) != TOVREK_TASK_UNKNOWN) return 2;     /* unknown handle */
  if (P2PGetFileSize(NULL) != 0) return 3;
  if (P2PSetSyncSpeed(1, 2, 3, 4) != 0) return 4;
  if (P2PSetTracker("127.0.0.1", 7000) != -1) return 5;        /* no node */
  if (TOVREK_CLOSE_REFUSED != -2) return 6;                    /* the documented value */
  if (P2POpenDbg() == 0 || P2PCloseDbg() != 1) return 7;       /* console switch */

  if (!mkdtemp(home)) return 8;
  setenv("TOVREK_HOME", home, 1);
  setenv("TOVREK_LOCK_IP", "127.0.0.1", 1);
  for (life = 0; life < 2; ++life) {
    if (!P2PInit("c host", port, 1, 0, 0, on_event, 0)) return 10 + life;
    if (P2PSetSpeedLimit(0, 5000) != 0) return 12;
    if (P2PGetStatus((P2PTaskHandle)&life) != TOVREK_TASK_UNKNOWN) return 13; /* not a handle */
    if (P2PClose() != 0) return 14;
  }
  snprintf(cleanup, sizeof cleanup, "rm -rf '%s'", home);
  if (system(cleanup) != 0) return 15;
  puts("c host ok");
  return 0;
}
