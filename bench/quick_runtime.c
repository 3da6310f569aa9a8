/* The quick runtime of bench/startup: a backend that costs next to nothing, so that the
 * benchmark shows what the shell adds. It announces its address at once ("tsy web: <url>",
 * as the real runtime does) and serves, on every path, a page that reports the moment it has
 * loaded by requesting /shown; that moment is appended as "shown <CLOCK_MONOTONIC ns>" to
 * the start-up timeline named by TSY_STARTUP_TIMELINE. Arguments are ignored.
 * One thread, one poll loop; every response closes its connection. */
#define _GNU_SOURCE /* accept4 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxClients = 32, kRequestMax = 8192 };

static const char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tessaly</title></head>\n"
    "<body><h1>Tessaly</h1><p>Startup benchmark page.</p>\n"
    "<script>addEventListener('load', () => fetch('/shown'));</script></body></html>";

struct client {
  int fd;
  size_t used;
  char request[kRequestMax];
};

static void mark_shown(void) {
  const char* path = getenv("TSY_STARTUP_TIMELINE");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[64];
  int length = snprintf(line, sizeof line, "shown %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  if (write(fd, line, (size_t)length) < 0) perror("timeline");
  close(fd);
}

static void respond(int fd, const char* request) {
  const int shown = strncmp(request, "GET /shown ", 11) == 0;
  const char* body = shown ? "ok" : kPage;
  const char* type = shown ? "text/plain" : "text/html; charset=utf-8";
  if (shown) mark_shown();
  char head[256];
  int length = snprintf(head, sizeof head,
                        "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n", type,
                        strlen(body));
  /* Small enough for one write each on a fresh loopback connection. */
  if (write(fd, head, (size_t)length) < 0 || write(fd, body, strlen(body)) < 0) perror("respond");
}

int main(void) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &size) != 0) {
    perror("listen");
    return 1;
  }
  printf("tsy web: http://127.0.0.1:%d/\n", ntohs(address.sin_port));
  fflush(stdout);

  static struct client clients[kMaxClients];
  int count = 0;
  for (;;) {
    struct pollfd fds[kMaxClients + 1];
    fds[0] = (struct pollfd){.fd = listener, .events = POLLIN};
    for (int i = 0; i < count; ++i) fds[i + 1] = (struct pollfd){.fd = clients[i].fd, .events = POLLIN};
    if (poll(fds, (nfds_t)count + 1, -1) < 0) continue;
    for (int i = count - 1; i >= 0; --i) {
      if (!fds[i + 1].revents) continue;
      struct client* c = &clients[i];
      ssize_t got = read(c->fd, c->request + c->used, sizeof c->request - 1 - c->used);
      if (got > 0) {
        c->used += (size_t)got;
        c->request[c->used] = '\0';
        if (!strstr(c->request, "\r\n\r\n") && c->used < sizeof c->request - 1) continue;
        respond(c->fd, c->request);
      }
      close(c->fd);
      *c = clients[--count];
    }
    if ((fds[0].revents & POLLIN) && count < kMaxClients) {
      int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
      if (fd >= 0) clients[count++] = (struct client){.fd = fd, .used = 0};
    }
  }
}
