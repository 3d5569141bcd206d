// The whole write on real loop devices: discovery, information, unmounting, the exclusive claim
// and the raw write; and the refusals that must leave the device untouched.
#include "loop_device.h"
#include "trace_capture.h"

#include "platform/text.h"
#include "usb/drive.h"
#include "usb/drive_map.h"
#include "usb/image_writer.h"
#include "usb/removable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <unistd.h>

using namespace usbtest;

namespace {

// Binary mebibyte, used for the loop-device sizes, the image sizes and the 4 MiB windows compared
// before and after a refused write.
constexpr std::uint64_t MiB = 1ull << 20;
// Partition-table script in sfdisk's input syntax: a DOS label with a 64 MiB first partition of
// type c, then a type 83 partition filling the rest; the tests format partition 2 as ext4 and
// mount it.
const char* const kTwoPartitions = "label: dos\n,64MiB,c\n,,83\n";

// Deterministic filler: the same seed always yields the same bytes, so a failing comparison can be
// repeated exactly; each mt19937 output is cut down to its low byte.
std::vector<std::uint8_t> RandomImage(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> image(size);
    std::mt19937 random(seed);
    for (auto& byte : image)
        byte = static_cast<std::uint8_t>(random());
    return image;
}

// The drive discovery offers for the loop device.
std::optional<RemovableDevice> Offered(const LoopDevice& loop) {
    // Runs discovery afresh on each call, so calling it again after a reattach returns a newly
    // discovered entry; nullopt means discovery did not list the loop at all.
    for (const RemovableDevice& device : resq::RemovableDevices())
        if (device.identity.name == loop.Name())
            return device;
    return std::nullopt;
}

// Keeps every event the writer passes to the callback, with error codes in a parallel vector so
// that events[i] and errors[i] describe the same call.
struct Recorder {
    std::vector<resq::ImageCreationEvent> events;
    std::vector<DWORD> errors;
    ImageCreationCallback Callback() {
        return [this](const resq::ImageCreationEvent* event) {
            // Only the code is kept from the error; the stored copy's pointer is cleared, so later
            // checks read errors and never dereference a pointer taken during the callback.
            events.push_back(*event);
            errors.push_back(event->error ? event->error->GetCode() : 0);
            events.back().error = nullptr;
        };
    }
    // Collapses runs of events with the same step into one entry, giving the order of phases; for
    // example steps 1,1,2,2,2,4 become 1,2,4.
    std::vector<std::int32_t> Steps() const {
        std::vector<std::int32_t> steps;
        for (const auto& e : events)
            if (steps.empty() || steps.back() != e.step)
                steps.push_back(e.step);
        return steps;
    }
};

// On Linux, opening a block device with O_EXCL and no O_CREAT fails while the device is mounted or
// held exclusively, so success here means nothing still claims the drive.
bool ExclusivelyOpenable(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

class LoopWrite : public ::testing::Test {
protected:
    // Skips instead of failing when loop devices cannot be set up on this machine or mkfs.ext4 is
    // absent; the reason string is empty only when loop devices are usable.
    void SetUp() override {
        const std::string why = LoopDevicesUnavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        if (!Shell("command -v mkfs.ext4"))
            GTEST_SKIP() << "mkfs.ext4 missing";
    }
    // Scratch folder for the mount points; each test mounts under its own subfolder of it.
    TempDir mounts;
};

TEST_F(LoopWrite, UnmountsAndWritesTheImageFromSectorZero) {
    LoopDevice loop(256 * MiB, kTwoPartitions);
    ASSERT_TRUE(loop.Ok());
    // The label stickdata is what the offered drive name is expected to begin with below.
    ASSERT_TRUE(Shell("mkfs.ext4 -q -F -L stickdata " + loop.Partition(2)));
    MountedFileSystem mounted(loop.Partition(2), (mounts.path() / "data").string());
    ASSERT_TRUE(mounted.Ok());
    WriteFile(mounted.Folder() + "/file.txt", "user data\n");

    // Discovery runs after the mount, which the expected name needs because it includes both the
    // label and the mount folder.
    const auto device = Offered(loop);
    ASSERT_TRUE(device) << "the loop device was not offered";
    // Named by the file-system label and the mount point standing for the drive letter.
    EXPECT_EQ(device->name, L"stickdata (" + platform::from_utf8(mounted.Folder()) + L") [256 MB]");

    // Not a whole number of sectors, more than one chunk.
    const std::vector<std::uint8_t> image = RandomImage(3 * MiB + 100000, 1);
    Recorder recorder;
    TraceCapture trace;
    // Passing the listed identity lets the writer refuse a disk that is no longer the one that was
    // listed, as the reattach test checks.
    resq::WriteImageToUsbDrive(image.data(), image.data() + image.size(), device->driveNumber,
                               recorder.Callback(), &device->identity);

    // The dismount step must have unmounted partition 2 as part of the write.
    EXPECT_FALSE(mounted.IsMounted());
    EXPECT_EQ(loop.Read(0, image.size()), image);
    // Bytes from the image's end up to the next 512-byte boundary: 3 MiB + 100000 is 3245728
    // bytes, rounded up to 3246080, so 352 bytes must read back as zeros, the last partial sector
    // padded.
    const std::size_t tail = (image.size() + 511) / 512 * 512 - image.size();
    EXPECT_EQ(loop.Read(image.size(), tail), std::vector<std::uint8_t>(tail, 0));
    // Success after the write returns shows the claim taken at the AcquireDrive step was released.
    EXPECT_TRUE(ExclusivelyOpenable(loop.Path())) << "the drive is still held";

    using resq::ImageCreationStep;
    // The phases must appear in exactly this order, each once, after collapsing repeated progress
    // events.
    EXPECT_EQ(recorder.Steps(), (std::vector<std::int32_t>{resq::ReadDriveInformation, resq::DismountVolumes,
                                                           resq::AcquireDrive, resq::WriteImage}));
    for (DWORD code : recorder.errors)
        EXPECT_EQ(code, 0u);
    const auto& last = recorder.events.back();
    // total is the image byte count, while done counts whole sectors written: here done is 3246080
    // against a total of 3245728.
    EXPECT_EQ(last.total, image.size());
    EXPECT_EQ(last.done, (image.size() + 511) / 512 * 512);
    EXPECT_NE(trace.Text().find("Writing Image..."), std::string::npos);
    // The trace must describe the disk's layout before the write, in which the ext4 partition
    // shows up as GNU/Linux.
    EXPECT_NE(trace.Text().find("GNU/Linux"), std::string::npos) << "the old layout was not traced";
}

TEST_F(LoopWrite, ABusyMountStopsTheRunBeforeAnythingIsWritten) {
    LoopDevice loop(256 * MiB, kTwoPartitions);
    ASSERT_TRUE(loop.Ok());
    ASSERT_TRUE(Shell("mkfs.ext4 -q -F " + loop.Partition(2)));
    MountedFileSystem mounted(loop.Partition(2), (mounts.path() / "busy").string());
    ASSERT_TRUE(mounted.Ok());
    // A process kept inside the mounted folder so that the mount stays busy and cannot be
    // unmounted.
    BusyProcess user(mounted.Folder());
    const auto device = Offered(loop);
    ASSERT_TRUE(device);
    // Snapshot of the first 4 MiB, compared after the failed run to show that nothing reached the
    // disk.
    const std::vector<std::uint8_t> before = loop.Read(0, 4 * MiB);

    const std::vector<std::uint8_t> image = RandomImage(1 * MiB, 2);
    Recorder recorder;
    try {
        // Expected to throw; reaching FAIL means the writer went ahead despite the busy mount.
        resq::WriteImageToUsbDrive(image.data(), image.data() + image.size(), device->driveNumber,
                                   recorder.Callback(), &device->identity);
        FAIL() << "wrote to a drive with a busy mount";
    } catch (CvBase::CCvError& error) {
        EXPECT_EQ(error.GetCode(), ERROR_BUSY);
    }
    EXPECT_TRUE(mounted.IsMounted());
    EXPECT_EQ(loop.Read(0, 4 * MiB), before);
    ASSERT_FALSE(recorder.events.empty());
    // The last event is the failed dismount, carrying total 0 and ERROR_BUSY; no WriteImage event
    // may appear at all.
    EXPECT_EQ(recorder.events.back().step, resq::DismountVolumes);
    EXPECT_EQ(recorder.events.back().total, 0u);
    EXPECT_EQ(recorder.errors.back(), ERROR_BUSY);
    for (const auto& event : recorder.events)
        EXPECT_NE(event.step, resq::WriteImage);
}

TEST_F(LoopWrite, AnImageLargerThanTheDriveIsRefusedBeforeAnythingIsTouched) {
    // A 64 MiB disk: a 32 MiB partition of type c and a type 83 partition with the rest.
    LoopDevice loop(64 * MiB, "label: dos\n,32MiB,c\n,,83\n");
    ASSERT_TRUE(loop.Ok());
    ASSERT_TRUE(Shell("mkfs.ext4 -q -F " + loop.Partition(2)));
    MountedFileSystem mounted(loop.Partition(2), (mounts.path() / "small").string());
    ASSERT_TRUE(mounted.Ok());
    const auto device = Offered(loop);
    ASSERT_TRUE(device);
    const std::vector<std::uint8_t> before = loop.Read(0, 4 * MiB);

    // One byte more than the whole disk, the smallest image that must be refused.
    const std::vector<std::uint8_t> image(64 * MiB + 1, 0xAB);
    Recorder recorder;
    TraceCapture trace;
    try {
        // No identity is passed here, and the size check must still refuse before any step is
        // reported.
        resq::WriteImageToUsbDrive(image.data(), image.data() + image.size(), device->driveNumber,
                                   recorder.Callback());
        FAIL() << "wrote an image larger than the drive";
    } catch (CvBase::CCvError& error) {
        EXPECT_EQ(error.GetCode(), ERROR_DISK_FULL);
    }
    EXPECT_TRUE(mounted.IsMounted());
    // The refusal comes before the first progress event, so the callback never ran and the mount
    // stays in place.
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(loop.Read(0, 4 * MiB), before);
    EXPECT_NE(trace.Text().find("is larger than the drive"), std::string::npos);
}

TEST_F(LoopWrite, ADiskAttachedAgainIsNotTheDriveThatWasListed) {
    // A single partition of type c covering the whole disk.
    LoopDevice loop(64 * MiB, "label: dos\n,,c\n");
    ASSERT_TRUE(loop.Ok());
    const auto device = Offered(loop);
    ASSERT_TRUE(device);
    // Reattaching after the listing leaves the listed identity stale; the writer must detect this
    // and refuse with ERROR_WRONG_DISK.
    ASSERT_TRUE(loop.Reattach());
    const std::vector<std::uint8_t> before = loop.Read(0, 4 * MiB);

    const std::vector<std::uint8_t> image = RandomImage(1 * MiB, 3);
    Recorder recorder;
    try {
        resq::WriteImageToUsbDrive(image.data(), image.data() + image.size(), device->driveNumber,
                                   recorder.Callback(), &device->identity);
        FAIL() << "wrote to a re-attached disk";
    } catch (CvBase::CCvError& error) {
        EXPECT_EQ(error.GetCode(), ERROR_WRONG_DISK);
    }
    EXPECT_EQ(loop.Read(0, 4 * MiB), before);
    // Discovered again, it is a new drive and can be written.
    const auto again = Offered(loop);
    ASSERT_TRUE(again);
    // A fresh listing carries a different diskSeq and a different drive number, so the old drive
    // number cannot reach the new disk.
    EXPECT_NE(again->identity.diskSeq, device->identity.diskSeq);
    EXPECT_NE(again->driveNumber, device->driveNumber);
}

TEST_F(LoopWrite, ADriveWithOnlyALinuxPartitionIsNotSuitable) {
    // Only a type 83 partition, which the information step must reject as unrecognized media.
    LoopDevice loop(64 * MiB, "label: dos\n,,83\n");
    ASSERT_TRUE(loop.Ok());
    const auto device = Offered(loop);
    ASSERT_TRUE(device);
    const std::vector<std::uint8_t> image = RandomImage(64 * 1024, 4);
    Recorder recorder;
    EXPECT_THROW(resq::WriteImageToUsbDrive(image.data(), image.data() + image.size(), device->driveNumber,
                                            recorder.Callback()),
                 CvBase::CCvError);
    // Exactly two events: the second is the information step carrying ERROR_UNRECOGNIZED_MEDIA,
    // and nothing follows it.
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[1].step, resq::ReadDriveInformation);
    EXPECT_EQ(recorder.errors[1], ERROR_UNRECOGNIZED_MEDIA);
}

TEST_F(LoopWrite, DriveInformationOfAPartitionedLoop) {
    // GPT label with a 1 MiB partition and a 64 MiB partition, the rest of the 256 MiB left
    // unallocated.
    LoopDevice loop(256 * MiB, "label: gpt\nsize=1MiB, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n"
                               "size=64MiB, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n");
    ASSERT_TRUE(loop.Ok());
    const auto device = Offered(loop);
    ASSERT_TRUE(device);
    DriveInformation info;
    Recorder recorder;
    // Called on its own, without a write, to check what the information step reads from the disk.
    resq::PhysicalDriveInformation(device->driveNumber, info, recorder.Callback());
    EXPECT_EQ(info.diskSize, 256 * MiB);
    EXPECT_EQ(info.sectorSize, 512u);
    EXPECT_EQ(info.sectorsPerTrack, 63u); // made up: loop devices have no geometry
    EXPECT_EQ(info.partitionStyle, 1u);
    EXPECT_EQ(info.partitionCount, 1u); // the reserved partition does not count
    EXPECT_EQ(info.firstDataSector, 2048u);
    // -1 means no recognized file system; neither partition was ever formatted.
    EXPECT_EQ(info.fileSystem, -1);
    EXPECT_EQ(info.mediaType, MEDIA_TYPE_FIXED);
    // FAT32 must be offered as an allowed cluster choice for a 256 MiB disk.
    EXPECT_NE(info.clusterSizes[FS_FAT32].allowed, 0u);
    ASSERT_EQ(recorder.events.size(), 2u);
    // The second event reports done as 1 once the information has been read.
    EXPECT_EQ(recorder.events[1].done, 1u);
}

} // namespace
