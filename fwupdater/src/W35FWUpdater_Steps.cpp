// The steps of the update that other operations share: the drive named and opened, the jump back
// to its boot code, the relink after the switch to bulk-only transport, and the read-retry
// requests on the flash record and sorting manager the update keeps.
#include <QDebug>

#include "GlobalInfo.h"
#include "RetryTableManager.h"
#include "SortingManager.h"
#include "USBSCSI7871.h"
#include "W35FWUpdater.h"
#include "platform/win32.h"

namespace {

constexpr DWORD kBeforeJumpMs = 1000;
constexpr DWORD kReopenPauseMs = 2000;
constexpr int kReopenTries = 5;
constexpr int kJumpToBootCode = 1;
// The sorting manager's value the update initialises it with.
constexpr int kSortingValue = 2;
constexpr int kFrameDivisor = 2;

}  // namespace

int W35FWUpdater::attachDrive(const char* driveNumber) {
  m_driveNumber = driveNumber ? QString::fromUtf8(driveNumber) : QString();
  return openDrive(driveNumber);
}

int W35FWUpdater::jumpBackToBootcode() {
  if (!m_command) return 1;
  Sleep(kBeforeJumpMs);
  // Neither result decides: the mode read afterwards does.
  m_command->USB_ISPJumpCode(kJumpToBootCode);
  m_command->USB_SetAPKey();
  m_runningMode = m_command->Get_Running_Mode_7871();
  return m_runningMode == GlobalInfo::BOOTCODE_MODE ? 0 : 1;
}

int W35FWUpdater::uvsReLink(int arg) {
  if (!m_command || m_command->ST_Relink(static_cast<unsigned char>(arg)) != 0) return 1;
  // The drive leaves the bus and comes back under the same number; a text that is no number must
  // not reopen drive 0.
  int number = 0;
  const bool named = driveNumberOf(m_driveNumber.toUtf8().constData(), number);
  for (int attempt = 0; attempt < kReopenTries; ++attempt) {
    const HANDLE handle = named ? m_command->MyCreateHandle(number) : INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE) {
      Log("Get Invalid handle, sleep 2 sec", true);
      Sleep(kReopenPauseMs);
      continue;
    }
    m_command->Set_SCSI_Handle(handle);
    if (readRunningMode() != GlobalInfo::FW_MODE) continue;
    qDebug() << m_runningMode;
    logRunningMode();
    return 0;
  }
  return 1;
}

void W35FWUpdater::loadFlashRecord(const unsigned char* csv, long length) {
  m_command->LoadBuf(csv, length);
  Log("-------------- Load Files done --------------", true);
  // A refused or unknown flash leaves the record empty: the block scan then finds nothing.
  m_command->InitFlashInfoBuf("", csv, length, kFrameDivisor);
  m_flashParameters = m_command->GetParam();
}

void W35FWUpdater::initSortingManager() {
  if (!m_sorting) m_sorting = new SortingManager();
  if (m_flashParameters) m_sorting->Init(m_flashParameters, kSortingValue);
}

int W35FWUpdater::GetRetryBuffer(int table, unsigned char* buffer) {
  return GetSetRetryBuffer(table, buffer, false, false);
}

int W35FWUpdater::GetSetRetryBuffer(int table, unsigned char* buffer, bool, bool set) {
  RetryTableManager manager;
  // All zero: the standard tables, no PBA die switch.
  const _ReplacegTC options = {};
  manager.Init(m_flashParameters, m_command, options, m_sorting);
  return set ? manager.RTManager_SetRetryTable(table, 0, false, true)
             : manager.RTManager_GetRetryTableBuffer(table, false, buffer);
}
