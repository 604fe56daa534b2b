/*
 * Checks how ChildContext's cancellation flows: a parent's stop reaches the child, even when it
 * came before construction, while the child's own cancel() or destruction never reaches the
 * parent; a child without a parent still cancels itself.
 */
#include "sync/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace omrel {
namespace {

TEST(ChildContextTest, ParentCancellationReachesTheChild) {
  std::stop_source parent;
  ChildContext child(parent.get_token());
  const std::stop_token t = child.token();
  EXPECT_FALSE(t.stop_requested());
  // request_stop runs the forwarding callback on that thread before returning, so after join the
  // child is already stopped.
  std::thread([&] { parent.request_stop(); }).join();
  EXPECT_TRUE(t.stop_requested());
}

TEST(ChildContextTest, AlreadyCancelledParentGivesACancelledChild) {
  std::stop_source parent;
  parent.request_stop();
  ChildContext child(parent.get_token());
  EXPECT_TRUE(child.token().stop_requested());
}

TEST(ChildContextTest, ChildIsCancelledOnEveryWayOutButNeverItsParent) {
  std::stop_source parent;
  std::stop_token kept;
  {
    ChildContext child(parent.get_token());
    kept = child.token();
  }
  EXPECT_TRUE(kept.stop_requested()) << "leaving the scope cancels the child";
  EXPECT_FALSE(parent.stop_requested());

  ChildContext explicitly(parent.get_token());
  explicitly.cancel();
  EXPECT_TRUE(explicitly.token().stop_requested());
  EXPECT_FALSE(parent.stop_requested());
}

TEST(ChildContextTest, WorksWithoutAParent) {
  // A default token has no stop state, so the link never fires.
  ChildContext child{std::stop_token{}};
  EXPECT_FALSE(child.token().stop_requested());
  child.cancel();
  EXPECT_TRUE(child.token().stop_requested());
}

}  // namespace
}  // namespace omrel
