// The crash-reporting kit's client surface that the crash-handler library uses: the crash
// database, the client that starts the handler program and asks it for dumps, and the per-module
// record with its simple-annotation dictionary. On Windows the kit's own headers take this
// file's place; here the kit is ours, backed by the simulated machine's crash database and the
// "crashpad_handler" stand-in program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/basetypes.h"
#include "platform/win/exceptions.h"

// Defined by the C run time in every module (executable or shared library), each its own.
extern void* __dso_handle;

namespace base {

// A file path as the kit takes it: wide text on Windows.
class FilePath {
 public:
  using StringType = std::wstring;
  FilePath() = default;
  explicit FilePath(const std::wstring& path) : path_(path) {}
  const std::wstring& value() const { return path_; }
  bool empty() const { return path_.empty(); }

 private:
  std::wstring path_;
};

}  // namespace base

namespace crashpad {

struct UUID {
  uint32_t data_1 = 0;
  uint16_t data_2 = 0;
  uint16_t data_3 = 0;
  uint8_t data_4[2] = {};
  uint8_t data_5[6] = {};

  // "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" of the fields.
  std::string ToString() const;
  std::wstring ToWString() const;
  // False (and the UUID unchanged) for text not in that form.
  bool InitializeFromString(const std::string& text);
  void InitializeWithNew();
  bool operator==(const UUID& other) const;
  bool operator!=(const UUID& other) const { return !(*this == other); }
};

class CrashReportDatabase;

class Settings {
 public:
  bool GetUploadsEnabled(bool* enabled);
  bool SetUploadsEnabled(bool enabled);

 private:
  friend class CrashReportDatabase;
  explicit Settings(CrashReportDatabase* database) : database_(database) {}
  CrashReportDatabase* database_;
};

class CrashReportDatabase {
 public:
  struct Report {
    UUID uuid;
    base::FilePath file_path;  // the dump
    std::string id;            // the server's id once uploaded
    time_t creation_time = 0;
    bool uploaded = false;
    time_t last_upload_attempt_time = 0;
    int upload_attempts = 0;
    bool upload_explicitly_requested = false;
    uint64_t total_size = 0;
  };

  enum OperationStatus {
    kNoError = 0,
    kReportNotFound,
    kFileSystemError,
    kDatabaseError,
    kBusyError,
    kCannotRequestUpload,
  };

  // Opens the database in `path`, creating the folder (its parents too) and the database's own
  // parts when missing; null when that fails.
  static std::unique_ptr<CrashReportDatabase> Initialize(const base::FilePath& path);
  // The same without creating anything.
  static std::unique_ptr<CrashReportDatabase> InitializeWithoutCreating(const base::FilePath& path);

  ~CrashReportDatabase();
  CrashReportDatabase(const CrashReportDatabase&) = delete;
  CrashReportDatabase& operator=(const CrashReportDatabase&) = delete;

  // Null when the database's settings cannot be read.
  Settings* GetSettings();
  OperationStatus GetPendingReports(std::vector<Report>* reports);
  OperationStatus GetCompletedReports(std::vector<Report>* reports);
  OperationStatus DeleteReport(const UUID& uuid);

 private:
  friend class Settings;
  struct Impl;
  explicit CrashReportDatabase(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Settings> settings_;
};

class CrashpadClient {
 public:
  CrashpadClient();
  ~CrashpadClient();
  CrashpadClient(const CrashpadClient&) = delete;
  CrashpadClient& operator=(const CrashpadClient&) = delete;

  // Starts the handler program for this process and installs the kit's crash filter as the
  // process's top-level exception filter. With `asynchronous_start` the result says only that the
  // start was begun; WaitForHandlerStart tells whether the handler is ready.
  bool StartHandler(const base::FilePath& handler, const base::FilePath& database, const base::FilePath& metrics_dir,
                    const std::string& url, const std::map<std::string, std::string>& annotations,
                    const std::vector<std::string>& arguments, bool restartable, bool asynchronous_start,
                    const std::vector<base::FilePath>& attachments = {});
  // True once the handler has said it is ready; false when it ended, failed or did not answer
  // within `timeout_ms` (a handler that did not answer is ended).
  bool WaitForHandlerStart(unsigned int timeout_ms);

  // Has the handler of the last started client write a dump of the calling thread in `context`,
  // and returns; the process goes on running.
  static void DumpWithoutCrash(const CONTEXT& context);

  struct Impl;  // opaque: the handler process and its channel

 private:
  std::unique_ptr<Impl> impl_;
};

// 64 entries of a 256-byte key and a 256-byte value, each zero-terminated text of at most 255
// bytes; an entry with an empty key is free. 32768 bytes, which the handler copies with every dump.
class SimpleStringDictionary {
 public:
  static constexpr size_t key_size = 256;
  static constexpr size_t value_size = 256;
  static constexpr size_t num_entries = 64;

  struct Entry {
    char key[key_size];
    char value[value_size];
    bool is_active() const { return key[0] != '\0'; }
  };

  SimpleStringDictionary();
  size_t GetCount() const;
  // Null when the key is not set.
  const char* GetValueForKey(const char* key) const;
  // Texts longer than 255 bytes are cut; an existing key gets the new value, a new one the first
  // free entry, and is dropped when none is free. A null value removes the key.
  void SetKeyValue(const char* key, const char* value);
  void RemoveKey(const char* key);
  const Entry* entries() const { return entries_; }

 private:
  Entry entries_[num_entries];
};
static_assert(sizeof(SimpleStringDictionary) == 32768, "the dictionary is 32768 bytes");

// One record per module that asks for it, which the handler reads at every dump.
class CrashpadInfo {
 public:
  // The calling module's record, made on its first call.
  __attribute__((always_inline)) static CrashpadInfo* GetCrashpadInfo() { return ForModule(&__dso_handle); }

  SimpleStringDictionary* simple_annotations() const { return simple_annotations_; }
  void set_simple_annotations(SimpleStringDictionary* simple_annotations) { simple_annotations_ = simple_annotations; }

  static CrashpadInfo* ForModule(const void* moduleTag);

 private:
  CrashpadInfo() = default;
  SimpleStringDictionary* simple_annotations_ = nullptr;
};

}  // namespace crashpad
