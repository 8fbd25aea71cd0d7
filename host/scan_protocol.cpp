/*
 * Writes and reads the scan's marked lines from one table, which pairs each kind with its word and
 * says whether text follows. Formatting and parsing both walk that table, so they agree on the
 * words. Escaping removes raw line breaks from the text, so a name or message cannot split its
 * line.
 */
#include "host/scan_protocol.h"

namespace brellow {

namespace {

struct KindWord {
  ScanLine::Kind kind;
  std::string_view word;
  bool hasText;
};

constexpr KindWord kWords[] = {
    {ScanLine::Kind::begin, "begin", false},     {ScanLine::Kind::factory, "factory", false},
    {ScanLine::Kind::audioClass, "class", true}, {ScanLine::Kind::error, "error", true},
    {ScanLine::Kind::end, "end", false},
};

}  // namespace

std::string escapeScanText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string unescapeScanText(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Past the end a zero stands in, which matches no escape, so a final lone backslash is copied
    // as it is.
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (text[i] == '\\' && (next == '\\' || next == 'r' || next == 'n')) {
      plain += next == 'r' ? '\r' : next == 'n' ? '\n' : '\\';
      // Skips the second character of the pair, so an escaped backslash followed by n gives a
      // backslash and n, not a line feed.
      ++i;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

std::string formatScanLine(ScanLine::Kind kind, std::string_view text) {
  for (const KindWord& w : kWords) {
    if (w.kind != kind) continue;
    std::string line(1, '\n');
    line.append(kScanMarker).append(w.word);
    if (w.hasText) line.append(1, ' ').append(escapeScanText(text));
    line.append(1, '\n');
    return line;
  }
  // Reached for Kind::output, which has no table entry.
  return {};
}

ScanLine parseScanLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with(kScanMarker)) {
    const std::string_view rest = line.substr(kScanMarker.size());
    for (const KindWord& w : kWords) {
      if (!w.hasText && rest == w.word) return {w.kind, {}};
      // The space is required: "classes" counts as plain output, while "class " is a class line
      // with an empty name.
      if (w.hasText && rest.starts_with(w.word) && rest.size() > w.word.size() &&
          rest[w.word.size()] == ' ')
        return {w.kind, unescapeScanText(rest.substr(w.word.size() + 1))};
    }
  }
  return {ScanLine::Kind::output, std::string(line)};
}

}  // namespace brellow
