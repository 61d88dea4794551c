/* Preloaded into a local web server by download_compare.py: every connection the server
 * accepts is paced by the kernel at PACING_RATE bytes per second (SO_MAX_PACING_RATE), so that
 * each connection behaves like a link of that speed however the server splits its responses.
 * A rate limit inside the server allows each request a burst, which byte-range requests of a
 * few MiB never leave; a paced socket has no such burst. Without PACING_RATE nothing changes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>

static uint64_t rate;

/* Read at load time: nginx empties its environment before it accepts anything. */
__attribute__((constructor)) static void read_rate(void) {
  const char* text = getenv("PACING_RATE");
  rate = text ? strtoull(text, NULL, 10) : 0;
}

static int paced(int fd) {
  if (fd < 0 || rate == 0) return fd;
  if (rate <= UINT32_MAX) {
    uint32_t narrow = (uint32_t)rate;
    setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &narrow, sizeof narrow);
  } else {
    setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate);
  }
  return fd;
}

int accept(int fd, struct sockaddr* address, socklen_t* length) {
  static int (*real)(int, struct sockaddr*, socklen_t*);
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
  return paced(real(fd, address, length));
}

int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
  static int (*real)(int, struct sockaddr*, socklen_t*, int);
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
  return paced(real(fd, address, length, flags));
}
