/*
 * Implements the text access and the end signal of the progress record.
 */
#include "api/StorageTypes.h"

namespace StorageApi {

std::string sProgress::message() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return message_;
}

void sProgress::setMessage(const std::string& text) {
  std::lock_guard<std::mutex> lock(textMutex_);
  message_ = text;
}

// Both parts are added under one lock, so a reader never gets the line break without its text.
void sProgress::appendMessage(const std::string& text) {
  std::lock_guard<std::mutex> lock(textMutex_);
  message_ += "\n";
  message_ += text;
}

std::string sProgress::failureText() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return failureText_;
}

void sProgress::setFailureText(const std::string& text) {
  std::lock_guard<std::mutex> lock(textMutex_);
  failureText_ = text;
}

// `state` stays 1 here, so a watcher must take `finished` as the sign of the end.
void sProgress::finish(int32_t code) {
  result.store(code, std::memory_order_release);
  finished.store(1, std::memory_order_release);
}

}  // namespace StorageApi
