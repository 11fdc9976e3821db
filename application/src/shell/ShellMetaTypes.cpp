#include "ShellMetaTypes.h"

#include <QMetaType>

#include <mutex>

#include "ClonePartitionInfo.h"
#include "DriveModel.h"
#include "MonitoringModels.h"
#include "PartitionsModel.h"
#include "ProgressModel.h"

void registerShellMetaTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    qRegisterMetaType<DriveModel*>("DriveModel*");
    qRegisterMetaType<TemperatureModel*>("TemperatureModel*");
    qRegisterMetaType<DriveHealthModel*>("DriveHealthModel*");
    qRegisterMetaType<PartitionsModel*>("PartitionsModel*");
    qRegisterMetaType<ClonePartitionInfo*>("ClonePartitionInfo*");
    qRegisterMetaType<ProgressModel*>("ProgressModel*");
  });
}
