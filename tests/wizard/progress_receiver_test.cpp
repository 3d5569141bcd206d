// Synchronous delivery of progress messages across threads without a window system.
#include "recording/progress_receiver.h"
#include "recording/write_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(ProgressReceiverTest, SenderWaitsUntilReceiverThreadHandledTheMessage) {
    const auto receiverThread = std::this_thread::get_id();
    std::atomic<bool> handled{false};
    std::atomic<bool> sendReturned{false};
    // The handler must run on the test's thread, which pumps, and only while the sender is still
    // blocked in SendMessage.
    CProgressReceiver receiver([&](unsigned message, WPARAM code, LPARAM value) -> LRESULT {
        EXPECT_EQ(std::this_thread::get_id(), receiverThread);
        EXPECT_EQ(message, WM_RESCUE_PROGRESS);
        EXPECT_EQ(code, 7u);
        EXPECT_EQ(value, 42);
        EXPECT_FALSE(sendReturned.load()) << "the sender went on before the message was handled";
        handled = true;
        return 1234;
    });
    LRESULT result = 0;
    bool delivered = false;
    std::thread sender([&] {
        delivered = receiver.SendMessage(WM_RESCUE_PROGRESS, 7, 42, &result);
        sendReturned = true;
    });
    // Gives the sender time to block; with nothing pumped yet, SendMessage must not have returned.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sendReturned.load());
    // Pump returns true once it handled a message, and the loop runs until the single message
    // arrives.
    while (!receiver.Pump(1000ms)) {
    }
    sender.join();
    EXPECT_TRUE(handled.load());
    EXPECT_TRUE(delivered);
    EXPECT_EQ(result, 1234);
}

TEST(ProgressReceiverTest, SendOnReceiverThreadRunsHandlerAtOnce) {
    int calls = 0;
    // On the receiver's own thread SendMessage calls the handler directly, with no Pump needed.
    CProgressReceiver receiver([&](unsigned, WPARAM, LPARAM) -> LRESULT { return ++calls; });
    LRESULT result = 0;
    EXPECT_TRUE(receiver.SendMessage(WM_RESCUE_PROGRESS, 0, 0, &result));
    EXPECT_EQ(result, 1);
}

TEST(ProgressReceiverTest, ManySendersAreHandledOneAtATimeAndEachOnce) {
    constexpr int Senders = 4;
    constexpr int PerSender = 50;
    std::vector<int> seen(Senders * PerSender, 0);
    std::atomic<int> inside{0};
    CProgressReceiver receiver([&](unsigned, WPARAM code, LPARAM) -> LRESULT {
        // inside counts handlers running at once; any value but 1 means two calls overlapped.
        EXPECT_EQ(++inside, 1);
        // seen.at throws on an out-of-range code; each code from 0 to 199 is sent exactly once.
        ++seen.at(code);
        --inside;
        return 0;
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < Senders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < PerSender; ++i) {
                EXPECT_TRUE(receiver.SendMessage(WM_RESCUE_PROGRESS, s * PerSender + i, 0, nullptr));
            }
        });
    }
    int handled = 0;
    while (handled < Senders * PerSender) {
        // Each successful Pump handles one message, so the loop ends after all 200.
        handled += receiver.Pump(1000ms) ? 1 : 0;
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), Senders * PerSender);
}

TEST(ProgressReceiverTest, ClosedReceiverReleasesWaitingAndLaterSenders) {
    bool called = false;
    CProgressReceiver receiver([&](unsigned, WPARAM, LPARAM) -> LRESULT {
        called = true;
        return 0;
    });
    std::atomic<int> results{-1};
    // This sender blocks waiting for a Pump that never comes; Close must release it with false.
    std::thread sender([&] { results = receiver.SendMessage(WM_RESCUE_PROGRESS, 0, 0, nullptr) ? 1 : 0; });
    std::this_thread::sleep_for(50ms);
    receiver.Close();
    sender.join();
    EXPECT_EQ(results.load(), 0);
    // After Close, SendMessage must return false at once instead of blocking.
    std::thread later([&] { results = receiver.SendMessage(WM_RESCUE_PROGRESS, 0, 0, nullptr) ? 1 : 0; });
    later.join();
    EXPECT_EQ(results.load(), 0);
    // Pump finds nothing after Close, and the handler was never called.
    EXPECT_FALSE(receiver.Pump(10ms));
    EXPECT_FALSE(called);
}

TEST(WriteProgressTest, ReportsWithoutReceiverGoNowhereAndDoNotBlock) {
    CWriteProgress progress;
    CvBase::CCvError error(ERROR_WRITE_FAULT, nullptr, 0, nullptr);
    // With no receiver attached, every report must return at once.
    progress.ReportStart();
    progress.ReportPercent(1, 1, 2);
    progress.ReportError(error); // its description copy must not leak
    // The error report finishes the run, and a new ReportStart begins another.
    EXPECT_TRUE(progress.IsRunFinished());
    progress.ReportStart();
    EXPECT_FALSE(progress.IsRunFinished());
}

} // namespace
