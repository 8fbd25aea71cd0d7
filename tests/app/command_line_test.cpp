// Command-line parsing: options, values, the port conversion and the error cases.

#include <gtest/gtest.h>

#include <sstream>

#include "app/command_line.h"

using namespace brellow;

namespace {

// Carries everything one parse produces. The line member starts from the defaults of CommandLine,
// so an option the arguments leave out can be checked for its default here.
struct Parsed {
  ParseResult result;
  CommandLine line;
  std::string error;
};

// Every call fills a new Parsed, so no option carries over from one case of a loop to the next.
Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  p.result = parseCommandLine(args, p.line, p.error);
  return p;
}

}  // namespace

// The port, the data folder and the preset checked here also stand in the usage text, so changing
// one of these defaults means changing printUsage and its test as well.
TEST(CommandLine, DefaultsWithoutArguments) {
  const Parsed p = parse({});
  ASSERT_EQ(p.result, ParseResult::Run);
  EXPECT_EQ(p.line.options.port, 8765);
  EXPECT_EQ(p.line.options.dataDir, ".");
  EXPECT_FALSE(p.line.options.mock);
  EXPECT_EQ(p.line.options.sampleRate, 48000.0);
  EXPECT_EQ(p.line.options.blockSize, 512);
  EXPECT_TRUE(p.line.options.extraFolders.empty());
  EXPECT_FALSE(p.line.scan);
  EXPECT_FALSE(p.line.selftest);
  EXPECT_FALSE(p.line.scanChild);
  EXPECT_EQ(p.line.preset, "podcast");
}

TEST(CommandLine, PortValuesKeepTheLow16BitsOfABase10Integer) {
  // Only the low 16 bits stay: 70000 - 65536 = 4464, -1 has all of them set and gives 65535, and
  // -2147483648 has none set and gives 0. Leading spaces, a plus sign and text after the digits
  // are accepted.
  const std::pair<std::string, int> cases[] = {
      {"9000", 9000}, {"70000", 4464}, {"-1", 65535},         {"9000x", 9000},    {"  +80", 80},
      {"0", 0},       {"65536", 0},    {"2147483647", 65535}, {"-2147483648", 0},
  };
  for (const auto& [text, port] : cases) {
    const Parsed p = parse({"--port", text});
    ASSERT_EQ(p.result, ParseResult::Run) << text;
    EXPECT_EQ(p.line.options.port, port) << text;
  }
}

// The two ten-digit numbers lie one step outside the signed 32-bit range, at either end. Text
// after the digits is tolerated, but text before them is not, so "x9000" fails where "9000x"
// passes.
TEST(CommandLine, PortValuesWithoutDigitsOrBeyond32BitsAreRefused) {
  for (const std::string text :
       {"", "abc", "x9000", "-", "2147483648", "-2147483649", "99999999999999999999"}) {
    const Parsed p = parse({"--port", text});
    ASSERT_EQ(p.result, ParseResult::Error) << text;
    EXPECT_EQ(p.error, "Invalid port: " + text + "\n");
  }
}

TEST(CommandLine, EveryOptionSetsItsValueAndLaterOnesOverride) {
  // The port and the data folder are given twice with other options between them, which shows that
  // the last value wins wherever it stands.
  const Parsed p =
      parse({"--port", "1", "--mock", "--data-dir", "/tmp/a", "--preset", "beats", "--selftest",
             "--scan", "--port", "2", "--data-dir", "b", "--scan-child"});
  ASSERT_EQ(p.result, ParseResult::Run);
  EXPECT_EQ(p.line.options.port, 2);
  EXPECT_TRUE(p.line.options.mock);
  EXPECT_EQ(p.line.options.dataDir, "b");
  EXPECT_EQ(p.line.preset, "beats");
  EXPECT_TRUE(p.line.selftest);
  EXPECT_TRUE(p.line.scan);
  EXPECT_TRUE(p.line.scanChild);
}

