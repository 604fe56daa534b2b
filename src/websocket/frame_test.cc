/*
 * Exercises the frame codec and close helpers with table-driven cases. They check header faults by
 * exact text, the fragmentation state across sequences of headers, needMore for every truncated
 * header, whole-frame parsing with unmasking, the encoder's length forms, masking at each key
 * offset, and the close payload and error-text rules. Wherever state must not carry over, a case
 * builds its own FrameParser. The bytes helper turns lists of ints into raw byte strings.
 */
#include "websocket/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace omrel::ws {
namespace {

using Status = HeaderParse::Status;

// Each int is narrowed to char, so values 0-255 become raw bytes; for example, {0x81, 0x00} is a
// final text frame header with length 0.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// Each case states the full fault string, so it pins down which faults are found, their order and
// their separator. For example, 0xe1 sets RSV1 and RSV2 on a final text frame and gives "RSV1 set,
// RSV2 set".
TEST(FrameParserTest, ReportsEveryHeaderFaultByItsText) {
  // In "everything on a control frame", 0x79 is a non-final ping with all three RSV bits set and
  // 0xff is a masked length of 127. A client reader therefore reports six faults in their fixed
  // order.
  struct Case {
    const char* name;
    Role reader;
    std::string header;
    const char* fault;
  } cases[] = {
      {"rsv1", Role::client, bytes({0xc1, 0x00}), "RSV1 set"},
      {"rsv2", Role::client, bytes({0xa1, 0x00}), "RSV2 set"},
      {"rsv3", Role::client, bytes({0x91, 0x00}), "RSV3 set"},
      {"rsv1+rsv2", Role::client, bytes({0xe1, 0x00}), "RSV1 set, RSV2 set"},
      {"all rsv", Role::client, bytes({0xf1, 0x00}), "RSV1 set, RSV2 set, RSV3 set"},
      {"ping of 126", Role::client, bytes({0x89, 0x7e, 0x00, 0x7e}), "len > 125 for control"},
      {"close of 127", Role::client, bytes({0x88, 0x7f}), "len > 125 for control"},
      {"fragmented pong", Role::client, bytes({0x0a, 0x00}), "FIN not set on control"},
      {"unfinished long ping", Role::client, bytes({0x09, 0x7e}),
       "len > 125 for control, FIN not set on control"},
      {"continuation first", Role::client, bytes({0x80, 0x00}), "continuation after FIN"},
      {"opcode 3", Role::client, bytes({0x83, 0x00}), "bad opcode 3"},
      {"opcode 7", Role::client, bytes({0x87, 0x00}), "bad opcode 7"},
      {"opcode 11", Role::client, bytes({0x8b, 0x00}), "bad opcode 11"},
      {"opcode 15", Role::client, bytes({0x8f, 0x00}), "bad opcode 15"},
      {"masked to a client", Role::client, bytes({0x81, 0x80, 1, 2, 3, 4}), "bad MASK"},
      {"unmasked to a server", Role::server, bytes({0x81, 0x00}), "bad MASK"},
      {"rsv1 and mask", Role::client, bytes({0xc1, 0x80}), "RSV1 set, bad MASK"},
      {"everything on a control frame", Role::client, bytes({0x79, 0xff}),
       "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK"},
      {"bad opcode and mask", Role::server, bytes({0x94, 0x05}),
       "RSV3 set, bad opcode 4, bad MASK"},
  };
  for (const Case& c : cases) {
    // A new parser per case keeps state out of the next case; "continuation first" relies on
    // starting with no message open.
    FrameParser p(c.reader);
    // Two bytes are enough to find a fault.
    HeaderParse r = p.parseHeader(std::span<const char>(c.header.data(), 2));
    EXPECT_EQ(r.status, Status::fault) << c.name;
    EXPECT_EQ(r.fault, c.fault) << c.name;
  }
}

TEST(FrameParserTest, TracksFragmentedMessages) {
  struct Step {
    std::string header;
    const char* fault;  // nullptr when accepted
  };
  // The steps run on one parser in order, so each header sees the state left by the accepted
  // headers before it.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"text, continuation, final continuation",
       {{bytes({0x01, 0x00}), nullptr},
        {bytes({0x00, 0x00}), nullptr},
        {bytes({0x80, 0x00}), nullptr}}},
      {"control frames between fragments",
       {{bytes({0x02, 0x00}), nullptr},
        {bytes({0x89, 0x00}), nullptr},
        {bytes({0x8a, 0x00}), nullptr},
        {bytes({0x80, 0x00}), nullptr},
        {bytes({0x81, 0x00}), nullptr}}},
      {"new text while one is open",
       {{bytes({0x01, 0x00}), nullptr}, {bytes({0x81, 0x00}), "data before FIN"}}},
      {"new binary while one is open",
       {{bytes({0x02, 0x00}), nullptr},
        {bytes({0x00, 0x00}), nullptr},
        {bytes({0x02, 0x00}), "data before FIN"}}},
      {"continuation after the final fragment",
       {{bytes({0x01, 0x00}), nullptr},
        {bytes({0x80, 0x00}), nullptr},
        {bytes({0x80, 0x00}), "continuation after FIN"}}},
      {"continuation after a whole message",
       {{bytes({0x81, 0x00}), nullptr}, {bytes({0x00, 0x00}), "continuation after FIN"}}},
      {"rsv and fragment faults together",
       {{bytes({0x01, 0x00}), nullptr}, {bytes({0xc2, 0x00}), "RSV1 set, data before FIN"}}},
  };
  for (const Case& c : cases) {
    FrameParser p(Role::client);
    for (size_t i = 0; i < c.steps.size(); i++) {
      HeaderParse r = p.parseHeader(c.steps[i].header);
      if (c.steps[i].fault) {
        EXPECT_EQ(r.status, Status::fault) << c.name << " step " << i;
        EXPECT_EQ(r.fault, c.steps[i].fault) << c.name << " step " << i;
      } else {
        // The fault text is printed on failure to show why a header that should be accepted was
        // refused.
        EXPECT_EQ(r.status, Status::header) << c.name << " step " << i << ": " << r.fault;
      }
    }
  }
}

