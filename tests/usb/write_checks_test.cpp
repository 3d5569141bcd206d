// What the write sequence refuses before it touches a drive, on made-up machines: drives that
// were not offered, that became the system disk, that were replaced, that are too small, and
// partitions held by another device.
#include "sysfs_fixture.h"
#include "trace_capture.h"

#include "usb/discovery.h"
#include "usb/drive.h"
#include "usb/image_writer.h"
#include "usb/removable.h"

#include <functional>
#include <gtest/gtest.h>

using namespace usbtest;

namespace {

constexpr std::uint64_t MiB = 1ull << 20;

// One refusal: how the machine changes between discovery and the write, the stick and image sizes,
// the error code expected, and a text the trace must contain.
struct RefusalCase {
    const char* name;
    // Changes the machine after discovery offered (or did not offer) the stick "sdb".
    std::function<void(SysfsFixture&)> change;
    std::uint64_t stickSize;
    std::size_t imageSize;
    DWORD code;
    const char* traced;
};

// NotOffered uses a stick one sector short of 8 MiB, which discovery numbers but does not offer.
// Replaced writes a diskseq of 777 that differs from the recorded one. ImageLargerThanTheDrive is
// one byte over 64 MiB.
const RefusalCase refusal_cases[] = {
    {"NotOffered", [](SysfsFixture&) {}, 8 * MiB - 512, 4096, ERROR_ACCESS_DENIED,
     "is not one of the USB drives offered"},
    {"BecameTheSystemDisk", [](SysfsFixture& f) { f.Mount("8:17", "/dev/sdb1", "/", "ext4"); }, 64 * MiB,
     4096, ERROR_ACCESS_DENIED, "Refusing to write to sdb: it is the system disk (it holds /)"},
    {"Replaced", [](SysfsFixture& f) { WriteFile(f.Root() / "sys" / "block" / "sdb" / "diskseq", "777\n"); },
     64 * MiB, 4096, ERROR_WRONG_DISK, "is no longer the disk that was listed"},
    {"Vanished", [](SysfsFixture& f) { std::filesystem::remove(f.Root() / "sys" / "block" / "sdb"); },
     64 * MiB, 4096, ERROR_WRONG_DISK, "is no longer the disk that was listed"},
    {"ImageLargerThanTheDrive", [](SysfsFixture&) {}, 64 * MiB, 64 * MiB + 1, ERROR_DISK_FULL,
     "is larger than the drive sdb"},
};

class WriteRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WriteRefusal, NothingIsTouched) {
    SysfsFixture machine;
    // Static, so each case's stick gets a new diskSeq (9001, 9002, ...), which the identity lookup
    // below must match.
    static std::uint64_t seq = 9000;
    machine.AddUsbDisk({"sdb", "8:16", GetParam().stickSize, ++seq, true, false},
                       {"usb-storage", "1-2", "0781", "5567", "480"}, "SanDisk", "Cruzer Blade");
    // sdb1 is 4096 sectors from sector 2048 with devnum 8:17, the number that BecameTheSystemDisk
    // mounts at /.
    machine.AddPartition("sdb", "sdb1", 1, "8:17", 2048, 4096);
    DeviceMap map;
    ASSERT_TRUE(GetDevices(map));
    // Called at once: it scans every drive number for the stick named sdb with this case's
    // diskSeq.
    const auto identity = [&]() -> std::optional<usb::DiskIdentity> {
        for (unsigned n = 0; n < usb::MAX_DRIVE_NUMBERS; ++n)
            if (auto id = usb::DriveIdentity(n); id && id->name == "sdb" && id->diskSeq == seq)
                return id;
        return std::nullopt;
    }();
    ASSERT_TRUE(identity) << "discovery did not number the stick";
    const int number = usb::DriveNumberFor(*identity);
    // The change comes after the number and identity are taken, so the writer has to notice it by
    // itself.
    GetParam().change(machine);

    // Started just before the write, so its log holds the refusal's message.
    TraceCapture trace;
    std::vector<std::uint8_t> image(GetParam().imageSize, 0x5A);
    int events = 0;
    try {
        resq::WriteImageToUsbDrive(
            image.data(), image.data() + image.size(), static_cast<std::uint32_t>(number),
            [&](const resq::ImageCreationEvent*) { ++events; }, &*identity);
        FAIL() << "accepted";
    } catch (CvBase::CCvError& error) {
        EXPECT_EQ(error.GetCode(), GetParam().code);
    }
    // The callback never runs: each refusal comes before any progress event.
    EXPECT_EQ(events, 0);
    EXPECT_NE(trace.Text().find(GetParam().traced), std::string::npos) << trace.Text();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WriteRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dismount, APartitionHeldByAnotherDeviceStopsBeforeAnythingIsUnmounted) {
    SysfsFixture machine;
    machine.AddUsbDisk({"sdb", "8:16", 64 * MiB, 9500, true, false},
                       {"usb-storage", "1-2", "0781", "5567", "480"}, "SanDisk", "Cruzer Blade");
    machine.AddPartition("sdb", "sdb1", 1, "8:17", 2048, 4096);
    machine.AddPartition("sdb", "sdb2", 2, "8:18", 8192, 4096);
    // An entry under holders marks sdb2 as held by dm-3, while sdb1 is mounted.
    std::filesystem::create_directories(machine.Root() / "sys" / "block" / "sdb" / "sdb2" / "holders" /
                                        "dm-3");
    const std::string folder = machine.Folder("first");
    machine.Mount("8:17", "/dev/sdb1", folder);
    // Only the stick is offered.
    const auto devices = resq::RemovableDevices();
    ASSERT_EQ(devices.size(), 1u);

    std::vector<std::pair<std::uint64_t, DWORD>> events;
    try {
        resq::DismountPhysicalDriveVolumes(
            devices[0].driveNumber, [&](const resq::ImageCreationEvent* event) {
                events.push_back({event->total, event->error ? event->error->GetCode() : 0});
            });
        FAIL() << "dismounted a drive whose partition is held";
    } catch (CvBase::CCvError& error) {
        EXPECT_EQ(error.GetCode(), ERROR_BUSY);
    }
    // One event with total 1 and no error, then one with total 0 carrying ERROR_BUSY.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (std::pair<std::uint64_t, DWORD>{1, 0}));
    EXPECT_EQ(events[1], (std::pair<std::uint64_t, DWORD>{0, ERROR_BUSY}));
}

} // namespace
