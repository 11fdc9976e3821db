#include "ShellTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>

#include "AppSettings.h"
#include "DataStorage.h"
#include "Intervals.h"
#include "QuillstoneController.h"
#include "SupportedDevices.h"
#include "XmlSettingsFormat.h"

namespace {

// The program gives a whole rescan 12 s before it calls the drives hung and says so in a dialog.
// On a loaded test machine under the sanitizers the simulated drives are only slow, and that
// dialog would stand in front of whatever the case waits for; the cases that test the guard set
// their own.
const Intervals::Override kPatientRescanGuard(Intervals::ScanCoolDown, 10 * 60 * 1000);

}  // namespace

namespace shelltest {

bool waitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

Notification* noticeWithId(quint64 id) {
  NotificationListModel& history = NotificationsController::instance()->history();
  for (int i = 0; i < history.count(); ++i)
    if (history.at(i)->id() == id) return history.at(i);
  return nullptr;
}

QString noticeText(const Notification* n) {
  auto* content = n ? qobject_cast<NotificationContent*>(n->content()) : nullptr;
  return content ? content->message() : QString();
}

StorageApi::sPartEntry partition(char letter, const std::wstring& typeName, uint64_t sectors, const std::wstring& label,
                                 uint64_t usedBytes) {
  StorageApi::sPartEntry e;
  e.name = typeName;
  e.sectors = sectors;
  e.length = sectors * 512;
  e.volume.letter = letter;
  e.volume.label = label;
  e.volume.capacity = sectors * 512;
  e.volume.used = usedBytes;
  e.volume.bitLocker = 4;
  if (typeName == L"Basic data partition") {
    // GPT basic data type EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 as it lies in the table.
    e.isGpt = 1;
    e.typeId = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  }
  return e;
}

StorageApi::sDriveInfo record(uint32_t number, const std::string& model, uint8_t bus, const std::string& spec,
                              const std::string& transferMode) {
  StorageApi::sDriveInfo r;
  r.index = number;
  r.name = "\\\\.\\PhysicalDrive" + std::to_string(number);
  r.identify.model = model;
  r.identify.serial = "SN" + std::to_string(number);
  r.identify.firmware = "FW" + std::to_string(number);
  r.identify.capacity = 1000000;
  r.busType = bus;
  r.specVersion = spec;
  r.transferMode = transferMode;
  r.temperature = 35;
  r.lifeLeft = 98;
  r.totalWritten = 1ull << 31;
  return r;
}

void storeHolds(const std::vector<StorageApi::sDriveInfo>& records) {
  DataStorage::instance()->clearDrives();
  for (const auto& r : records) DataStorage::instance()->updateFromScan(r);
}

void keepDownloadsLocal() {
  AppSettings here;  // the settings folder of this machine
  QSettings file(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
  file.setValue(QStringLiteral("DownloadSettings/download_host"), QStringLiteral("localhost:1"));
}

StoreFixture::StoreFixture() : machine_([](sim::MachineBuilder&) {}) {
  clearSupportedDevices();
  QuillstoneController::instance()->drivesModel()->resetDrives();
  DataStorage::instance()->clearDrives();
}

StoreFixture::~StoreFixture() {
  // The list models go first: their rows must not outlive the records they were read from.
  QuillstoneController::instance()->drivesModel()->resetDrives();
  DataStorage::instance()->clearDrives();
  QuillstoneController::instance()->drivesModel()->resetDrives();
  clearSupportedDevices();
}

}  // namespace shelltest