TEST(CommandLine, TheHostBlockLimitTakesWholeMillisecondsWithinAnHour) {
  EXPECT_EQ(parse({}).line.options.hostBlockLimit, std::chrono::milliseconds(1000));
  EXPECT_EQ(parse({"--host-block-limit-ms", "60000"}).line.options.hostBlockLimit,
            std::chrono::milliseconds(60000));
  // The whole text has to be a number, unlike a port: "5s" and "1.5" are refused. One hour is
  // 3600000 ms, so 3600001 is the first value above the range, and 0 is just below it.
  for (const std::string text : {"", "0", "-5", "1.5", "3600001", "99999999999", "5s"}) {
    const Parsed p = parse({"--host-block-limit-ms", text});
    ASSERT_EQ(p.result, ParseResult::Error) << text;
    EXPECT_EQ(p.error, "Invalid block limit: " + text + "\n");
  }
}

TEST(CommandLine, UnknownOptionsAndMissingValuesNameTheArgument) {
  // A missing value gives the same message as an unknown option and names the option that lacks
  // it, not the one before. Names are matched exactly: case counts, and "--port=9000" is one
  // unknown name, not an option with a value.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "--bogus"},   {{"--port=9000"}, "--port=9000"},
      {{"--port"}, "--port"},     {{"--mock", "--data-dir"}, "--data-dir"},
      {{"--preset"}, "--preset"}, {{"--Mock"}, "--Mock"},
      {{"scan"}, "scan"},
  };
  for (const auto& [args, named] : cases) {
    const Parsed p = parse(args);
    ASSERT_EQ(p.result, ParseResult::Error) << named;
    EXPECT_EQ(p.error, "Unknown option: " + named + "\n");
  }
}

TEST(CommandLine, HelpWinsWhereverItStandsBeforeAnError) {
  // Arguments are taken from left to right and the first help option or error decides the result,
  // so "--bogus" counts only when it comes before the help option.
  EXPECT_EQ(parse({"--mock", "--port", "9", "-h"}).result, ParseResult::Help);
  EXPECT_EQ(parse({"--help", "--bogus"}).result, ParseResult::Help);
  EXPECT_EQ(parse({"--bogus", "--help"}).result, ParseResult::Error);
  // An option's value is consumed as a value, even when it reads like an option.
  EXPECT_EQ(parse({"--data-dir", "--help"}).result, ParseResult::Run);
}

TEST(CommandLine, TlsOptionsGoTogetherOrNotAtAll) {
  const Parsed own = parse({"--tls-cert", "a.crt", "--tls-key", "a.key"});
  ASSERT_EQ(own.result, ParseResult::Run);
  EXPECT_TRUE(own.line.options.tls.enabled);
  EXPECT_EQ(own.line.options.tls.certificateFile, "a.crt");
  EXPECT_EQ(own.line.options.tls.keyFile, "a.key");
  // TLS is on by default, without any certificate named; only --no-tls turns it off.
  EXPECT_TRUE(parse({}).line.options.tls.enabled);
  EXPECT_FALSE(parse({"--no-tls"}).line.options.tls.enabled);
  // The last case fails on its missing value, so it gets the unknown-option message and not the
  // one about the two options going together.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--tls-cert", "a.crt"}, "--tls-cert and --tls-key go together\n"},
      {{"--tls-key", "a.key"}, "--tls-cert and --tls-key go together\n"},
      {{"--no-tls", "--tls-cert", "a", "--tls-key", "b"},
       "--no-tls cannot go with --tls-cert and --tls-key\n"},
      {{"--tls-cert"}, "Unknown option: --tls-cert\n"},
  };
  for (const auto& [args, line] : refused) {
    const Parsed p = parse(args);
    EXPECT_EQ(p.result, ParseResult::Error);
    EXPECT_EQ(p.error, line);
  }
}

TEST(CommandLine, UsageListsTheOptionsUnderTheInvocationName) {
  std::ostringstream out;
  printUsage(out, "/opt/x/brellow-bridge");
  // The text is compared whole, spacing and line feeds included, and the program name appears
  // exactly as passed in, with its folders.
  EXPECT_EQ(out.str(),
            "Usage: /opt/x/brellow-bridge [options]\n"
            "  --port N     WebSocket port (default 8765)\n"
            "  --mock       built-in DSP for every slot (no real VST3s)\n"
            "  --selftest   run the chain self-test and exit\n"
            "  --scan       list installed VST3 plugins and exit\n"
            "  --preset X   preset for --selftest: podcast (default) or beats\n"
            "  --data-dir D directory for paired_clients.json (default .)\n"
            "  --tls-cert F --tls-key K\n"
            "               serve wss:// and https:// with your own certificate (PEM)\n"
            "  --no-tls     serve ws:// and http:// only\n");
}
