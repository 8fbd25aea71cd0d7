#pragma once
// Base64 (standard alphabet, "=" padding): bytes carried in JSON text and in HTTP headers.

#include <string>
#include <string_view>

namespace brellow {

// `bytes` in standard base64 with "=" padding.
std::string base64Encode(std::string_view bytes);

// The bytes of base64 `text` (standard alphabet): decoding stops at the first "=", characters
// outside the alphabet (white space, line breaks, ...) are skipped, and bits that do not fill a
// last byte are dropped.
std::string base64Decode(const std::string& text);

}  // namespace brellow
