#pragma once
// ASCII case folding and the key form used to match parameter names. Only the bytes A-Z change
// case; every other byte, UTF-8 included, is kept as it is.

#include <string>
#include <string_view>

namespace brellow {

// `text` with A-Z turned into a-z.
std::string asciiLower(std::string_view text);

// True when `a` and `b` have the same length and the same bytes once A-Z are lower-cased.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The form in which parameter keys are compared: lower-cased as above, with every white-space
// byte (space, tab, line feed, vertical tab, form feed, carriage return) removed.
// "Boost/Cut 1" and "boost/cut1" give the same key.
std::string normalisedKey(std::string_view text);

}  // namespace brellow
