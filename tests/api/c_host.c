/* A minimal host in C: uses the exports that need no node. */
#include <stdio.h>
#include <string.h>

#include "tovrek/tovrek.h"

static int32_t on_event(uint32_t code, void* data, int32_t len, int32_t key) {
  (void)code;
  (void)data;
  (void)len;
  (void)key;
  return 0;
}

int main(void) {
  FCallBackFunc cb = on_event;
  (void)cb;
  if (P2PClose() != 0) return 1;                              /* no node: still a clean close */
  if (P2PGetStatus(NULL) != TOVREK_TASK_UNKNOWN) return 2;     /* unknown handle */
  if (P2PGetFileSize(NULL) != 0) return 3;
  if (P2PSetSyncSpeed(1, 2, 3, 4) != 0) return 4;
  if (P2PSetTracker("127.0.0.1", 7000) != -1) return 5;        /* no node */
  if (TOVREK_CLOSE_REFUSED != -2) return 6;                    /* the documented value */
  if (P2POpenDbg() == 0 || P2PCloseDbg() != 1) return 7;       /* console switch */
  puts("c host ok");
  return 0;
}
