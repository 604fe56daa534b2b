// A WebSocket client connection (RFC 6455) over plain TCP, as the bridge
// speaks it to the daemon: no extensions, no subprotocols, no pings of its
// own, no idle time-out.
//
// Written messages are text, split into frames of at most 4096 payload bytes
// (FIN on the last only, never an empty last frame), each frame masked with a
// fresh key. Read messages may be text or binary (the type is not examined)
// and have their fragments joined; control frames met while reading are
// answered by the reader itself: a ping with a pong, a close with a close of
// the same code, a protocol fault with a close 1002 whose reason names the
// fault, an oversized message with a close 1009 (after these two it reads on
// for up to 1 s, until the server's close frame or the end of the stream, so
// that the server gets the close frame before the connection is dropped).
// After a close frame has been received or sent, every write fails with
// errCloseSent (errors and the message layer: ws_message.h). The first write
// error sticks: later writes fail at once with it and send nothing.
//
// Threads: one thread reads (readMessage, setReadLimit, setReadDeadline) and
// one thread at a time writes messages (writeText, setWriteDeadline); the
// two may run at once. Every frame goes out whole under an internal frame
// lock, so the reader's control replies slip in only between the frames of a
// message. closeNow may be called from any thread. The object owns the TCP
// connection and is neither copyable nor movable (hold it by unique_ptr).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/bytebuf.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/socket.h"
#include "websocket/frame.h"
#include "websocket/message.h"

namespace omrel {

class WebSocket {
 public:
  // The largest payload of one written frame.
  static constexpr size_t writeFragment = 4096;
  // How long a control reply may wait for its turn to be written.
  static constexpr auto controlWriteWait = std::chrono::seconds(1);

  // Connects to ws://address + path: TCP to address exactly as given, then
  // the opening handshake. deadline bounds both together; cancel aborts the
  // TCP connection attempt only.
  [[nodiscard]] static Result<std::unique_ptr<WebSocket>> dial(std::string_view address,
                                                               std::string_view path,
                                                               Deadline deadline,
                                                               std::stop_token cancel = {});

  // The opening handshake over an already connected socket, with host as the
  // Host header. Fails with ws::errBadHandshake for an unacceptable response
  // and with the HTTP reader's or the socket's error otherwise.
  [[nodiscard]] static Result<std::unique_ptr<WebSocket>> handshake(TcpSocket socket,
                                                                    std::string_view host,
                                                                    std::string_view path,
                                                                    Deadline deadline);

  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();

  // The largest incoming message, counted over all its frames; 0 means no
  // limit (the default).
  void setReadLimit(uint64_t maxMessageBytes) { readLimit_ = maxMessageBytes; }
  // Reads fail with the socket's time-out error once d passes; noDeadline clears it.
  void setReadDeadline(Deadline d) { readDeadline_ = d; }
  // Message writes fail with the socket's time-out error once d passes.
  void setWriteDeadline(Deadline d) { writeDeadline_ = d; }

  // Writes payload as one text message.
  [[nodiscard]] Error writeText(std::string_view payload);

  // Reads the next whole message into out (replacing its contents, keeping
  // its capacity). A read error sticks: every later read returns it. Into a
  // ByteBuffer, a large payload is read from the socket straight into
  // memory that was not filled first.
  [[nodiscard]] Error readMessage(ByteBuffer& out);
  [[nodiscard]] Error readMessage(std::string& out);
  [[nodiscard]] Result<std::string> readMessage();

  // Gives up on the message being read because it cannot be held (memory
  // ran out): sends a close 1009 as for a message above the read limit, reads
  // on for the peer's close as after any fault, and returns errReadLimit,
  // which every later read returns too. Reading thread.
  [[nodiscard]] Error refuseMessage();

  // Ends the TCP connection at once, without a close frame: a blocked read
  // or write, and every later one, fails. Any thread.
  void closeNow() noexcept { sock_.shutdownNow(); }

  // Ends the sending side of the TCP connection, without a close frame: the
  // peer reads every frame written so far, then the end of the stream.
  // Reading goes on; later writes fail. Any thread.
  void finishSending() noexcept { sock_.shutdownSend(); }

 private:
  WebSocket(TcpSocket sock, std::string_view leftover);

  // Reading.
  Error fill(Deadline deadline);
  template <class Out>
  Error readInto(Out& out);
  template <class Out>
  Error readDirect(Out& out);
  // After close 1002 or 1009: reads on until the peer's close frame or the
  // end of the stream, for at most ws::closeDrainTime.
  void drainAfterFault();
  Error fail(Error err);

  // Writing one frame under the frame lock. lockDeadline bounds the wait for
  // the lock, ioDeadline the write itself.
  Error writeFrame(bool fin, uint8_t opcode, std::string_view payload, Deadline lockDeadline,
                   Deadline ioDeadline);
  // A control reply from the reader: dropped when it cannot go out within
  // controlWriteWait.
  void writeControl(uint8_t opcode, std::string_view payload);
  ws::MaskKey nextMaskKey();

  TcpSocket sock_;

  // Read side: owned by the reading thread.
  ws::MessageReader reader_{ws::Role::client};
  // Never zero-filled: only bytes read from the socket are ever looked at.
  size_t rbufSize_;
  std::unique_ptr<char[]> rbuf_;
  size_t rpos_ = 0, rend_ = 0;  // unread bytes are rbuf_[rpos_, rend_)
  Error readErr_;
  std::atomic<uint64_t> readLimit_{0};
  std::atomic<Deadline> readDeadline_{noDeadline};

  // Write side.
  std::atomic<Deadline> writeDeadline_{noDeadline};
  // Set by the reader before it writes a close frame; from then on message
  // writes fail with errCloseSent.
  std::atomic<bool> closing_{false};
  // The frame lock: frameBusy_ under stateMu_, waited for on frameFree_. A
  // waiting control reply goes before the next frame of a message, so a long
  // message cannot starve a pong.
  bool lockFrame(bool control, Deadline deadline);
  void unlockFrame();
  std::mutex stateMu_;
  std::condition_variable frameFree_;
  bool frameBusy_ = false;
  int controlWaiting_ = 0;
  // Guarded by the frame lock:
  Error writeErr_;
  std::string wbuf_;
  std::array<unsigned char, 256> maskPool_{};
  size_t maskPos_ = sizeof maskPool_;
};

}  // namespace omrel
