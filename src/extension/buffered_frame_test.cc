// Native-messaging frames read through a BufferedReader, as the bridge reads
// standard input: whole and in order whatever the stream does, and at one
// read for frames that came together.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/byteio.h"
#include "extension/frame.h"
#include "testing/memstream.h"

namespace omrel {
namespace {

const Error errDisk = Error::make("input/output error");

// Frames read one after another through a BufferedReader come out as they
// went in, whatever the block size and however the stream cuts its data, and
// the error that ends the stream comes after every frame before it.
TEST(BufferedReaderTest, FramesComeThroughWholeAndInOrder) {
  const std::string big(100000, 'b');  // larger than any block: read past the buffer
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::string tail;  // after the frames
    size_t failAt;     // inject errDisk once this many bytes are read (0: never)
    std::string wantErr;
  } cases[] = {
      {"two small frames", {"{\"a\":1}", "{\"b\":2}"}, "", 0, "EOF"},
      {"empty frames", {"", "x", ""}, "", 0, "EOF"},
      {"large between small", {"s", big, "t"}, "", 0, "EOF"},
      {"end inside a header", {"one"}, std::string("\x05\0", 2), 0, "unexpected EOF"},
      {"end inside a payload", {"one"}, frameOf("cut short").substr(0, 8), 0, "unexpected EOF"},
      {"oversized header",
       {"one"},
       "\xff\xff\xff\xff" + frameOf("never"),
       0,
       "native messaging frame is larger than 1 MiB (4294967295 bytes announced)"},
      {"error after the frames", {"one", "two"}, frameOf("lost"), 0, ""},
  };
  for (size_t block : {size_t{1}, size_t{4}, size_t{7}, size_t{8192}}) {
    for (size_t chunk : {size_t{1}, size_t{3}, std::numeric_limits<size_t>::max()}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block) + ", chunk " +
                     std::to_string(chunk));
        std::string input;
        for (const auto& p : c.payloads) input += frameOf(p);
        const size_t framesEnd = input.size();
        input += c.tail;
        MemReader inner(input, chunk);
        std::string wantErr = c.wantErr;
        if (wantErr.empty()) {
          inner.failAt(framesEnd + 1, errDisk);
          wantErr = errDisk.text();
        }
        BufferedReader r(inner, block);
        for (const auto& want : c.payloads) {
          auto [got, err] = readFrame(r);
          ASSERT_FALSE(err) << err.text();
          ASSERT_EQ(got, want);
        }
        auto end = readFrame(r);
        EXPECT_EQ(end.err.text(), wantErr);
        EXPECT_EQ(end.value, "");
      }
    }
  }
}

TEST(BufferedReaderTest, FramesThatCameTogetherCostOneRead) {
  MemReader inner(frameOf("first") + frameOf("second") + frameOf(std::string(300, 'x')));
  BufferedReader r(inner);
  for (const std::string& want :
       {std::string("first"), std::string("second"), std::string(300, 'x')}) {
    auto [got, err] = readFrame(r);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(inner.calls(), 1u);
  EXPECT_TRUE(readFrame(r).err.is(errEOF));
}

}  // namespace
}  // namespace omrel
