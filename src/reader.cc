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
    // One pass gives both the record the decision is taken on and the map a
    // delivery event travels as.
    auto [m, perr] = parseWireMessage(std::move(message));
    if (perr) continue;
    const wireFrame& f = m.frame;
    if (f.Type == typeEvent && f.Event == eventDeliver) {
      if (!l.events.send(std::move(m.fields), released)) return;
      continue;
    }
    if (f.Type == typeError && f.Err) logf("daemon refused a request: " + f.Err->Code);
  }
}

void startReader(std::shared_ptr<link> l, Logf logf) {
  std::thread([l = std::move(l), logf] { read(*l, logf); }).detach();
}

}  // namespace omrel
