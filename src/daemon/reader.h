// The daemon event reader: one task per link, the only reader of the
// connection once the greeting is over. It hands delivery events to the main
// task on the link's events channel, logs error replies, ignores everything
// else, and puts the error that ended reading on done. It ends without
// writing done when the link's stop is requested while it waits to hand an
// event over.
#pragma once

#include <memory>

#include "base/byteio.h"
#include "base/log.h"
#include "daemon/link.h"

namespace omrel {

// The reader task's body; returns when reading ends or stop is requested.
void readEvents(link& l, Logf logf);

// Runs readEvents on a thread of its own. The thread is detached and shares
// ownership of the link, so the owner never waits for it: closing the link
// releases it promptly, and the process may end at any time.
void startReader(std::shared_ptr<link> l, Logf logf);

}  // namespace omrel
