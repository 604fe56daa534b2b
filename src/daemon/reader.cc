#include "daemon/reader.h"

#include <new>
#include <string>
#include <thread>
#include <utility>

#include "base/bounds.h"
#include "base/bytebuf.h"
#include "daemon/protocol.h"
#include "json/json.h"
#include "websocket/client.h"

namespace omrel {

namespace {

// What reading one message led to: go on, reading ended (done written unless
// released), or a message the bridge cannot hold.
enum class Step { next, ended, refused };

// Reads and handles one message into message, a buffer that goes round: a
// delivery event's map takes it with the message (the relay loop gives it
// back to the link's stores once the bundle is written), and the reader then
// reads the next message into the largest buffer stores has kept. Any other
// message leaves the buffer with the reader. released becomes true when stop
// ends the hand-over of an event.
Step readOne(link& l, const Logf& logf, const std::stop_token& stop, ByteBuffer& message,
             bool& released) {
  if (message.capacity() == 0) {
    message = l.stores.takeLargest();
    message.limitGrowth(keptBufferBytes);
  }
  if (Error err = l.ws->readMessage(message)) {
    // Room for one value, and nothing else writes it; once released, the
    // reader owes the owner nothing.
    if (!released) (void)l.done.send(err);
    return Step::ended;
  }
  // One pass gives both the record the decision is taken on and the map a
  // delivery event travels as.
  auto [m, perr] = parseWireMessage(message, &l.stores);
  if (perr.is(json::errTooLarge))
    return Step::refused;  // more than the bridge holds for one message
  const wireFrame& f = m.frame;
  if (!perr && f.Type != typeEvent && f.ID > 0) l.progress.answered(f.ID);  // a reply
  if (!perr && f.Type == typeEvent && f.Event == eventDeliver) {
    // Once released (the owner is closing the link) events are dropped, and
    // the reader reads on to the end of the stream: the connection is not
    // closed with data unread.
    if (!released && !l.events.send(std::move(m.fields), stop)) released = true;
    return Step::next;
  }
  // The map of a message that is not passed on gives the buffer back.
  if (message.capacity() == 0) message = std::move(m.fields).releaseStore();
  // A message larger than any frame leaves no buffer of its size behind.
  if (message.capacity() > keptBufferBytes) message.release();
  if (!perr && f.Type == typeError && f.Err) logf("daemon refused a request: " + f.Err->Code);
  return Step::next;
}

}  // namespace

void readEvents(link& l, Logf logf) {
  struct Ended {
    link& l;
    ~Ended() { l.progress.ended(); }
  } ended{l};
  const std::stop_token stop = l.stop.get_token();
  bool released = false;
  ByteBuffer message;
  // A message the bridge cannot hold, because an allocation for it failed or
  // because it was refused as too large to hold, ends the connection as one
  // above the size limit does; when even that cannot be said, the connection
  // is ended at once. The catch below is the reader task's one out-of-memory
  // boundary.
  bool refusing = false;
  for (;;) {
    try {
      if (!refusing) {
        Step step = Step::next;
        while (step == Step::next) step = readOne(l, logf, stop, message, released);
        if (step != Step::refused) return;
        refusing = true;
      }
      message.release();
      (void)l.done.send(l.ws->refuseMessage());
      return;
    } catch (const std::bad_alloc&) {
      // Everything the failed step had allocated is freed by now.
      message.release();
      if (refusing) {
        l.ws->closeNow();
        return;
      }
      refusing = true;
    }
  }
}

void startReader(std::shared_ptr<link> l, Logf logf) {
  std::thread([l = std::move(l), logf] { readEvents(*l, logf); }).detach();
}

}  // namespace omrel
