/*
 * Maps slash-separated setting names onto registry keys and values, and QVariants onto registry
 * types and back. The constructor splits the path into a root handle and a base key; each access
 * then joins base, current groups and key into a key path and a value name, opens that key in the
 * chosen 32-bit or 64-bit view, does its work and closes it. No handle is kept between calls, so
 * the object's state is the location, the group stack and the status. Reads that find nothing
 * return the default, while failed writes set the status. What encode writes, decode must be able
 * to read.
 */
#include "RegistrySettings.h"

#include <QByteArray>
#include <QLocale>
#include <QtEndian>
#include <cstring>
#include <vector>

namespace {

// Qt's key rules: '\' and '/' separate groups, repeated separators count once, and separators at
// the ends are ignored.
QStringList splitKey(const QString& key) {
  // "/A\B//C" gives A, B, C; an empty text or one of separators alone gives an empty list.
  QString k = key;
  k.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return k.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

std::wstring joinNames(const QStringList& names) {
  return names.join(QLatin1Char('\\')).toStdWString();
}

// The result is counted in bytes: with a 2-byte wchar_t, "ab" with its terminator takes 6. An
// empty text without one gives no bytes.
std::vector<BYTE> wideBytes(const QString& text, bool terminated) {
  std::wstring wide = text.toStdWString();
  if (terminated) wide.push_back(L'\0');
  std::vector<BYTE> out(wide.size() * sizeof(wchar_t));
  if (!out.empty()) std::memcpy(out.data(), wide.data(), out.size());
  return out;
}

QString wideText(const std::vector<BYTE>& data) {
  // The division drops an incomplete character at the end of the data. Zeros are kept, since the
  // callers split or cut at them.
  std::wstring wide(data.size() / sizeof(wchar_t), L'\0');
  if (!wide.empty()) std::memcpy(&wide[0], data.data(), wide.size() * sizeof(wchar_t));
  return QString::fromStdWString(wide);
}

// Qt keeps texts beginning with '@' apart from its own "@Type(...)" forms by doubling the '@'.
QString escapedText(const QString& text) {
  return text.startsWith(QLatin1Char('@')) ? QLatin1Char('@') + text : text;
}

// "@@x" comes back as "@x". A real text "@Invalid()" was stored as "@@Invalid()", so the bare form
// can only mean an invalid value. Other texts with a single '@' are returned unchanged.
QVariant unescapedText(const QString& text) {
  if (text.startsWith(QLatin1String("@@"))) return text.mid(1);
  if (text == QLatin1String("@Invalid()")) return QVariant();
  return text;
}

// The type starts as REG_SZ, so the branches of encode that write text fill in the data alone.
struct Encoded {
  DWORD type = REG_SZ;
  std::vector<BYTE> data;
};

Encoded encode(const QVariant& value) {
  Encoded e;
  switch (static_cast<QMetaType::Type>(value.userType())) {
    case QMetaType::Int:
    case QMetaType::UInt: {
      // Signed and unsigned share the same 32 bits: -1 is stored as 0xFFFFFFFF and decode turns it
      // back into -1.
      const quint32 v = value.toUInt();
      e.type = REG_DWORD;
      e.data.assign(reinterpret_cast<const BYTE*>(&v), reinterpret_cast<const BYTE*>(&v) + sizeof v);
      return e;
    }
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
      const qint64 v = value.toLongLong();
      e.type = REG_QWORD;
      e.data.assign(reinterpret_cast<const BYTE*>(&v), reinterpret_cast<const BYTE*>(&v) + sizeof v);
      return e;
    }
    case QMetaType::QByteArray: {
      const QByteArray bytes = value.toByteArray();
      e.type = REG_BINARY;
      e.data.assign(bytes.constBegin(), bytes.constEnd());
      return e;
    }
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
      const QStringList list = value.toStringList();
      bool representable = true;
      // In a REG_MULTI_SZ an empty text marks the end of the list and a zero separates texts, so
      // either one inside an element would cut or split the list on reading.
      for (const auto& s : list) representable &= !s.isEmpty() && !s.contains(QChar::Null);
      if (representable) {
        e.type = REG_MULTI_SZ;
        for (const auto& s : list) {
          const auto part = wideBytes(s, true);
          e.data.insert(e.data.end(), part.begin(), part.end());
        }
        // The closing empty text: "a", "b" becomes a, 0, b, 0, 0. An empty list is this single
        // zero.
        const auto end = wideBytes(QString(), true);
        e.data.insert(e.data.end(), end.begin(), end.end());
        return e;
      }
      break;
    }
    case QMetaType::Bool:
      e.data = wideBytes(value.toBool() ? QStringLiteral("true") : QStringLiteral("false"), true);
      return e;
    case QMetaType::Double:
    case QMetaType::Float:
      // Uses the fewest digits that still read back as the same double, so 0.1 is stored as "0.1".
      e.data = wideBytes(QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest), true);
      return e;
    default:
      break;
  }
  // An invalid variant matches no case above; the marker keeps it distinct from an empty text.
  if (!value.isValid()) {
    e.data = wideBytes(QStringLiteral("@Invalid()"), true);
    return e;
  }
  e.data = wideBytes(escapedText(value.toString()), true);
  return e;
}

