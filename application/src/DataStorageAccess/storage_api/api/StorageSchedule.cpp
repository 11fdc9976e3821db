#include "api/StorageSchedule.h"

#include <QProcess>
#include <QStringList>

#include "cmn/DiskCloneUtil.h"
#include "cmn/FsUtil.h"

namespace StorageApi {

namespace {
constexpr int kSchtasksWaitMs = 30000;
}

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
  const QString task = QStringLiteral("Qsten2Task\\EnableRecoveryEnvironment");
  QProcess schtasks;
  schtasks.start(QStringLiteral("schtasks"), {"/delete", "/tn", task, "/f"});
  schtasks.waitForFinished(kSchtasksWaitMs);
  // A deletion still running after the wait is ended before the creation reuses the object.
  if (schtasks.state() != QProcess::NotRunning) {
    schtasks.kill();
    schtasks.waitForFinished(kSchtasksWaitMs);
  }
  schtasks.start(QStringLiteral("schtasks"), {"/create", "/tn", task, "/tr", "cmd.exe /c reagentc /enable", "/sc",
                                              "ONLOGON", "/RL", "HIGHEST", "/F"});
  schtasks.waitForFinished(kSchtasksWaitMs);
  return DiskCloneUtil::HandleCloneDrive_ShadowCopy(target, source, ranges, flag, systemLetter, progress);
}

}  // namespace StorageApi
