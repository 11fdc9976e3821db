// The crash kit's database, UUIDs, annotation dictionary and per-module records.
#include <cstring>
#include <mutex>

#include "crt/HostPath.h"
#include "platform/CrashKit.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/CrashDatabase.h"

namespace crashpad {

namespace {

// Writes the three integer fields high byte first, whatever the byte order of the host: a data_1
// of 0x12345678 becomes 12 34 56 78. The last two fields are byte arrays and are copied as they
// stand.
sim::CrashUuid bytesOf(const UUID& u) {
  sim::CrashUuid b{};
  b[0] = static_cast<uint8_t>(u.data_1 >> 24);
  b[1] = static_cast<uint8_t>(u.data_1 >> 16);
  b[2] = static_cast<uint8_t>(u.data_1 >> 8);
  b[3] = static_cast<uint8_t>(u.data_1);
  b[4] = static_cast<uint8_t>(u.data_2 >> 8);
  b[5] = static_cast<uint8_t>(u.data_2);
  b[6] = static_cast<uint8_t>(u.data_3 >> 8);
  b[7] = static_cast<uint8_t>(u.data_3);
  std::memcpy(&b[8], u.data_4, 2);
  std::memcpy(&b[10], u.data_5, 6);
  return b;
}

// The exact inverse of bytesOf; the two must change together, or a UUID would not survive the way
// to the database and back. The casts come before the shifts because a byte of 0x80 or more moved
// up 24 bits does not fit a signed int.
UUID uuidOf(const sim::CrashUuid& b) {
  UUID u;
  u.data_1 =
      static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  u.data_2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  u.data_3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(u.data_4, &b[8], 2);
  std::memcpy(u.data_5, &b[10], 6);
  return u;
}

// The kit takes texts of at most 255 bytes into a 256-byte field.
void copyCut(char* to, size_t size, const char* from) {
  // Looks at no more than size - 1 bytes, so at least one zero always follows the text: of 300
  // bytes, a 256-byte field takes 255. The size must be at least 1. Zeroing the whole rest also
  // clears what a longer earlier value left behind.
  const size_t n = strnlen(from, size - 1);
  std::memcpy(to, from, n);
  std::memset(to + n, 0, size - n);
}

}  // namespace

std::string UUID::ToString() const {
  return sim::crashUuidText(bytesOf(*this));
}

std::wstring UUID::ToWString() const {
  const std::string s = ToString();
  // Widens byte by byte, which is right only while the text is plain ASCII.
  return std::wstring(s.begin(), s.end());
}

bool UUID::InitializeFromString(const std::string& text) {
  const auto b = sim::parseCrashUuid(text);
  // Text that does not parse leaves this UUID as it was.
  if (!b) return false;
  *this = uuidOf(*b);
  return true;
}

void UUID::InitializeWithNew() {
  *this = uuidOf(sim::newCrashUuid());
}

bool UUID::operator==(const UUID& o) const {
  return bytesOf(*this) == bytesOf(o);
}

// ---- database ---------------------------------------------------------------------------------

struct CrashReportDatabase::Impl {
  std::unique_ptr<sim::CrashDatabase> db;
};

namespace {

// Null stands for an empty path, a path with no host file, or a database that did not open; the
// error code is dropped, so callers can't tell these apart.
std::unique_ptr<sim::CrashDatabase> openDatabase(const base::FilePath& path, bool create) {
  if (path.empty()) return nullptr;
  DWORD error = 0;
  const auto host = platform::hostFileOf(platform::narrow(path.value()), error);
  if (!host) return nullptr;
  return sim::CrashDatabase::open(*host, create);
}

CrashReportDatabase::Report reportOf(const sim::CrashReportFile& f) {
  CrashReportDatabase::Report r;
  // If the stored text does not parse, the report keeps its default UUID and is still listed.
  if (const auto b = sim::parseCrashUuid(f.uuid)) r.uuid = uuidOf(*b);
  r.file_path = base::FilePath(platform::widen(f.dumpFile.string()));
  r.creation_time = static_cast<time_t>(f.createdUnix);
  // Both are needed: a report that is not completed counts as not uploaded, whatever its field
  // says.
  r.uploaded = f.completed && f.field("uploaded", false);
  r.id = f.field("serverId", std::string());
  std::error_code ec;
  const auto size = std::filesystem::file_size(f.dumpFile, ec);
  // The error_code form of file_size does not throw, so a dump that is gone or unreadable shows as
  // size 0 and the listing goes on.
  r.total_size = ec ? 0 : size;
  return r;
}

}  // namespace

// The settings object keeps a pointer back to this database and works through its impl_, so it
// must not be used after the database is destroyed.
CrashReportDatabase::CrashReportDatabase(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), settings_(new Settings(this)) {}
CrashReportDatabase::~CrashReportDatabase() = default;

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::Initialize(const base::FilePath& path) {
  auto db = openDatabase(path, true);
  if (!db) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(db);
  return std::unique_ptr<CrashReportDatabase>(new CrashReportDatabase(std::move(impl)));
}

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::InitializeWithoutCreating(const base::FilePath& path) {
  auto db = openDatabase(path, false);
  if (!db) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(db);
  return std::unique_ptr<CrashReportDatabase>(new CrashReportDatabase(std::move(impl)));
}

// Asks whether there is an answer, not what it is: uploads switched off still give the settings
// object.
Settings* CrashReportDatabase::GetSettings() {
  // A settings file that cannot be read leaves the database without settings.
  return impl_->db->uploadsEnabled() ? settings_.get() : nullptr;
}

CrashReportDatabase::OperationStatus CrashReportDatabase::GetPendingReports(std::vector<Report>* reports) {
  if (!reports) return kDatabaseError;
  // Cleared first, so the caller gets this listing alone and not one added to an earlier result.
  reports->clear();
  for (const auto& f : impl_->db->pending()) reports->push_back(reportOf(f));
  return kNoError;
}

CrashReportDatabase::OperationStatus CrashReportDatabase::GetCompletedReports(std::vector<Report>* reports) {
  if (!reports) return kDatabaseError;
  reports->clear();
  for (const auto& f : impl_->db->completed()) reports->push_back(reportOf(f));
  return kNoError;
}

CrashReportDatabase::OperationStatus CrashReportDatabase::DeleteReport(const UUID& uuid) {
  switch (impl_->db->remove(uuid.ToString())) {
    case sim::CrashDatabase::Removal::Removed:
      return kNoError;
    case sim::CrashDatabase::Removal::NotFound:
      return kReportNotFound;
    case sim::CrashDatabase::Removal::Failed:
      // Leaves the switch for the file system error below.
      break;
  }
  return kFileSystemError;
}

bool Settings::GetUploadsEnabled(bool* enabled) {
  const auto v = database_->impl_->db->uploadsEnabled();
  // On failure the caller's variable is left untouched.
  if (!v || !enabled) return false;
  *enabled = *v;
  return true;
}

bool Settings::SetUploadsEnabled(bool enabled) {
  return database_->impl_->db->setUploadsEnabled(enabled);
}

// ---- annotations ------------------------------------------------------------------------------

SimpleStringDictionary::SimpleStringDictionary() {
  // A zeroed entry is a free slot; RemoveKey returns entries to this same state.
  std::memset(entries_, 0, sizeof entries_);
}

size_t SimpleStringDictionary::GetCount() const {
  size_t n = 0;
  for (const auto& e : entries_) n += e.is_active() ? 1 : 0;
  return n;
}

const char* SimpleStringDictionary::GetValueForKey(const char* key) const {
  if (!key || !*key) return nullptr;
  char cut[key_size];
  // Keys are stored cut, so the search key is cut the same way. Two long keys that agree in their
  // first key_size - 1 bytes therefore name the same entry.
  copyCut(cut, sizeof cut, key);
  for (const auto& e : entries_)
    if (e.is_active() && std::strncmp(e.key, cut, key_size) == 0) return e.value;
  // A value found above is returned as a pointer into the dictionary itself, so a later change or
  // removal of that key alters the text behind it.
  return nullptr;
}

void SimpleStringDictionary::SetKeyValue(const char* key, const char* value) {
  if (!key || !*key) return;
  // A null value removes the key; an empty string is stored as a value.
  if (!value) return RemoveKey(key);
  char cut[key_size];
  copyCut(cut, sizeof cut, key);
  Entry* free = nullptr;
  for (auto& e : entries_) {
    if (e.is_active() && std::strncmp(e.key, cut, key_size) == 0) {
      copyCut(e.value, value_size, value);
      return;
    }
    // Notes the first free slot but searches on, since the key may sit further along. After "a" in
    // slot 0 is removed, setting "b" in slot 1 must update slot 1, not add a second "b" in slot 0.
    if (!e.is_active() && !free) free = &e;
  }
  // With no slot free, a new key is dropped without notice; keys already present can still be
  // updated.
  if (!free) return;
  // The cut key is already padded with zeros to key_size, so the whole field is copied.
  std::memcpy(free->key, cut, key_size);
  copyCut(free->value, value_size, value);
}

void SimpleStringDictionary::RemoveKey(const char* key) {
  if (!key || !*key) return;
  char cut[key_size];
  copyCut(cut, sizeof cut, key);
  for (auto& e : entries_)
    if (e.is_active() && std::strncmp(e.key, cut, key_size) == 0) std::memset(&e, 0, sizeof e);
}

namespace {

std::mutex g_infoMutex;
// Callers must hold g_infoMutex. The vector is allocated once and never destroyed, so it can still
// be used while the process is running its static destructors.
std::vector<std::pair<const void*, CrashpadInfo*>>& infoRecords() {
  static auto* records = new std::vector<std::pair<const void*, CrashpadInfo*>>();
  return *records;
}

}  // namespace

// The tag is compared by address alone and never read. The search and the insertion share one
// lock, so two threads asking for the same new tag get the same record.
CrashpadInfo* CrashpadInfo::ForModule(const void* moduleTag) {
  std::lock_guard<std::mutex> lock(g_infoMutex);
  for (const auto& [tag, info] : infoRecords())
    if (tag == moduleTag) return info;
  // Records live as long as the process, as a module's own record does.
  auto* info = new CrashpadInfo();
  infoRecords().emplace_back(moduleTag, info);
  return info;
}

}  // namespace crashpad

namespace platform {

// Merges the modules' dictionaries into one map in the order their records were created; when two
// modules set the same key, the value of the later record wins. The mutex is not recursive, so
// nothing called in the loop may go through ForModule.
std::map<std::string, std::string> collectSimpleAnnotations() {
  std::map<std::string, std::string> out;
  std::lock_guard<std::mutex> lock(crashpad::g_infoMutex);
  for (const auto& [tag, info] : crashpad::infoRecords()) {
    const auto* d = info->simple_annotations();
    // A module without a dictionary adds nothing.
    if (!d) continue;
    for (size_t i = 0; i < crashpad::SimpleStringDictionary::num_entries; ++i) {
      const auto& e = d->entries()[i];
      if (e.is_active())
        out[std::string(e.key, strnlen(e.key, sizeof e.key))] = std::string(e.value, strnlen(e.value, sizeof e.value));
    }
  }
  return out;
}

}  // namespace platform
