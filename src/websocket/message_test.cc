/*
 * Tests MessageReader against frames built with appendFrame. A harness feeds the wire in chunks as
 * a connection would, and every chunking, for both roles, must give the same events up to the
 * first close or fault. Further tests check the masking rule per role, payloads read straight into
 * the message through payloadRead, and drain skipping to the peer's close frame.
 */
#include "websocket/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace omrel::ws {
namespace {

using Kind = MessageReader::Step::Kind;

const MaskKey kKey = {0x11, 0x22, 0x33, 0x44};

// One frame as the peer of reader sends it: masked towards a server.
std::string frame(Role reader, bool fin, uint8_t opcode, std::string_view payload) {
  std::string out;
  appendFrame(out, fin, opcode, payload, reader == Role::server ? &kKey : nullptr);
  return out;
}

// Lower-case, two digits per byte, so close replies compare as text; a reply carrying code 1001
// begins "03e9".
std::string hex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// Feeds wire to a reader chunk bytes at a time, as a connection would, and
// writes down every event until the first close or fault.
std::vector<std::string> events(Role role, const std::string& wire, uint64_t limit, size_t chunk) {
  MessageReader r(role);
  std::vector<std::string> seen;
  std::string buffered, message;
  size_t fed = 0;
  for (;;) {
    MessageReader::Step s = r.step(buffered, message, limit);
    buffered.erase(0, s.consumed);
    switch (s.kind) {
      case Kind::message:
        seen.push_back("message " + std::to_string(s.opcode) + " " + message);
        message.clear();
        continue;
      case Kind::ping:
        seen.push_back("ping " + std::string(s.payload));
        continue;
      case Kind::close:
        seen.push_back("close " + hex(s.reply) + " " + s.err.text());
        return seen;
      case Kind::fault:
        seen.push_back("fault " + hex(s.reply) + " " + s.err.text());
        return seen;
      case Kind::needMore:
        break;
    }
    // A wire that ends mid-frame simply stops with the events so far.
    if (fed == wire.size()) return seen;
    const size_t n = std::min(chunk, wire.size() - fed);
    buffered.append(wire, fed, n);
    fed += n;
  }
}

TEST(MessageReaderTest, EveryChunkingOfTheWireGivesTheSameEvents) {
  struct Case {
    const char* name;
    std::string (*wire)(Role);
    uint64_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"one text message",
       [](Role r) { return frame(r, true, opText, "hello"); },
       0,
       {"message 1 hello"}},
      {"fragments joined, control frames between",
       [](Role r) {
         // The pong leaves no event and the ping is reported before the message it interrupts,
         // which joins "ab", "", "cd" and "e" under the first frame's opcode.
         return frame(r, false, opBinary, "ab") + frame(r, false, opContinuation, "") +
                frame(r, true, opPong, "x") + frame(r, false, opContinuation, "cd") +
                frame(r, true, opPing, "p1") + frame(r, true, opContinuation, "e");
       },
       0,
       {"ping p1", "message 2 abcde"}},
      {"empty message then a long one",
       [](Role r) {
         // 70000 bytes exceed 65535, so the frame needs the longest length field.
         return frame(r, true, opText, "") + frame(r, true, opText, std::string(70000, 'z'));
       },
       0,
       {"message 1 ", "message 1 " + std::string(70000, 'z')}},
      {"exactly the limit over two frames",
       [](Role r) {
         // 5 + 3 = 8 meets the limit exactly; in the next case 5 + 4 = 9 faults at the second
         // header with 1009 alone (03f1) and no message.
         return frame(r, false, opText, "12345") + frame(r, true, opContinuation, "678");
       },
       8,
       {"message 1 12345678"}},
      {"one byte above the limit",
       [](Role r) {
         return frame(r, false, opText, "12345") + frame(r, true, opContinuation, "6789");
       },
       8,
       {"fault 03f1 websocket: read limit exceeded"}},
      {"the limit counts each message anew",
       [](Role r) {
         return frame(r, true, opText, "12345678") + frame(r, true, opText, "87654321");
       },
       8,
       {"message 1 12345678", "message 1 87654321"}},
      {"close with code and reason",
       [](Role r) { return frame(r, true, opClose, closePayload(1001, "bye")); },
       0,
       {"close 03e9 websocket: close 1001 (going away): bye"}},
      {"close without status",
       [](Role r) { return frame(r, true, opClose, ""); },
       0,
       {"close  websocket: close 1005 (no status)"}},
      {"close with a code no one may send",
       [](Role r) { return frame(r, true, opClose, closePayload(1006)); },
       0,
       {"fault 03ea" + hex("bad close code 1006") + " websocket: bad close code 1006"}},
      {"close with a reason that is not UTF-8",
       [](Role r) { return frame(r, true, opClose, closePayload(1000, "\xff")); },
       0,
       {"fault 03ea" + hex("invalid utf8 payload in close frame") +
        " websocket: invalid utf8 payload in close frame"}},
      {"a new message inside a fragmented one",
       [](Role r) { return frame(r, false, opText, "a") + frame(r, true, opText, "b"); },
       0,
       {"fault 03ea" + hex("data before FIN") + " websocket: data before FIN"}},
  };
  // Whole, one byte, three bytes and a chunk larger than most wires: each must split headers and
  // payloads differently yet give the same events.
  for (const Case& c : cases) {
    for (Role role : {Role::client, Role::server}) {
      const std::string wire = c.wire(role);
      for (size_t chunk : {wire.size(), size_t{1}, size_t{3}, size_t{4096}}) {
        EXPECT_EQ(events(role, wire, c.limit, chunk), c.want)
            << c.name << (role == Role::server ? ", server" : ", client") << ", chunks of "
            << chunk;
      }
    }
  }
}