// Every strict prefix of each header must give needMore, from 0 bytes up to size - 1. This
// includes prefixes that end inside the extended length or the masking key. The full header then
// parses, and the trailing "payload" bytes do not affect it.
TEST(FrameParserTest, NeedsMoreBytesUntilTheWholeHeaderIsThere) {
  struct Case {
    Role reader;
    std::string header;
    // The 0x8000000000000001 case checks that a 64-bit length with its top bit set is returned as
    // it stands.
    uint64_t length;
  } cases[] = {
      {Role::client, bytes({0x81, 0x05}), 5},
      {Role::client, bytes({0x82, 0x7d}), 125},
      {Role::client, bytes({0x82, 0x7e, 0x00, 0x7e}), 126},
      {Role::client, bytes({0x82, 0x7e, 0xff, 0xff}), 65535},
      {Role::client, bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}), 65536},
      {Role::client, bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 1}), 0x8000000000000001ull},
      {Role::server, bytes({0x81, 0x85, 9, 8, 7, 6}), 5},
      {Role::server, bytes({0x81, 0xfe, 0x01, 0x00, 9, 8, 7, 6}), 256},
      {Role::server, bytes({0x81, 0xff, 0, 0, 0, 0, 0, 0x01, 0, 0, 9, 8, 7, 6}), 65536},
  };
  for (const Case& c : cases) {
    for (size_t n = 0; n < c.header.size(); n++) {
      FrameParser p(c.reader);
      EXPECT_EQ(p.parseHeader(std::span<const char>(c.header.data(), n)).status, Status::needMore)
          << c.header.size() << "-byte header cut at " << n;
    }
    FrameParser p(c.reader);
    std::string withPayload = c.header + "payload";
    HeaderParse r = p.parseHeader(withPayload);
    ASSERT_EQ(r.status, Status::header);
    EXPECT_EQ(r.header.size, c.header.size());
    EXPECT_EQ(r.header.length, c.length);
    // Server cases use masked headers and client cases unmasked ones, matching what each role
    // accepts.
    EXPECT_EQ(r.header.masked, c.reader == Role::server);
    if (r.header.masked) {
      EXPECT_EQ(r.header.key, (MaskKey{9, 8, 7, 6}));
    }
  }
}

