#pragma once
// Text from outside (clients, plug-ins, the file system) made safe to cut, to send as JSON and
// to print on a console.

#include <cstddef>
#include <string>
#include <string_view>

namespace brellow {

// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a UTF-8
// sequence (a cut never splits a character; invalid bytes count as characters of their own).
std::string utf8Prefix(std::string_view text, std::size_t maxBytes);

// `text` without a character cut short at its end (a text cut at a fixed size in the middle of
// a UTF-8 sequence).
std::string withoutCutCharacter(std::string text);

// `text` for one console line: control characters (below U+0020, U+007F and U+0080 to
// U+009F) become \xNN or \u00NN, and bytes that are not UTF-8 become \xNN, so that text from a
// client can neither move the cursor, clear the screen nor start a line of its own. Everything
// else stays as it is.
std::string printable(std::string_view text);

}  // namespace brellow
