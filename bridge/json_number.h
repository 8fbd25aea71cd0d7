#pragma once
// Reading JSON numbers the protocol turns into 32-bit integers.

#include <climits>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace brellow {

// `value` as a 32-bit integer: a fraction is cut off toward zero and values beyond the range
// are held at its ends (NaN gives 0). A value that is not a number (or boolean) throws the JSON
// library's type error.
inline int toInt32(const nlohmann::json& value) {
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return 0;
    if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
    if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(d);
  }
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(u);
  }
  const std::int64_t i = value.get<std::int64_t>();  // throws for strings, arrays, ...
  if (i < INT_MIN) return INT_MIN;
  if (i > INT_MAX) return INT_MAX;
  return static_cast<int>(i);
}

}  // namespace brellow
