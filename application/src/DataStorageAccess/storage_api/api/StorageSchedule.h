// The storage layer's entries for scheduled optimize tasks and for a whole-disk clone.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/StorageTypes.h"

namespace StorageApi {

// Forwarders to FsUtil's scheduled-task operations, with their arguments and results.
eRetCode ScheduleTrim2(const std::string& volumes, sOptimizeParams params);
eRetCode DeleteScheduledTrim(const std::string& volume, sOptimizeParams params);
eRetCode DeleteScheduledTrim2(sOptimizeParams params);
eRetCode GetScheduledTrimXml(uint32_t* exists, std::string* xml);
// Forwarders to Windows' scheduled optimization and to optimize now.
eRetCode GetLastOptimizeTime(const std::string& volume, uint8_t* systemTime);
eRetCode IsSystemScheduledTrim(const std::string& volume, trimTaskSetting* setting);
eRetCode SetSystemScheduledDefrag(bool enable);
eRetCode OptimizeVolume(const std::string& volume, volatile sProgress* progress);

// Re-creates the task "Qsten2Task\EnableRecoveryEnvironment" (at logon, highest run level,
// "cmd.exe /c reagentc /enable") through schtasks, then hands its arguments unchanged to the
// clone engine and returns the engine's result. The task stays registered.
eRetCode CloneDrive(const std::string& target, const std::string& source,
                    const std::vector<std::pair<uint64_t, uint64_t>>& ranges, bool flag, char& systemLetter,
                    volatile sProgress* progress);

}  // namespace StorageApi
