// The lines between a scan and its scan process: escaping, and telling protocol lines from a
// module's own output.

#include <gtest/gtest.h>

#include "host/scan_protocol.h"

using brellow::ScanLine;

namespace {

using Kind = ScanLine::Kind;

}  // namespace

// Each row is checked in both directions. Only backslash, CR and LF change; UTF-8 bytes, tab and
// even the marker's own byte 0x1E pass through as they are.
TEST(ScanProtocol, BackslashCrAndLfAreEscapedAndComeBackUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"FixBasic", "FixBasic"},
      {"C:\\VST3\\A.vst3", "C:\\\\VST3\\\\A.vst3"},
      {"two\nlines\r", "two\\nlines\\r"},
      {"\\n", "\\\\n"},  // a backslash and an n, not a line feed
      {"Caf\xC3\xA9 \x1E\t", "Caf\xC3\xA9 \x1E\t"},
      {"", ""},
  };
  for (const auto& [plain, escaped] : cases) {
    EXPECT_EQ(brellow::escapeScanText(plain), escaped);
    // Pairs have to be read from the left: backslash, backslash, n gives back a backslash and an
    // n. Replacing every backslash-n first would match the last two characters and produce a line
    // feed.
    EXPECT_EQ(brellow::unescapeScanText(escaped), plain);
  }
  // Backslashes that start no escape stay.
  EXPECT_EQ(brellow::unescapeScanText("a\\tb\\"), "a\\tb\\");
}

// The marker must be the very first byte. begin, end and factory must have nothing after them,
// while class and error need the space after the keyword, even before an empty text.
TEST(ScanProtocol, OnlyMarkedLinesOfTheFiveKindsAreProtocolLines) {
  struct Case {
    std::string line;
    Kind kind;
    // For output, the whole line with any marker kept but a final CR dropped; for class and error,
    // the rest of the line unescaped.
    std::string text;
  };
  // The literals break after \x1E because a hex escape takes in every hex digit that follows, and
  // the b of "brellow" is one.
  const Case cases[] = {
      {"\x1E"
       "brellow-scan begin",
       Kind::begin, ""},
      {"\x1E"
       "brellow-scan end\r",
       Kind::end, ""},  // a text stream's CR
      {"\x1E"
       "brellow-scan factory",
       Kind::factory, ""},
      {"\x1E"
       "brellow-scan factory x",
       Kind::output,
       "\x1E"
       "brellow-scan factory x"},
      {"\x1E"
       "brellow-scan class Fix\\nBasic",
       Kind::audioClass, "Fix\nBasic"},
      {"\x1E"
       "brellow-scan class ",
       Kind::audioClass, ""},
      {"\x1E"
       "brellow-scan error fixture entry failed",
       Kind::error, "fixture entry failed"},
      // A module's own output, however close it comes.
      {"brellow-scan end", Kind::output, "brellow-scan end"},
      {" \x1E"
       "brellow-scan end",
       Kind::output,
       " \x1E"
       "brellow-scan end"},
      {"\x1E"
       "brellow-scan ending",
       Kind::output,
       "\x1E"
       "brellow-scan ending"},
      {"\x1E"
       "brellow-scan class",
       Kind::output,
       "\x1E"
       "brellow-scan class"},
      {"\x1E"
       "brellow-scan begin now",
       Kind::output,
       "\x1E"
       "brellow-scan begin now"},
      {"convolution: samplerate mismatch\r", Kind::output, "convolution: samplerate mismatch"},
  };
  for (const Case& c : cases) {
    const ScanLine parsed = brellow::parseScanLine(c.line);
    EXPECT_EQ(parsed.kind, c.kind) << c.line;
    EXPECT_EQ(parsed.text, c.text) << c.line;
  }
}

// The leading line feed ends any unfinished line a module has printed, so the marker still comes
// first on its line.
TEST(ScanProtocol, ALineIsWrittenAfterALineFeedOfItsOwn) {
  EXPECT_EQ(brellow::formatScanLine(Kind::begin),
            "\n\x1E"
            "brellow-scan begin\n");
  EXPECT_EQ(brellow::formatScanLine(Kind::audioClass, "A\\B"),
            "\n\x1E"
            "brellow-scan class A\\\\B\n");
  // Left unescaped, the line feed would cut the error to "x" and leave "y" as a line of output.
  EXPECT_EQ(brellow::formatScanLine(Kind::error, "x\ny"),
            "\n\x1E"
            "brellow-scan error x\\ny\n");
  EXPECT_EQ(brellow::formatScanLine(Kind::factory),
            "\n\x1E"
            "brellow-scan factory\n");
  EXPECT_EQ(brellow::formatScanLine(Kind::end),
            "\n\x1E"
            "brellow-scan end\n");
}
