// A link is the bridge's record of one established connection to the daemon.
// It owns the WebSocket, numbers and writes requests under writeMu, matches a
// reply to its request during the greeting (exchange), and carries the three
// channels by which its reader task talks to the main task: delivery events
// on events (capacity 4), the error that ended reading on done (capacity 1),
// and stop, which the owner requests to release the reader.
//
// Threads: send, exchange, sendApplied and close are called by the main task;
// exchange only before the reader task starts, because the connection is read
// by one task at a time. The reader task (read) is started by startReader and
// is the only reader from then on. A link lives for one connection; the
// destructor waits for its reader task, which close has already released.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "chan.h"
#include "error.h"
#include "io.h"
#include "json.h"
#include "websocket.h"

namespace omrel {

// How long one request write may take.
inline constexpr std::chrono::seconds writeTimeout{10};

class link {
 public:
  explicit link(std::unique_ptr<WebSocket> conn);
  ~link();
  link(const link&) = delete;
  link& operator=(const link&) = delete;

  // Writes the request typ with params and returns its id (0 on failure; the
  // id is used up all the same).
  [[nodiscard]] Result<int64_t> send(std::string_view typ, const json::Object& params);
  // Sends a request and reads until its reply; returns the raw result or the
  // reply's error. Events and unrelated or unparsable messages are dropped. A
  // read error, a read deadline set by the caller included, is returned as is.
  [[nodiscard]] Result<std::string> exchange(std::string_view typ, const json::Object& params);
  // Sends "browser.session.applied" without waiting for a reply.
  [[nodiscard]] Error sendApplied(std::string_view handoverID, int64_t applied,
                                  std::string_view errText);
  // Releases the reader task (stop first), then ends the connection at once,
  // without a close message.
  void close();

  // Starts the reader task on its own thread.
  void startReader(Logf logf);
  // The reader task: hands delivery events to events, logs error replies,
  // ignores everything else, and puts the error that ended reading on done.
  // It ends without writing done when stop is requested while it waits to
  // hand an event over.
  void read(Logf logf);

  std::unique_ptr<WebSocket> ws;
  std::mutex writeMu;
  int64_t nextID = 0;  // guarded by writeMu
  Chan<json::FieldMap> events{4};
  Chan<Error> done{1};
  std::stop_source stop;

 private:
  std::thread reader_;
};

}  // namespace omrel
