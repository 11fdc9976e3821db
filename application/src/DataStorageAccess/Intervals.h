// The fixed waits of the drive manager, in one place. The program runs with the values below;
// a test shortens one for its own life with an Intervals::Override, instead of waiting them out.
#pragma once

#include <cstdint>

namespace Intervals {

enum Id {
  MonitorPoll,     // 100 ms between two passes of a progress watcher
  ListLockTry,     // 100 ms a watcher tries its list lock before it skips a pass
  SmartTick,       // 1000 ms tick of the automatic S.M.A.R.T. refresh
  ScanCoolDown,    // 12000 ms guard of a full rescan
  ScanThreadStop,  // 1000 ms wait for the thread of a scan that has reported to end
  ToolTimeout,     // 30000 ms for a started tool (schtasks, the outside firmware program)
  Count
};

// The value in force, in milliseconds.
uint32_t ms(Id id);
// The program's value, in milliseconds.
uint32_t defaultMs(Id id);

// Sets one interval for the object's life and puts the previous value back afterwards.
class Override {
 public:
  Override(Id id, uint32_t ms);
  ~Override();
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  Id id_;
  uint32_t previous_;
};

}  // namespace Intervals