// Numbers of an unexpected size and types without a case of their own are not rejected: they leave
// the switch and come back as raw bytes.
QVariant decode(DWORD type, const std::vector<BYTE>& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      const QString text = wideText(data);
      // Text data may lack its terminator; indexOf then gives -1, for which left() returns the
      // whole text.
      return unescapedText(text.left(text.indexOf(QChar::Null)));
    }
    case REG_MULTI_SZ: {
      QStringList list = wideText(data).split(QChar::Null);
      // The list ends at its first empty text (the terminating zeros).
      const int end = list.indexOf(QString());
      // a, 0, b, 0, 0 splits into "a", "b", "", "", so the first empty text is at 2 and two
      // entries remain. Without an empty text the whole list is kept.
      if (end >= 0) list = list.mid(0, end);
      return list;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
      if (data.size() != 4) break;
      quint32 v;
      std::memcpy(&v, data.data(), 4);
      if (type == REG_DWORD_BIG_ENDIAN) v = qFromBigEndian(v);
      // Values from 0x80000000 up come out negative.
      return static_cast<int>(v);
    }
    case REG_QWORD: {
      if (data.size() != 8) break;
      qint64 v;
      std::memcpy(&v, data.data(), 8);
      return v;
    }
    default:
      break;
  }
  return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()));
}

struct RootName {
  const char* longName;
  const char* shortName;
  HKEY key;
};

}  // namespace

