/*
 * Passes the optimize and scheduling calls straight on to the implementations behind them and
 * returns their results unchanged. Only the clone entry does work of its own: it runs schtasks
 * twice, one run after the other, and then starts the clone engine on the same thread.
 */
#include "api/StorageSchedule.h"

#include <string>

#include "cmn/DiskCloneUtil.h"
#include "cmn/FsUtil.h"
#include "platform/win32.h"

namespace StorageApi {

namespace {
constexpr DWORD kSchtasksWaitMs = 30000;

// Runs schtasks and waits for it a limited time; one still running then is ended, so that a
// deletion that hangs is over before the creation that follows. What it answers is not needed.
void runSchtasks(std::string commandLine) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The command line is taken by value because CreateProcessA wants a writable buffer. With no
  // application name given, the program is found from the first word of the line. A failed start
  // is silently ignored, so it does not stop the clone.
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info))
    return;
  CloseHandle(info.hThread);
  if (WaitForSingleObject(info.hProcess, kSchtasksWaitMs) != WAIT_OBJECT_0) {
    TerminateProcess(info.hProcess, 1);
    // TerminateProcess only requests the end, so this second wait lets the process really go away.
    // One call can thus take up to 2 x 30 s.
    WaitForSingleObject(info.hProcess, kSchtasksWaitMs);
  }
  CloseHandle(info.hProcess);
}
}  // namespace

eRetCode ScheduleTrim2(const std::string& volumes, sOptimizeParams params) {
  return FsUtil::ScheduleTrim2(volumes, params);
}

eRetCode DeleteScheduledTrim(const std::string& volume, sOptimizeParams params) {
  return FsUtil::DeleteScheduledTrim(volume, params);
}

eRetCode DeleteScheduledTrim2(sOptimizeParams params) {
  return FsUtil::DeleteScheduledTrim2(params);
}

eRetCode GetScheduledTrimXml(uint32_t* exists, std::string* xml) {
  return FsUtil::GetScheduledTrimXml(exists, xml);
}

eRetCode GetLastOptimizeTime(const std::string& volume, uint8_t* systemTime) {
  // The leading `::` picks the global function; without it the call would resolve to this one and
  // recurse without end.
  return ::GetLastOptimizeTime(volume, systemTime);
}

eRetCode IsSystemScheduledTrim(const std::string& volume, trimTaskSetting* setting) {
  return FsUtil::IsSystemScheduledTrim(volume, setting);
}

eRetCode SetSystemScheduledDefrag(bool enable) {
  return FsUtil::SetSystemScheduledDefrag(enable);
}

eRetCode OptimizeVolume(const std::string& volume, volatile sProgress* progress) {
  return FsUtil::OptimizeVolume(volume, progress);
}

eRetCode CloneDrive(const std::string& target, const std::string& source,
                    const std::vector<std::pair<uint64_t, uint64_t>>& ranges, bool flag, char& systemLetter,
                    volatile sProgress* progress) {
  // If no such task exists, the deletion just fails and the creation goes ahead.
  runSchtasks("schtasks /delete /tn Qsten2Task\\EnableRecoveryEnvironment /f");
  runSchtasks(
      "schtasks /create /tn Qsten2Task\\EnableRecoveryEnvironment /tr \"cmd.exe /c reagentc /enable\" /sc ONLOGON "
      "/RL HIGHEST /F");
  return DiskCloneUtil::HandleCloneDrive_ShadowCopy(target, source, ranges, flag, systemLetter, progress);
}

}  // namespace StorageApi
