// CProgressReceiver: an IProgressWindow for front ends without a window system.
//
// The thread that constructs it is the receiver: SendMessage from any other thread puts the
// message into a one-message slot and blocks until the receiver thread has taken it out with
// Pump and run the handler, the way a window's thread handles a sent message. SendMessage on
// the receiver thread itself runs the handler at once. Senders queue up one at a time.
#pragma once
#include "recording/write_progress.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class CProgressReceiver final : public IProgressWindow {
public:
    using Handler = std::function<LRESULT(unsigned message, WPARAM wParam, LPARAM lParam)>;

    explicit CProgressReceiver(Handler handler);
    ~CProgressReceiver();
    CProgressReceiver(const CProgressReceiver&) = delete;
    CProgressReceiver& operator=(const CProgressReceiver&) = delete;

    bool SendMessage(unsigned message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    // Receiver thread only: waits up to `timeout` for a sent message and handles it. true when
    // a message was handled.
    bool Pump(std::chrono::milliseconds timeout);
    // After this nothing more is handled; a waiting sender and later ones get false.
    void Close();

private:
    enum class Slot { Empty, Posted, Handling, Handled };

    Handler handler;
    const std::thread::id receiver;
    std::mutex lock;
    std::condition_variable changed;
    Slot slot = Slot::Empty;
    bool closed = false;
    unsigned message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
};
