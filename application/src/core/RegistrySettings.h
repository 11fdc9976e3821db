// QSettings-style access to the registry, for the places that Qt reaches through its native and
// 32/64-bit registry formats, which Qt has on Windows only. Built on the registry functions of
// "platform/win32.h", so it behaves the same on Windows and over the simulated machine.
//
// Values are stored as Qt stores them on Windows: a text, a boolean ("true"/"false") or a number
// with a fraction as REG_SZ, a 32-bit integer as REG_DWORD, a 64-bit one as REG_QWORD, a list of
// non-empty texts as REG_MULTI_SZ, bytes as REG_BINARY. Reading gives a text, an int, a qint64, a
// QStringList or a QByteArray. Writes reach the registry at once; there is nothing to sync.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "platform/win32.h"

class RegistrySettings {
 public:
  enum Format {
    NativeFormat,      // the program's own view: the 64-bit one
    Registry32Format,  // the 32-bit view (HKLM\SOFTWARE\WOW6432Node)
    Registry64Format,
  };

  // `path` begins with a root key ("HKEY_LOCAL_MACHINE" or "HKLM", "HKEY_CURRENT_USER" or "HKCU",
  // "HKEY_CLASSES_ROOT" or "HKCR", "HKEY_USERS" or "HKU"), then the key path with '\' or '/'.
  RegistrySettings(const QString& path, Format format = NativeFormat);

  // Keys below take '/' (or '\') between group and name, relative to the current group.
  void beginGroup(const QString& prefix);
  void endGroup();
  QString group() const;

  QStringList childGroups() const;  // the sub-keys of the current group
  QStringList childKeys() const;    // its named values
  bool contains(const QString& key) const;
  QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const;
  void setValue(const QString& key, const QVariant& value);
  // Removes the value and the sub-key of that name; an empty key empties the current group.
  void remove(const QString& key);

  // AccessError once the root was not understood or a write failed.
  QSettings::Status status() const { return status_; }

 private:
  struct Location {
    std::wstring keyPath;  // below the root, '\' separated
    std::wstring name;     // the value name (empty: the key itself)
  };
  Location locate(const QString& key) const;
  HKEY openKey(const std::wstring& keyPath, REGSAM access) const;
  void failed(const char* what, const QString& key, LSTATUS rc) const;

  HKEY root_ = nullptr;
  REGSAM view_ = 0;
  QStringList base_;    // the key path of `path`
  QStringList groups_;  // one entry per beginGroup, each possibly holding several names
  mutable QSettings::Status status_ = QSettings::NoError;
};
