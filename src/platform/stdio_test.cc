#include "platform/stdio.h"

#include <gtest/gtest.h>

#include <thread>

namespace omrel {
namespace {

TEST(PipeTest, CarriesBytesUnchangedThenEndOfInput) {
  auto [p, err] = makePipe();
  ASSERT_FALSE(err) << err.text();
  const std::string data("a\r\nb\n\x1a\0\xff", 8);
  ASSERT_FALSE(p.writer->write(data));
  p.writer.reset();
  std::string got;
  char buf[3];
  for (;;) {
    auto [n, rerr] = p.reader->read(buf);
    if (rerr) {
      EXPECT_TRUE(rerr.is(errEOF)) << rerr.text();
      EXPECT_EQ(n, 0u);
      break;
    }
    got.append(buf, n);
  }
  EXPECT_EQ(got, data);
}

TEST(PipeTest, LargeWriteArrivesWhole) {
  // Larger than a pipe's buffer, so the writer blocks until the reader drains.
  Result<Pipe> made = makePipe();
  ASSERT_FALSE(made.err) << made.err.text();
  Pipe& p = made.value;
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::thread writer([&] {
    EXPECT_FALSE(p.writer->write(data));
    p.writer.reset();
  });
  std::string got(data.size(), '\0');
  EXPECT_FALSE(readFull(*p.reader, got));
  char extra;
  EXPECT_TRUE(p.reader->read({&extra, 1}).err.is(errEOF));
  writer.join();
  EXPECT_EQ(got, data);
}

TEST(PipeTest, WriteAfterTheReaderLeftFailsInsteadOfEndingTheProcess) {
  initStdio();
  auto [p, err] = makePipe();
  ASSERT_FALSE(err) << err.text();
  p.reader.reset();
  Error werr = p.writer->write("frame");
  EXPECT_TRUE(werr);
  EXPECT_FALSE(werr.text().empty());
}

}  // namespace
}  // namespace omrel
