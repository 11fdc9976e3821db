// What a file's inode says of its bytes, for copies of small state files kept between look-ups.
//
// A kept copy that was compared with the file needs no new read while the file shows the same
// inode, size and times, provided the file's last change lies well before that compare: every
// later write moves the change time (which no call can set), while a write within the same tick
// of the file system's clock as the one before it could leave the times as they were. A file
// changed that recently is compared byte by byte again, as it would be without a stamp.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

namespace sim {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = -1;
  int64_t modified = 0;  // ns since 1970
  int64_t changed = 0;   // ns since 1970

  static int64_t ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

  static FileStamp of(const struct stat& st) {
    FileStamp s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = int64_t(st.st_size);
    s.modified = ns(st.st_mtim);
    s.changed = ns(st.st_ctim);
    return s;
  }

  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified == o.modified &&
           changed == o.changed;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// The wall clock that file times are taken from, in ns; read before the look at a file.
inline int64_t fileClockNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return FileStamp::ns(t);
}

// Whether a file that now shows `now` still holds the bytes that were found in it when it showed
// `kept` at a look begun at `keptAt` (fileClockNow). File systems that keep whole seconds (their
// times end in zero nanoseconds) get a wider margin than the clock tick of the others.
inline bool settledSince(const FileStamp& kept, int64_t keptAt, const FileStamp& now) {
  constexpr int64_t kFineMargin = 100'000'000;        // 100 ms, many ticks of a coarse kernel clock
  constexpr int64_t kWholeSecondMargin = 2'000'000'000;  // 2 s, the coarsest times kept
  const bool whole = kept.changed % 1'000'000'000 == 0 && kept.modified % 1'000'000'000 == 0;
  return kept.size >= 0 && now == kept && kept.changed + (whole ? kWholeSecondMargin : kFineMargin) < keptAt;
}

}  // namespace sim
