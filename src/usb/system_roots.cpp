/*
 * Keeps one process-wide SystemRoots behind a mutex; Roots returns a copy, so no caller holds a
 * reference while SetRoots replaces it.
 */
#include "usb/system_roots.h"

#include <mutex>

namespace usb {
namespace {
std::mutex roots_lock;
SystemRoots& roots_store() {
    static SystemRoots roots;
    return roots;
}
} // namespace

SystemRoots Roots() {
    std::lock_guard guard(roots_lock);
    return roots_store();
}

void SetRoots(const SystemRoots& roots) {
    std::lock_guard guard(roots_lock);
    roots_store() = roots;
}

} // namespace usb
