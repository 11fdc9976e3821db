/*
 * Builds the data folder's path from the environment on each call; nothing is created on disk.
 */
#include "AppFolders.h"

#include <QDir>
#include <vector>

#include "platform/win32.h"

QString environmentText(const QString& name) {
  const std::wstring wideName = name.toStdWString();
  const DWORD need = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (need == 0) return QString();
  std::vector<wchar_t> buffer(need);
  const DWORD got = GetEnvironmentVariableW(wideName.c_str(), buffer.data(), need);
  // The first call counts the closing NUL, this one does not: "C:\x" needs 5, gets 4. A larger
  // result means the value grew between the calls.
  if (got == 0 || got >= need) return QString();
  return QString::fromWCharArray(buffer.data(), static_cast<int>(got));
}

QString programDataFolder() {
  return QDir::fromNativeSeparators(environmentText(QStringLiteral("AppData"))) +
         QStringLiteral("/Velmora/Velmora SSD Quillstone 2.0");
}
