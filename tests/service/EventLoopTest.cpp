// The main loop turns only when something is due: timers in their order,
// a readable descriptor, a wake-up from another thread, and a stop from a
// signal handler, which ends it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "EventLoop.h"

using nimbalos::EventLoop;
using namespace std::chrono_literals;

namespace {

TEST(EventLoop, TurnsOnlyWhenATimerIsDueAndRunsTimersInDueOrder) {
    EventLoop loop;
    std::vector<std::string> fired;
    int turns = 0;
    const EventLoop::TimerId late = loop.addTimer([&] {
        fired.push_back("late");
        loop.stop();
    });
    const EventLoop::TimerId early = loop.addTimer([&] { fired.push_back("early"); });
    const EventLoop::TimerId disarmed = loop.addTimer([&] { fired.push_back("disarmed"); });
    loop.afterTurn([&] { ++turns; });
    const auto start = EventLoop::Clock::now();
    loop.arm(late, start + 60ms);
    loop.arm(early, start + 20ms);
    loop.arm(disarmed, start + 40ms);
    loop.disarm(disarmed);
    loop.run();
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
    EXPECT_GE(EventLoop::Clock::now() - start, 60ms);
    // One turn before the first wait, one that takes the wake-ups the arming
    // wrote, then one per due timer.
    EXPECT_EQ(turns, 4);
}

TEST(EventLoop, DoesTheFirstTurnsWorkBeforeItsFirstWait) {
    // Work found while serving what was read before run() (a bus message
    // already off the socket) must not wait for a later wake-up.
    EventLoop loop;
    int turns = 0;
    loop.afterTurn([&] {
        ++turns;
        loop.stop();
    });
    loop.run();  // nothing armed or watched: only the first turn can end it
    EXPECT_EQ(turns, 1);
}

TEST(EventLoop, ServesADescriptorAndWakesForAnotherThread) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EventLoop loop;
    std::string got;
    loop.watch(fds[0], [&] {
        char c = 0;
        if (::read(fds[0], &c, 1) == 1) got += c;
        if (got == "ab") loop.stop();
    });
    std::thread writer([&] {
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(::write(fds[1], "a", 1), 1);
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(::write(fds[1], "b", 1), 1);
    });
    loop.run();
    writer.join();
    EXPECT_EQ(got, "ab");
    ::close(fds[0]);
    ::close(fds[1]);
}

EventLoop* gLoop = nullptr;
void stopFromSignal(int) { gLoop->stop(); }

TEST(EventLoop, AStopFromASignalHandlerEndsAnIdleLoopAndAnEarlyStopIsKept) {
    EventLoop loop;
    gLoop = &loop;
    struct sigaction action {};
    action.sa_handler = stopFromSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
    itimerval in50ms{};
    in50ms.it_value.tv_usec = 50000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &in50ms, nullptr), 0);
    const auto start = EventLoop::Clock::now();
    loop.run();  // nothing armed: only the signal can end it
    EXPECT_LT(EventLoop::Clock::now() - start, 5s);
    EXPECT_TRUE(loop.stopped());
    signal(SIGALRM, SIG_DFL);

    EventLoop early;
    early.stop();
    early.run();  // returns at once
    EXPECT_TRUE(early.stopped());
}

}  // namespace
