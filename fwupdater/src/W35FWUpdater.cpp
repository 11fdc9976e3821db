// The updater object: its drive, command object, writer and sorting manager, held for one
// operation.
#include "W35FWUpdater.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <cstring>

#include "CuvsISP7871.h"
#include "GlobalInfo.h"
#include "SortingManager.h"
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
  delete m_sorting;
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
