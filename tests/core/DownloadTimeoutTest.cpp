// The environment may shorten the downloader's inactivity time-out, never switch it off or
// lengthen it: every value outside (0, 60000] ms keeps the default.
#include <gtest/gtest.h>

#include <QByteArray>

#include "Downloader.h"

namespace {

constexpr int kDefaultMs = 60000;

// The variable set for the life of the object, and as it was afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const QByteArray* value) : name_(name), had_(qEnvironmentVariableIsSet(name)) {
    if (had_) old_ = qgetenv(name);
    if (value)
      qputenv(name, *value);
    else
      qunsetenv(name);
  }
  ~ScopedVariable() {
    if (had_)
      qputenv(name_, old_);
    else
      qunsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  bool had_;
  QByteArray old_;
};

}  // namespace

TEST(DownloadTimeout, TheEnvironmentMayOnlyShortenTheInactivityTimeOut) {
  const struct {
    const char* value;  // nullptr: not set
    int expected;
  } cases[] = {
      {nullptr, kDefaultMs},   {"", kDefaultMs},       {"abc", kDefaultMs},          {"0", kDefaultMs},
      {"-1", kDefaultMs},      {"-60000", kDefaultMs}, {"1", 1},                     {"400", 400},
      {"59999", 59999},        {"60000", kDefaultMs},  {"60001", kDefaultMs},        {"2147483647", kDefaultMs},
      {"2147483648", kDefaultMs}, {"0x10", 16},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value ? k.value : "(not set)");
    const QByteArray value(k.value ? k.value : "");
    ScopedVariable variable("QSTEN2_DOWNLOAD_TIMEOUT_MS", k.value ? &value : nullptr);
    Downloader downloader;
    EXPECT_EQ(downloader.inactivityTimeout(), k.expected);
  }
}
