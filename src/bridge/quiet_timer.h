// QuietTimer: when the relay loop may give back the buffers it keeps for
// bundles. It notes when the last bundle went out; armed, it names a release
// time quietRelease after that bundle, and once that time has passed it says
// whether the link stayed quiet all along (no bundle since it was armed).
// Under traffic it is armed again once per quietRelease, for the bundle last
// written then, not once per bundle. Owned by the relay loop (main task).
#pragma once

#include <chrono>

namespace omrel {

class QuietTimer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit QuietTimer(Clock::duration quiet) : quiet_(quiet) {}

  // A bundle went out: buffers are kept from now on.
  void bundle(Clock::time_point now) {
    last_ = now;
    holding_ = true;
  }
  // Whether buffers are kept, so that a release time counts.
  bool holding() const { return holding_; }
  // The release time for the bundle last written.
  Clock::time_point arm() {
    armed_ = last_;
    return last_ + quiet_;
  }
  // Once the armed time has passed: true when no bundle came since arming,
  // and the buffers are no longer kept; false when one did (arm again).
  bool quietSinceArmed() {
    if (last_ != armed_) return false;
    holding_ = false;
    return true;
  }

 private:
  const Clock::duration quiet_;
  Clock::time_point last_;
  Clock::time_point armed_;
  bool holding_ = false;
};

}  // namespace omrel
