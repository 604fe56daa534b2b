// The descriptor flags of a new pipe, which no caller can see go wrong until
// a child process inherits an end or a wake-up blocks: both ends are
// close-on-exec, and exactly the ends asked for are non-blocking.
#include "platform/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "testing/pipe_options.h"

namespace omrel {
namespace {

bool hasCloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool isNonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool isOpenFd(int fd) { return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

TEST(OpenPipeTest, EndsAreCloseOnExecAndNonBlockingOnlyWhereAsked) {
  testing::forEachNewPipe([](const PipeOptions& c, PipeEnds& ends) {
    EXPECT_TRUE(hasCloexec(ends.read.get()));
    EXPECT_TRUE(hasCloexec(ends.write.get()));
    EXPECT_EQ(isNonBlocking(ends.read.get()), c.asyncRead);
    EXPECT_EQ(isNonBlocking(ends.write.get()), c.asyncWrite);

    ASSERT_EQ(::write(ends.write.get(), "x", 1), 1);
    char b = 0;
    ASSERT_EQ(::read(ends.read.get(), &b, 1), 1);
    EXPECT_EQ(b, 'x');
  });
}

TEST(OpenPipeTest, AnEndClosesItsDescriptorWhenReplacedOrDestroyed) {
  auto [first, err] = openPipe();
  ASSERT_FALSE(err) << err.text();
  auto [second, err2] = openPipe();
  ASSERT_FALSE(err2) << err2.text();
  const int firstRead = first.read.get();
  const int firstWrite = first.write.get();
  const int secondRead = second.read.get();

  first.read = std::move(second.read);  // closes the old read end first
  EXPECT_FALSE(isOpenFd(firstRead));
  EXPECT_EQ(first.read.get(), secondRead);
  EXPECT_FALSE(second.read);

  {
    PipeEnd moved(std::move(first.write));
    EXPECT_FALSE(first.write);
    EXPECT_TRUE(isOpenFd(firstWrite));
  }
  EXPECT_FALSE(isOpenFd(firstWrite));

  // The reader sees the end of input once every write end is gone.
  second.write.reset();
  char b;
  EXPECT_EQ(::read(first.read.get(), &b, 1), 0);
}

}  // namespace
}  // namespace omrel
