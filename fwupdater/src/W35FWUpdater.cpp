// The updater object and the update behind FWUpdate and FWUpdate_cmd as far as it reaches today: it
// opens its drive and reports 40 when it cannot; the steps after the open come with the writer, and
// until then the update reports 12 rather than success.
#include "W35FWUpdater.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <cstring>

#include "CuvsISP7871.h"
#include "GlobalInfo.h"
#include "USBSCSI7871.h"
#include "platform/win32.h"

W35FWUpdater::W35FWUpdater() : QThread(nullptr) {
  std::memset(m_d1RetryTables, 0, sizeof m_d1RetryTables);
  std::memset(m_d3RetryTables, 0, sizeof m_d3RetryTables);
  std::memset(m_savedInfoBlock, 0, sizeof m_savedInfoBlock);
}

W35FWUpdater::~W35FWUpdater() {
  releaseCommandObject();
  delete m_writer;
  delete[] m_firmwareBuffer;
  delete[] m_burnerBuffer;
  delete[] m_csvBuffer;
}

bool W35FWUpdater::driveNumberOf(const char* text, int& number) {
  if (!text) return false;
  bool ok = false;
  number = QByteArray(text).toInt(&ok, 10);
  return ok;
}

int W35FWUpdater::openDrive(const char* driveNumber) {
  if (!m_command) m_command = new USBSCSI7871();
  int number = 0;
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (driveNumberOf(driveNumber, number)) handle = m_command->MyCreateHandle(number);
  if (handle == INVALID_HANDLE_VALUE) {
    Error_Log(GlobalInfo::_OPEN_HANDLE_FAIL);
    return GlobalInfo::_OPEN_HANDLE_FAIL;
  }
  m_command->Set_SCSI_Handle(handle);
  return 0;
}

void W35FWUpdater::releaseCommandObject() {
  delete m_command;
  m_command = nullptr;
  m_flashParameters = nullptr;
}

int W35FWUpdater::onDrive(const char* driveNumber, const std::function<int()>& operation) {
  int result = openDrive(driveNumber);
  if (result == 0) result = operation();
  releaseCommandObject();
  adoptWriter(nullptr);
  return result;
}

int W35FWUpdater::Get_Running_Mode_7871() {
  const int mode = m_command ? m_command->runningMode() : 0;
  return mode == GlobalInfo::get_running_mode_fail ? GlobalInfo::fw_not_support : mode;
}

int W35FWUpdater::UpdateFw(char* firmwarePath, char* burnerPath, char* flashInfoCsvPath, char* driveNumber,
                           unsigned consoleSetting, char* powerTowerDrive) {
  m_driveNumber = driveNumber ? QString::fromLocal8Bit(driveNumber) : QString();
  InitLog();
  qDebug().noquote() << "!!!!~~~~~~~~~~~~~~~~~UpdateFw Start";
  if (consoleSetting != 0) {
    Error_Log(GlobalInfo::_CONSOLE_SETTING_FAIL);
    return GlobalInfo::_CONSOLE_SETTING_FAIL;
  }
  Log("UpdateFw Start", true);
  m_command = new USBSCSI7871();
  connect(m_command, &USBSCSI7871::emitLog, this, &W35FWUpdater::slot_Log);

  // Both numbers are checked before any device is opened: a text that is no number must not reach
  // drive 0.
  const bool towerGiven = powerTowerDrive && powerTowerDrive[0] != '\0';
  int number = 0;
  if (!driveNumberOf(driveNumber, number) || (towerGiven && !driveNumberOf(powerTowerDrive, number))) {
    Error_Log(GlobalInfo::_OPEN_HANDLE_FAIL);
    releaseCommandObject();
    return GlobalInfo::_OPEN_HANDLE_FAIL;
  }
  if (towerGiven) {
    if (const int r = openDrive(powerTowerDrive)) {
      releaseCommandObject();
      return r;
    }
  }
  // The drive's handle replaces (and closes) the power tower's.
  if (const int r = openDrive(driveNumber)) {
    releaseCommandObject();
    return r;
  }
  const int reported = m_command->Get_Running_Mode_7871();
  m_runningMode = reported == GlobalInfo::get_running_mode_fail ? GlobalInfo::fw_not_support : reported;
  const QString key = runningModeKey(m_runningMode);
  qDebug().noquote() << "!!!!~~~~~~~~~~~~!!!!!!!!" << m_runningMode << key;
  m_statusText = "Running mode: " + key;
  Log(m_statusText, true);
  qDebug().noquote() << QDir::currentPath();

  (void)firmwarePath;
  (void)burnerPath;
  (void)flashInfoCsvPath;
  Error_Log(GlobalInfo::_LOAD_FW);
  releaseCommandObject();
  return GlobalInfo::_LOAD_FW;
}
