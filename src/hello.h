// The extension's side of the conversation outside the relay loop: waiting
// for its first message, the hello, and telling it whether the daemon is
// reachable with status messages. Called from the main task only (the only
// writer of standard output).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "byteio.h"
#include "pump.h"

namespace omrel {

// What the extension says about itself in its hello; passed to the daemon
// unchanged when attaching.
struct attachInfo {
  std::string Browser;
  std::string ExtensionVersion;
  std::string UserAgent;
};

// "the first message from the extension must be hello".
extern const Error& errNotHello;

// Takes the first record from frames, waiting as long as it takes (no time
// limit, no cancellation). Outcomes:
//   - a valid hello: the info (an absent or empty "browser" becomes "chrome");
//   - the extension left before saying anything (frames closed, or the record
//     is the end of input): nullopt and no error;
//   - any other read error: that error, unchanged;
//   - a first message that is not a JSON object with "type" exactly "hello"
//     (and string-valued fields): errNotHello.
Result<std::optional<attachInfo>> awaitHello(FrameChan& frames);

// Marks the end of a reason shortened to fit a status frame.
inline constexpr std::string_view truncationMark = "...";

// Writes one status frame {"connected":…,"type":"status"}, with "reason"
// between them when reason is non-empty. A reason too long for one frame is
// cut at a character boundary and ends in truncationMark. Fails only when the
// write fails.
Error sendStatus(ByteWriter& out, bool connected, std::string_view reason);

}  // namespace omrel
