// Status messages: telling the extension whether the daemon is reachable.
// Called from the main task only (the only writer of standard output).
#pragma once

#include <string_view>

#include "base/byteio.h"
#include "base/error.h"

namespace omrel {

// Marks the end of a reason shortened to fit a status frame.
inline constexpr std::string_view truncationMark = "...";

// Writes one status frame {"connected":…,"type":"status"}, with "reason"
// between them when reason is non-empty. A reason too long for one frame is
// cut at a character boundary and ends in truncationMark. Fails only when the
// write fails.
Error sendStatus(ByteWriter& out, bool connected, std::string_view reason);

}  // namespace omrel
