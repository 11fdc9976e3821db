// Faults of the event store's file, put between SQLite and the file system of this process (the
// store's own SQLite: Qt's driver uses the system's library, as the tests do): the file opened
// read-only whoever runs the tests (permission bits do not stop root), and a disk that is full.
// Also while the object lives, a connection that waits for another one's lock stops waiting at
// once when its time is up, instead of sleeping that long: the wait ends as it would, only
// sooner.
#pragma once

namespace telemetrytest {

class StoreFaults {
 public:
  enum class Fault {
    None,
    // "events.db" is opened read-only from now on: reads work, every write is refused.
    ReadOnly,
    // Every write into "events.db" or its journal fails as on a full disk.
    DiskFull,
  };

  StoreFaults();   // the files of every connection opened from now on go through it
  ~StoreFaults();  // open no connection opened while it lived after this
  StoreFaults(const StoreFaults&) = delete;
  StoreFaults& operator=(const StoreFaults&) = delete;

  void set(Fault fault);
};

}  // namespace telemetrytest
