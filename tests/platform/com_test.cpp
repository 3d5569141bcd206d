/*
 * Checks the per-thread count that CoInitializeEx and CoUninitialize keep: the first call gives
 * S_OK, a repeat with the same model gives S_FALSE, a different model gives RPC_E_CHANGED_MODE,
 * and refused calls are not counted.
 */
#include "platform/com.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Each test runs on its own thread so the apartment starts empty.
template <typename F> void on_fresh_thread(F body) {
    std::thread(body).join();
}

TEST(ComApartment, FirstThenRepeatedThenOtherModel) {
    on_fresh_thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        // The refused call is not counted: two undo calls end the apartment.
        CoUninitialize();
        // One undo leaves a count of one, so the multithreaded model is still refused.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    });
}

TEST(ComApartment, ModelBelongsToTheThread) {
    on_fresh_thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        on_fresh_thread([] {
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            CoUninitialize();
        });
        // The inner thread's choice of model left this thread's model unchanged.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        CoUninitialize();
        // Two undo calls balance the two counted inits.
        CoUninitialize();
    });
}

TEST(ComApartment, UninitialiseWithoutInitialiseChangesNothing) {
    on_fresh_thread([] {
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
        // This extra undo is ignored, since the next apartment-threaded init gives S_OK.
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    });
}

TEST(ComApartment, RefusesUnknownFlagsAndReservedPointer) {
    on_fresh_thread([] {
        int reserved = 0;
        EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
        EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
        // Neither refused call counted.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    });
}

} // namespace
