// A new pipe's handles are not inherited by a child process, whichever ends
// are overlapped, and bytes pass through it.
#include "platform/pipe.h"

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "testing/pipe_options.h"

namespace omrel {
namespace {

bool isInheritable(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

// Moves one byte through end h, with an OVERLAPPED record when h is
// overlapped; false when the call fails.
bool transfer(HANDLE h, bool overlapped, char& b, bool write) {
  OVERLAPPED ov{};
  HANDLE done = overlapped ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  ov.hEvent = done;
  DWORD n = 0;
  BOOL ok = write ? WriteFile(h, &b, 1, &n, overlapped ? &ov : nullptr)
                  : ReadFile(h, &b, 1, &n, overlapped ? &ov : nullptr);
  if (!ok && overlapped && GetLastError() == ERROR_IO_PENDING) {
    ok = GetOverlappedResult(h, &ov, &n, TRUE);
  }
  if (done != nullptr) CloseHandle(done);
  return ok && n == 1;
}

TEST(OpenPipeTest, HandlesAreNotInheritableAndCarryBytes) {
  testing::forEachNewPipe([](const PipeOptions& c, PipeEnds& ends) {
    EXPECT_FALSE(isInheritable(ends.read.get()));
    EXPECT_FALSE(isInheritable(ends.write.get()));
    char b = 'x';
    ASSERT_TRUE(transfer(ends.write.get(), c.asyncWrite, b, true)) << GetLastError();
    b = 0;
    ASSERT_TRUE(transfer(ends.read.get(), c.asyncRead, b, false)) << GetLastError();
    EXPECT_EQ(b, 'x');
  });
}

}  // namespace
}  // namespace omrel
