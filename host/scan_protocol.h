#pragma once
// The lines between a scan and its scan process (see scanVst3Folders and runScanChild).
//
// The parent writes the module paths to the child's standard input, one escaped path a line.
// The child answers on its standard output, which its standard error shares and where the
// modules' own output lands too. Its lines of the protocol stand out from anything a module
// prints: each starts with the record separator (0x1E) and "brellow-scan ", and is written after
// a line feed of its own, so that it begins a line even after a module's unfinished one:
//   begin          a module's scan starts (the next path of the input)
//   factory        the module gave its factory and has been unloaded again; its class lines
//                  follow
//   class NAME     one audio processor class of it, in factory order
//   error WHAT     the module threw an exception; its classes do not count
//   end            the module's scan is over; its classes count
// A module runs inside the scan process and may print lines that look like these. The parent
// therefore takes a begin line only between modules and a class line only after the current
// module's last factory line; the child writes the factory line and the class lines only once
// the module's code has stopped running (unloaded), so nothing the module printed comes after
// them.
// Text (paths, names, messages) is escaped: backslash, CR and LF become \\, \r and \n.

#include <string>
#include <string_view>

namespace brellow {

// The line prefix that marks a protocol line.
inline constexpr std::string_view kScanMarker =
    "\x1E"
    "brellow-scan ";

// One line of the child's output.
struct ScanLine {
  enum class Kind {
    output,  // not a protocol line: a module's own output (`text` is the whole line)
    begin,
    factory,
    audioClass,
    error,
    end
  };
  Kind kind = Kind::output;
  std::string text;  // the class name or the exception's message, unescaped
};

// `text` with backslash, CR and LF escaped.
std::string escapeScanText(std::string_view text);

// The reverse of escapeScanText. A backslash before any other character, or at the end, stays
// as it is.
std::string unescapeScanText(std::string_view text);

// The bytes the child writes for a protocol line: a line feed, the marker, the kind's word and
// the escaped `text` when the kind carries one, and a line feed. Not for Kind::output.
std::string formatScanLine(ScanLine::Kind kind, std::string_view text = {});

// Reads one line of the child's output, without its line feed (a CR before it is dropped too:
// the child's standard output may be a text stream on Windows).
ScanLine parseScanLine(std::string_view line);

}  // namespace brellow