// The sample frame is checked in both directions: appendFrame must build it byte for byte, and a
// server parser must unmask it back to "Hello".
TEST(FrameParserTest, ParsesWholeFramesAndUnmasksThem) {
  const MaskKey key{0x37, 0xfa, 0x21, 0x3d};
  // RFC 6455, section 5.7: a masked "Hello".
  const std::string hello =
      bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  std::string built;
  appendFrame(built, true, opText, "Hello", &key);
  EXPECT_EQ(built, hello);

  std::string stream = hello;
  // The stream holds three frames: the masked Hello, a non-final 300-byte binary fragment using
  // the 16-bit length form, and an empty final continuation that closes the fragmented message.
  appendFrame(stream, false, opBinary, std::string(300, 'x'), &key);
  appendFrame(stream, true, opContinuation, "", &key);
  FrameParser p(Role::server);
  // Every strict prefix of the first frame needs more bytes and changes nothing.
  for (size_t n = 0; n < hello.size(); n++) {
    // Some of these prefixes contain a complete header but a partial payload, and parseFrame must
    // report those as needMore too, without committing.
    EXPECT_EQ(p.parseFrame(std::span<const char>(stream.data(), n)).status,
              FrameParser::FrameParse::Status::needMore);
  }
  std::string_view rest = stream;
  std::vector<std::string> payloads;
  // Frames are taken off the front by consumed until the stream is empty. A wrong consumed would
  // misalign the next header and fail the status assertion.
  while (!rest.empty()) {
    auto f = p.parseFrame(rest);
    ASSERT_EQ(f.status, FrameParser::FrameParse::Status::frame) << f.fault;
    payloads.push_back(f.payload);
    rest.remove_prefix(f.consumed);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"Hello", std::string(300, 'x'), ""}));
  // After the final continuation, the fragmented message must be closed again.
  EXPECT_FALSE(p.inMessage());
}

// The pairs 125/126 and 65535/65536 sit at the switch points between the three length forms.
// 16777217, which is 0x1000001, checks byte order inside the 64-bit field.
TEST(FrameEncoderTest, PicksTheShortestLengthForm) {
  struct Case {
    uint64_t length;
    std::string header;
  } cases[] = {
      {0, bytes({0x82, 0x00})},
      {125, bytes({0x82, 0x7d})},
      {126, bytes({0x82, 0x7e, 0x00, 0x7e})},
      {65535, bytes({0x82, 0x7e, 0xff, 0xff})},
      {65536, bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0})},
      {16777217, bytes({0x82, 0x7f, 0, 0, 0, 0, 1, 0, 0, 1})},
  };
  for (const Case& c : cases) {
    std::string out;
    appendFrameHeader(out, true, opBinary, c.length, nullptr);
    EXPECT_EQ(out, c.header) << c.length;
    // The same header masked: mask bit set and the key after the length.
    const MaskKey key{1, 2, 3, 4};
    std::string masked;
    appendFrameHeader(masked, true, opBinary, c.length, &key);
    std::string want = c.header;
    // Masking changes the header only by setting the top bit of the second byte and appending the
    // four key bytes.
    want[1] = static_cast<char>(want[1] | 0x80);
    want += bytes({1, 2, 3, 4});
    EXPECT_EQ(masked, want) << c.length;
  }
}

