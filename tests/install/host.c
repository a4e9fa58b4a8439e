/* A tiny C host built against the installed header and pkg-config file: it must compile as
 * plain C, link with -ltovrek alone, and call into the library. */
#include <stdio.h>
#include <string.h>

#include <tovrek/tovrek.h>

int main(void) {
  char name[260];
  uint64_t total = 0;
  const uint16_t before = P2PGetClientType();
  memset(name, 0, sizeof name);
  /* No node is running: the export answers without one, and a task URL parses. */
  if (PPParseUrl("TOV://Racer&12845056&0102030405060708090A0B0C0D0E0F1011121314=7", name, sizeof name, &total) < 0 ||
      strcmp(name, "Racer") != 0 || total != 12845056u) {
    fprintf(stderr, "PPParseUrl: \"%s\" %lu\n", name, (unsigned long)total);
    return 1;
  }
  printf("client type %u\n", (unsigned)before);
  printf("host ok\n");
  return 0;
}
