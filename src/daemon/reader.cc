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

enum class Step { next, ended };

// Reads and handles one message into message, a buffer kept from one
// message to the next: the map a delivery event travels as holds copies, so
// the buffer is free again once the message is parsed. released becomes
// true when stop ends the hand-over of an event.
Step readOne(link& l, const Logf& logf, const std::stop_token& stop, ByteBuffer& message,
             bool& released) {
  if (Error err = l.ws->readMessage(message)) {
    // Room for one value, and nothing else writes it; once released, the
    // reader owes the owner nothing.
    if (!released) (void)l.done.send(err);
    return Step::ended;
  }
  // One pass gives both the record the decision is taken on and the map a
  // delivery event travels as.
  auto [m, perr] = parseWireMessage(message.view(), &l.stores);
  // A message larger than any frame leaves no buffer of its size behind.
  if (message.capacity() > keptBufferBytes) message.release();
  if (perr.is(json::errTooLarge))
    throw std::bad_alloc();  // more than the bridge holds for one message
  if (perr) return Step::next;
  const wireFrame& f = m.frame;
  if (f.Type != typeEvent && f.ID > 0) l.progress.answered(f.ID);  // a reply
  if (f.Type == typeEvent && f.Event == eventDeliver) {
    // Once released (the owner is closing the link) events are dropped, and
    // the reader reads on to the end of the stream: the connection is not
    // closed with data unread.
    if (!released && !l.events.send(std::move(m.fields), stop)) released = true;
    return Step::next;
  }
  if (f.Type == typeError && f.Err) logf("daemon refused a request: " + f.Err->Code);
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
  message.limitGrowth(keptBufferBytes);
  for (;;) {
    Step step;
    try {
      step = readOne(l, logf, stop, message, released);
    } catch (const std::bad_alloc&) {
      // A message the bridge cannot hold ends the connection as one above
      // the size limit does; everything it had allocated is freed by now.
      message.release();
      try {
        (void)l.done.send(l.ws->refuseMessage());
      } catch (const std::bad_alloc&) {
        l.ws->closeNow();
      }
      return;
    }
    if (step != Step::next) return;
  }
}

void startReader(std::shared_ptr<link> l, Logf logf) {
  std::thread([l = std::move(l), logf] { readEvents(*l, logf); }).detach();
}

}  // namespace omrel
