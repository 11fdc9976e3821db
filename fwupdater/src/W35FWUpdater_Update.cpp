// The update behind FWUpdate and FWUpdate_cmd: the drive taken from its firmware to bulk-only
// transport and back to its boot code, the firmware written by the burner, the drive back in its
// firmware. Every step goes to the run's log.
#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <cstring>
#include <vector>

#include "CuvsISP7871.h"
#include "FH_Paramater.h"
#include "GlobalInfo.h"
#include "SortingManager.h"
#include "USBSCSI7871.h"
#include "W35FWUpdater.h"
#include "platform/win32.h"

namespace {

constexpr DWORD kTowerOffMs = 1000;
constexpr DWORD kTowerOnMs = 2000;
constexpr int kRelinkValue = 2;
// The page list (INQUIRY with EVPD) names the bulk-only switch page at this byte.
constexpr int kSwitchPageAt = 8;
constexpr unsigned char kSwitchPage = 0xB2;
constexpr int kVersionPageBytes = 528;
constexpr int kVersionSwitchAt = 247;
// The information block's transport-switch marks and the byte the switch clears.
constexpr int kSwitchClearedAt = 1331;
constexpr int kSwitchMarksAt = 1523;
constexpr int kSwitchMarks = 3;
constexpr unsigned char kSwitchMark = 0x33;
constexpr unsigned kFlashIdDumpBytes = 5;
// The IDs of the first two CE entries of the extended flash ID.
constexpr int kSecondIdAt = 32;
constexpr unsigned char kHynixMaker = 0xAD;
constexpr int kWriterMode = 2;
// The chip ID: bytes 19 down to 12 of e-fuse bank 5.
constexpr int kChipIdBank = 5;
constexpr int kChipIdFirst = 12;
constexpr int kChipIdLast = 19;
constexpr int kWorkBytes = 16384;
// Each logical CE's share of the D1 and D3 areas, taken from its table's record past two bytes.
constexpr int kD3RecordBytes = 350;
constexpr int kD1RecordBytes = 50;
constexpr int kRetryRecordAt = 2;
// Both e-fuse bits set: 3-D flash, with its frame class and the parameter bit telling the burner.
constexpr int k3DBitA = 783;
constexpr int k3DBitB = 939;
constexpr int k3DEccClass = 7;
constexpr int k3DParameterByte = 223;
constexpr unsigned char k3DParameterBit = 0x10;
constexpr int kProgramParameterByte = 77;
constexpr int kJumpToFirmware = 0;
constexpr DWORD kAfterSyncMs = 2000;
// The code image names its version at bytes 16-25 (text, ended early by NUL, CR or LF); the
// firmware names the version it runs at bytes 410-417 of its version page (space-padded).
constexpr unsigned kImageVersionAt = 16;
constexpr unsigned kImageVersionChars = 10;
constexpr int kRunningVersionAt = 410;
constexpr int kRunningVersionChars = 8;
constexpr int kFirmwareVersionPageBytes = 4096;

// A failure whose code the run's log shows in a fail block; the information-block, page and
// relink steps end the update without one.
bool failBlockLogged(int code) {
  switch (code) {
    case GlobalInfo::_READ_INFO:
    case GlobalInfo::_WRITE_INFO:
    case GlobalInfo::_INQUIRY_PAGE_CODE:
    case GlobalInfo::_NOT_BOT:
    case GlobalInfo::_RELINK:
    case GlobalInfo::_CHANGE_BOT:
    case GlobalInfo::_READ_VERSION:
      return false;
    default:
      return true;
  }
}

// A whole file into a new buffer (replacing `buffer`): 0, `missing` when it cannot be opened,
// `empty` when it holds nothing.
int readFile(const char* path, unsigned char*& buffer, unsigned& length, int missing, int empty) {
  if (!path) return missing;
  QFile file(QString::fromUtf8(path));
  if (!file.open(QIODevice::ReadOnly)) return missing;
  const QByteArray bytes = file.readAll();
  if (bytes.isEmpty()) return empty;
  delete[] buffer;
  length = static_cast<unsigned>(bytes.size());
  buffer = new unsigned char[length];
  std::memcpy(buffer, bytes.constData(), length);
  return 0;
}

// The update's code for the package's and the writer's programming result.
int programResult(int result) {
  switch (result) {
    case 0: return 0;
    case 3: return GlobalInfo::_FW_SIZE;
    case 4: return GlobalInfo::_FW_APP_ID_PAGE;
    case 5: return GlobalInfo::_FW_APP_PAD_PAGE;
    case 6: return GlobalInfo::_FW_HT;
    case 7: return GlobalInfo::_FW_BLOCK;
    case 8: return GlobalInfo::_FW_ERASE;
    case 9: return GlobalInfo::_FW_CP;
    default: return GlobalInfo::_LOAD_FW;
  }
}

QByteArray imageVersion(const unsigned char* image, unsigned length) {
  QByteArray v;
  for (unsigned i = kImageVersionAt; i < kImageVersionAt + kImageVersionChars && i < length; ++i) {
    const char ch = static_cast<char>(image[i]);
    if (ch == 0 || ch == '\r' || ch == '\n') break;
    v += ch;
  }
  return v;
}

QByteArray trimmedRight(QByteArray s) {
  while (!s.isEmpty() && (s.endsWith(' ') || s.endsWith('\0'))) s.chop(1);
  return s;
}

bool allZero(const unsigned char* bytes, int count) {
  for (int i = 0; i < count; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace

int W35FWUpdater::readRunningMode() {
  const int reported = m_command->Get_Running_Mode_7871();
  m_runningMode = reported == GlobalInfo::get_running_mode_fail ? GlobalInfo::fw_not_support : reported;
  return m_runningMode;
}

void W35FWUpdater::logRunningMode() {
  m_statusText = "Running mode: " + runningModeKey(m_runningMode);
  Log(m_statusText, true);
}

int W35FWUpdater::failUpdate(int code) {
  if (failBlockLogged(code)) Error_Log(static_cast<unsigned>(code));
  return code;
}

void W35FWUpdater::releaseUpdate() {
  releaseCommandObject();
  adoptWriter(nullptr);
  delete m_sorting;
  m_sorting = nullptr;
}

int W35FWUpdater::UpdateFw(char* firmwarePath, char* burnerPath, char* flashInfoCsvPath, char* driveNumber,
                           unsigned consoleSetting, char* powerTowerDrive) {
  m_driveNumber = driveNumber ? QString::fromUtf8(driveNumber) : QString();
  InitLog();
  qDebug().noquote() << "!!!!~~~~~~~~~~~~~~~~~UpdateFw Start";
  if (consoleSetting != 0) return failUpdate(GlobalInfo::_CONSOLE_SETTING_FAIL);
  Log("UpdateFw Start", true);
  m_command = new USBSCSI7871();
  connect(m_command, &USBSCSI7871::emitLog, this, &W35FWUpdater::slot_Log);
  const int result = runUpdate(firmwarePath, burnerPath, flashInfoCsvPath, driveNumber, powerTowerDrive);
  releaseUpdate();
  if (result == 0) Log("END", true);
  return result;
}

int W35FWUpdater::runUpdate(char* firmwarePath, char* burnerPath, char* flashInfoCsvPath, char* driveNumber,
                            char* powerTowerDrive) {
  // Both numbers are checked before any device is opened: a text that is no number must not reach
  // drive 0.
  const bool towerGiven = powerTowerDrive && powerTowerDrive[0] != '\0';
  int number = 0;
  if (!driveNumberOf(driveNumber, number) || (towerGiven && !driveNumberOf(powerTowerDrive, number)))
    return failUpdate(GlobalInfo::_OPEN_HANDLE_FAIL);
  if (towerGiven) {
    if (const int r = openDrive(powerTowerDrive)) return r;
    // The tower's switch results do not decide: the drive's open after it does.
    m_command->USB_switchPowerTower(false);
    Sleep(kTowerOffMs);
    m_command->USB_switchPowerTower(true);
    Sleep(kTowerOnMs);
  }
  // The drive's handle replaces (and closes) the power tower's.
  if (const int r = openDrive(driveNumber)) return r;
  readRunningMode();
  qDebug().noquote() << "!!!!~~~~~~~~~~~~!!!!!!!!" << m_runningMode << runningModeKey(m_runningMode);
  logRunningMode();
  qDebug().noquote() << QDir::currentPath();

  // All three files before the drive's mode is looked at.
  if (const int r = readFile(burnerPath, m_burnerBuffer, m_burnerLength, GlobalInfo::_BURNER_NOT_EXIST,
                             GlobalInfo::_BURNER_LENGTH))
    return failUpdate(r);
  if (const int r = readFile(firmwarePath, m_firmwareBuffer, m_firmwareLength, GlobalInfo::_FW_NOT_EXIST,
                             GlobalInfo::_FW_LENGTH))
    return failUpdate(r);
  if (const int r = readFile(flashInfoCsvPath, m_csvBuffer, m_csvLength, GlobalInfo::_CSV_NOT_EXIST,
                             GlobalInfo::_CSV_LENGTH))
    return failUpdate(r);
  loadFlashRecord(m_csvBuffer, static_cast<long>(m_csvLength));
  // A package the programming step would refuse is refused here, before the drive leaves its
  // firmware and its firmware and banking blocks are erased.
  if (const int r = programResult(CheckPackage(reinterpret_cast<char*>(m_firmwareBuffer), m_firmwareLength)))
    return failUpdate(r);
  if (m_runningMode != GlobalInfo::FW_MODE) return failUpdate(GlobalInfo::_NOT_FW_MODE);
  // The drive names the version it runs in fewer characters than an image's version holds: where
  // that text is the package's already, nothing the drive says afterwards can tell the package's
  // image from the one it runs now, and the update is refused before anything changes.
  if (!readRunningVersion(m_versionBefore)) return failUpdate(GlobalInfo::_READ_VERSION);
  if (m_versionBefore == packageRunningText()) {
    Log(QString("The drive's version text \"%1\" cannot tell the package's image from its own")
            .arg(QString::fromLatin1(m_versionBefore)),
        true);
    return failUpdate(GlobalInfo::_LOAD_FW);
  }

  if (const int r = switchToBulkOnly()) return failUpdate(r);
  Log("-------------- Change to BOT success --------------", true);
  if (jumpBackToBootcode() != 0) return failUpdate(GlobalInfo::_JUMP_BOOT);
  Log("-------------- Jump to BootCode success --------------", true);

  unsigned char ids[fwupdater::kFlashIdBytes] = {};
  m_command->NT_GetFlashExtendID(ids);
  if (allZero(ids, kFlashIdDumpBytes) && allZero(ids + kSecondIdAt, kFlashIdDumpBytes))
    return failUpdate(GlobalInfo::_ID_ISSUE);
  Log("-------------- Flash ID --------------", true);
  m_command->outputBuffer(ids, kFlashIdDumpBytes, true, nullptr);

  return programWithWriter(ids[0] == kHynixMaker);
}

int W35FWUpdater::programWithWriter(bool hynix) {
  adoptWriter(new CuvsISP7871(m_command, kWriterMode));
  m_writer->init(m_command, kWriterMode);
  readRunningMode();
  logRunningMode();
  m_writer->setFWBurner(false);
  m_command->setFWBurner(false);
  if (m_runningMode == GlobalInfo::BURNER_MODE) {
    if (jumpBackToBootcode() != 0) return failUpdate(GlobalInfo::_JUMP_BOOT);
  } else if (m_runningMode != GlobalInfo::BOOTCODE_MODE) {
    return failUpdate(GlobalInfo::_MODE_ISSUE);
  }
  if (m_writer->loadBurner(reinterpret_cast<char*>(m_burnerBuffer), m_burnerLength) != 0)
    return failUpdate(GlobalInfo::_LOAD_BURNER);
  // The burner now runs: the writer takes the flash record and its geometry.
  m_writer->init(m_command, kWriterMode);
  readRunningMode();
  m_statusText = "-------------- Jump to Burner success --------------";
  Log(m_statusText, true);

  unsigned char bank[fwupdater::kEfuseBankBytes] = {};
  if (m_writer->uvs7871ReadEfuse(bank, kChipIdBank) != 0) return failUpdate(GlobalInfo::_READ_EFUSE_FAIL);
  m_chipId.clear();
  for (int i = kChipIdLast; i >= kChipIdFirst; --i) m_chipId += QString::asprintf("%02x", bank[i]);
  m_statusText = QString::asprintf("Chip ID:  %s", m_chipId.toLatin1().constData());
  Log(m_statusText, true);

  initSortingManager();
  std::vector<unsigned char> work(kWorkBytes, 0);
  const FH_Paramater& flash = *m_flashParameters;
  if (hynix) {
    if (GetRetryBuffer(SortingManager::kD1Table, work.data()) != 0) return failUpdate(GlobalInfo::_GET_RRT_D1);
    if (GetRetryBuffer(SortingManager::kD3Table, work.data()) != 0) return failUpdate(GlobalInfo::_GET_RRT_D3);
    copyHynixRetryRecords();
  } else if (flash.bMicronChecked) {
    // The burner keeps the tables it is sent; their results do not stop the update.
    GetSetRetryBuffer(SortingManager::kD1Table, work.data(), false, true);
    GetSetRetryBuffer(SortingManager::kD3Table, work.data(), false, true);
    Log("Set RRT done", true);
  }
  Log("-------------- Get Retry Read Table success --------------", true);

  // A bit that does not read is no set bit: the 3-D page commands would be sent to a flash that
  // may not take them, and the code write would program a 2-D flash with them.
  const int bitA = m_writer->uvs7871ReadEfuse(k3DBitA, true);
  const int bitB = bitA < 0 ? -1 : m_writer->uvs7871ReadEfuse(k3DBitB, true);
  if (bitA < 0 || bitB < 0) {
    Log("E-fuse bits of the 3-D frame read do not read", true);
    return failUpdate(GlobalInfo::_LOAD_BURNER);
  }
  if (bitA != 0 && bitB != 0) {
    m_writer->set3D(true);
    m_writer->CalculatePerFrameDummy(k3DEccClass);
    unsigned char* ap = m_command->Dev_GetApParameter();
    ap[k3DParameterByte] |= k3DParameterBit;
    m_command->ST_Set_Parameter(ap);
  }
  // The scan erases the banking blocks it finds: a record it or the write cannot work from is
  // refused first, with the code that followed the scan (no firmware blocks found with nothing
  // counted, a page size the write does not take).
  if (!m_writer->recordCounts()) {
    Log("The flash record counts no CE, die, block, page a block or plane", true);
    return failUpdate(GlobalInfo::_FW_BLOCK);
  }
  if (!m_writer->recordPageSize()) {
    Log("The flash record gives no page size of whole KiB", true);
    return failUpdate(GlobalInfo::_LOAD_FW);
  }
  // What the scan finds decides below: programming refuses anything but four firmware blocks.
  m_writer->GetFWBlock(false, 0, flash.FlhNumber, 0, flash.DieNumber, 0, static_cast<int>(flash.Block_Per_Die));
  // The end check can only tell the package's image by its text: an image the scan did not reach
  // that carries the same text would pass for it should the drive boot that one instead, so it
  // is looked for before anything is erased, and a block that does not read counts as such.
  bool textShared = false;
  if (m_writer->findTextBeyondScan(packageRunningText(), textShared) != 0 || textShared) {
    Log("Another code block may carry the package's version text", true);
    return failUpdate(GlobalInfo::_LOAD_FW);
  }
  if (const int r = programResult(Load_FW_7871(reinterpret_cast<char*>(m_firmwareBuffer), m_firmwareLength)))
    return failUpdate(r);

  Log("-------------- Program FW success --------------", true);
  unsigned char* ap = m_command->Dev_GetApParameter();
  ap[kProgramParameterByte] = 0;
  m_command->ST_Set_Parameter(ap);
  if (hynix) m_command->ST_HynixTLC16ModeSwitch(0);

  if (m_command->USB_ISPJumpCode(kJumpToFirmware) != 0) return failUpdate(GlobalInfo::_JUMP_BOOT);
  readRunningMode();
  logRunningMode();
  if (m_runningMode != GlobalInfo::FW_MODE) return failUpdate(GlobalInfo::_NOT_FW_MODE);
  if (!runsPackageImage()) return failUpdate(GlobalInfo::_LOAD_FW);

  unsigned char info[fwupdater::kInfoBlockBytes] = {};
  if (m_command->NT_ReadAllInfo(info) != 0) return failUpdate(GlobalInfo::_READ_INFO);
  std::memset(info + kSwitchMarksAt, 0, kSwitchMarks);
  info[kSwitchClearedAt] = m_savedInfoBlock[kSwitchClearedAt];
  if (m_command->NT_WriteInfoBlock(info) != 0) return failUpdate(GlobalInfo::_WRITE_INFO);
  m_command->SyncCache();
  Sleep(kAfterSyncMs);
  Log("-------------- Update FW success --------------", true);
  return 0;
}

bool W35FWUpdater::readRunningVersion(QByteArray& running) {
  std::vector<unsigned char> page(kFirmwareVersionPageBytes, 0);
  if (m_command->NT_ReadFWVersion(m_command, 0, page.data()) != 0) {
    Log("The running firmware's version does not read", true);
    return false;
  }
  running =
      trimmedRight(QByteArray(reinterpret_cast<const char*>(page.data() + kRunningVersionAt), kRunningVersionChars));
  return true;
}

QByteArray W35FWUpdater::packageRunningText() const {
  return trimmedRight(imageVersion(m_firmwareBuffer, m_firmwareLength).left(kRunningVersionChars));
}

bool W35FWUpdater::runsPackageImage() {
  QByteArray running;
  if (!readRunningVersion(running)) return false;
  const QByteArray wanted = packageRunningText();
  // The text before the update differed from the package's (the update refuses a package it
  // cannot tell apart): the same text now is the package's image.
  if (running == wanted && m_versionBefore != wanted) return true;
  // A drive whose new blocks do not boot falls back to an old one: it still runs, on the old code.
  Log(QString("The drive runs \"%1\", not the package's \"%2\"")
          .arg(QString::fromLatin1(running), QString::fromLatin1(wanted)),
      true);
  return false;
}

void W35FWUpdater::copyHynixRetryRecords() {
  const FH_Paramater& flash = *m_flashParameters;
  for (int channel = 0; channel < flash.ChannelNumber; ++channel)
    for (int die = 0; die < flash.DieNumber; ++die)
      for (int ce = 0; ce < flash.FlhNumber; ++ce) {
        const int logical = m_sorting->GetLogicalCEByPhy(0, ce, die, channel);
        const unsigned char* d3 = m_sorting->GetRetryTable(logical, SortingManager::kD3Table);
        const unsigned char* d1 = m_sorting->GetRetryTable(logical, SortingManager::kD1Table);
        // A logical CE past the areas' room is left out rather than written past them.
        if (!d1 || !d3 || logical < 0 || (logical + 1) * kD3RecordBytes > static_cast<int>(sizeof m_d3RetryTables))
          continue;
        std::memcpy(m_d3RetryTables + kD3RecordBytes * logical, d3 + kRetryRecordAt, kD3RecordBytes);
        std::memcpy(m_d1RetryTables + kD1RecordBytes * logical, d1 + kRetryRecordAt, kD1RecordBytes);
      }
}

int W35FWUpdater::switchToBulkOnly() {
  Log("-------------- Switch to BOT --------------", true);
  unsigned char info[fwupdater::kInfoBlockBytes] = {};
  if (m_command->NT_ReadAllInfo(info) != 0) return GlobalInfo::_READ_INFO;
  // The block as the drive had it: the final write gives the drive back its own byte 1331.
  std::memcpy(m_savedInfoBlock, info, sizeof m_savedInfoBlock);
  const bool n28 = m_flashParameters && m_flashParameters->bN28;
  qDebug().noquote() << "is N28" << n28;

  bool needed = false;
  if (n28) {
    Log("n28", true);
    readRunningMode();
    unsigned char pages[fwupdater::kInquiryBufferBytes] = {};
    if (m_command->NT_InquiryPageCode(pages) != 0) return GlobalInfo::_INQUIRY_PAGE_CODE;
    needed = pages[kSwitchPageAt] == kSwitchPage;
  } else {
    Log("not n28", true);
    unsigned char version[kVersionPageBytes] = {};
    if (m_command->NT_ReadVersionPage_All(version) != 0) return GlobalInfo::_READ_VERSION;
    needed = version[kVersionSwitchAt] != 0;
  }
  Log(needed ? "1" : "0", true);

  if (needed) {
    Log("-------------- Need to relink to BOT --------------", true);
    info[kSwitchClearedAt] = 0;
    std::memset(info + kSwitchMarksAt, kSwitchMark, kSwitchMarks);
    if (m_command->NT_WriteInfoBlock(info) != 0) return GlobalInfo::_WRITE_INFO;
    if (m_command->NT_ReadAllInfo(info) != 0) return GlobalInfo::_READ_INFO;
    if (info[kSwitchMarksAt + 1] != kSwitchMark) return GlobalInfo::_NOT_BOT;
    if (uvsReLink(kRelinkValue) != 0) return GlobalInfo::_RELINK;
  }

  // The drive must now report the bulk-only transport.
  if (m_flashParameters && m_flashParameters->bMicronChecked) {
    unsigned char version[kVersionPageBytes] = {};
    if (m_command->NT_ReadVersionPage_All(version) != 0) return GlobalInfo::_READ_VERSION;
    return 0;
  }
  unsigned char pages[fwupdater::kInquiryBufferBytes] = {};
  if (m_command->NT_InquiryPageCode(pages) != 0) return GlobalInfo::_INQUIRY_PAGE_CODE;
  return pages[kSwitchPageAt] == kSwitchPage ? GlobalInfo::_CHANGE_BOT : 0;
}
