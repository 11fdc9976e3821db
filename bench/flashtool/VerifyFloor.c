// The floor of a verified write, for the sector range benchmark: the least a program must do to
// write a range from memory and prove it landed.
//   verify_floor <file> <bytes>
// Writes <bytes> (a multiple of 64 KiB) of the pattern the benchmark's command writes over the
// start of <file> in 64 KiB pieces with pwrite, reads each piece back with pread and compares it
// with memcmp. Each piece is first copied into a 64 KiB area and written from there, as the
// command's pieces are: on the host measured, the kernel's copy straight out of the large buffer
// just filled costs five to fifteen times the copy and the write from a small area together (1.6
// to 2.0 s of CPU for 256 MiB against 0.11 to 0.53 s), and a floor must be the cheaper way. Prints "<CPU seconds> <wall seconds>" of that loop alone (making the pattern is
// not counted, as the command's buffer is made before it is timed); exits 0 only when every piece
// was written whole and read back equal.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

enum { kPiece = 64 << 10 };

static double cpuSeconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static double wallSeconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  char* end = NULL;
  const unsigned long long bytes = strtoull(argv[2], &end, 10);
  if (*end || bytes == 0 || bytes % kPiece) return 2;
  const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  unsigned char* data = malloc(bytes);
  unsigned char* back = malloc(kPiece);
  unsigned char* piece = malloc(kPiece);
  if (fd < 0 || !data || !back || !piece) return 3;
  for (unsigned long long i = 0; i < bytes; ++i) data[i] = (unsigned char)(i * 13 + i / 512);
  const double cpu = cpuSeconds(), wall = wallSeconds();
  for (unsigned long long at = 0; at < bytes; at += kPiece) {
    memcpy(piece, data + at, kPiece);
    if (pwrite(fd, piece, kPiece, (off_t)at) != kPiece) return 4;
    if (pread(fd, back, kPiece, (off_t)at) != kPiece) return 5;
    if (memcmp(back, data + at, kPiece) != 0) return 6;
  }
  printf("%.6f %.6f\n", cpuSeconds() - cpu, wallSeconds() - wall);
  free(piece);
  free(back);
  free(data);
  return close(fd) == 0 ? 0 : 7;
}
