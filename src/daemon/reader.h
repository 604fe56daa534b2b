// The daemon event reader: one task per link, the only reader of the
// connection once the greeting is over. It hands delivery events to the main
// task on the link's events channel, logs error replies, ignores everything
// else, and puts the error that ended reading on done. It notes every reply
// in the link's progress. Once the link's stop ends the hand-over of an event
// (it was waiting, or stop came before), it hands nothing more over and
// reads on, dropping events, until the connection ends, and then ends
// without writing done. Either way it tells the link's progress last.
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