// "hklm/Software/X" gives the root HKEY_LOCAL_MACHINE and the base Software, X. The first name is
// dropped whether or not it is a known root; with an unknown one root_ stays null, so reads give
// defaults and setValue fails.
RegistrySettings::RegistrySettings(const QString& path, Format format) {
  const RootName roots[] = {
      {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE},   {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
      {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},     {"HKEY_USERS", "HKU", HKEY_USERS},
      {"HKEY_CURRENT_CONFIG", "HKCC", HKEY_CURRENT_CONFIG},
  };
  QStringList names = splitKey(path);
  if (!names.isEmpty()) {
    for (const auto& r : roots) {
      if (names.front().compare(QLatin1String(r.longName), Qt::CaseInsensitive) == 0 ||
          names.front().compare(QLatin1String(r.shortName), Qt::CaseInsensitive) == 0) {
        root_ = r.key;
        break;
      }
    }
    names.removeFirst();
  }
  if (!root_) status_ = QSettings::AccessError;
  base_ = names;
  view_ = format == Registry32Format ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
}

void RegistrySettings::beginGroup(const QString& prefix) {
  // An empty prefix is pushed too, so that every beginGroup has its own entry for endGroup to
  // remove.
  groups_.append(splitKey(prefix).join(QLatin1Char('/')));
}

void RegistrySettings::endGroup() {
  if (!groups_.isEmpty()) groups_.removeLast();
}

QString RegistrySettings::group() const {
  QStringList nonEmpty = groups_;
  nonEmpty.removeAll(QString());
  return nonEmpty.join(QLatin1Char('/'));
}

// With base Software\X, group "a/b" and key "c/d", the key path is Software\X\a\b\c and the name
// is d.
RegistrySettings::Location RegistrySettings::locate(const QString& key) const {
  QStringList names = base_ + splitKey(group()) + splitKey(key);
  Location l;
  // An empty key must not take a name, or the last part of the group would be mistaken for a
  // value.
  if (!splitKey(key).isEmpty()) l.name = names.takeLast().toStdWString();
  l.keyPath = joinNames(names);
  return l;
}

// The caller closes the handle. A missing key is an ordinary result and gives null silently; other
// errors are logged as well.
HKEY RegistrySettings::openKey(const std::wstring& keyPath, REGSAM access) const {
  if (!root_) return nullptr;
  HKEY h = nullptr;
  const LSTATUS rc = RegOpenKeyExW(root_, keyPath.c_str(), 0, access | view_, &h);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    qWarning("RegistrySettings: opening key \"%s\" failed with error %ld",
             qUtf8Printable(QString::fromStdWString(keyPath)), static_cast<long>(rc));
  return rc == ERROR_SUCCESS ? h : nullptr;
}

QStringList RegistrySettings::childGroups() const {
  QStringList out;
  HKEY h = openKey(locate(QString()).keyPath, KEY_READ);
  if (!h) return out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];  // key names have at most 255 characters
    // Holds the buffer size on entry and the name's length on return, so it has to be reset on
    // each turn.
    DWORD chars = 256;
    if (RegEnumKeyExW(h, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.append(QString::fromWCharArray(name, static_cast<int>(chars)));
  }
  RegCloseKey(h);
  return out;
}

QStringList RegistrySettings::childKeys() const {
  QStringList out;
  HKEY h = openKey(locate(QString()).keyPath, KEY_READ);
  if (!h) return out;
  std::vector<wchar_t> name(16384);  // value names have at most 16383 characters
  for (DWORD i = 0;; ++i) {
    DWORD chars = static_cast<DWORD>(name.size());
    if (RegEnumValueW(h, i, name.data(), &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // A zero length is the key's default value, which has no name to list.
    if (chars) out.append(QString::fromWCharArray(name.data(), static_cast<int>(chars)));
  }
  RegCloseKey(h);
  return out;
}

bool RegistrySettings::contains(const QString& key) const {
  const Location l = locate(key);
  HKEY h = openKey(l.keyPath, KEY_QUERY_VALUE);
  if (!h) return false;
  // Asks for neither type nor data, only whether the value exists. A sub-key of that name does not
  // count.
  const bool found = RegQueryValueExW(h, l.name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(h);
  return found;
}

QVariant RegistrySettings::value(const QString& key, const QVariant& defaultValue) const {
  const Location l = locate(key);
  HKEY h = openKey(l.keyPath, KEY_QUERY_VALUE);
  if (!h) return defaultValue;
  DWORD type = 0, size = 0;
  std::vector<BYTE> data;
  // Without a buffer this call reports just the type and the size in bytes.
  LSTATUS rc = RegQueryValueExW(h, l.name.c_str(), nullptr, &type, nullptr, &size);
  // The value may grow between the two calls; ask again with the new size.
  while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    data.resize(size);
    rc = RegQueryValueExW(h, l.name.c_str(), nullptr, &type, data.data(), &size);
    if (rc == ERROR_SUCCESS) {
      // The value may also have shrunk; the size now tells how many bytes were really filled.
      data.resize(size);
      break;
    }
  }
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    qWarning("RegistrySettings: reading \"%s\" failed with error %ld", qUtf8Printable(key), static_cast<long>(rc));
  // The default stands in only when reading fails; a stored "@Invalid()" gives an invalid variant
  // instead.
  return rc == ERROR_SUCCESS ? decode(type, data) : defaultValue;
}

// A change that did not reach the registry: the caller sees it in status(), the log tells why.
void RegistrySettings::failed(const char* what, const QString& key, LSTATUS rc) const {
  // Nothing resets the status, so one failure stays visible after later successful writes.
  status_ = QSettings::AccessError;
  qWarning("RegistrySettings: %s of \"%s\" failed with error %ld", what, qUtf8Printable(key), static_cast<long>(rc));
}

void RegistrySettings::setValue(const QString& key, const QVariant& value) {
  const Location l = locate(key);
  // An empty key is refused here, so the default value of a key cannot be written.
  if (!root_ || l.name.empty()) {
    failed("writing", key, ERROR_INVALID_PARAMETER);
    return;
  }
  HKEY h = nullptr;
  // Opens the key or creates it along with any missing parents, so a first write needs no
  // preparation.
  LSTATUS rc = RegCreateKeyExW(root_, l.keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | view_,
                               nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) {
    failed("writing", key, rc);
    return;
  }
  const Encoded e = encode(value);
  rc = RegSetValueExW(h, l.name.c_str(), 0, e.type, e.data.data(), static_cast<DWORD>(e.data.size()));
  if (rc != ERROR_SUCCESS) failed("writing", key, rc);
  RegCloseKey(h);
}

void RegistrySettings::remove(const QString& key) {
  const Location l = locate(key);
  HKEY h = openKey(l.keyPath, KEY_ALL_ACCESS);
  // When the key does not exist there is nothing to take out.
  if (!h) return;
  auto check = [&](LSTATUS rc) {
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) failed("removing", key, rc);
  };
  if (l.name.empty()) {
    // With a null name the contents of the key go but the key itself stays.
    check(RegDeleteTreeW(h, nullptr));
  } else {
    // A value and a sub-key may share a name, so both are tried; check accepts that either one is
    // absent.
    check(RegDeleteValueW(h, l.name.c_str()));
    check(RegDeleteTreeW(h, l.name.c_str()));
  }
  RegCloseKey(h);
}
