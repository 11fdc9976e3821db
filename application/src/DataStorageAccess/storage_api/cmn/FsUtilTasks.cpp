// The program's scheduled optimize task and the older per-volume tasks: parameter check, names,
// and create, replace, remove and read through ProcUtil's Task Scheduler routines.
#include <QDebug>
#include <QString>

#include "cmn/FsUtil.h"
#include "cmn/ProcUtil.h"

namespace FsUtil {

namespace {

// The order is part of the logic: WeekdayMask uses a name's index as its bit number, so Sunday
// must stay first. Names match only in full and with this exact case.
const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Removals look at the time only: a weekday does not matter to them.
StorageApi::eRetCode CheckTime(const StorageApi::sOptimizeParams& params) {
  return params.hour < 24 && params.minute < 60 ? StorageApi::OK : StorageApi::INVALID_ARG;
}

// Creates or deletes the task called name, as params.frequency chooses. The check comes first, so
// even a delete (255) needs a valid time. A frequency such as 2 passes the check but ends in FAIL.
StorageApi::eRetCode Schedule(const std::string& name, const std::string& volumes,
                              const StorageApi::sOptimizeParams& params) {
  if (CheckOptimizeParams(params) != StorageApi::OK) return StorageApi::INVALID_ARG;
  switch (params.frequency) {
    case 0:
      return ProcUtil::CreateDailyDefragTask(name, volumes, params.hour, params.minute);
    case 1:
      // The check above has already refused unknown weekday names, so the mask here has exactly
      // one bit set.
      return ProcUtil::CreateWeeklyDefragTask(name, volumes, WeekdayMask(params.day), params.hour, params.minute);
    case 255:
      return ProcUtil::DeleteScheduledTask(name);
    default:
      return StorageApi::FAIL;
  }
}

}  // namespace

const char* const kFrequencyDaily = "DAILY";
const char* const kFrequencyWeekly = "WEEKLY";
const char* const kFrequencyMonthly = "MONTHLY";

std::string OptimizeTaskName() {
  return "Qsten2Task\\Optimize";
}

// Takes the volume without a colon. Creating, querying and deleting must all pass the same text,
// or they address different tasks.
std::string VolumeOptimizeTaskName(const std::string& volume) {
  return "VelmoraSsdQuillstone\\Optimize_" + volume;
}

StorageApi::eRetCode IsWeekdayName(std::string day) {
  for (const char* name : kWeekdays)
    if (day == name) return StorageApi::OK;
  return StorageApi::INVALID_ARG;
}

// "Wednesday" has index 3 and gives 1 << 3 = 8; an unknown name gives 0.
uint16_t WeekdayMask(std::string day) {
  for (int i = 0; i < 7; ++i)
    if (day == kWeekdays[i]) return static_cast<uint16_t>(1u << i);
  return 0;
}

StorageApi::eRetCode CheckOptimizeParams(StorageApi::sOptimizeParams params) {
  if (CheckTime(params) != StorageApi::OK) return StorageApi::INVALID_ARG;
  // A weekly task needs its weekday; the other frequencies have none.
  if (params.frequency == 1 && IsWeekdayName(params.day) != StorageApi::OK) return StorageApi::INVALID_ARG;
  return StorageApi::OK;
}

// The volumes text goes on unchanged, whereas ScheduleTrim appends the colon itself. Every call
// uses the one shared task name.
StorageApi::eRetCode ScheduleTrim2(const std::string& volumes, StorageApi::sOptimizeParams params) {
  qDebug() << "List volume: " << QString::fromStdString(volumes);
  return Schedule(OptimizeTaskName(), volumes, params);
}

StorageApi::eRetCode ScheduleTrim(const std::string& volume, StorageApi::sOptimizeParams params) {
  qDebug() << "volname is: " << QString::fromStdString(volume);
  return Schedule(VolumeOptimizeTaskName(volume), volume + ":", params);
}

// The time takes no part in the deletion but is still checked: hour 24 returns INVALID_ARG and
// leaves the task in place. Frequency and day are ignored.
StorageApi::eRetCode DeleteScheduledTrim(const std::string& volume, StorageApi::sOptimizeParams params) {
  if (CheckTime(params) != StorageApi::OK) return StorageApi::INVALID_ARG;
  return ProcUtil::DeleteScheduledTask(VolumeOptimizeTaskName(volume));
}

StorageApi::eRetCode DeleteScheduledTrim2(StorageApi::sOptimizeParams params) {
  if (CheckTime(params) != StorageApi::OK) return StorageApi::INVALID_ARG;
  return ProcUtil::DeleteScheduledTask(OptimizeTaskName());
}

StorageApi::eRetCode GetScheduledTrimXml(uint32_t* exists, std::string* xml) {
  return ProcUtil::GetScheduledTaskXml(OptimizeTaskName(), exists, xml);
}

// Looks only for the per-volume task; the shared one is queried by IsScheduledTrim2.
StorageApi::eRetCode IsScheduledTrim(const std::string& volume, uint32_t* exists) {
  return ProcUtil::IsScheduledTaskPresent(VolumeOptimizeTaskName(volume), exists);
}

StorageApi::eRetCode IsScheduledTrim2(uint32_t* exists) {
  return ProcUtil::IsScheduledTaskPresent(OptimizeTaskName(), exists);
}

}  // namespace FsUtil
