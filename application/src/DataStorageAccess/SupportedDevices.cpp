#include "SupportedDevices.h"

#include <QDebug>
#include <QDir>

#include <mutex>
#include <string>

#include "RegistrySettings.h"
#include "platform/win32.h"

namespace {

const char kUninstallPath[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const char kProductKey[] = "Velmora SSD Quillstone 2.0";
const char kFileName[] = "Qsten2SDL";
constexpr char kTerminator = '?';

// The list is filled on the GUI thread and read by the scan threads (a standard mutex, whose
// ordering the thread checker follows).
std::mutex g_lock;
QList<SupportedDevice> g_devices;

QString cacheFile(const QString& folder) {
  const QString base = folder.isEmpty() ? QDir::currentPath() : folder;
  return base + QLatin1Char('\\') + QLatin1String(kFileName);
}

bool readCacheFile(const QString& path, QByteArray* bytes) {
  HANDLE file = CreateFileA(path.toLocal8Bit().constData(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD high = 0;
  const DWORD low = GetFileSize(file, &high);
  const qint64 size = (static_cast<qint64>(high) << 32) | low;
  bool ok = low != INVALID_FILE_SIZE || GetLastError() == NO_ERROR;
  if (ok && size > kSupportedDevicesMaxFileBytes) {
    qWarning() << "Supported-device cache too large, not read:" << path << size << "bytes";
    ok = false;
  }
  if (ok) {
    bytes->resize(static_cast<int>(size));
    DWORD read = 0;
    ok = bytes->isEmpty() || (ReadFile(file, bytes->data(), static_cast<DWORD>(bytes->size()), &read, nullptr) &&
                              read == static_cast<DWORD>(bytes->size()));
  }
  CloseHandle(file);
  return ok;
}

}  // namespace

QList<SupportedDevice> supportedDevices() {
  std::lock_guard<std::mutex> locker(g_lock);
  return g_devices;
}

void clearSupportedDevices() {
  std::lock_guard<std::mutex> locker(g_lock);
  g_devices.clear();
}

void setSupportedDevices(const QStringList& models) {
  std::lock_guard<std::mutex> locker(g_lock);
  for (const QString& model : models) {
    const bool reduced = model.contains(QLatin1String("QRZ")) || model.contains(QLatin1String("KLU"));
    g_devices.append({model, reduced ? 253u : 255u});
  }
}

bool parseSupportedDevice(const QByteArray& record, SupportedDevice* device) {
  QString text;
  text.reserve(record.size());
  for (char byte : record) {
    const int code = static_cast<int8_t>(byte) + kSupportedDeviceShift;
    if (code < 0x20 || code > 0x7E) {
      qWarning() << "Supported-device record skipped: a byte outside the shift range" << record.toHex();
      return false;
    }
    text.append(QChar(code));
  }
  const QStringList parts = text.split(QLatin1Char('-'));
  if (parts.size() < 2) {
    qWarning() << "Supported-device record skipped: no level" << text;
    return false;
  }
  if (parts[0].isEmpty()) {
    qWarning() << "Supported-device record skipped: empty model" << text;
    return false;
  }
  bool number = false;
  const qulonglong level = parts[1].toULongLong(&number, 10);
  if (!number || !parts[1].at(0).isDigit()) {
    qWarning() << "Supported-device record skipped: the level is not a number" << text;
    return false;
  }
  device->model = parts[0];
  device->level = static_cast<uint32_t>(level & 0xFF);
  return true;
}

void loadSupportedDevices(const QString& folder) {
  clearSupportedDevices();
  QByteArray bytes;
  if (!readCacheFile(cacheFile(folder), &bytes)) return;
  QList<SupportedDevice> loaded;
  for (const QByteArray& record : bytes.split(kTerminator)) {
    if (record.size() < 2) continue;
    SupportedDevice device;
    if (parseSupportedDevice(record, &device)) loaded.append(device);
  }
  std::lock_guard<std::mutex> locker(g_lock);
  g_devices.append(loaded);
}

void saveSupportedDevices(const QString& folder) {
  const QList<SupportedDevice> devices = supportedDevices();
  if (devices.isEmpty()) return;
  QByteArray bytes;
  for (const SupportedDevice& d : devices) {
    const QString text = d.model + QLatin1Char('-') + QString::number(d.level);
    for (QChar c : text) bytes.append(static_cast<char>(static_cast<uint8_t>(c.unicode() - kSupportedDeviceShift)));
    bytes.append(kTerminator);
  }
  const QString path = cacheFile(folder);
  HANDLE file = CreateFileA(path.toLocal8Bit().constData(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    qWarning() << "Supported-device cache cannot be written:" << path;
    return;
  }
  DWORD written = 0;
  if (!WriteFile(file, bytes.constData(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != static_cast<DWORD>(bytes.size())) {
    qWarning() << "Supported-device cache write failed:" << path;
  }
  CloseHandle(file);
}

QString installFolder() {
  RegistrySettings uninstall(QLatin1String(kUninstallPath), RegistrySettings::Registry64Format);
  for (const QString& key : uninstall.childGroups()) {
    if (key.compare(QLatin1String(kProductKey), Qt::CaseInsensitive) == 0) {
      uninstall.beginGroup(key);
      return uninstall.value(QStringLiteral("InstallLocation")).toString();
    }
  }
  return QString();
}

void initSupportedDevices() {
  const QString folder = installFolder();
  if (supportedDevices().isEmpty()) {
    loadSupportedDevices(folder);
  } else {
    saveSupportedDevices(folder);
  }
}
