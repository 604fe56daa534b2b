#include "platform/syserror.h"

#include <gtest/gtest.h>

#include "platform/win32.h"

namespace omrel {
namespace {

TEST(InputReadErrorTest, AWriterThatHasGoneIsTheEndOfInput) {
  struct Case {
    DWORD code;
    bool endOfInput;
  } cases[] = {
      {ERROR_BROKEN_PIPE, true},    {ERROR_PIPE_NOT_CONNECTED, true}, {ERROR_HANDLE_EOF, true},
      {ERROR_ACCESS_DENIED, false}, {ERROR_INVALID_HANDLE, false},    {ERROR_NO_DATA, false},
  };
  for (const Case& c : cases) {
    Error err = inputReadError(static_cast<long>(c.code));
    EXPECT_EQ(err.is(errEOF), c.endOfInput) << c.code << ": " << err.text();
    EXPECT_TRUE(err) << c.code;
    if (!c.endOfInput) {
      EXPECT_EQ(err.text(), systemError(static_cast<long>(c.code)).text()) << c.code;
    }
  }
}

}  // namespace
}  // namespace omrel
