// A BSTR owned for the length of a COM call, made from the layer's 8-bit or wide texts.
#pragma once

#include <QString>

#include <string>

#include "platform/win32.h"

class Bstr {
 public:
  explicit Bstr(const wchar_t* text) : b_(SysAllocString(text)) {}
  explicit Bstr(const std::string& text) : Bstr(QString::fromStdString(text).toStdWString().c_str()) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};
