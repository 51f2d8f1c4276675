// The update lock under its real name: a mutex in the global namespace.
#include <gtest/gtest.h>

#include "platform/update_lock.h"

namespace sc {
namespace {

TEST(UpdateLockMutexTest, TheMachinesLockIsTheGlobalNamedMutex) {
  EXPECT_EQ(DefaultUpdateLockName(), "Global\\KorvalSiteCollectorUpdate");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto lock = UpdateLock::Acquire(ctx);
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_TRUE(lock->held());
  EXPECT_TRUE(lock->Release());
}

}  // namespace
}  // namespace sc
