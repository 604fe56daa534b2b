// Test support (header only, used by the tests alone): the daemon's side of
// the greeting over a RawWsConn, and a log stream that the reader task may write
// while the test reads it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/byteio.h"
#include "testing/raw_ws_server.h"

namespace omrel::testing {

// Reads the client's next text frame's payload ("" when none arrives).
inline std::string nextRequest(RawWsConn& c) {
  auto f = c.readFrame();
  return f.status == ws::FrameParser::FrameParse::Status::frame ? f.payload : std::string();
}

inline std::string replyTo(int id, std::string_view result) {
  return serverFrame(true, ws::opText,
                     "{\"id\":" + std::to_string(id) + ",\"result\":" + std::string(result) +
                         ",\"type\":\"result\"}");
}

// Accepts the handshake and answers hello with helloResult; when attach is
// true, answers the attach request too.
inline void greet(RawWsConn& c, std::string_view helloResult, bool attach,
                  std::vector<std::string>* seen) {
  c.write(testing::upgradeResponse(c.readRequest()));
  seen->push_back(nextRequest(c));
  c.write(replyTo(1, helloResult));
  if (!attach) return;
  seen->push_back(nextRequest(c));
  c.write(replyTo(2, "{}"));
}

// The log stream, written by the reader task while the test reads it.
class LockedLog : public ByteWriter {
 public:
  Error write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    return {};
  }
  std::string data() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace omrel::testing
