/*
 * Checks readFrame and writeFrame against in-memory streams and a real pipe. It checks that each
 * header is decoded or refused as it says, and exactly how many bytes every outcome consumes at
 * several read chunk sizes. It also checks that an injected error surfaces where it falls and that
 * a frame goes out in one write. Last, frames cross a pipe intact, and the writer's close is seen
 * as a clean or unexpected end.
 */
#include "extension/frame.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/stdio.h"
#include "testing/memstream.h"

namespace omrel {
namespace {

// Builds a header byte by byte, least significant first, apart from putFrameLength, so the tests
// check the coding rather than repeat it; header(300) is 2c 01 00 00.
std::string header(uint32_t n) {
  return {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
          static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
}

const Error errDisk = Error::make("input/output error");

TEST(ReadFrameTest, DecodesOrRefusesAsTheHeaderSays) {
  struct Case {
    const char* name;
    std::string input;
    size_t failAt;     // inject errDisk once this many bytes are read (0: never)
    std::string want;  // payload when wantErr is empty
    std::string wantErr;
    const Error* wantIs;
    // How far the reader got; an oversized header leaves it at 4, showing readFrame read no
    // payload byte before refusing.
    size_t wantConsumed;
  };
  // Every byte differs from its neighbours, so a payload pieced together in
  // the wrong place or order shows.
  std::string mib(maxFrameBytes, '\0');
  // 251 is an odd prime, so the pattern never lines up with the 64 KiB growth steps and a piece
  // copied into the wrong step would differ.
  for (size_t i = 0; i < mib.size(); i++) mib[i] = static_cast<char>(i % 251);
  // 200003 bytes grow in steps of 65536, 65536 and then 68931, so the last step is cut to what
  // remains instead of doubling to 131072.
  const std::string odd = mib.substr(0, 200003);
  const Case cases[] = {
      {"five bytes", std::string("\x05\0\0\0hello", 9), 0, "hello", "", nullptr, 9},
      {"leaves the next frame", std::string("\x01\0\0\0a\x01\0\0\0b", 10), 0, "a", "", nullptr, 5},
      {"empty payload", header(0), 0, "", "", nullptr, 4},
      {"binary payload", header(3) + std::string("\0\xff\n", 3), 0, std::string("\0\xff\n", 3), "",
       nullptr, 7},
      {"exactly 1 MiB", header(maxFrameBytes) + mib, 0, mib, "", nullptr, 4 + maxFrameBytes},
      {"between sizes", header(odd.size()) + odd, 0, odd, "", nullptr, 4 + odd.size()},
      {"1 MiB cut short", header(maxFrameBytes) + mib.substr(0, 300000), 0, "", "unexpected EOF",
       &errUnexpectedEOF, 4 + 300000},
      {"1 MiB, error late", header(maxFrameBytes) + mib, 1000000, "", "input/output error",
       &errDisk, 1000000},
      {"one byte over", header(maxFrameBytes + 1) + "xxxx", 0, "",
       "native messaging frame is larger than 1 MiB (1048577 bytes announced)", &errFrameTooLarge,
       4},
      {"largest length", "\xff\xff\xff\xff", 0, "",
       "native messaging frame is larger than 1 MiB (4294967295 bytes announced)",
       &errFrameTooLarge, 4},
      {"high bit set", header(0x80000000u), 0, "",
       "native messaging frame is larger than 1 MiB (2147483648 bytes announced)",
       &errFrameTooLarge, 4},
      {"no input", "", 0, "", "EOF", &errEOF, 0},
      {"half a header", std::string("\x05\0", 2), 0, "", "unexpected EOF", &errUnexpectedEOF, 2},
      {"header only", header(5), 0, "", "unexpected EOF", &errUnexpectedEOF, 4},
      {"short payload", header(5) + "hel", 0, "", "unexpected EOF", &errUnexpectedEOF, 7},
      {"error in header", header(5) + "hello", 2, "", "input/output error", &errDisk, 2},
      {"error in payload", header(5) + "hello", 6, "", "input/output error", &errDisk, 6},
  };
  // A chunk of 3 splits every 4-byte header across two reads; the largest chunk hands over
  // everything asked for at once.
  for (size_t chunk : {size_t{1}, size_t{3}, std::numeric_limits<size_t>::max()}) {
    for (const auto& c : cases) {
      MemReader r(c.input, chunk);
      if (c.failAt > 0) r.failAt(c.failAt, errDisk);
      auto [payload, err] = readFrame(r);
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      EXPECT_EQ(err.text(), c.wantErr);
      if (c.wantIs) {
        EXPECT_TRUE(err.is(*c.wantIs));
      }
      EXPECT_EQ(payload, c.want);
      EXPECT_EQ(r.consumed(), c.wantConsumed);
    }
  }
}

// The 6-byte frame ends just before the failure point, so the first read completes and the
// injected error meets the next header read.
TEST(ReadFrameTest, InjectedErrorAfterTheFrameIsSeenByTheNextRead) {
  MemReader r(header(2) + "ok", 1);
  r.failAt(6, errDisk);
  auto first = readFrame(r);
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.value, "ok");
  auto second = readFrame(r);
  EXPECT_EQ(second.err, errDisk);
}

TEST(WriteFrameTest, WritesHeaderAndPayloadInOneCall) {
  const std::string mib(maxFrameBytes, 'm');
  // The expected headers are little-endian lengths: 300 is 0x012c, written 2c 01 00 00, and 1 MiB
  // is 0x100000, written 00 00 10 00.
  struct Case {
    std::string payload, wantHeader;
  } cases[] = {
      {"hello", std::string("\x05\0\0\0", 4)},
      {"", std::string("\0\0\0\0", 4)},
      {std::string(300, 'x'), std::string("\x2c\x01\0\0", 4)},
      {mib, std::string("\0\0\x10\0", 4)},
  };
  for (const auto& c : cases) {
    MemWriter w;
    ASSERT_FALSE(writeFrame(w, c.payload));
    ASSERT_EQ(w.writes().size(), 1u);
    EXPECT_EQ(w.writes()[0], c.wantHeader + c.payload);
  }
}

TEST(WriteFrameTest, RefusesAnOversizedPayloadWithoutWriting) {
  MemWriter w;
  Error err = writeFrame(w, std::string(maxFrameBytes + 1, 'x'));
  EXPECT_EQ(err.text(), "native messaging frame is larger than 1 MiB (1048577 bytes)");
  EXPECT_TRUE(err.is(errFrameTooLarge));
  EXPECT_TRUE(w.writes().empty());
}

TEST(WriteFrameTest, ReturnsTheStreamsError) {
  MemWriter w;
  const Error broken = Error::make("broken pipe");
  // The writer fails from its first write; writeFrame must hand back that very error.
  w.failFrom(0, broken);
  EXPECT_EQ(writeFrame(w, "{}"), broken);
}

TEST(FramePipeTest, FramesCrossARealPipeIntactAndInOrder) {
  Result<Pipe> made = makePipe();
  ASSERT_FALSE(made.err) << made.err.text();
  Pipe& p = made.value;
  std::vector<std::string> payloads = {"{\"type\":\"hello\"}", "", std::string(maxFrameBytes, 'z'),
                                       std::string("\0\r\n\x1a", 4)};
  // Written from another thread because a 1 MiB frame can fill the pipe's buffer and block until
  // this thread reads.
  std::thread writer([&] {
    for (const auto& pl : payloads) EXPECT_FALSE(writeFrame(*p.writer, pl));
    // Closing the write end is what makes the final read end with errEOF.
    p.writer.reset();
  });
  for (const auto& want : payloads) {
    auto [got, err] = readFrame(*p.reader);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got, want);
  }
  auto end = readFrame(*p.reader);
  EXPECT_TRUE(end.err.is(errEOF)) << end.err.text();
  writer.join();
}

TEST(FramePipeTest, WriterGoneMidFrameIsUnexpectedEnd) {
  Result<Pipe> made = makePipe();
  ASSERT_FALSE(made.err) << made.err.text();
  // Announces 10 bytes but sends 4 before closing, so the end falls inside the payload.
  ASSERT_FALSE(made.value.writer->write(header(10) + "part"));
  made.value.writer.reset();
  auto [got, err] = readFrame(*made.value.reader);
  EXPECT_EQ(err.text(), "unexpected EOF");
}

}  // namespace
}  // namespace omrel
