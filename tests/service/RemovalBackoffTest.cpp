/*
 * Checks how long RemovalBackoff refuses password checks after wrong passwords, with time points
 * passed in by hand so that no test has to sleep. Failures count per key, and forget() clears a
 * key's count.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "RemovalBackoff.h"

using nimbalos::profile::RemovalBackoff;
using std::chrono::seconds;

namespace {

TEST(RemovalBackoff, RefusesAfterFiveWrongPasswordsForADoublingTimeUpToFiveMinutes) {
    RemovalBackoff backoff;
    RemovalBackoff::Clock::time_point now{};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(backoff.mayCheck("P", now));
        EXPECT_EQ(backoff.failed("P", now), seconds(0));
    }
    // The fifth failure gives the first wait, 1 s; the thirteenth gives 256 s, and the next
    // doubling, 512 s, is cut to 300 s.
    const seconds kExpected[] = {seconds(1),  seconds(2),   seconds(4),   seconds(8),   seconds(16),  seconds(32),
                                 seconds(64), seconds(128), seconds(256), seconds(300), seconds(300), seconds(300)};
    for (const seconds expected : kExpected) {
        ASSERT_TRUE(backoff.mayCheck("P", now));
        EXPECT_EQ(backoff.failed("P", now), expected);
        EXPECT_FALSE(backoff.mayCheck("P", now + expected - seconds(1)));
        EXPECT_TRUE(backoff.mayCheck("other", now));
        now += expected;
    }
    // With these there are 116 failures in a row, and the wait must still be 300 s.
    for (int i = 0; i < 100; ++i) backoff.failed("P", now);
    EXPECT_FALSE(backoff.mayCheck("P", now + seconds(299)));
    EXPECT_TRUE(backoff.mayCheck("P", now + seconds(300)));
}

TEST(RemovalBackoff, ARightPasswordStartsTheCountAgain) {
    RemovalBackoff backoff;
    const RemovalBackoff::Clock::time_point now{};
    for (int i = 0; i < 5; ++i) backoff.failed("P", now);
    EXPECT_FALSE(backoff.mayCheck("P", now));
    backoff.forget("P");
    EXPECT_TRUE(backoff.mayCheck("P", now));
    EXPECT_EQ(backoff.failed("P", now), seconds(0));
}

}  // namespace
