#include "security/TextSearch.h"

const char* FindSubstring(const char* text, const char* pattern) {
  if (!text || !pattern) return nullptr;
  for (const char* start = text;; ++start) {
    const char* t = start;
    const char* p = pattern;
    while (*p && *t == *p) {
      ++t;
      ++p;
    }
    if (!*p) return start;
    if (!*start) return nullptr;
  }
}
