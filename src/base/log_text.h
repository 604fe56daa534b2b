// Log lines that stay single lines whatever text goes into them. Error texts
// carry words from outside the bridge (a daemon's close reason or refusal, a
// configuration file's contents); formatLogLine writes them with their
// control characters escaped, so that a line feed inside cannot start a
// forged line, and cuts the line to logLineBytes, so that it goes out in one
// write no larger than a pipe writes atomically. Printable text, the bridge's
// own words included, passes unchanged. Pure functions, any thread; nothing
// is allocated (a logger may run when memory has run out).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace omrel {

// The longest log line in bytes, "omrel-bridge: " and the line feed included.
inline constexpr size_t logLineBytes = 4096;

// Writes "omrel-bridge: " + text escaped + "\n" into line and returns its
// length. Escaped means as Go's %q escapes a string, without the quotation
// marks, and leaving the quotation mark and the backslash as they are: \a
// \b \f \n \r \t \v, \xNN for other bytes below 0x20, for DEL and for each
// byte that is not part of valid UTF-8, \uNNNN for the C1 controls and the
// invisible format characters (U+2028 and U+2029, the bidirectional marks
// and overrides, U+FEFF and the like). When the result would not fit, it is
// cut after the last whole character or escape that leaves room for "...".
size_t formatLogLine(std::string_view text, std::span<char, logLineBytes> line);

// The text as formatLogLine writes it (without prefix, line feed or cut). For
// tests only.
std::string escapeLogText(std::string_view text);

}  // namespace omrel
