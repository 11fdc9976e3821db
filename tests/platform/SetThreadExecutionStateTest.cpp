/*
 * Checks that keep-awake requests are held per thread, by setting them through
 * SetThreadExecutionState and reading the result from the platform's queries. A continuous request
 * lasts until the same thread passes ES_CONTINUOUS alone or ends. The tests share the main
 * thread's state, so each must leave it without a request.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/PowerRequests.h"
#include "platform/win32.h"

namespace {

constexpr EXECUTION_STATE kAwake = ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_AWAYMODE_REQUIRED;

TEST(SetThreadExecutionState, ContinuousRequestHoldsUntilWithdrawnAndReturnsThePreviousState) {
  static_assert(kAwake == 0x80000043u, "the keep-awake flags of a long tool run");
  ASSERT_EQ(platform::threadExecutionState(), 0u);
  // With no request held the query gives 0, yet the returned previous state still carries
  // ES_CONTINUOUS, because 0 is the return value for a refusal.
  EXPECT_EQ(SetThreadExecutionState(kAwake), ES_CONTINUOUS);
  EXPECT_TRUE(platform::systemKeptAwake());
  EXPECT_TRUE(platform::displayKeptAwake());
  EXPECT_EQ(platform::threadExecutionState(), kAwake);

  // A one-off reset of the idle timers leaves the continuous request in place.
  EXPECT_EQ(SetThreadExecutionState(ES_SYSTEM_REQUIRED), kAwake);
  EXPECT_TRUE(platform::systemKeptAwake());

  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), kAwake);
  EXPECT_FALSE(platform::systemKeptAwake());
  EXPECT_FALSE(platform::displayKeptAwake());
  EXPECT_EQ(platform::threadExecutionState(), 0u);
}

TEST(SetThreadExecutionState, RefusesUnknownFlagsAndAwayModeWithoutContinuous) {
  for (EXECUTION_STATE bad : {EXECUTION_STATE{0x100}, EXECUTION_STATE{ES_AWAYMODE_REQUIRED}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(SetThreadExecutionState(bad), 0u);
    EXPECT_FALSE(platform::systemKeptAwake());
  }
}

TEST(SetThreadExecutionState, RequestsArePerThreadAndEndWithTheThread) {
  std::thread worker([] { SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); });
  worker.join();
  EXPECT_FALSE(platform::systemKeptAwake());

  SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  std::thread other([] { SetThreadExecutionState(ES_CONTINUOUS); });  // withdraws only its own
  other.join();
  EXPECT_TRUE(platform::systemKeptAwake());
  EXPECT_FALSE(platform::displayKeptAwake());
  // Withdrawn so that a later test on this thread starts from state 0.
  SetThreadExecutionState(ES_CONTINUOUS);
}

}  // namespace
