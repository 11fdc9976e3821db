// _dupenv_s: a copy of a variable of the environment, found without regard to case.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"
#include "platform/win32.h"

errno_t _dupenv_s(char** buffer, size_t* numberOfElements, const char* name) {
  if (!buffer || !name) return EINVAL;
  *buffer = nullptr;
  if (numberOfElements) *numberOfElements = 0;
  const auto value = platform::getEnv(name);
  if (!value) return 0;
  char* copy = static_cast<char*>(std::malloc(value->size() + 1));
  if (!copy) return ENOMEM;
  std::memcpy(copy, value->c_str(), value->size() + 1);
  *buffer = copy;
  if (numberOfElements) *numberOfElements = value->size() + 1;
  return 0;
}