// Compares the word-at-a-time masking with a byte-by-byte XOR at each of the four key offsets. The
// lengths cover an empty buffer, only a tail, exactly one word, one word plus a tail, and several
// words.
TEST(FrameEncoderTest, MaskingAtAnyOffsetMatchesBytewiseMasking) {
  const MaskKey key{0xa1, 0x02, 0xf3, 0x44};
  std::string data;
  for (int i = 0; i < 100; i++) data += static_cast<char>(i * 7);
  for (uint64_t offset = 0; offset < 4; offset++) {
    for (size_t len : {0, 1, 7, 8, 9, 63, 100}) {
      std::string got = data.substr(0, len);
      applyMask(got, key, offset);
      for (size_t i = 0; i < len; i++) {
        ASSERT_EQ(static_cast<unsigned char>(got[i]),
                  static_cast<unsigned char>(data[i]) ^ key[(offset + i) % 4])
            << "offset " << offset << " length " << len << " byte " << i;
      }
    }
  }
}

// Each code is sent with the reason "bye". The code must be decoded even when it is refused, but
// the reason is checked only for accepted codes.
TEST(ClosePayloadTest, AcceptsOnlyCodesThatMayBeReceived) {
  struct Case {
    uint16_t code;
    bool ok;
  } cases[] = {{999, false},  {1000, true}, {1003, true}, {1004, false}, {1005, false},
               {1006, false}, {1007, true}, {1013, true}, {1014, false}, {1015, false},
               {2999, false}, {3000, true}, {4999, true}, {5000, false}, {65535, false}};
  for (const Case& c : cases) {
    // The code goes in big-endian as the first two bytes.
    const std::string payload = bytes({c.code >> 8, c.code & 0xff}) + "bye";
    ClosePayload p = parseClosePayload(payload);
    EXPECT_EQ(p.code, c.code);
    if (c.ok) {
      EXPECT_EQ(p.fault, "") << c.code;
      EXPECT_EQ(p.reason, "bye");
    } else {
      EXPECT_EQ(p.fault, "bad close code " + std::to_string(c.code));
    }
  }
}

// A one-byte payload is too short to hold a code and is read as no status, not as a fault.
TEST(ClosePayloadTest, EmptyOrOneBytePayloadCarriesNoStatus) {
  EXPECT_EQ(closePayload(closeNoStatus), "");
  for (std::string payload : {std::string(), std::string("\x03", 1)}) {
    ClosePayload p = parseClosePayload(payload);
    EXPECT_EQ(p.code, closeNoStatus);
    EXPECT_EQ(p.fault, "");
    EXPECT_EQ(p.reason, "");
  }
}

TEST(ClosePayloadTest, RefusesAReasonThatIsNotUtf8) {
  EXPECT_EQ(parseClosePayload(closePayload(1000, "caf\xc3\xa9")).fault, "");
  // A reason with valid multibyte UTF-8 passes, while each malformed byte sequence here makes the
  // close payload a fault.
  for (const char* reason : {"\xff", "caf\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    EXPECT_EQ(parseClosePayload(closePayload(1000, reason)).fault,
              "invalid utf8 payload in close frame")
        << reason;
  }
}

// Codes without a name, such as 1004, 1012 and 4000, show only the number. A reason is appended
// after ": " only when it is non-empty.
TEST(CloseErrorTextTest, NamesTheKnownCodes) {
  struct Case {
    uint16_t code;
    const char* reason;
    const char* want;
  } cases[] = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1000, "bye", "websocket: close 1000 (normal): bye"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1004, "", "websocket: close 1004"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1012, "restart", "websocket: close 1012: restart"},
      {1015, "", "websocket: close 1015 (TLS handshake error)"},
      {4000, "app", "websocket: close 4000: app"},
  };
  for (const Case& c : cases) EXPECT_EQ(closeErrorText(c.code, c.reason), c.want);
}

}  // namespace
}  // namespace omrel::ws