TEST(MessageReaderTest, EachRoleRefusesTheOtherSidesMasking) {
  // A client takes only unmasked frames, a server only masked ones.
  EXPECT_EQ(events(Role::client, frame(Role::server, true, opText, "x"), 0, 64),
            std::vector<std::string>{"fault 03ea" + hex("bad MASK") + " websocket: bad MASK"});
  EXPECT_EQ(events(Role::server, frame(Role::client, true, opText, "x"), 0, 64),
            std::vector<std::string>{"fault 03ea" + hex("bad MASK") + " websocket: bad MASK"});
}

// Through step, 20 bytes cover the header and the first payload bytes, all of them used. The rest
// goes straight into message in 777-byte pieces, which cross the mask's 4-byte cycle at shifting
// positions, each reported with payloadRead.
TEST(MessageReaderTest, APayloadReadStraightIntoTheMessageIsUnmaskedInPlace) {
  const std::string payload(100000, 'q');
  for (Role role : {Role::client, Role::server}) {
    const std::string wire = frame(role, true, opBinary, payload);
    MessageReader r(role);
    std::string message;
    // The header and the first bytes through step, the rest as a connection
    // reading from its socket would hand it over, in odd pieces.
    MessageReader::Step s = r.step(std::span<const char>(wire.data(), 20), message, 0);
    ASSERT_EQ(s.kind, Kind::needMore);
    ASSERT_EQ(s.consumed, 20u);
    size_t at = 20;
    while (r.payloadLeft() > 0) {
      const size_t n = std::min<size_t>(777, r.payloadLeft());
      const size_t old = message.size();
      message.append(wire, at, n);
      at += n;
      r.payloadRead(std::span<char>(message.data() + old, n));
    }
    EXPECT_EQ(at, wire.size());
    // With nothing left of the payload, an empty input is enough for step to end the frame and
    // report the message.
    s = r.step({}, message, 0);
    EXPECT_EQ(s.kind, Kind::message);
    EXPECT_EQ(s.opcode, opBinary);
    EXPECT_EQ(message, payload) << (role == Role::server ? "server" : "client");
  }
}

// After the fault step is never called again; drain alone reads on. Over the limit, the 300-byte
// payload and a ping are skipped; with no close frame, a trailing partial header must leave
// sawClose false.
TEST(MessageReaderTest, DrainSkipsToThePeersCloseFrame) {
  struct Case {
    const char* name;
    std::string wire;  // what follows the fault
    uint64_t limit;
    bool sawClose;
  } cases[] = {
      // A frame above the limit: its header was taken, its payload and the
      // next frames are skipped.
      {"over the limit",
       frame(Role::client, true, opText, std::string(300, 'x')) +
           frame(Role::client, true, opPing, "p") + frame(Role::client, true, opClose, ""),
       100, true},
      // A frame with a fault: skipped whole by its layout.
      {"bad opcode",
       std::string("\x83\x7e\x01\x00", 4) + std::string(256, 'y') +
           frame(Role::client, true, opClose, "\x03\xe8"),
       0, true},
      {"no close frame",
       frame(Role::client, true, opText, std::string(300, 'x')) + "\x81\x7f\xff\xff", 100, false},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {c.wire.size(), size_t{1}, size_t{5}}) {
      MessageReader r(Role::client);
      std::string buffered, message;
      size_t fed = 0;
      bool faulted = false, sawClose = false;
      while (!sawClose) {
        if (!faulted) {
          MessageReader::Step s = r.step(buffered, message, c.limit);
          buffered.erase(0, s.consumed);
          faulted = s.kind == Kind::fault;
          ASSERT_TRUE(faulted || s.kind == Kind::needMore) << c.name;
        }
        if (faulted) buffered.erase(0, r.drain(buffered, sawClose));
        if (sawClose || fed == c.wire.size()) break;
        const size_t n = std::min(chunk, c.wire.size() - fed);
        buffered.append(c.wire, fed, n);
        fed += n;
      }
      EXPECT_TRUE(faulted) << c.name;
      EXPECT_EQ(sawClose, c.sawClose) << c.name << ", chunks of " << chunk;
      // The close frame is left where it starts.
      if (c.sawClose) {
        // drain leaves the close frame's header unused, so it must be the first byte still
        // buffered.
        EXPECT_EQ(static_cast<unsigned char>(buffered.at(0)), 0x88) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace omrel::ws
