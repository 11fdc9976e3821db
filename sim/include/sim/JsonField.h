// Checked reads of the machine's description: a field of the wrong kind, a number that is not an
// integer where one is expected, or one that does not fit its field is refused with the field's
// name, instead of being converted into whatever the bits give.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace sim {

class BadField : public std::runtime_error {
 public:
  BadField(const std::string& name, const nlohmann::json& v, const char* expected)
      : std::runtime_error("field \"" + name + "\": " + v.dump() + " is not " + expected) {}
};

template <class T>
T jsonAs(const nlohmann::json& v, const std::string& name) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) throw BadField(name, v, "true or false");
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) throw BadField(name, v, "an integer");
    constexpr auto max = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u > max) throw BadField(name, v, "in range");
      return static_cast<T>(u);
    }
    const auto i = v.get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) || (i > 0 && static_cast<uint64_t>(i) > max))
      throw BadField(name, v, "in range");
    return static_cast<T>(i);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number() || !std::isfinite(v.get<double>())) throw BadField(name, v, "a number");
    return static_cast<T>(v.get<double>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) throw BadField(name, v, "a text");
    return v.get<std::string>();
  } else {
    try {
      return v.get<T>();
    } catch (const nlohmann::json::exception&) {
      throw BadField(name, v, "of the expected kind");
    }
  }
}

// The field `name` of the object `j`, or `def` when it is absent.
template <class T>
T jsonField(const nlohmann::json& j, const char* name, const T& def) {
  if (!j.is_object()) throw BadField(name, j, "inside an object");
  const auto it = j.find(name);
  return it == j.end() ? def : jsonAs<T>(*it, name);
}

inline std::string jsonField(const nlohmann::json& j, const char* name, const char* def) {
  return jsonField<std::string>(j, name, std::string(def));
}

}  // namespace sim
