// Test support (header only, used by the tests alone): every combination of
// PipeOptions, for the platform tests that check a new pipe under each, and
// how a case is named in a failure.
#pragma once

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

}  // namespace omrel::testing
