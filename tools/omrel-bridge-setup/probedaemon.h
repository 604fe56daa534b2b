// The doctor's own daemon, on a loopback port of its own: it answers a
// bridge's opening handshake and greeting as the real daemon does and then
// sends nothing, so that a host the doctor starts can show that it connects
// without ever being handed a bundle by the user's daemon (which the doctor
// checks separately, stopping before the attach).
//
// start() listens on 127.0.0.1 with a port the system chooses and serves
// every connection on a thread of its own until the ProbeDaemon is
// destroyed, which ends the connections and joins the threads. address()
// may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace omrel::setup {

class ProbeDaemon {
 public:
  [[nodiscard]] static Result<std::unique_ptr<ProbeDaemon>> start();
  virtual ~ProbeDaemon() = default;
  // "127.0.0.1:PORT", for the configuration of the host started.
  virtual const std::string& address() const = 0;
  // Connections that completed the greeting so far.
  virtual int greeted() const = 0;
};

}  // namespace omrel::setup
