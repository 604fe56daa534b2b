// The extension's first message, the hello: waiting for it and checking it.
// Called from the main task only.
#pragma once

#include <optional>
#include <string>

#include "base/attach_info.h"
#include "base/byteio.h"
#include "base/error.h"
#include "extension/pump.h"

namespace omrel {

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

}  // namespace omrel
