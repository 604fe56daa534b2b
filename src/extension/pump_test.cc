#include "extension/pump.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "extension/frame.h"
#include "platform/stdio.h"
#include "testing/memstream.h"

namespace omrel {
namespace {

// A MemReader whose progress may be watched from another thread.
class WatchedReader : public ByteReader {
 public:
  WatchedReader(std::string data, size_t chunk) : r_(std::move(data), chunk) {}
  void failAt(size_t offset, Error err) { r_.failAt(offset, std::move(err)); }
  Result<size_t> read(std::span<char> buf) override {
    std::lock_guard lk(mu_);
    return r_.read(buf);
  }
  size_t consumed() {
    std::lock_guard lk(mu_);
    return r_.consumed();
  }

 private:
  std::mutex mu_;
  MemReader r_;
};

TEST(PumpTest, HandsOnFramesInOrderThenTheErrorThenCloses) {
  const Error errDisk = Error::make("input/output error");
  const std::string frames3 = frameOf("{\"type\":\"hello\"}") + frameOf("") + frameOf("third");
  struct Case {
    const char* name;
    std::string tail;  // after the three frames
    size_t failAt;     // 0: no injected error
    std::string wantErr;
    size_t wantConsumed;
  } cases[] = {
      {"clean end", "", 0, "EOF", frames3.size()},
      {"end inside a header", std::string("\x05\0", 2), 0, "unexpected EOF", frames3.size() + 2},
      {"end inside a payload", frameOf("truncated").substr(0, 7), 0, "unexpected EOF",
       frames3.size() + 7},
      // Nothing after the oversized header is read: no skipping to carry on.
      {"oversized header", std::string("\x01\x00\x10\x00", 4) + frameOf("never read"), 0,
       "native messaging frame is larger than 1 MiB (1048577 bytes announced)", frames3.size() + 4},
      {"read error", frameOf("lost"), frames3.size() + 1, "input/output error", frames3.size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedReader in(frames3 + c.tail, 2);
    if (c.failAt) in.failAt(c.failAt, errDisk);
    auto frames = pumpFrames({}, in);
    for (std::string want : {"{\"type\":\"hello\"}", "", "third"}) {
      auto rec = frames->recv();
      ASSERT_TRUE(rec);
      EXPECT_FALSE(rec->err) << rec->err.text();
      EXPECT_EQ(rec->raw, want);
    }
    auto last = frames->recv();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->err.text(), c.wantErr);
    EXPECT_EQ(last->raw, "");
    EXPECT_EQ(frames->recv(), std::nullopt) << "the channel must be closed after the error";
    EXPECT_EQ(in.consumed(), c.wantConsumed);
  }
}

TEST(PumpTest, OversizedFrameIsRecognisedThroughTheRecord) {
  MemReader in("\xff\xff\xff\xff");
  auto frames = pumpFrames({}, in);
  auto rec = frames->recv();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->err.is(errFrameTooLarge));
  EXPECT_EQ(rec->err.text(),
            "native messaging frame is larger than 1 MiB (4294967295 bytes announced)");
  EXPECT_EQ(frames->recv(), std::nullopt);
}

TEST(PumpTest, ReadsAtMostOneFrameAhead) {
  std::string input;
  std::vector<size_t> endOf;  // input length after frame i
  for (int i = 0; i < 200; ++i) {
    input += frameOf("frame " + std::to_string(i));
    endOf.push_back(input.size());
  }
  WatchedReader in(input, 5);
  auto frames = pumpFrames({}, in);
  for (size_t i = 0; i < endOf.size(); ++i) {
    auto rec = frames->recv();
    ASSERT_TRUE(rec && !rec->err);
    // Having taken frame i, the pump may have read frame i + 1 but no more.
    const size_t limit = i + 1 < endOf.size() ? endOf[i + 1] : endOf[i];
    ASSERT_LE(in.consumed(), limit) << "after frame " << i;
  }
  // Drained to the close, so the pump is done with the reader.
  auto end = frames->recv();
  ASSERT_TRUE(end && end->err.is(errEOF));
  EXPECT_EQ(frames->recv(), std::nullopt);
}

TEST(PumpTest, CancellationDropsTheOfferedRecordAndCloses) {
  std::string input;
  for (char i = '0'; i <= '9'; ++i) input += frameOf(std::string{'f', i});
  WatchedReader in(input, 64);
  std::stop_source ctx;
  auto frames = pumpFrames(ctx.get_token(), in);
  auto first = frames->recv();
  ASSERT_TRUE(first && first->raw == "f0");
  ctx.request_stop();
  // The pump may already have offered f1 when the stop came, and then either
  // outcome is allowed; it never reaches an error record or reads on.
  auto next = frames->recv();
  if (next) {
    EXPECT_EQ(next->raw, "f1");
    EXPECT_FALSE(next->err);
    next = frames->recv();
  }
  EXPECT_EQ(next, std::nullopt);
  EXPECT_LE(in.consumed(), 3 * frameOf("f0").size());
}

TEST(PumpTest, CancellationIsNoticedOnlyWhenAReadReturns) {
  Result<Pipe> made = makePipe();
  ASSERT_FALSE(made.err) << made.err.text();
  Pipe* pipe = &made.value;
  std::stop_source ctx;
  auto frames = pumpFrames(ctx.get_token(), *pipe->reader);
  ctx.request_stop();
  // The pump is in (or about to enter) a read: only input wakes it. The frame
  // it then reads is dropped because the context is cancelled.
  ASSERT_FALSE(writeFrame(*pipe->writer, "late"));
  EXPECT_EQ(frames->recv(), std::nullopt);
  pipe->writer.reset();
}

TEST(PumpTest, EndOfInputOnAPipeEndsThePump) {
  Result<Pipe> made = makePipe();
  ASSERT_FALSE(made.err) << made.err.text();
  Pipe& p = made.value;
  auto frames = pumpFrames({}, *p.reader);
  ASSERT_FALSE(writeFrame(*p.writer, "{}"));
  auto rec = frames->recv();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->raw, "{}");
  p.writer.reset();
  rec = frames->recv();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->err.is(errEOF));
  EXPECT_EQ(frames->recv(), std::nullopt);
}

}  // namespace
}  // namespace omrel
