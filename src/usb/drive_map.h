// Physical drive numbers and the disks they stand for.
//
// The drive code addresses a drive by a small number N (drive index 0x80 + N). Discovery binds
// each disk it meets to a number, together with the disk's identity: its kernel name, device
// number and the kernel's disk sequence number, which changes whenever a disk is attached. A
// binding never changes for the life of the process, so a number can never come to mean another
// disk; only when all numbers are taken are numbers of disks that have gone given out again.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace usb {

inline constexpr unsigned MAX_DRIVE_NUMBERS = 64;

struct DiskIdentity {
    std::string name;   // kernel name, "sdb"
    std::string devnum; // "8:16"
    std::uint64_t diskSeq = 0;

    bool operator==(const DiskIdentity&) const = default;
};

// The number bound to `identity`, binding a free one first; -1 when all numbers are bound to
// disks that are still present.
int DriveNumberFor(const DiskIdentity& identity);
// The identity bound to a number, if any.
std::optional<DiskIdentity> DriveIdentity(unsigned number);

// Whether the last discovery offered the drive as USB rescue media. Writes go only to offered
// drives; each discovery starts by withdrawing every offer.
void WithdrawOffers();
void SetOffered(unsigned number);
bool IsOffered(unsigned number);

} // namespace usb
