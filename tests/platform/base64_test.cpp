// Base64 both ways: the padding of every tail length, and a decoder that skips what is not in the
// alphabet.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/base64.h"

using brellow::base64Decode;
using brellow::base64Encode;

TEST(Base64, EncodingPadsEveryTailLength) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, const char*> cases[] = {
      {""sv, ""},
      {"f"sv, "Zg=="},
      {"fo"sv, "Zm8="},
      {"foo"sv, "Zm9v"},
      {"foob"sv, "Zm9vYg=="},
      {"fooba"sv, "Zm9vYmE="},
      {"foobar"sv, "Zm9vYmFy"},
      {"\xff\xfe\x00"sv, "//4A"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64Encode(in), out);
    EXPECT_EQ(base64Decode(out), in);
  }
}

TEST(Base64, DecodingReadsTheStandardAlphabetAndSkipsEverythingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TWFu\r\nTWE=", "ManMa"},
      {" T W F u ", "Man"},
      {"TW-Fu_", "Man"},     // URL-safe characters are not in the alphabet
      {"TWFu=TWFu", "Man"},  // decoding stops at the first "="
      {"====", ""},
      {"T", ""},  // six bits make no byte
      {"/+/+", std::string("\xFF\xEF\xFE", 3)},
      {"AAEC\xC3\xA9\x80", std::string("\x00\x01\x02", 3)},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(base64Decode(text), bytes) << text;
}
