/* The floor of the suite's small-request figures: a plain blocking client that sends one fixed
 * request again and again over one connection and receives each answer until its Content-Length
 * is met, with nothing else around it (no parsing beyond the length, no allocation, no poll).
 * Whatever a library spends per request beyond this loop is its own.
 *
 *   blocking-loop PORT PATH COUNT    COUNT GETs of PATH from 127.0.0.1:PORT over one connection
 *
 * Prints "seconds=S bytes=B" (the requests alone, after the connect) as the peers do, and exits 0
 * when every answer was a 200 with a Content-Length. */

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The Content-Length of the head in data[0, end); -1 when it has none. */
static long long ContentLength(const char* data, size_t end) {
  static const char kName[] = "\r\ncontent-length:";
  const size_t length = sizeof kName - 1;
  for (size_t i = 0; i + length <= end; ++i) {
    if (data[i] == '\r' && strncasecmp(data + i, kName, length) == 0) return strtoll(data + i + length, NULL, 10);
  }
  return -1;
}

/* The offset just past the head's empty line in data[0, size); 0 while it is incomplete. */
static size_t HeadEnd(const char* data, size_t size) {
  for (size_t i = 3; i < size; ++i) {
    if (data[i] == '\n' && data[i - 1] == '\r' && data[i - 2] == '\n' && data[i - 3] == '\r') return i + 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: blocking-loop PORT PATH COUNT\n");
    return 2;
  }
  const int port = atoi(argv[1]);
  const long count = strtol(argv[3], NULL, 10);
  char request[4096];
  const int requestLength = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", argv[2], port);
  if (requestLength <= 0 || (size_t)requestLength >= sizeof request) return 2;

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((unsigned short)port);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  static char buffer[1 << 16];
  long long bytes = 0;
  const double start = Now();
  for (long i = 0; i < count; ++i) {
    if (send(fd, request, (size_t)requestLength, MSG_NOSIGNAL) != requestLength) return 1;
    size_t have = 0;
    size_t head = 0;
    long long length = -1;
    for (;;) {
      if (head == 0 && (head = HeadEnd(buffer, have)) != 0) {
        if (strncmp(buffer, "HTTP/1.1 200", 12) != 0) return 1;
        length = ContentLength(buffer, head);
        if (length < 0) return 1;
      }
      if (head != 0 && (long long)have >= (long long)head + length) break;
      if (have == sizeof buffer) return 1;
      const ssize_t n = recv(fd, buffer + have, sizeof buffer - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
      have += (size_t)n;
    }
    /* One answer at a time: nothing may follow the body. */
    if ((long long)have != (long long)head + length) return 1;
    bytes += length;
  }
  printf("seconds=%.6f bytes=%lld\n", Now() - start, bytes);
  close(fd);
  return 0;
}
