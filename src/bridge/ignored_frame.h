// Why the relay loop ignores a frame from the extension, for the log line the
// bridge writes about it when it keeps a log file. The reason never quotes
// the frame's content. A pure function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace omrel {

// Empty when raw is an "applied" message the relay loop passes on (a JSON
// object whose "type" is "applied", with a non-empty "handover_id" and every
// known member of its JSON type); otherwise why it is ignored, such as
// "not JSON" or "\"applied\" is not an integer literal within 64 bits".
std::string whyIgnored(std::string_view raw);

}  // namespace omrel
