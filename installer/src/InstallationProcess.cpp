#include "InstallationProcess.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QMetaObject>

#include <zip.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "AppFolders.h"
#include "ChildProcess.h"
#include "DataMiningMgr.h"
#include "InstallationController.h"
#include "MParticleClient.h"
#include "PayloadDigest.h"
#include "RegistrySettings.h"
#include "Sha256.h"
#include "platform/win32.h"

namespace {

InstallationProcess* g_process = nullptr;

const char kUninstallRoot[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const char kLinkName[] = "Velmora SSD Quillstone 2.0.lnk";
const char kContact[] = "Velmora <support@velmora.com>";
constexpr int kToolWaitMs = 30000;
constexpr int kFailedWaitBudget = 255;
constexpr qint64 kNeededBytes = 157286400;  // 150 MiB: more than this must be free
constexpr int kLastUnsupportedBuild = 19043;
// How long an update waits for its old folder to be let go of, and how often it looks again.
constexpr int kHeldWaitMs = 10000;
constexpr int kHeldPollMs = 100;

// One step of the work on the installation's folders: a file call that a moment's holder refuses
// (a scanner that opened a just-unpacked file, a program that was asked to quit) is tried again
// for the same bounded time as the move out of the old folder, then given up.
class Patience {
 public:
  // Whether the call that failed with `error` is worth another try, after a pause.
  bool again(DWORD error) {
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION) return false;
    if (waited_ >= kHeldWaitMs) return false;
    Sleep(kHeldPollMs);
    waited_ += kHeldPollMs;
    return true;
  }

 private:
  int waited_ = 0;
};

// `call` (true on success, the last error set otherwise) until it succeeds, or once without
// `patience`; false with its last error.
template <typename Call>
bool patiently(Patience* patience, Call call) {
  for (;;) {
    if (call()) return true;
    const DWORD error = GetLastError();
    if (!patience || !patience->again(error)) {
      SetLastError(error);
      return false;
    }
  }
}

QDebug log() {
  return qDebug().noquote() << "[Installing]";
}

InstallationController* controller() {
  return InstallationController::instance(0);
}

std::wstring wide(const QString& s) {
  return s.toStdWString();
}

// The text form of a path's folder separator: Windows paths of the machine take '\', host
// folders of the simulated machine '/'.
QChar separatorOf(const QString& path) {
  return path.contains(QLatin1Char('\\')) || (path.size() > 1 && path.at(1) == QLatin1Char(':')) ? QLatin1Char('\\')
                                                                                                 : QLatin1Char('/');
}

QString joined(const QString& folder, const QString& name) {
  if (folder.endsWith(QLatin1Char('\\')) || folder.endsWith(QLatin1Char('/'))) return folder + name;
  return folder + separatorOf(folder) + name;
}

bool isFolder(const QString& path) {
  const DWORD a = GetFileAttributesW(wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Every missing folder on the way, through the layer's folder calls; `made` gets the folders made,
// the deepest first.
bool makeFolders(const QString& path, QStringList* made = nullptr) {
  if (path.isEmpty()) return false;
  QString prefix;
  int i = 0;
  if (path.startsWith(QLatin1Char('/'))) {
    prefix = QStringLiteral("/");
    i = 1;
  } else if (path.size() >= 2 && path.at(1) == QLatin1Char(':')) {
    prefix = path.left(2) + QLatin1Char('\\');
    i = 3;
  }
  const QStringList parts = path.mid(i).split(QRegularExpression(QStringLiteral("[\\\\/]")), Qt::SkipEmptyParts);
  for (const QString& part : parts) {
    prefix = prefix.isEmpty() || prefix.endsWith(QLatin1Char('\\')) || prefix.endsWith(QLatin1Char('/'))
                 ? prefix + part
                 : prefix + separatorOf(path) + part;
    if (isFolder(prefix)) continue;
    if (!CreateDirectoryW(wide(prefix).c_str(), nullptr) && !isFolder(prefix)) return false;
    if (made) made->prepend(prefix);
  }
  return true;
}

QString withoutTrailingSeparators(QString folder) {
  while (folder.size() > 1 && (folder.endsWith(QLatin1Char('\\')) || folder.endsWith(QLatin1Char('/')))) folder.chop(1);
  return folder;
}

// The name Windows gives the folder `folder` leads to, links followed, without the long-path prefix
// and trailing separators; empty, with the error set, when it cannot be opened.
QString finalFolderName(const QString& folder) {
  HANDLE h = CreateFileW(wide(folder).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::vector<wchar_t> text(MAX_PATH + 1);
  DWORD length = GetFinalPathNameByHandleW(h, text.data(), static_cast<DWORD>(text.size()), VOLUME_NAME_DOS);
  if (length >= text.size()) {
    text.resize(length + 1);
    length = GetFinalPathNameByHandleW(h, text.data(), static_cast<DWORD>(text.size()), VOLUME_NAME_DOS);
  }
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (length == 0 || length >= text.size()) {
    SetLastError(error == ERROR_SUCCESS ? ERROR_PATH_NOT_FOUND : error);
    return {};
  }
  QString path = QString::fromWCharArray(text.data(), static_cast<int>(length));
  // The long-path prefix the call puts first is no part of the folder's name as a user reads it.
  if (path.startsWith(QLatin1String("\\\\?\\UNC\\"), Qt::CaseInsensitive))
    path = QStringLiteral("\\\\") + path.mid(8);
  else if (path.startsWith(QLatin1String("\\\\?\\")) && path.size() >= 6 && path.at(5) == QLatin1Char(':'))
    path = path.mid(4);
  return withoutTrailingSeparators(path);
}

// The folder that holds the installation's files: the target itself, or, where the target is a
// directory link (a junction, a symbolic link), the folder it leads to, so that the folder the
// user reaches by the chosen path is the one updated and the link stays. The new files are
// unpacked and the old ones set aside beside that folder: a folder moves only within its volume.
// Empty, with the error set, when the link leads nowhere that can be opened, or to a folder that
// is more than an installation's: a drive's or share's root, which can be neither set aside nor
// replaced, or a folder around the link, which would take the link and all else in it along.
QString filesFolder(const QString& target) {
  const QString folder = withoutTrailingSeparators(target);
  const DWORD a = GetFileAttributesW(wide(folder).c_str());
  if (a == INVALID_FILE_ATTRIBUTES || (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
                                          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return folder;
  const QString path = finalFolderName(folder);
  if (path.isEmpty()) return {};
  const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
  const bool driveRoot = clean.size() >= 2 && clean.size() <= 3 && clean.at(1) == QLatin1Char(':');
  const bool shareRoot = clean.startsWith(QLatin1String("//")) && clean.count(QLatin1Char('/')) <= 3;
  // The link's own folder named as Windows names it, so that both names compare.
  const int cut = std::max(folder.lastIndexOf(QLatin1Char('\\')), folder.lastIndexOf(QLatin1Char('/')));
  const QString parent = cut > 0 ? finalFolderName(folder.left(cut + 1)) : QString();
  const QString within = QDir::cleanPath(QDir::fromNativeSeparators(parent)) + QLatin1Char('/');
  const QString under = clean.endsWith(QLatin1Char('/')) ? clean : clean + QLatin1Char('/');
  const bool around = !parent.isEmpty() && within.startsWith(under, Qt::CaseInsensitive);
  if (driveRoot || shareRoot || around) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  return path;
}

QString unreachableLinkCause(const QString& target) {
  return QCoreApplication::translate("InstallationProcess",
                                     "%1 is a link to a folder that cannot be opened, or to one that holds more "
                                     "than the installation. Make the link lead to the installation's folder, or "
                                     "remove it, and try again.")
      .arg(QDir::toNativeSeparators(withoutTrailingSeparators(target)));
}

// A payload is unpacked beside the target and takes its place only once it is complete; an old
// installation is set aside until the new one stands. Those folders carry a marker file while
// they are the setup's own, so that a later run clears what an interrupted one left and nothing
// else: a folder of the same name that a user made is left alone and another name is taken.
const char kStagingSuffix[] = ".new";
const char kAsideSuffix[] = ".old";
const char kSpareSuffix[] = ".replaced";
const wchar_t kMarkerName[] = L"Quillstone-setup-folder.marker";
const char kMarkerText[] = "Made by the SSD Quillstone 2.0 setup, which removes this folder.\r\n";
// Names tried beside the target: "<target>.new", then "<target>.new-2" and so on.
constexpr int kBesideNames = 16;

QString markerOf(const QString& folder) {
  return joined(folder, QString::fromWCharArray(kMarkerName));
}

// The marker file in `folder`, which this run has just made or moved aside as its own; a marker
// emptied when an earlier run gave the folder up is written again.
bool markAsOwn(const QString& folder) {
  HANDLE h = CreateFileW(wide(markerOf(folder)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const DWORD size = sizeof kMarkerText - 1;
  DWORD written = 0;
  const bool ok = WriteFile(h, kMarkerText, size, &written, nullptr) && written == size;
  CloseHandle(h);
  if (!ok) {
    // A marker of other words (cut short on a full disk) marks nothing, and would keep the folder
    // from being marked later and from being removed: a moment's holder of the file just written
    // (a scanner) is waited for.
    const DWORD error = GetLastError();
    Patience patience;
    patiently(&patience, [&] { return DeleteFileW(wide(markerOf(folder)).c_str()) != FALSE; });
    SetLastError(error);
  }
  return ok;
}

// The folder's marker gone (or none there); false, with the error, when it stays.
bool unmark(const QString& folder, Patience* patience = nullptr) {
  const std::wstring marker = wide(markerOf(folder));
  return patiently(patience, [&] {
    return DeleteFileW(marker.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
  });
}

// The folder no longer the setup's own, so that no later run clears what it keeps: its marker
// deleted or, where the deletion is refused, emptied (a marker of other words marks nothing).
// False, with the deletion's error, when it still marks the folder.
bool disown(const QString& folder, Patience* patience) {
  if (unmark(folder, patience)) return true;
  const DWORD error = GetLastError();
  HANDLE h = CreateFileW(wide(markerOf(folder)).c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  SetLastError(error);
  return false;
}

// A folder (not a link to one) that holds this setup's marker, word for word.
bool isOwnFolder(const QString& folder) {
  const DWORD a = GetFileAttributesW(wide(folder).c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  const QString marker = markerOf(folder);
  const DWORD m = GetFileAttributesW(wide(marker).c_str());
  if (m == INVALID_FILE_ATTRIBUTES || (m & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) return false;
  HANDLE h = CreateFileW(wide(marker).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char text[sizeof kMarkerText + 1] = {};
  DWORD read = 0;
  const bool ok = ReadFile(h, text, sizeof text, &read, nullptr) && read == sizeof kMarkerText - 1 &&
                  std::equal(text, text + read, kMarkerText);
  CloseHandle(h);
  return ok;
}

// A folder (not a link to one) that holds nothing but a marker whose words stop short of the
// setup's, none at all among them: what a run leaves when the disk fills as the marker is written
// and its deletion is then refused past the wait. It holds nothing to keep, so a later run clears
// it as its own, where it would otherwise take another name beside it for good; a marker emptied
// to give a folder up stands beside what that folder keeps, and such a folder stays.
bool holdsOnlyACutShortMarker(const QString& folder) {
  const DWORD a = GetFileAttributesW(wide(folder).c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  const QString markerName = QString::fromWCharArray(kMarkerName);
  WIN32_FIND_DATAW entry{};
  HANDLE find = FindFirstFileW(wide(joined(folder, QStringLiteral("*"))).c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool onlyTheMarker = true;
  bool marker = false;
  do {
    const QString name = QString::fromWCharArray(entry.cFileName);
    if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
    if (name.compare(markerName, Qt::CaseInsensitive) == 0 &&
        !(entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
        entry.nFileSizeHigh == 0 && entry.nFileSizeLow < sizeof kMarkerText - 1) {
      marker = true;
      continue;
    }
    onlyTheMarker = false;
  } while (onlyTheMarker && FindNextFileW(find, &entry));
  FindClose(find);
  if (!onlyTheMarker || !marker) return false;
  HANDLE h = CreateFileW(wide(markerOf(folder)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char text[sizeof kMarkerText] = {};
  DWORD read = 0;
  const bool ok = ReadFile(h, text, sizeof text, &read, nullptr) && read < sizeof kMarkerText - 1 &&
                  std::equal(text, text + read, kMarkerText);
  CloseHandle(h);
  return ok;
}

// What a later run clears beside the target as the setup's own.
bool isLeftover(const QString& folder) {
  return isOwnFolder(folder) || holdsOnlyACutShortMarker(folder);
}

bool deleteOwnFolder(const QString& folder, Patience* patience = nullptr);

// The `i`-th name beside `target` with `suffix` (from 1): "<target>.new", "<target>.new-2", ...
QString besideName(const QString& target, const char* suffix, int i) {
  const QString base = withoutTrailingSeparators(target) + QLatin1String(suffix);
  return i == 1 ? base : base + QStringLiteral("-%1").arg(i);
}

// A name beside `target` with `suffix` for a folder of this run, free now: nothing stood there,
// or what stood there was this setup's own, left by a run that stopped half-way, and has gone.
// Anything else of that name stays as it is. Empty when no name is free.
QString freeFolderBeside(const QString& target, const char* suffix) {
  for (int i = 1; i <= kBesideNames; ++i) {
    const QString name = besideName(target, suffix, i);
    if (GetFileAttributesW(wide(name).c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) return name;
      continue;  // unreadable: nothing is known of it
    }
    if (!isLeftover(name)) {
      log() << name << "is not the setup's own and stays";
      continue;
    }
    log() << "left by an earlier run:" << name;
    if (deleteOwnFolder(name)) return name;
  }
  return {};
}
// Every folder beside `target` that a run of the setup left as its own goes, whatever run left
// it; what is not the setup's own (a user's folder, an old installation a failed update kept and
// named) stays. Only once an installation stands at the target, or has been removed: until then
// an old installation set aside may be the only one.
void clearOwnFoldersBeside(const QString& target) {
  for (const char* suffix : {kStagingSuffix, kAsideSuffix, kSpareSuffix})
    for (int i = 1; i <= kBesideNames; ++i) {
      const QString name = besideName(target, suffix, i);
      if (isLeftover(name)) {
        log() << "left by an earlier run:" << name;
        deleteOwnFolder(name);
      }
    }
}

// Why a run found no name beside the target: every one is taken by folders that are not the
// setup's own, or by its own that it could not clear.
QString noFreeNameCause(const QString& target, const char* suffix) {
  const QString base = QDir::toNativeSeparators(withoutTrailingSeparators(target)) + QLatin1String(suffix);
  return QCoreApplication::translate("InstallationProcess",
                                     "The folders %1 to %1-%2 beside the installation are all taken. Move or "
                                     "delete them and try again.")
      .arg(base)
      .arg(kBesideNames);
}

std::function<QByteArray()>& digestSource() {
  static std::function<QByteArray()> source;
  return source;
}

// The SHA-256 (lower-case hex) a payload must have: the one written into the installer when it
// was built.
QByteArray expectedDigest() {
  return (digestSource() ? digestSource()() : QByteArray(kPayloadSha256)).toLower();
}

// Why an entry of the payload must not be unpacked, or empty. Windows' tar strips a leading "/"
// or drive and unpacks such an entry inside the target with a mere warning, and unpacks links,
// which later entries or the program could follow out of the folder.
QString unsafeEntry(const QString& name, bool link) {
  if (link) return QStringLiteral("is a link");
  if (name.isEmpty()) return QStringLiteral("has no name");
  if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\'))) return QStringLiteral("is absolute");
  if (name.contains(QLatin1Char(':'))) return QStringLiteral("holds a drive or stream");
  static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
  for (const QString& part : name.split(separators))
    if (part == QLatin1String("..")) return QStringLiteral("holds \"..\"");
  return {};
}

// libzip reads the archive through the payload's own handle, as a source of `size` bytes. The
// check reads every entry's local header, a few small pieces one after the other: they come from
// one read ahead of them, and the handle is moved only where a read does not go on from the last.
struct HandleSource {
  static constexpr zip_uint64_t kAhead = 4096;  // bytes

  HANDLE file;
  zip_uint64_t size;
  zip_uint64_t offset = 0;    // libzip's position
  // The handle's, unknown at first (the hash has left it at the end).
  zip_uint64_t position = std::numeric_limits<zip_uint64_t>::max();
  std::vector<char> ahead = std::vector<char>(kAhead);
  zip_uint64_t aheadAt = 0;
  zip_uint64_t aheadBytes = 0;
  zip_error_t error{};

  bool readAt(zip_uint64_t at, void* into, DWORD wanted, DWORD& read) {
    if (at != position) {
      LARGE_INTEGER to;
      to.QuadPart = static_cast<LONGLONG>(at);
      if (!SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) return false;
      position = at;
    }
    read = 0;
    if (!ReadFile(file, into, wanted, &read, nullptr)) return false;
    position += read;
    return true;
  }

  zip_int64_t read(void* data, zip_uint64_t length) {
    DWORD read = 0;
    if (offset < aheadAt || offset + length > aheadAt + aheadBytes) {
      if (length >= kAhead) {
        if (!readAt(offset, data, static_cast<DWORD>(std::min<zip_uint64_t>(length, 1u << 30)), read)) return failed();
        offset += read;
        return read;
      }
      if (!readAt(offset, ahead.data(), static_cast<DWORD>(kAhead), read)) return failed();
      aheadAt = offset;
      aheadBytes = read;
    }
    const zip_uint64_t n = std::min(length, aheadAt + aheadBytes - offset);
    std::copy_n(ahead.data() + (offset - aheadAt), n, static_cast<char*>(data));
    offset += n;
    return static_cast<zip_int64_t>(n);
  }

  zip_int64_t failed() {
    zip_error_set(&error, ZIP_ER_READ, static_cast<int>(GetLastError()));
    return -1;
  }
};

zip_int64_t readHandleSource(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* s = static_cast<HandleSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      s->offset = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return s->read(data, length);
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:  // the handle is the caller's
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof *st;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, length);
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t to = zip_source_seek_compute_offset(s->offset, s->size, data, length, &s->error);
      if (to < 0) return -1;
      s->offset = static_cast<zip_uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->offset);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                            -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Every entry of the zip archive of `size` bytes behind `file` is safe to unpack; false with a
// message naming the first one that is not, or the archive's own fault. The entries' local
// headers are held to the directory's (a tar reading the archive as it comes names its entries
// from those). `sizes` gets each entry's size by its name.
bool entriesSafe(HANDLE file, quint64 size, QHash<QString, quint64>& sizes, QString& why) {
  HandleSource state{file, size};
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(readHandleSource, &state, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (!archive) {
    if (source) zip_source_free(source);
    why = QStringLiteral("it is no readable archive (%1)").arg(QString::fromUtf8(zip_error_strerror(&error)));
    zip_error_fini(&error);
    zip_error_fini(&state.error);
    return false;
  }
  zip_error_fini(&error);
  const std::unique_ptr<zip_t, void (*)(zip_t*)> closer(archive, [](zip_t* a) { zip_discard(a); });
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    const QString name = QString::fromUtf8(raw ? raw : "");
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    const bool link = zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
                      system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000;  // S_IFLNK
    const QString reason = unsafeEntry(name, link);
    if (!reason.isEmpty()) {
      why = QStringLiteral("its entry \"%1\" %2").arg(name, reason);
      return false;
    }
    zip_stat_t st;
    if (zip_stat_index(archive, index, ZIP_FL_UNCHANGED, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
      sizes.insert(name, st.size);
  }
  return true;
}

// The payload held open from its check to the end of its unpacking. It is read, listed and given
// to tar only through this one handle, which shares reading alone: Windows refuses anyone else's
// open that would write or delete the file while it is held, so what tar unpacks is what was
// hashed, and the payload is read once to hash it.
class HeldPayload {
 public:
  explicit HeldPayload(const QString& path)
      : file_(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)),
        error_(file_ == INVALID_HANDLE_VALUE ? GetLastError() : 0) {}
  ~HeldPayload() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  HeldPayload(const HeldPayload&) = delete;
  HeldPayload& operator=(const HeldPayload&) = delete;

  bool isOpen() const { return file_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return file_; }

  // The digest is the expected one and every entry is safe to unpack; false with the reason.
  bool check(QString& why) {
    if (!isOpen()) {
      why = QStringLiteral("it cannot be read (error %1)").arg(error_);
      return false;
    }
    Sha256 sha;
    quint64 size = 0;
    if (!hash(sha, size, why)) return false;
    const QByteArray digest = sha.hex();
    const QByteArray expected = expectedDigest();
    if (expected.isEmpty()) {
      why = QStringLiteral("this installer carries no digest of its payload");
      return false;
    }
    if (digest != expected) {
      why = QStringLiteral("it is not the payload of this installer (SHA-256 %1, expected %2)")
                .arg(QString::fromLatin1(digest), QString::fromLatin1(expected));
      return false;
    }
    return entriesSafe(file_, size, sizes_, why) && rewind(why);
  }
  // The size of each entry of the checked payload by its name.
  const QHash<QString, quint64>& sizes() const { return sizes_; }

 private:
  // The file from its start to its end, hashed in pieces through one buffer no larger than the
  // file and a byte (a buffer as large as the payload would cost more in fresh memory than the
  // hash itself, and a small file needs no zeroed piece).
  bool hash(Sha256& sha, quint64& size, QString& why) {
    LARGE_INTEGER zero{};
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(file_, zero, &end, FILE_END) || !SetFilePointerEx(file_, zero, nullptr, FILE_BEGIN)) {
      why = QStringLiteral("it cannot be read (error %1)").arg(GetLastError());
      return false;
    }
    constexpr quint64 kPiece = 1 << 20;  // bytes
    std::vector<char> piece(static_cast<size_t>(std::min<quint64>(kPiece, static_cast<quint64>(end.QuadPart) + 1)));
    size = 0;
    while (true) {
      DWORD n = 0;
      if (!ReadFile(file_, piece.data(), static_cast<DWORD>(piece.size()), &n, nullptr)) {
        why = QStringLiteral("it cannot be read (error %1)").arg(GetLastError());
        return false;
      }
      if (n == 0) return true;
      sha.add(piece.data(), n);
      size += n;
    }
  }
  // tar reads from the handle's position.
  bool rewind(QString& why) {
    LARGE_INTEGER zero{};
    if (SetFilePointerEx(file_, zero, nullptr, FILE_BEGIN)) return true;
    why = QStringLiteral("it cannot be read (error %1)").arg(GetLastError());
    return false;
  }

  HANDLE file_;
  DWORD error_;
  QHash<QString, quint64> sizes_;
};

bool deleteTree(const QString& folder, Patience* patience = nullptr);

// One entry that is no folder of its own: a file (read-only ones too), or a link, which goes
// itself and never what it leads to. False, with a line naming it, when it stays.
bool deleteLeaf(const QString& path, DWORD attributes, Patience* patience = nullptr) {
  const std::wstring p = wide(path);
  bool removed = false;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    removed = patiently(patience, [&] { return RemoveDirectoryW(p.c_str()) != FALSE; });  // a directory link or junction
  } else {
    if (attributes & FILE_ATTRIBUTE_READONLY)
      patiently(patience, [&] {
        return SetFileAttributesW(p.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != FALSE;
      });
    removed = patiently(patience, [&] { return DeleteFileW(p.c_str()) != FALSE; });
  }
  if (!removed) log() << "[DELETE] stays:" << path << "error" << GetLastError();
  return removed;
}

// A file, a link or a folder with everything in it.
bool deleteEntry(const QString& path, Patience* patience = nullptr) {
  const DWORD a = GetFileAttributesW(wide(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return true;
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) return deleteTree(path, patience);
  return deleteLeaf(path, a, patience);
}

// Every entry of the folder `self` but the one named `kept` (none when empty) deleted; false when
// one stays.
bool deleteContent(const QString& self, const QString& kept, Patience* patience) {
  bool complete = true;
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(wide(joined(self, QStringLiteral("*"))).c_str(), &d);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const QString name = QString::fromWCharArray(d.cFileName);
      if (name == QLatin1String(".") || name == QLatin1String("..") || name == kept) continue;
      const QString path = joined(self, name);
      if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        complete = deleteTree(path, patience) && complete;
      else
        complete = deleteLeaf(path, d.dwFileAttributes, patience) && complete;
    } while (FindNextFileW(h, &d));
    FindClose(h);
  }
  return complete;
}

// A removal of `folder`: nothing there is gone already, and a file or a link (to a folder too)
// goes itself; only a folder of its own is left to `removeFolder`(its path without trailing
// separators, its attributes).
template <typename RemoveFolder>
bool deleteAsFolder(const QString& folder, Patience* patience, RemoveFolder removeFolder) {
  const QString self = withoutTrailingSeparators(folder);
  const DWORD a = GetFileAttributesW(wide(self).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return true;
  if (!(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT)) return deleteLeaf(self, a, patience);
  return removeFolder(self, a);
}

// The folder with everything in it, through the layer; what is in use stays (false then, with a
// line for each entry). The removal never follows a directory link or junction out of the folder:
// such an entry, or a folder that is one, is taken away itself.
bool deleteTree(const QString& folder, Patience* patience) {
  return deleteAsFolder(folder, patience, [patience](const QString& self, DWORD a) {
    // Windows keeps a folder marked read-only until the mark is cleared.
    if (a & FILE_ATTRIBUTE_READONLY)
      patiently(patience, [&] {
        return SetFileAttributesW(wide(self).c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != FALSE;
      });
    bool complete = deleteContent(self, QString(), patience);
    if (!patiently(patience, [&] { return RemoveDirectoryW(wide(self).c_str()) != FALSE; })) {
      if (complete) log() << "[DELETE] stays:" << self << "error" << GetLastError();
      complete = false;
    }
    return complete;
  });
}

// A folder of the setup's own with everything in it. Its marker goes last, once nothing else
// stays, so that what a held or refused entry keeps there is still the setup's own and a later
// run clears it; a folder that stays once its marker has gone is marked again.
bool deleteOwnFolder(const QString& folder, Patience* patience) {
  return deleteAsFolder(folder, patience, [patience](const QString& self, DWORD) {
    const auto stays = [&] {
      log() << "[DELETE] stays, the setup's own:" << self << "error" << GetLastError();
      // A folder this run made and could not mark, or whose marker went before it: marked now.
      if (!isOwnFolder(self) && !markAsOwn(self))
        log() << "[DELETE] and cannot be marked as the setup's own, error" << GetLastError();
      return false;
    };
    if (!deleteContent(self, QString::fromWCharArray(kMarkerName), patience) || !unmark(self, patience))
      return stays();
    if (patiently(patience, [&] { return RemoveDirectoryW(wide(self).c_str()) != FALSE; })) return true;
    return stays();
  });
}

}  // namespace

// What moving a folder's entries into an existing folder changed there, so that a failure can
// take back exactly that: the entries this run made, and the files it replaced with where each
// old one waits.
struct MergeJournal {
  QString spare;        // the folder the replaced files wait in, made (and marked) on first need
  bool spareMade = false;
  QStringList created;  // files and whole folders that were not there before
  QList<QPair<QString, QString>> replaced;  // (the place, where its old file waits)
};

namespace {

// Every entry of `from` into the folder `to` (but the one named `kept`), files replacing files
// there and folders merged into folders of the same name; `journal` gets what changed in `to`.
bool moveEntries(const QString& from, const QString& to, MergeJournal& journal, const QString& kept = QString()) {
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(wide(joined(from, QStringLiteral("*"))).c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  bool ok = true;
  do {
    const QString name = QString::fromWCharArray(d.cFileName);
    if (name == QLatin1String(".") || name == QLatin1String("..") || name == kept) continue;
    const QString source = joined(from, name);
    const QString target = joined(to, name);
    const DWORD existing = GetFileAttributesW(wide(target).c_str());
    const bool sourceFolder = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool targetFolder = existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY);
    bool moved = false;
    Patience patience;
    const auto move = [&](const QString& a, const QString& b) {
      return patiently(&patience, [&] { return MoveFileExW(wide(a).c_str(), wide(b).c_str(), 0) != FALSE; });
    };
    if (existing == INVALID_FILE_ATTRIBUTES) {
      moved = move(source, target);
      if (moved) journal.created << target;
    } else if (sourceFolder && targetFolder && !(existing & FILE_ATTRIBUTE_REPARSE_POINT)) {
      moved = moveEntries(source, target, journal) &&
              patiently(&patience, [&] { return RemoveDirectoryW(wide(source).c_str()) != FALSE; });
    } else if (!sourceFolder && !targetFolder) {
      // The old file waits aside until the installation stands, so that a failure can put it back.
      // The folder it waits in is marked as the setup's own only once the installation stands:
      // until then it keeps the folder owner's files, which no later run may take for leftovers
      // (a run that stops half-way, a take-back that cannot put them back).
      if (!journal.spareMade && !journal.spare.isEmpty() && CreateDirectoryW(wide(journal.spare).c_str(), nullptr))
        journal.spareMade = true;
      if (!journal.spareMade) {
        log() << "cannot make" << journal.spare << "error" << GetLastError();
      } else {
        const QString waiting = joined(journal.spare, QString::number(journal.replaced.size()));
        if (move(target, waiting)) {
          journal.replaced << qMakePair(target, waiting);
          moved = move(source, target);
        }
      }
    }
    if (!moved) log() << "cannot move" << source << "to" << target << "error" << GetLastError();
    ok = ok && moved;
  } while (ok && FindNextFileW(h, &d));
  FindClose(h);
  return ok;
}

// The folder as it was before `moveEntries`: what it made goes, the replaced files come back, each
// step waiting its bounded time for a moment's holder. `staying` gets what this run made that
// stays in the folder; `notBack`, the files of the folder's owner that stay in the spare (which
// is then theirs, never marked as the setup's own).
void takeBack(const MergeJournal& journal, QStringList& staying, QStringList& notBack) {
  for (const QString& path : journal.created) {
    Patience patience;
    if (!deleteEntry(path, &patience)) staying << path;
  }
  for (const auto& entry : journal.replaced) {
    // Named copies, not structured bindings: a lambda may not capture a binding in C++17.
    const QString& place = entry.first;
    const QString& waiting = entry.second;
    Patience patience;
    const bool back = patiently(&patience, [&] {
      return MoveFileExW(wide(waiting).c_str(), wide(place).c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
    });
    if (back) continue;
    log() << "the replaced file" << place << "stays in" << waiting << "error" << GetLastError();
    notBack << waiting;
  }
  if (!journal.spareMade || !notBack.isEmpty()) return;
  Patience patience;
  deleteOwnFolder(journal.spare, &patience);
}

}  // namespace

namespace {

// A shell link with the setup's values; the HRESULT of the save, or of the first step that failed.
HRESULT saveLink(const QString& target, const QString& workingFolder, const QString& linkPath, bool& made) {
  made = false;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link));
  if (FAILED(hr)) return hr;
  const std::wstring t = wide(target);
  link->SetPath(t.c_str());
  link->SetDescription(L"Shortcut Description");
  link->SetIconLocation(t.c_str(), 0);
  link->SetWorkingDirectory(wide(workingFolder).c_str());
  IPersistFile* persist = nullptr;
  hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist));
  if (SUCCEEDED(hr)) {
    made = true;
    hr = persist->Save(wide(linkPath).c_str(), TRUE);
    persist->Release();
  }
  link->Release();
  return hr;
}

QString knownFolder(int csidl, bool& found) {
  wchar_t path[MAX_PATH] = {};
  found = SUCCEEDED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path));
  return found ? QString::fromWCharArray(path) : QString();
}

}  // namespace

InstallationProcess* InstallationProcess::instance() {
  if (!g_process) g_process = new InstallationProcess;
  return g_process;
}

void InstallationProcess::destroy() {
  if (g_process) g_process->wait();
  delete g_process;
  g_process = nullptr;
}

// The controller lives on the GUI thread: its values change there, in the order sent, and the
// last change arrives before this thread's finished signal.
void InstallationProcess::setProgress(double value) {
  InstallationController* c = controller();
  QMetaObject::invokeMethod(
      c, [c, value] { c->setInstallingProgress(value); }, Qt::QueuedConnection);
}

void InstallationProcess::setResult(int value) {
  InstallationController* c = controller();
  const QString cause = value == InstallationController::ERR_NONE ? QString() : cause_;
  QMetaObject::invokeMethod(
      c, [c, value, cause] { c->setFinalResult(value, cause); }, Qt::QueuedConnection);
}

void InstallationProcess::run() {
  log() << "run";
  DataMiningMgr* consent = DataMiningMgr::instance();
  consent->systemInfo();
  setProgress(0.1);
  InstallationController* c = controller();
  int budget = 100;
  if (consent->dataSharingEnabled()) {
    consent->processorArchitecture();
    if (consent->mpid().isEmpty()) {
      log() << "sendIdSync";
      MParticleClient::instance();
    }
  }
  const auto events = [&]() -> bool {
    MParticleClient* client = MParticleClient::instance();
    if (!client->sendInstallEvent()) return false;
    return client->sendConsentEvent();
  };
  int result = 0;
  if (c->mode() == 3) {
    Sleep(1000);
    MParticleClient::instance()->sendUninstallEvent();
    // Nothing of the old installation goes before everything that can fail has been tried: the
    // room, the payload and the two events.
    if (!checkFreeSpace()) {
      setResult(InstallationController::ERR_NOT_ENOUGH_SPACE);
      setProgress(1.0);
      return;
    }
    if (GetFileAttributesW(L"./data.zip") == INVALID_FILE_ATTRIBUTES) {
      setResult(InstallationController::ERR_COMPRESS_FAILED);
      setProgress(1.0);
      return;
    }
    if (!events()) {
      setResult(InstallationController::ERR_CONNECTION_FAILED);
      return;
    }
    // The new files are unpacked beside the old installation, which stays as it is until they
    // are complete.
    result = stagePayload();
    if (result == 0) {
      result = uninstall();
      if (result != 0) discardStaged();
    }
    if (result == 0) {
      while (isFolder(folder_) && budget > 0) {
        Sleep(100);
        --budget;
      }
      result = commitInstallation();
    }
  } else if (c->mode() == 4) {
    MParticleClient::instance()->sendUninstallEvent();
    result = uninstall();
  } else {
    const int build = consent->osBuildNumber().toInt();
    if (build >= 1 && build <= kLastUnsupportedBuild) {
      setResult(InstallationController::ERR_UNSUPPORTED_OS_VERS);
      return;
    }
    if (!events()) {
      setResult(InstallationController::ERR_CONNECTION_FAILED);
      return;
    }
    result = install();
  }
  setResult(result);
  setProgress(1.0);
  Sleep(100);
}

int InstallationProcess::install() {
  // Without a chosen folder (the uninstaller build reads none) there is nowhere to install: tar
  // would unpack into the working folder and the progress walk would read the whole current drive.
  if (controller()->targetDir().isEmpty()) {
    log() << "no target folder";
    return InstallationController::ERR_PATH_NOT_FOUND;
  }
  if (!checkFreeSpace()) return InstallationController::ERR_NOT_ENOUGH_SPACE;
  const int staged = stagePayload();
  if (staged != InstallationController::ERR_NONE) return staged;
  return commitInstallation();
}

void InstallationProcess::setPayloadDigestSource(std::function<QByteArray()> source) {
  digestSource() = std::move(source);
}

bool InstallationProcess::checkPayload(const QString& archivePath, QString& why) {
  HeldPayload payload(archivePath);
  return payload.check(why);
}

int InstallationProcess::stagePayload() {
  InstallationController* c = controller();
  if (withoutTrailingSeparators(c->targetDir()).isEmpty()) return InstallationController::ERR_PATH_NOT_FOUND;
  folder_ = filesFolder(c->targetDir());
  if (folder_.isEmpty()) {
    log() << "the link" << c->targetDir() << "leads nowhere, error" << GetLastError();
    cause_ = unreachableLinkCause(c->targetDir());
    return InstallationController::ERR_PATH_NOT_FOUND;
  }
  const QString target = folder_;
  const QString base = withoutTrailingSeparators(target) + QLatin1String(kStagingSuffix);
  const int cut = std::max(base.lastIndexOf(QLatin1Char('\\')), base.lastIndexOf(QLatin1Char('/')));
  madeFolders_.clear();
  staging_.clear();
  if (cut > 0 && !makeFolders(base.left(cut), &madeFolders_)) {
    log() << "cannot make the folder of" << base;
    removeMadeFolders();
    return InstallationController::ERR_COMPRESS_FAILED;
  }
  // Leftovers of an earlier run that stopped half-way go; a folder of that name that is not the
  // setup's own stays, and the payload is unpacked under another name.
  const QString staging = freeFolderBeside(target, kStagingSuffix);
  if (staging.isEmpty()) cause_ = noFreeNameCause(target, kStagingSuffix);
  if (staging.isEmpty() || !CreateDirectoryW(wide(staging).c_str(), nullptr)) {
    log() << "no folder to unpack into beside" << target << "error" << GetLastError();
    removeMadeFolders();
    return InstallationController::ERR_COMPRESS_FAILED;
  }
  // Unmarked, whatever a failure left of it would stay for good.
  if (!markAsOwn(staging)) {
    log() << "cannot mark" << staging << "as the setup's own, error" << GetLastError();
    Patience patience;
    patiently(&patience, [&] { return RemoveDirectoryW(wide(staging).c_str()) != FALSE; });
    removeMadeFolders();
    return InstallationController::ERR_COMPRESS_FAILED;
  }
  staging_ = staging;
  const auto fail = [&](const QString& why) {
    log() << why;
    deleteOwnFolder(staging);
    removeMadeFolders();
    return InstallationController::ERR_COMPRESS_FAILED;
  };
  HeldPayload payload(QStringLiteral("./data.zip"));
  QString why;
  if (!payload.check(why))
    // The result table has no code of its own for a refused payload: the window shows
    // "Decompression failed.", and this line, which says so, gives the reason.
    return fail(QStringLiteral("The payload \"data.zip\" is refused: ") + why +
                QStringLiteral(". The installer shows this as \"Decompression failed.\""));
  if (!unpack(payload.handle(), payload.sizes())) return fail(QStringLiteral("The payload could not be unpacked."));
  log() << "\nTotal file: " << fileCount << "\nTotal size: " << totalSize;
  return InstallationController::ERR_NONE;
}

int InstallationProcess::commitInstallation() {
  InstallationController* c = controller();
  const QString target = folder_;
  const QString staging = staging_;
  // The whole folder, or (where a folder stands there already: a fresh installation into an
  // existing folder) each entry into it.
  const bool whole = !isFolder(target);
  MergeJournal merged;
  if (!whole) merged.spare = freeFolderBeside(target, kSpareSuffix);
  bool moved = false;
  if (whole) {
    // The marker is no file of the installation: it goes before the folder takes the target's
    // place, and the folder stays the setup's own until it has gone.
    Patience patience;
    if (!unmark(staging, &patience)) {
      log() << "the marker of" << staging << "cannot be deleted, error" << GetLastError();
    } else {
      moved = patiently(&patience,
                        [&] { return MoveFileExW(wide(staging).c_str(), wide(target).c_str(), 0) != FALSE; });
      if (!moved && !markAsOwn(staging))
        log() << "cannot mark" << staging << "as the setup's own again, error" << GetLastError();
    }
  } else {
    moved = moveEntries(staging, target, merged, QString::fromWCharArray(kMarkerName));
  }
  if (!moved) {
    log() << "the unpacked files cannot be moved to" << target;
    takeBackCommit(whole, false, merged);
    return InstallationController::ERR_COMPRESS_FAILED;
  }
  if (!whole) {
    Patience patience;
    deleteOwnFolder(staging, &patience);
  }
  if (!registerUninstallEntry()) {
    takeBackCommit(whole, true, merged);
    return InstallationController::ERR_REG_KEY_FAILED;
  }
  // What stays of these is still marked, and a later run clears it.
  if (!setAside_.isEmpty()) deleteOwnFolder(setAside_);
  setAside_.clear();
  if (merged.spareMade) {
    // The replaced files are now the setup's to remove, and what stays of them a later run clears.
    if (!markAsOwn(merged.spare))
      log() << "cannot mark" << merged.spare << "as the setup's own, error" << GetLastError();
    deleteOwnFolder(merged.spare);
  }
  clearOwnFoldersBeside(target);
  writePrivacySettings();
  if (c->isCreateShortcutInStartMenu()) createStartMenuShortcut(c->targetDir(), c->exeName());
  if (c->isCreateDesktopShortcut()) createDesktopShortcut(c->targetDir(), c->exeName());
  return InstallationController::ERR_NONE;
}

namespace {

QString nativeText(const QString& path) {
  return QDir::toNativeSeparators(path);
}

QString oldInstallationStaysCause(const QString& where) {
  return QCoreApplication::translate("InstallationProcess",
                                     "The previous installation could not be put back. It is kept in %1.")
      .arg(nativeText(where));
}

QString filesStayCause(const QString& folder) {
  return QCoreApplication::translate("InstallationProcess",
                                     "Files of the new installation are in use and stay in %1. Delete them once "
                                     "the programs that use them have ended.")
      .arg(nativeText(folder));
}

}  // namespace

void InstallationProcess::takeBackCommit(bool whole, bool moved, MergeJournal& merged) {
  const QString target = folder_;
  // The old installation back at the target, or the failure says where it is kept (for good: no
  // longer the setup's own).
  const auto putBackOrName = [this] {
    if (restoreSetAside()) return;
    cause_ = oldInstallationStaysCause(setAside_);
    setAside_.clear();
  };
  if (!whole) {
    // Only what this run made goes: a folder that stood there keeps what was in it.
    QStringList staying, notBack;
    takeBack(merged, staying, notBack);
    if (!staying.isEmpty()) cause_ = filesStayCause(target);
    if (!notBack.isEmpty())
      cause_ = QCoreApplication::translate("InstallationProcess",
                                           "Some of the files that were in %1 could not be put back. They are kept "
                                           "in %2.")
                   .arg(nativeText(target), nativeText(merged.spare));
    Patience patience;
    deleteOwnFolder(staging_, &patience);
    putBackOrName();
    removeMadeFolders();
    return;
  }
  if (!moved) {
    Patience patience;
    deleteOwnFolder(staging_, &patience);
    putBackOrName();
    removeMadeFolders();
    return;
  }
  // The new installation leaves the target by one move, not file by file: a deletion that
  // something refuses half-way would leave a program without its libraries where the entry and
  // the links lead.
  const QString away = freeFolderBeside(target, kStagingSuffix);
  Patience outPatience;
  const bool out = !away.isEmpty() && patiently(&outPatience, [&] {
    return MoveFileExW(wide(target).c_str(), wide(away).c_str(), 0) != FALSE;
  });
  if (out) {
    if (!markAsOwn(away)) log() << "cannot mark" << away << "as the setup's own, error" << GetLastError();
    if (restoreSetAside()) {
      Patience patience;
      deleteOwnFolder(away, &patience);
      removeMadeFolders();
      return;
    }
    // The old installation cannot go back: the new one does, so that the entry and the links
    // still start a program. A marker that cannot be deleted first goes with it rather than keep
    // it away from the target, and no longer marks it.
    Patience markerPatience;
    const bool unmarked = unmark(away, &markerPatience);
    Patience patience;
    const bool back = !isFolder(target) && patiently(&patience, [&] {
      return MoveFileExW(wide(away).c_str(), wide(target).c_str(), 0) != FALSE;
    });
    if (back && !unmarked && !disown(target, &markerPatience))
      log() << "the marker stays in" << target << "error" << GetLastError();
    if (back) {
      log() << "the new installation stays in" << target << "and the old one in" << setAside_;
      cause_ = oldInstallationStaysCause(setAside_);
    } else {
      log() << "the new installation stays in" << away << "and the old one in" << setAside_ << "error"
            << GetLastError();
      cause_ = QCoreApplication::translate("InstallationProcess",
                                           "The previous installation could not be put back. It is kept in %1, "
                                           "the new one in %2.")
                   .arg(nativeText(setAside_), nativeText(away));
    }
    setAside_.clear();
    return;
  }
  log() << "the new installation cannot leave" << target << "error" << GetLastError();
  if (!setAside_.isEmpty()) {
    // It stays whole where the entry and the links lead; the old one stays aside, for good.
    keepSetAside();
    cause_ = oldInstallationStaysCause(setAside_);
    setAside_.clear();
    return;
  }
  Patience patience;
  if (!deleteTree(target, &patience)) cause_ = filesStayCause(target);
  removeMadeFolders();
}

bool InstallationProcess::restoreSetAside() {
  if (setAside_.isEmpty()) return true;
  const QString target = folder_;
  // Unmarked first: an old installation that cannot go back stays where it is for good, never
  // taken for a leftover by a later run.
  keepSetAside();
  Patience patience;
  if (!isFolder(target) && patiently(&patience, [&] {
        return MoveFileExW(wide(setAside_).c_str(), wide(target).c_str(), 0) != FALSE;
      })) {
    log() << "the old installation is back in" << target;
    // A marker that stayed, emptied or not, is no file of the installation either.
    if (!unmark(target, &patience))
      log() << "the marker stays in" << target << "error" << GetLastError();
    setAside_.clear();
    return true;
  }
  log() << "the old installation stays in" << setAside_ << "error" << GetLastError();
  return false;
}

bool InstallationProcess::keepSetAside() {
  Patience patience;
  if (disown(setAside_, &patience)) return true;
  log() << "the marker of" << setAside_ << "cannot be deleted, error" << GetLastError();
  return false;
}

void InstallationProcess::discardStaged() {
  if (!staging_.isEmpty()) {
    Patience patience;
    deleteOwnFolder(staging_, &patience);
  }
  staging_.clear();
  removeMadeFolders();
}

void InstallationProcess::removeMadeFolders() {
  // The empty ones go; a folder with something in it is refused at once, without a wait.
  for (const QString& folder : madeFolders_) {
    Patience patience;
    patiently(&patience, [&] { return RemoveDirectoryW(wide(folder).c_str()) != FALSE; });
  }
  madeFolders_.clear();
}

namespace {

const char kTaskbarCommand[] =
    "((New-Object -Com Shell.Application).NameSpace('shell:::{4234d49b-0245-4df3-b780-3893943456e1}').Items() | "
    "?{$_.Name -eq \"Velmora SSD Quillstone 2.0\"}).Verbs() | ?{$_.Name.replace('&','') -match 'Unpin from "
    "taskbar'} | %{$_.DoIt();}";
const char kStartupTaskCommand[] = "schtasks.exe /Delete /tn \"Qsten2Task\\StartUp\" /F";

// The registry's install folder is deleted with all its content: only a folder that is plainly
// an installation of the program (absolute, not a drive root, holding "Qsten2.exe") is.
bool removableInstallFolder(const QString& folder, const QString& exeName) {
  const bool windowsAbsolute = folder.size() >= 3 && folder.at(1) == QLatin1Char(':') &&
                               (folder.at(2) == QLatin1Char('\\') || folder.at(2) == QLatin1Char('/'));
  const bool hostAbsolute = folder.startsWith(QLatin1Char('/'));
  if (!windowsAbsolute && !hostAbsolute) return false;
  QString trimmed = folder;
  while (trimmed.size() > 1 && (trimmed.endsWith(QLatin1Char('\\')) || trimmed.endsWith(QLatin1Char('/'))))
    trimmed.chop(1);
  if ((windowsAbsolute && trimmed.size() <= 2) || (hostAbsolute && trimmed == QLatin1String("/"))) return false;
  const DWORD a = GetFileAttributesW(wide(joined(trimmed, exeName)).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

QString entryIgnoringCase(const QString& parent, const QString& name) {
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(wide(joined(parent, QStringLiteral("*"))).c_str(), &d);
  QString found = name;
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const QString entry = QString::fromWCharArray(d.cFileName);
      if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && entry.compare(name, Qt::CaseInsensitive) == 0) {
        found = entry;
        break;
      }
    } while (FindNextFileW(h, &d));
    FindClose(h);
  }
  return found;
}

// The running setup program's own file.
QString ownProgramFile() {
  wchar_t self[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return QString::fromWCharArray(self, static_cast<int>(length));
}

bool samePath(const QString& a, const QString& b) {
  return QDir::cleanPath(QDir::fromNativeSeparators(a)).compare(QDir::cleanPath(QDir::fromNativeSeparators(b)),
                                                                Qt::CaseInsensitive) == 0;
}

// Whether the clean-up script, once the setup program has ended, takes the entry `name` of the
// folder it clears: the setup program's own file, the files its patterns name, and every subfolder
// (not a link to one, which the script would follow).
bool scriptTakes(const QString& folder, const QString& name, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (samePath(joined(folder, name), ownProgramFile())) return true;
  for (const char* prefix : {"Qt5", "msvc", "vcruntime"})
    if (name.startsWith(QLatin1String(prefix), Qt::CaseInsensitive)) return true;
  return name.endsWith(QLatin1String(".dll"), Qt::CaseInsensitive);
}

// What the removal's first pass left in the program folder, once more: a file that a moment's
// holder kept (a scanner that opened it, the main program still ending after "--quit") would stay
// for good, as neither the script nor any later run clears a folder whose entry has gone. What
// the script takes after the setup program has ended (its own file and libraries, held by it
// until then) is left to the script without a wait; the rest is tried for the bounded time.
void deleteWhatTheScriptLeaves(const QString& folder, bool scriptRuns) {
  const QString self = withoutTrailingSeparators(folder);
  Patience patience;
  // A program folder that is a directory link stayed as a link: what it leads to is no folder of
  // the removal's (a folder of the user's, as like as not), so only the link is tried again.
  if (const DWORD a = GetFileAttributesW(wide(self).c_str());
      a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    deleteLeaf(self, a, &patience);
    return;
  }
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(wide(joined(self, QStringLiteral("*"))).c_str(), &d);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const QString name = QString::fromWCharArray(d.cFileName);
      if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
      if (scriptRuns && scriptTakes(self, name, d.dwFileAttributes)) continue;
      const QString path = joined(self, name);
      if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        deleteTree(path, &patience);
      else
        deleteLeaf(path, d.dwFileAttributes, &patience);
    } while (FindNextFileW(h, &d));
    FindClose(h);
  }
  if (!scriptRuns) patiently(&patience, [&] { return RemoveDirectoryW(wide(self).c_str()) != FALSE; });
}

}  // namespace

int InstallationProcess::uninstall() {
  InstallationController* c = controller();
  {
    ChildProcess unpin;
    if (unpin.start(ChildProcess::systemProgram(QStringLiteral("WindowsPowerShell\\v1.0\\powershell.exe")),
                    {QLatin1String(kTaskbarCommand)}))
      unpin.waitForFinished(kToolWaitMs);
  }
  {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    std::string line = kStartupTaskCommand;
    const std::string schtasks = ChildProcess::systemProgram(QStringLiteral("schtasks.exe")).toStdString();
    if (CreateProcessA(schtasks.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      WaitForSingleObject(pi.hProcess, 1000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
  QString location;
  {
    RegistrySettings root(QLatin1String(kUninstallRoot), RegistrySettings::Registry64Format);
    for (const QString& key : root.childGroups())
      if (key.compare(c->appName(), Qt::CaseInsensitive) == 0)
        location = root.value(key + QStringLiteral("/InstallLocation"), QString()).toString();
  }
  if (!location.isEmpty()) {
    if (!removableInstallFolder(location, c->exeName())) {
      log() << "[UNINSTALL] refused to delete the install folder:" << location;
    } else {
      // An update's progress is the unpacking's, which has gone before.
      const auto step = [&](double value) {
        if (c->mode() != 3) setProgress(value);
      };
      step(0.2);
      ChildProcess stop;
      if (stop.start(joined(location, c->exeName()), {QStringLiteral("--quit")})) stop.waitForFinished(kToolWaitMs);
      step(0.4);
      Sleep(1000);
      if (c->mode() != 3) {
        if (!deleteTree(location)) deleteWhatTheScriptLeaves(location, c->mode() == 4);
        clearOwnFoldersBeside(location);
      } else if (const QString files = filesFolder(location); files.isEmpty() || !setAside(files)) {
        if (files.isEmpty()) cause_ = unreachableLinkCause(location);
        // Deleting what can go would leave a program without its libraries, still registered
        // and linked: the update stops here with the old installation whole.
        log() << "[UNINSTALL] application's path:" << location;
        return InstallationController::ERR_COMPRESS_FAILED;
      }
      if (c->mode() == 4) deleteUninstallerByBatchScript(location);
      step(0.6);
    }
  }
  log() << "[UNINSTALL] application's path:" << location;
  if (c->mode() != 3) {
    removeStartMenuShortcut();
    bool found = false;
    const QString desktop = knownFolder(CSIDL_DESKTOPDIRECTORY, found);
    if (found) removeFile(joined(desktop, QLatin1String(kLinkName)));
  }
  // An update writes the new version's values into the entry once its files stand.
  if (c->mode() != 3 && !removeUninstallRegistryKey()) log() << "[UNINSTALL] removeUninstallRegistryKey - FAILED.";
  if (c->isDeleteAllSettings()) {
    setProgress(1.0);
    const QString appData = environmentText(QStringLiteral("AppData"));
    const QString velmora = joined(appData, entryIgnoringCase(appData, QStringLiteral("Velmora")));
    const QString settings = joined(velmora, entryIgnoringCase(velmora, c->appName()));
    deleteTree(settings);
    log() << "[UNINSTALL] delete setting path:" << settings;
  }
  if (c->mode() == 4) setProgress(0.9);
  return 0;
}

bool InstallationProcess::setAside(const QString& location) {
  const QString folder = withoutTrailingSeparators(location);
  const QString aside = freeFolderBeside(folder, kAsideSuffix);
  if (aside.isEmpty()) {
    log() << "[UPDATE] no free name beside" << folder << "to set the old installation aside - the update stops";
    cause_ = noFreeNameCause(folder, kAsideSuffix);
    return false;
  }
  // A program that was just asked to quit, or a scanner that opened one of its files, lets go
  // within moments: the folder is tried again for a bounded time, then left as it is.
  DWORD error = ERROR_SUCCESS;
  for (int waited = 0;; waited += kHeldPollMs) {
    if (MoveFileExW(wide(folder).c_str(), wide(aside).c_str(), 0)) {
      setAside_ = aside;
      // A directory link set aside goes as a link, and a marker would be written into the folder
      // it leads to, which is not the setup's.
      const DWORD a = GetFileAttributesW(wide(aside).c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
      if (!markAsOwn(aside)) log() << "cannot mark" << aside << "as the setup's own, error" << GetLastError();
      return true;
    }
    error = GetLastError();
    const bool inUse = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
    if (!inUse || waited >= kHeldWaitMs) break;
    if (waited == 0) log() << "[UPDATE]" << folder << "is in use, error" << error << "- waiting for it";
    Sleep(kHeldPollMs);
  }
  // A file in use keeps the folder where it is.
  log() << "[UPDATE] the old installation cannot be set aside, error" << error
        << "- it stays as it is and the update stops";
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED)
    cause_ = QCoreApplication::translate("InstallationProcess", "%1 is in use. Close the programs that use it and try again.")
                 .arg(QDir::toNativeSeparators(folder));
  return false;
}

QByteArray InstallationProcess::cleanupScript() {
  static const char* const lines[] = {
      "Set fso = WScript.CreateObject(\"Scripting.FileSystemObject\")",
      "file = WScript.Arguments.Item(0)",
      "folderpath = WScript.Arguments.Item(1)",
      "Set folder = fso.GetFolder(folderpath)",
      "on error resume next",
      "while fso.FileExists(file)",
      "    fso.DeleteFile(file)",
      "    WScript.Sleep(1000)",
      "wend",
      "fso.DeleteFile(folder & \"/Qt5*\")",
      "fso.DeleteFile(folder & \"/msvc*\")",
      "fso.DeleteFile(folder & \"/vcruntime*\")",
      "fso.DeleteFile(folder & \"/*.dll\")",
      "fso.DeleteFolder(folder & \"/*\")",
      "if folder.SubFolders.Count = 0 and folder.Files.Count = 0 then",
      "    Set folder = Nothing",
      "    fso.DeleteFolder folderpath, true",
      "end if",
      "fso.DeleteFile(WScript.ScriptFullName)",
  };
  QByteArray out;
  for (const char* l : lines) out += QByteArray(l) + "\r\n";
  return out;
}

bool InstallationProcess::deleteUninstallerByBatchScript(const QString& folder) {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH, temp);
  if (n == 0 || n > MAX_PATH) return false;
  const QString script = joined(QString::fromWCharArray(temp, static_cast<int>(n)), QStringLiteral("Uninstall.vbs"));
  HANDLE h =
      CreateFileW(wide(script).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const QByteArray text = cleanupScript();
  DWORD written = 0;
  const BOOL ok = WriteFile(h, text.constData(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  if (!ok || written != static_cast<DWORD>(text.size())) return false;
  const QString program = ownProgramFile();
  QString target = folder;
  if (target.isEmpty()) {
    const int cut = std::max(program.lastIndexOf(QLatin1Char('\\')), program.lastIndexOf(QLatin1Char('/')));
    target = program.left(cut);
  }
  const QStringList arguments = {QStringLiteral("//nologo"), script, program, target};
  log() << "deleteUninstallerByBatchScript:";
  for (const QString& a : arguments) log() << a;
  ChildProcess cscript;
  ChildProcess::Options options;
  options.readOutput = false;
  options.hideWindow = false;
  options.creationFlags = DETACHED_PROCESS;
  QString drive = environmentText(QStringLiteral("SystemDrive"));
  if (drive.isEmpty()) drive = QStringLiteral("C:");
  options.workingFolder = drive + QLatin1Char('\\');
  if (!cscript.start(ChildProcess::systemProgram(QStringLiteral("cscript.exe")), arguments, options)) return false;
  cscript.detach();
  return true;
}

bool InstallationProcess::checkFreeSpace() {
  // The system drive's root, which Qt's root storage names on Windows, and the target's drive
  // when that is another: both get files.
  QString drive = environmentText(QStringLiteral("SystemDrive"));
  if (drive.isEmpty()) drive = QStringLiteral("C:");
  if (!enoughRoomOn(drive + QLatin1Char('\\'))) return false;
  // A target that names no drive (a host folder of the simulated machine) has the system
  // drive's check alone.
  const QString target = controller()->targetDir();
  const bool lettered = target.size() >= 2 && target.at(1) == QLatin1Char(':') && target.at(0).isLetter();
  if (!lettered || target.at(0).toUpper() == drive.at(0).toUpper()) return true;
  return enoughRoomOn(target.left(2) + QLatin1Char('\\'));
}

bool InstallationProcess::enoughRoomOn(const QString& rootFolder) {
  const std::wstring root = wide(rootFolder);
  ULARGE_INTEGER available{}, total{};
  const bool known = GetDiskFreeSpaceExW(root.c_str(), &available, &total, nullptr) != FALSE;
  wchar_t name[MAX_PATH + 1] = {};
  wchar_t fileSystem[MAX_PATH + 1] = {};
  GetVolumeInformationW(root.c_str(), name, MAX_PATH, nullptr, nullptr, nullptr, fileSystem, MAX_PATH);
  const qint64 availableBytes = known ? static_cast<qint64>(available.QuadPart) : -1;
  const qint64 totalBytes = known ? static_cast<qint64>(total.QuadPart) : -1;
  log() << "\n root:" << rootFolder << "\n name:" << QString::fromWCharArray(name)
        << "\n  fileSystemType:" << QString::fromWCharArray(fileSystem) << "\n  size:" << (totalBytes >> 20) << "MB"
        << "\n  availableSize:" << (availableBytes >> 20) << "MB";
  return (availableBytes & ~static_cast<qint64>(0xFFFFF)) > kNeededBytes;
}

namespace {

// The bytes of the entries that tar's listing ("x <name>" lines, one per entry) has named and
// finished. An entry is finished when the next one is named, or when the listing ends; a finished
// entry counts with its size in the checked payload's directory, so that only the one being
// written is looked at in the target.
class ExtractionCount {
 public:
  ExtractionCount(const QString& target, const QHash<QString, quint64>& sizes) : target_(target), sizes_(sizes) {}

  // True when the output named a new entry.
  bool add(const QByteArray& output) {
    pending_ += output;
    bool named = false;
    int end;
    while ((end = pending_.indexOf('\n')) >= 0) {
      QByteArray entry = pending_.left(end);
      pending_.remove(0, end + 1);
      if (entry.endsWith('\r')) entry.chop(1);
      if (entry.startsWith("x ")) entry.remove(0, 2);
      if (entry.isEmpty()) continue;
      finishCurrent();
      current_ = QString::fromUtf8(entry);
      named = true;
    }
    return named;
  }
  // Finished entries, and with `partly` the one being written as far as it has come.
  quint64 bytes(bool partly) const { return bytes_ + (partly ? sizeOf(current_) : 0); }
  // The listing has ended: the last entry counts as far as tar wrote it.
  void end() {
    bytes_ += sizeOf(current_);
    current_.clear();
  }

 private:
  void finishCurrent() {
    if (current_.isEmpty()) return;
    const auto known = sizes_.constFind(current_);
    bytes_ += known != sizes_.constEnd() ? *known : sizeOf(current_);
    current_.clear();
  }
  quint64 sizeOf(const QString& name) const {
    if (name.isEmpty()) return 0;
    QString path = joined(target_, name);
    if (separatorOf(target_) == QLatin1Char('\\')) path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    WIN32_FIND_DATAW d;
    const HANDLE h = FindFirstFileW(wide(path).c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return 0;
    FindClose(h);
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
    return (static_cast<quint64>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  }

  QString target_;
  const QHash<QString, quint64>& sizes_;
  QByteArray pending_;
  QString current_;
  quint64 bytes_ = 0;
};

}  // namespace

bool InstallationProcess::uncompressData(const QString& archivePath) {
  HeldPayload payload(archivePath);
  QString why;
  if (!payload.check(why)) {
    log() << "The payload" << archivePath << "is refused:" << why;
    return false;
  }
  return unpack(payload.handle(), payload.sizes());
}

bool InstallationProcess::unpack(HANDLE payload, const QHash<QString, quint64>& sizes) {
  log() << "InstallationProcess::uncompressData";
  InstallationController* c = controller();
  const QString target = staging_;
  if (target.isEmpty()) return false;
  log() << "tar -xvf %1 -C \"%2\"";
  QString absoluteTarget = target;
  absoluteTarget.replace(QLatin1Char('\\'), QLatin1Char('/'));
  ChildProcess tar;
  // tar reads the payload from its standard input, which is the checked payload's own handle:
  // nobody can write the file while it is held, so what tar unpacks is what was hashed.
  ChildProcess::Options options;
  options.inputFile = payload;
  // By its full path in the system folder: the installer runs elevated from a download folder,
  // where a planted "tar.exe" would be found first.
  if (!tar.start(ChildProcess::systemProgram(QStringLiteral("tar.exe")),
                 {QStringLiteral("-xzvf"), QStringLiteral("-"), QStringLiteral("-C"), absoluteTarget}, options)) {
    log() << "zip::waitForStarted is FAILED.";
    return false;
  }
  // Progress counts the entries tar names as it goes (each is complete once the next one is
  // named) instead of walking the target tree after every line: the walks grew with the square of
  // the payload and took most of the installation's time.
  ExtractionCount extracted(target, sizes);
  int budget = kFailedWaitBudget;
  while (true) {
    if (!tar.waitForReadyRead(kToolWaitMs)) {
      // An ended tar sends nothing more: further waits would only repeat the same count.
      if (budget == 0 || !tar.running()) break;
      --budget;
    }
    // Where entries go by, they move the progress; within a long one, its part on disk does.
    const bool named = extracted.add(tar.readAll());
    setProgress(static_cast<double>(extracted.bytes(!named)) / static_cast<double>(expectedPayloadSize));
  }
  extracted.add(tar.readAll());
  extracted.end();
  setProgress(static_cast<double>(extracted.bytes(false)) / static_cast<double>(expectedPayloadSize));
  // A tar that failed half-way (a damaged archive, a full disk) is no installation.
  const bool ended = tar.waitForFinished(kToolWaitMs);
  if (!ended) tar.kill();
  const DWORD code = tar.exitCode();
  fileCount = dirCount = totalSize = 0;
  directorySize(target, fileCount, dirCount, totalSize);
  ++treeWalks_;
  const DWORD program = GetFileAttributesW(wide(joined(target, c->exeName())).c_str());
  if (!ended || code != 0 || program == INVALID_FILE_ATTRIBUTES || (program & FILE_ATTRIBUTE_DIRECTORY)) {
    log() << "tar failed with" << code;
    return false;
  }
  return true;
}

bool InstallationProcess::directorySize(const QString& path, quint64& files, quint64& dirs, quint64& bytes) {
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(wide(joined(path, QStringLiteral("*"))).c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return true;
  do {
    const QString name = QString::fromWCharArray(d.cFileName);
    if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ++dirs;
      directorySize(joined(path, name), files, dirs, bytes);
    } else {
      ++files;
      bytes += (static_cast<quint64>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    }
  } while (FindNextFileW(h, &d));
  FindClose(h);
  return true;
}

bool InstallationProcess::registerUninstallEntry() {
  InstallationController* c = controller();
  RegistrySettings root(QLatin1String(kUninstallRoot), RegistrySettings::Registry64Format);
  // An entry there already is written over: an update's old version, or one whose folder has gone
  // (the wizard takes that for no installation).
  QString group = c->appName();
  for (const QString& key : root.childGroups())
    if (key.compare(c->appName(), Qt::CaseInsensitive) == 0) group = key;
  log() << "ADD : " << QLatin1String(kUninstallRoot) + QLatin1Char('\\') + group;
  root.beginGroup(group);
  const QString dir = c->targetDir();
  const QVector<int> parts = c->version().segments();
  root.setValue(QStringLiteral("DisplayIcon"), joined(dir, c->exeName()));
  root.setValue(QStringLiteral("DisplayName"), c->appName());
  root.setValue(QStringLiteral("DisplayVersion"), c->version().toString());
  root.setValue(QStringLiteral("ExecutableName"), c->exeName());
  root.setValue(QStringLiteral("InstallLocation"), dir);
  // Quoted: Windows runs the value as a command line, and an unquoted folder with blanks would
  // run "D:\My.exe" for "D:\My Apps\...".
  root.setValue(QStringLiteral("UninstallString"),
                QLatin1Char('"') + joined(dir, QStringLiteral("Uninstall.exe")) + QLatin1Char('"'));
  root.setValue(QStringLiteral("NoModify"), 1);
  root.setValue(QStringLiteral("NoRepair"), 1);
  root.setValue(QStringLiteral("Publisher"), QStringLiteral("Velmora"));
  root.setValue(QStringLiteral("Contact"), QLatin1String(kContact));
  root.setValue(QStringLiteral("VersionMajor"), parts.size() > 0 ? parts.at(0) : 0);
  root.setValue(QStringLiteral("VersionMinor"), parts.size() > 1 ? parts.at(1) : 0);
  root.setValue(QStringLiteral("currentLangua"), c->currentLanguage());
  root.endGroup();
  return root.status() == QSettings::NoError;
}

bool InstallationProcess::writePrivacySettings() {
  InstallationController* c = controller();
  DataMiningMgr* d = DataMiningMgr::instance();
  QString mpid = d->mpid();
  if (const int at = mpid.indexOf(QLatin1Char('?')); at >= 0) mpid = mpid.left(at);
  RegistrySettings machine(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE"), RegistrySettings::Registry64Format);
  machine.beginGroup(QStringLiteral("Velmora"));
  machine.beginGroup(c->appName());
  machine.beginGroup(QStringLiteral("Privacy"));
  log() << "ADD : "
        << QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\") + c->appName() + QStringLiteral("\\Privacy");
  const auto number = [&](const char* name) {
    const QJsonValue v = d->locationJson().value(QLatin1String(name));
    return QString::number(v.isDouble() ? v.toDouble() : 0.0, 'g', QLocale::FloatingPointShortest);
  };
  const auto text = [&](const char* name) {
    const QJsonValue v = d->locationJson().value(QLatin1String(name));
    return v.isString() ? v.toString() : QString();
  };
  machine.setValue(QStringLiteral("DataSharingEnabled"),
                   d->dataSharingEnabled() ? QStringLiteral("true") : QStringLiteral("false"));
  machine.setValue(QStringLiteral("DataSharingEnabledTimestamp"), d->dataSharingEnabledTimestamp());
  machine.setValue(QStringLiteral("mpid"), mpid);
  machine.setValue(QStringLiteral("latitude"), number("latitude"));
  machine.setValue(QStringLiteral("longitude"), number("longitude"));
  for (const char* name :
       {"country_code", "region_code", "postal_code", "dma_code", "location_source", "city_name", "accuracy"})
    machine.setValue(QLatin1String(name), text(name));
  machine.endGroup();
  machine.endGroup();
  machine.endGroup();
  return true;
}

bool InstallationProcess::createDesktopShortcut(const QString& targetDir, const QString& exeName) {
  const QString dir = QDir::toNativeSeparators(targetDir);
  const QString target = joined(dir, exeName);
  bool found = false;
  const QString desktop = knownFolder(CSIDL_DESKTOPDIRECTORY, found);
  const QString link = joined(desktop, QLatin1String(kLinkName));
  log() << "targetPath: " << target << " linkPath: " << link << " iconPath: " << target;
  bool made = false;
  saveLink(target, dir, link, made);
  // The save's outcome is not what this reports: the link object could be made.
  return made;
}

QString InstallationProcess::startMenuFolder(bool& found) {
  const QString programs = knownFolder(CSIDL_COMMON_PROGRAMS, found);
  if (!found) return {};
  const int cut = std::max(programs.lastIndexOf(QLatin1Char('\\')), programs.lastIndexOf(QLatin1Char('/')));
  return joined(programs.left(cut), QStringLiteral("Velmora")) + separatorOf(programs) + controller()->appName();
}

bool InstallationProcess::createStartMenuShortcut(const QString& targetDir, const QString& exeName) {
  const QString dir = QDir::toNativeSeparators(targetDir);
  const QString target = joined(dir, exeName);
  bool found = false;
  const QString folder = startMenuFolder(found);
  if (!found) return false;
  if (!makeFolders(folder)) return false;
  const QString link = joined(folder, QLatin1String(kLinkName));
  log() << "targetPath: " << dir;
  log() << "startMenuPath[" << folder.lastIndexOf(separatorOf(folder)) << "]: " << folder;
  log() << "linkPath: " << link << "\niconPath: " << target;
  bool made = false;
  return saveLink(target, dir, link, made) == S_OK;
}

bool InstallationProcess::removeFile(const QString& path) {
  const std::wstring p = wide(path);
  if (DeleteFileW(p.c_str())) return true;
  const DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    // The read-only attribute is what the owner's write permission is on Windows.
    SetFileAttributesW(p.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    const bool removed = DeleteFileW(p.c_str()) != FALSE;
    log() << "removeFile [" << removed << "]: " << path;
    if (removed) return true;
  }
  log() << "FAILED: permissions [" << QString::number(attributes, 16) << "]";
  return false;
}

bool InstallationProcess::removeStartMenuShortcut() {
  log() << "remove Shortcut in StartMenu";
  bool found = false;
  QString folder = startMenuFolder(found);
  if (!found) return false;
  removeFile(joined(folder, QLatin1String(kLinkName)));
  // The folder, then each parent that has become empty.
  bool removed = RemoveDirectoryW(wide(folder).c_str()) != FALSE;
  log() << "rmpath [" << removed << "]: " << folder;
  while (removed) {
    const int cut = std::max(folder.lastIndexOf(QLatin1Char('\\')), folder.lastIndexOf(QLatin1Char('/')));
    if (cut <= 0) break;
    folder = folder.left(cut);
    removed = RemoveDirectoryW(wide(folder).c_str()) != FALSE;
  }
  return true;
}

bool InstallationProcess::removeUninstallRegistryKey() {
  InstallationController* c = controller();
  log() << "  removeUninstallRegistryKey: " << QLatin1String(kUninstallRoot) + QLatin1Char('\\') + c->appName();
  RegistrySettings root(QLatin1String(kUninstallRoot), RegistrySettings::Registry64Format);
  for (const QString& key : root.childGroups())
    if (key.compare(c->appName(), Qt::CaseInsensitive) == 0) {
      root.remove(key);
      return true;
    }
  return false;
}
