/*
 * Keeps one process-wide recording service behind a mutex, so a first use and a replacement from
 * another thread cannot race.
 */
#include "recording/disc_libburn.h"
#include "recording/disc_recording.h"

#include <mutex>

namespace disc {
namespace {

std::mutex serviceLock;
std::shared_ptr<IRecordingService> current;

} // namespace

std::shared_ptr<IRecordingService> GetRecordingService() {
    std::lock_guard guard(serviceLock);
    if (!current) {
        current = MakeLibburnService();
    }
    // Returns a copy, so a caller keeps its service alive after SetRecordingService replaces it.
    return current;
}

void SetRecordingService(std::shared_ptr<IRecordingService> service) {
    std::lock_guard guard(serviceLock);
    current = std::move(service);
}

} // namespace disc
