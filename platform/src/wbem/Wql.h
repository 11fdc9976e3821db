// Internal: the WQL the program sends, parsed: SELECT <*|names> FROM <class> [WHERE <name> <op>
// <literal> [AND ...]] and ASSOCIATORS OF {<class>.<key>=<literal>} [WHERE AssocClass = <class>
// ResultClass = <class>].
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::wbem {

struct WqlCondition {
  std::string property;
  std::string op;  // "=", "<>", "!=", "<", ">", "<=", ">=", "LIKE"
  std::string literal;
  bool literalIsString = false;
};

struct WqlQuery {
  enum class Kind { Select, Associators } kind = Kind::Select;
  std::vector<std::string> properties;  // empty: "*"
  std::string className;
  std::vector<WqlCondition> where;
  // ASSOCIATORS OF
  std::string sourceClass;
  std::string sourceKey;
  std::string sourceValue;
  std::string assocClass;
  std::string resultClass;
};

std::optional<WqlQuery> parseWql(const std::string& text);

// An object path's key value (as the query wrote it, its escapes undone) against an object's;
// WMI compares them without case.
bool sameKeyValue(const std::string& a, const std::string& b);

}  // namespace platform::wbem
