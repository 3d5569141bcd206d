/*
 * Keeps a process-wide table of up to MAX_DRIVE_NUMBERS drive numbers, each bound to a disk
 * identity, plus a flag per number for whether discovery offered it. Every access takes one mutex,
 * so bindings and offers change together.
 */
#include "usb/drive_map.h"

#include "usb/sysfs_probe.h"

#include <array>
#include <mutex>

namespace usb {
namespace {

std::mutex map_lock;
std::array<std::optional<DiskIdentity>, MAX_DRIVE_NUMBERS>& Bindings() {
    static std::array<std::optional<DiskIdentity>, MAX_DRIVE_NUMBERS> bindings;
    return bindings;
}

std::array<bool, MAX_DRIVE_NUMBERS>& Offers() {
    static std::array<bool, MAX_DRIVE_NUMBERS> offers{};
    return offers;
}

bool StillPresent(const DiskIdentity& identity) {
    const auto disk = ProbeDisk(identity.name);
    return disk && disk->devnum == identity.devnum && disk->diskSeq == identity.diskSeq;
}

} // namespace

// Works in three passes: a binding equal in name, device number and sequence wins; otherwise the
// lowest unbound number; otherwise the lowest number whose disk no longer probes as the same
// device. That last number loses its offer, so the new disk cannot be written until it is offered
// again.
int DriveNumberFor(const DiskIdentity& identity) {
    std::lock_guard guard(map_lock);
    auto& bindings = Bindings();
    for (unsigned n = 0; n < MAX_DRIVE_NUMBERS; ++n)
        if (bindings[n] && *bindings[n] == identity)
            return static_cast<int>(n);
    for (unsigned n = 0; n < MAX_DRIVE_NUMBERS; ++n)
        if (!bindings[n]) {
            bindings[n] = identity;
            return static_cast<int>(n);
        }
    for (unsigned n = 0; n < MAX_DRIVE_NUMBERS; ++n)
        if (!StillPresent(*bindings[n])) {
            bindings[n] = identity;
            Offers()[n] = false;
            return static_cast<int>(n);
        }
    return -1;
}

std::optional<DiskIdentity> DriveIdentity(unsigned number) {
    std::lock_guard guard(map_lock);
    if (number >= MAX_DRIVE_NUMBERS)
        return std::nullopt;
    return Bindings()[number];
}

void WithdrawOffers() {
    std::lock_guard guard(map_lock);
    Offers().fill(false);
}

void SetOffered(unsigned number) {
    std::lock_guard guard(map_lock);
    if (number < MAX_DRIVE_NUMBERS)
        Offers()[number] = true;
}

bool IsOffered(unsigned number) {
    std::lock_guard guard(map_lock);
    return number < MAX_DRIVE_NUMBERS && Offers()[number];
}

} // namespace usb
