// link: the bridge's record of one established daemon connection. It owns the
// WebSocket, numbers and writes requests under writeMu, matches a reply to its
// request during the greeting (exchange), and carries the channels between
// the link's reader task and the main task: delivery events on events,
// the reader's last word on done, stop, which the owner closes to release
// the reader, and progress, what closing in order waits on.
//
// Threads: send and sendApplied may be called from any task while the reader
// task reads; writeMu makes each request write exclusive and guards nextID.
// exchange reads the connection, so it is used only before a reader task
// exists. close and closeInOrder may be called from any thread, once the
// link is done with; closeInOrder waits for the reader task (up to
// drainTimeout) and so is never called by it.
// A link is neither copyable nor movable; hold it by pointer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/bounds.h"
#include "base/clock.h"
#include "base/error.h"
#include "json/json.h"
#include "sync/chan.h"
#include "websocket/client.h"

namespace omrel {

// How long one request write may take.
inline constexpr auto writeTimeout = std::chrono::seconds(10);

// How long closing in order waits for the daemon to end its side.
inline constexpr auto drainTimeout = std::chrono::seconds(1);

// Delivery events the reader may have handed over before the main task takes
// them.
inline constexpr size_t eventsCapacity = 4;

// What closing a link in order waits on: the highest request id answered so
// far (a reply or an error reply read by exchange or by the reader task) and
// whether the reader task has ended. Noted by whichever task reads the
// connection, waited on by the owner; thread-safe.
class ReadProgress {
 public:
  void answered(int64_t id);
  void ended();
  // Until every request up to id has been answered, the reader has ended, or
  // deadline.
  void waitAnswered(int64_t id, Deadline deadline);
  // Until the reader has ended, or deadline.
  void waitEnded(Deadline deadline);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int64_t answered_ = 0;
  bool ended_ = false;
};

struct link {
  explicit link(std::unique_ptr<WebSocket> conn) : ws(std::move(conn)) {}
  link(const link&) = delete;
  link& operator=(const link&) = delete;

  std::unique_ptr<WebSocket> ws;  // the control connection
  std::mutex writeMu;             // held for the whole of each request write
  int64_t nextID = 0;             // the last request id written or attempted
  int64_t protocol = 0;           // the version the daemon announced, set before the reader starts
  Chan<json::FieldMap> events{eventsCapacity};  // delivery events, reader task to main task
  // The packed buffers of delivered events, handed back by the main task for
  // the reader's next maps: as many as can be alive at once (events full, one
  // the reader is handing over, one being written), none above a frame.
  BufferPool stores{eventsCapacity + 2, keptBufferBytes};
  Chan<Error> done{1};    // the error that ended reading
  std::stop_source stop;  // requested by the owner to release the reader
  ReadProgress progress;  // answers read so far, and the reader's end

  // Writes the request typ with params; returns its id (0 on failure). The id
  // is used up even when the write fails.
  [[nodiscard]] Result<int64_t> send(std::string_view typ, const json::Object& params);

  // Sends a request and reads messages until its reply: unparsable messages,
  // events and replies to other ids are skipped. Returns the reply's raw
  // result, or its error; a read error (a deadline set by the caller
  // included) is returned as it is.
  [[nodiscard]] Result<std::string> exchange(std::string_view typ, const json::Object& params);

  // Sends "browser.session.applied" without waiting for a reply.
  [[nodiscard]] Error sendApplied(std::string_view handoverID, int64_t applied,
                                  std::string_view errText);

  // Hands the message buffer of a delivered event back for the reader's
  // next messages (main task).
  void recycle(json::FieldMap&& ev);
  // Frees every buffer kept for bundles and asks the allocator to return its
  // unused memory: the link has gone quiet (main task).
  void releaseBuffers();

  // Requests stop, then ends the connection at once, without a close frame.
  // For a connection that is lost already.
  void close();

  // Ends a connection that is still up without losing what was sent on it,
  // and without a close frame, within drainTimeout: requests stop (the
  // reader task hands nothing more over and reads on), waits until every
  // request sent has been answered, ends the sending side (the daemon reads
  // every request, then the end of the stream), waits until the reader task
  // has read on to the daemon's end of the stream, then ends the connection.
  // Each wait ends early when the reader ends, and both when drainTimeout
  // has passed. Closed with unread data, a socket is reset, and a reset, or
  // the end of the stream before its answers are out, makes many daemons
  // drop requests they had received but not yet handled.
  void closeInOrder();
};

}  // namespace omrel
