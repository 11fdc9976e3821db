#include "OptimizeCmd.h"

#include <QDateTime>

#include "DataStorage.h"
#include "OptimizeOperations.h"

OptimizeCmd::OptimizeCmd(quint64 slotId) : slotId_(slotId) {}

void OptimizeCmd::execute() {
  const StorageApi::eRetCode result = optimizeOperations()->optimizeVolume(volume_, progress());
  // Recorded whatever the result: a cancelled or failed run counts as the last one.
  if (!volume_.empty()) DataStorage::instance()->setLastOptimizeTime(volume_[0], QDateTime::currentDateTime());
  const int mapped = mapResultCode(result);
  emit slotFinished(mapped, static_cast<qlonglong>(slotId_));
  emit finished(mapped, QString(), QString());
  AbstractCommand::execute();
}
