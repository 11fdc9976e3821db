#include "SelfTestCmd.h"

#include <QDebug>

#include <vector>

#include "ToolOperations.h"

SelfTestCmd::SelfTestCmd(quint64 slotId) : DriveSlotCommand(slotId) {}

void SelfTestCmd::execute() {
  qDebug() << "Start SelfTest process";
  std::vector<StorageApi::sSelfTestLog> logs;
  const StorageApi::eRetCode result =
      toolOperations()->selfTest(deviceName(), &logs, static_cast<StorageApi::sSelfTestMode>(mode_), progress());
  qDebug() << "SelfTest DONE";
  updateDrive([logs](DriveInfo* d) { d->setSelfTestLogs(logs); });
  report(result);
  AbstractCommand::execute();
}
