// Loaded into a host tool (LD_PRELOAD) by the cluster copy benchmark: every fsync, fdatasync,
// syncfs and sync the tool makes is timed, and "<start> <end>\n" in seconds of CLOCK_MONOTONIC
// is appended to the file that QSTEN2_SYNC_LOG names, so that the benchmark can set a tool's
// own flush beside ours.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void note(double start, double end) {
  const char* log = getenv("QSTEN2_SYNC_LOG");
  if (!log) return;
  FILE* f = fopen(log, "a");
  if (!f) return;
  fprintf(f, "%.9f %.9f\n", start, end);
  fclose(f);
}

#define TIMED(type, name, params, args)                              \
  type name params {                                                 \
    type (*real) params = (type (*) params)dlsym(RTLD_NEXT, #name);  \
    const double start = now();                                      \
    type r = real args;                                              \
    note(start, now());                                              \
    return r;                                                        \
  }

TIMED(int, fsync, (int fd), (fd))
TIMED(int, fdatasync, (int fd), (fd))
TIMED(int, syncfs, (int fd), (fd))

void sync(void) {
  void (*real)(void) = (void (*)(void))dlsym(RTLD_NEXT, "sync");
  const double start = now();
  real();
  note(start, now());
}
