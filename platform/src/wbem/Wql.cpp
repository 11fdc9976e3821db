/*
 * Reads a WQL query in one pass from left to right and gives a WqlQuery, or nullopt when the text
 * fits neither the SELECT nor the ASSOCIATORS form. parseWql drives a Lexer whose methods share
 * one position and skip leading space; a keyword or punctuation test that fails consumes no more
 * than that, so the next alternative can be tried at the same place. The key value of an object
 * path is first read raw and then unescaped, and sameKeyValue compares the outcome with an
 * object's value.
 */
#include "wbem/Wql.h"

#include <cctype>
#include <strings.h>

namespace platform::wbem {

namespace {

// Refers to the text without copying it, so the string must outlive the lexer.
struct Lexer {
  const std::string& s;
  size_t i = 0;

  void skipSpace() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  bool atEnd() {
    skipSpace();
    return i >= s.size();
  }
  // Identifiers may carry '_' and digits (Win32_DiskDrive).
  std::string word() {
    skipSpace();
    const size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    return s.substr(start, i - start);
  }
  // Reads a whole word before comparing, so FROM does not match the start of a longer name. On a
  // miss the position goes back to where it was.
  bool keyword(const char* k) {
    const size_t save = i;
    const std::string w = word();
    if (!w.empty() && strcasecmp(w.c_str(), k) == 0) return true;
    i = save;
    return false;
  }
  bool punct(char c) {
    skipSpace();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // The quote that opens the text must also close it, so the other kind may stand inside.
  // Backslashes are kept for unescapeKey. An unterminated text gives nullopt just as a missing one
  // does.
  std::optional<std::string> quoted() {
    skipSpace();
    if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) return std::nullopt;
    const char q = s[i++];
    std::string out;
    while (i < s.size() && s[i] != q) out += s[i++];
    if (i >= s.size()) return std::nullopt;
    ++i;
    return out;
  }
  std::string op() {
    skipSpace();
    // The two-character operators must come first: if "<" were tried earlier, "<=" would be read
    // as "<" with "=" left over. i does not pass s.size(), so compare cannot throw.
    for (const char* o : {"<>", "!=", "<=", ">=", "=", "<", ">"}) {
      const size_t n = std::char_traits<char>::length(o);
      if (s.compare(i, n, o) == 0) {
        i += n;
        return o;
      }
    }
    if (keyword("LIKE")) return "LIKE";
    return {};
  }
};

// The value of an object path's key as written: a backslash escapes the character after it, which
// must be a backslash or a quote ("PCI\\VEN_1000" names PCI\VEN_1000). A lone backslash makes
// the path invalid, as WMI's parser has it.
std::optional<std::string> unescapeKey(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (i + 1 >= v.size() || (v[i + 1] != '\\' && v[i + 1] != '"' && v[i + 1] != '\'')) return std::nullopt;
    // Steps over the escaped character so that it does not start an escape of its own: four
    // backslashes give two.
    out += v[++i];
  }
  return out;
}

}  // namespace

// strcasecmp stops at a NUL, so the size test keeps texts of different lengths from passing as
// equal after an embedded one.
bool sameKeyValue(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::optional<WqlQuery> parseWql(const std::string& text) {
  Lexer lx{text};
  WqlQuery q;
  if (lx.keyword("SELECT")) {
    // '*' leaves properties empty, which ClassObject takes as no restriction.
    if (!lx.punct('*')) {
      do {
        const std::string p = lx.word();
        if (p.empty()) return std::nullopt;
        q.properties.push_back(p);
      } while (lx.punct(','));
    }
    if (!lx.keyword("FROM")) return std::nullopt;
    q.className = lx.word();
    if (q.className.empty()) return std::nullopt;
    if (lx.keyword("WHERE")) {
      do {
        WqlCondition c;
        c.property = lx.word();
        c.op = lx.op();
        if (c.property.empty() || c.op.empty()) return std::nullopt;
        // The flag makes matches compare as text, so '10' in quotes is a string and a bare 10 a
        // number.
        if (auto lit = lx.quoted()) {
          c.literal = *lit;
          c.literalIsString = true;
        } else {
          c.literal = lx.word();
          if (c.literal.empty()) return std::nullopt;
        }
        q.where.push_back(c);
      } while (lx.keyword("AND"));
    }
    if (!lx.atEnd()) return std::nullopt;
    return q;
  }
  if (lx.keyword("ASSOCIATORS")) {
    q.kind = WqlQuery::Kind::Associators;
    if (!lx.keyword("OF") || !lx.punct('{')) return std::nullopt;
    q.sourceClass = lx.word();
    if (q.sourceClass.empty() || !lx.punct('.')) return std::nullopt;
    q.sourceKey = lx.word();
    if (q.sourceKey.empty() || !lx.punct('=')) return std::nullopt;
    auto v = lx.quoted();
    if (!v || !lx.punct('}')) return std::nullopt;
    auto value = unescapeKey(*v);
    if (!value) return std::nullopt;
    q.sourceValue = *value;
    if (lx.keyword("WHERE")) {
      bool any = false;
      // The filters stand side by side without AND, in either order, and a repeated one replaces
      // the earlier. A WHERE with none is rejected.
      for (;;) {
        std::string* target = nullptr;
        if (lx.keyword("AssocClass"))
          target = &q.assocClass;
        else if (lx.keyword("ResultClass"))
          target = &q.resultClass;
        else
          break;
        if (!lx.punct('=')) return std::nullopt;
        *target = lx.word();
        if (target->empty()) return std::nullopt;
        any = true;
      }
      if (!any) return std::nullopt;
    }
    if (!lx.atEnd()) return std::nullopt;
    return q;
  }
  return std::nullopt;
}

}  // namespace platform::wbem
