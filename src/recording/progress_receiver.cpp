/*
 * Hands messages from sender threads to the constructing thread through one guarded slot. The slot
 * moves Empty → Posted → Handling → Handled → Empty, and each change is announced on one condition
 * variable. Pump moves Posted to Handling and Handling to Handled, and SendMessage moves the slot
 * through the other steps. Close wakes every waiter so none blocks on a receiver that is gone.
 */
#include "recording/progress_receiver.h"

CProgressReceiver::CProgressReceiver(Handler handler)
    : handler(std::move(handler)), receiver(std::this_thread::get_id()) {}

CProgressReceiver::~CProgressReceiver() {
    Close();
}

bool CProgressReceiver::SendMessage(unsigned message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    // On the receiver thread the handler runs directly; waiting for Pump on this same thread would
    // never end.
    if (std::this_thread::get_id() == receiver) {
        {
            std::lock_guard guard(lock);
            if (closed) {
                return false;
            }
        }
        const LRESULT value = handler(message, wParam, lParam);
        if (result) {
            *result = value;
        }
        return true;
    }

    std::unique_lock guard(lock);
    // Waiting for Empty lets only one sender own the slot at a time.
    changed.wait(guard, [&] { return closed || slot == Slot::Empty; });
    if (closed) {
        return false;
    }
    this->message = message;
    this->wParam = wParam;
    this->lParam = lParam;
    slot = Slot::Posted;
    changed.notify_all();

    // A message already being handled is waited for even when the receiver closes meanwhile.
    changed.wait(guard, [&] { return slot == Slot::Handled || (closed && slot == Slot::Posted); });
    const bool handled = slot == Slot::Handled;
    if (handled && result) {
        *result = this->result;
    }
    // Clearing the slot and notifying wakes the next queued sender.
    slot = Slot::Empty;
    changed.notify_all();
    return handled;
}

bool CProgressReceiver::Pump(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock);
    // False on timeout or after Close. A message still Posted at Close is never handled, and its
    // sender gets false.
    if (!changed.wait_for(guard, timeout, [&] { return closed || slot == Slot::Posted; }) || closed) {
        return false;
    }
    slot = Slot::Handling;
    const unsigned taken = message;
    const WPARAM takenW = wParam;
    const LPARAM takenL = lParam;
    // The lock is released while the handler runs, so Close and senders are not blocked. A handler
    // calling SendMessage on this thread can still take the lock.
    guard.unlock();

    LRESULT value = 0;
    try {
        value = handler(taken, takenW, takenL);
    } catch (...) {
        // The sender must not wait forever for a handler that failed.
        guard.lock();
        result = 0;
        slot = Slot::Handled;
        changed.notify_all();
        throw;
    }
    guard.lock();
    result = value;
    slot = Slot::Handled;
    changed.notify_all();
    return true;
}

void CProgressReceiver::Close() {
    std::lock_guard guard(lock);
    closed = true;
    changed.notify_all();
}
