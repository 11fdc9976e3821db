// The crash-reporting kit's client declarations that the crash-handler library uses, written from
// the kit's public documentation; on Windows the kit's own headers supply them. Only the
// Windows-header check includes this file (through sdk_supplement.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace base {

// The members here and below are declared without bodies, so code that uses them compiles against
// this header but needs the kit's library to link.
class FilePath {
 public:
  typedef std::wstring StringType;
  FilePath();
  explicit FilePath(const std::wstring& path);
  const std::wstring& value() const;
  bool empty() const;
};

}  // namespace base

namespace crashpad {

// The fields add up to 4 + 2 + 2 + 2 + 6 = 16 bytes with no padding between them, the size of a
// standard UUID.
struct UUID {
  uint32_t data_1;
  uint16_t data_2;
  uint16_t data_3;
  uint8_t data_4[2];
  uint8_t data_5[6];
  std::string ToString() const;
  std::wstring ToWString() const;
  bool InitializeFromString(const std::string& text);
  void InitializeWithNew();
  bool operator==(const UUID& other) const;
  bool operator!=(const UUID& other) const;
};

class Settings {
 public:
  // The return value tells whether the setting could be read; the setting itself comes back
  // through the pointer. A true result can therefore go with disabled uploads.
  bool GetUploadsEnabled(bool* enabled);
  bool SetUploadsEnabled(bool enabled);
};

class CrashReportDatabase {
 public:
  struct Report {
    UUID uuid;
    base::FilePath file_path;
    std::string id;
    time_t creation_time;
    bool uploaded;
    time_t last_upload_attempt_time;
    int upload_attempts;
    bool upload_explicitly_requested;
    uint64_t total_size;
  };
  // Success is 0, so a status must be compared with kNoError: used as a condition, success counts
  // as false.
  enum OperationStatus {
    kNoError = 0,
    kReportNotFound,
    kFileSystemError,
    kDatabaseError,
    kBusyError,
    kCannotRequestUpload,
  };
  // Creates the database when the folder has none, while InitializeWithoutCreating fails then.
  // Both report failure as a null pointer, which must be checked before the first call through it.
  static std::unique_ptr<CrashReportDatabase> Initialize(const base::FilePath& path);
  static std::unique_ptr<CrashReportDatabase> InitializeWithoutCreating(const base::FilePath& path);
  virtual ~CrashReportDatabase();
  // The database keeps ownership of the settings object, so the pointer must not be deleted or
  // used after the database is gone.
  virtual Settings* GetSettings() = 0;
  virtual OperationStatus GetPendingReports(std::vector<Report>* reports) = 0;
  virtual OperationStatus GetCompletedReports(std::vector<Report>* reports) = 0;
  virtual OperationStatus DeleteReport(const UUID& uuid) = 0;
};

class CrashpadClient {
 public:
  CrashpadClient();
  ~CrashpadClient();
  bool StartHandler(const base::FilePath& handler, const base::FilePath& database, const base::FilePath& metrics_dir,
                    const std::string& url, const std::map<std::string, std::string>& annotations,
                    const std::vector<std::string>& arguments, bool restartable, bool asynchronous_start,
                    const std::vector<base::FilePath>& attachments = std::vector<base::FilePath>());
  bool WaitForHandlerStart(unsigned int timeout_ms);
  // CONTEXT comes from the Windows headers, which this header does not include: they must be
  // included first.
  static void DumpWithoutCrash(const CONTEXT& context);
};

class SimpleStringDictionary {
 public:
  // Both text sizes count the terminator, so a key or value holds at most 255 characters.
  static const size_t key_size = 256;
  static const size_t value_size = 256;
  static const size_t num_entries = 64;
  SimpleStringDictionary();
  size_t GetCount() const;
  const char* GetValueForKey(const char* key) const;
  void SetKeyValue(const char* key, const char* value);
  void RemoveKey(const char* key);
};

class CrashpadInfo {
 public:
  static CrashpadInfo* GetCrashpadInfo();
  SimpleStringDictionary* simple_annotations() const;
  // The pointer is kept and the entries are not copied, so the dictionary must live as long as a
  // crash may still be reported.
  void set_simple_annotations(SimpleStringDictionary* simple_annotations);
};

}  // namespace crashpad
