#include "reader.h"

#include <string>
#include <thread>
#include <utility>

#include "json.h"
#include "protocol.h"

namespace omrel {

void read(link& l, Logf logf) {
  const std::stop_token released = l.stop.get_token();
  for (;;) {
    // Each message gets a buffer of its own: a delivery event keeps it.
    std::string message;
    if (Error err = l.ws->readMessage(message)) {
      (void)l.done.send(err);  // room for one value, and nothing else writes it
      return;
    }
    auto f = parseWireFrame(message);
    if (f.err) continue;
    if (f.value.Type == typeEvent && f.value.Event == eventDeliver) {
      auto ev = json::readFieldMap(std::move(message));
      if (ev.err) continue;
      if (!l.events.send(std::move(ev.value), released)) return;
      continue;
    }
    if (f.value.Type == typeError && f.value.Err) {
      logf("daemon refused a request: " + f.value.Err->Code);
    }
  }
}

void startReader(std::shared_ptr<link> l, Logf logf) {
  std::thread([l = std::move(l), logf] { read(*l, logf); }).detach();
}

}  // namespace omrel
