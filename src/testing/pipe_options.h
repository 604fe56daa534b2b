// Test support (header only, used by the tests alone): every combination of
// PipeOptions, for the platform tests that check a new pipe under each, how a
// case is named in a failure, and the loop that opens a pipe under each.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/pipe.h"

namespace omrel::testing {

inline constexpr PipeOptions kEveryPipeOption[] = {
    {},
    {.asyncRead = true},
    {.asyncWrite = true},
    {.asyncRead = true, .asyncWrite = true},
};

inline std::string describe(const PipeOptions& o) {
  return "asyncRead " + std::to_string(o.asyncRead) + ", asyncWrite " +
         std::to_string(o.asyncWrite);
}

// Opens a pipe with each combination in turn and calls check(options, ends)
// on it, under a trace that names the combination.
template <class Check>
void forEachNewPipe(Check check) {
  for (const PipeOptions& c : kEveryPipeOption) {
    SCOPED_TRACE(describe(c));
    auto [ends, err] = openPipe(c);
    ASSERT_FALSE(err) << err.text();
    check(c, ends);
  }
}

}  // namespace omrel::testing
