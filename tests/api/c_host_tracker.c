/* A host in C that shares one game and asks its own node's tracker about it on P + 20:
 * every node carries the tracker, and the node enters its own shares there. Then a second
 * life with TOVREK_TRACKER=0: the HTTP port answers no tracker request. argv[1] is the
 * tovrek command, used once to build the game's seed. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tovrek/tovrek.h"

static int32_t on_event(uint32_t code, void* data, int32_t len, int32_t key) {
  (void)code;
  (void)data;
  (void)len;
  (void)key;
  return 0;
}

/* The whole answer of one GET on 127.0.0.1:port, asked from 127.0.0.2 (another machine
 * to the tracker), into out (NUL-terminated); its length, or -1 when no connection was
 * made. Bounded by a 5 s receive timeout. */
static int http_get(uint16_t port, const char* path, char* out, size_t size) {
  struct sockaddr_in a, from;
  struct timeval tv;
  char req[512];
  size_t got = 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  tv.tv_sec = 5;
  tv.tv_usec = 0;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  memset(&from, 0, sizeof from);
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  if (bind(fd, (struct sockaddr*)&from, sizeof from) != 0) {
    close(fd);
    return -1;
  }
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
  if (send(fd, req, strlen(req), 0) < 0) {
    close(fd);
    return -1;
  }
  while (got + 1 < size) {
    ssize_t n = recv(fd, out + got, size - 1 - got, 0);
    if (n <= 0) break;
    got += (size_t)n;
  }
  out[got] = '\0';
  close(fd);
  return (int)got;
}

/* "%XX" escapes of the 40 hex digits of the URL's hash into out (61 bytes). */
static int escaped_hash(const char* url, char* out) {
  const char* amp = strchr(url, '&');
  int i;
  if (!amp || !(amp = strchr(amp + 1, '&')) || strlen(amp + 1) < 40) return -1;
  for (i = 0; i < 20; ++i) {
    out[i * 3] = '%';
    out[i * 3 + 1] = amp[1 + i * 2];
    out[i * 3 + 2] = amp[2 + i * 2];
  }
  out[60] = '\0';
  return 0;
}

int main(int argc, char** argv) {
  char home[] = "/tmp/tovrek-c-tracker-XXXXXX";
  char game[128], cmd[512], url[512], hash[61], path[256];
  static char answer[65536];
  uint16_t port = (uint16_t)(40000 + (getpid() % 400) * 25);
  FILE* f;
  if (argc < 2 || !mkdtemp(home)) return 1;
  snprintf(game, sizeof game, "%s/game", home);
  snprintf(cmd, sizeof cmd, "mkdir -p '%s' && head -c 300000 /dev/urandom > '%s/a.bin' && '%s' seed '%s' --id 77",
           game, game, argv[1], game);
  f = popen(cmd, "r");
  if (!f || !fgets(url, sizeof url, f)) return 2;
  if (pclose(f) != 0) return 3;
  url[strcspn(url, "\r\n")] = '\0';
  if (escaped_hash(url, hash) != 0) return 4;

  setenv("TOVREK_HOME", home, 1);
  setenv("TOVREK_LOCK_IP", "127.0.0.1", 1);
  if (!P2PInit("c host", port, 1, 0, 0, on_event, 0)) return 10;
  if (P2PAddShareFile(url, game) != 0) return 11;
  /* The announce lists the node itself as the game's one finished holder. */
  snprintf(path, sizeof path, "/announce?info_hash=%s&port=6881&left=100&numwant=50&compact=1", hash);
  if (http_get((uint16_t)(port + 20), path, answer, sizeof answer) <= 0) return 12;
  if (!strstr(answer, "200 OK") || !strstr(answer, "8:completei1e") || !strstr(answer, "5:peers6:")) {
    fprintf(stderr, "announce answer:\n%s\n", answer);
    return 13;
  }
  /* The summary page counts the game. */
  if (http_get((uint16_t)(port + 20), "/", answer, sizeof answer) <= 0 || !strstr(answer, "200 OK") ||
      !strstr(answer, "System Running")) {
    fprintf(stderr, "summary page:\n%s\n", answer);
    return 14;
  }
  if (P2PClose() != 0) return 15;

  /* Left off by the setting: the same request is not a tracker's any more. */
  setenv("TOVREK_TRACKER", "0", 1);
  if (!P2PInit("c host", port, 1, 0, 0, on_event, 0)) return 20;
  if (http_get((uint16_t)(port + 20), path, answer, sizeof answer) > 0 && strstr(answer, "8:completei")) return 21;
  if (P2PClose() != 0) return 22;

  snprintf(cmd, sizeof cmd, "rm -rf '%s'", home);
  if (system(cmd) != 0) return 30;
  puts("c host tracker ok");
  return 0;
}
