// The program's Qt log captured as text while a test looks at it.
#pragma once

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Collects the Qt log while it lives.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();
    previous_ = qInstallMessageHandler(&LogCapture::handler);
  }
  ~LogCapture() { qInstallMessageHandler(previous_); }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.second);
    return out;
  }
  // The lines of one kind (QtWarningMsg ...), in order.
  std::vector<std::string> of(QtMsgType type) const {
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.first == type) out.push_back(l.second);
    return out;
  }
  bool has(const std::string& text) const {
    for (const auto& l : all())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<QtMsgType, std::string>>& lines() {
    static std::vector<std::pair<QtMsgType, std::string>> l;
    return l;
  }
  static void handler(QtMsgType type, const QMessageLogContext&, const QString& text) {
    std::lock_guard<std::mutex> lock(mutex());
    lines().emplace_back(type, text.toStdString());
  }
  QtMessageHandler previous_ = nullptr;
};

}  // namespace testsupport
