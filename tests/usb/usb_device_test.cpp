// The USB write target: its progress reports, the whole write from the job's image file, and the
// USB half of the device list.
#include "loop_device.h"
#include "sysfs_fixture.h"

#include "platform/text.h"
#include "recording/device_list.h"
#include "recording/job_context.h"
#include "recording/progress_receiver.h"
#include "recording/usb_device.h"

#include <gtest/gtest.h>
#include <random>

using namespace usbtest;

namespace {

constexpr std::uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

struct Message {
    WPARAM code;
    LPARAM value;
};

// Receives on the test thread; reports sent from it are handled at once.
class Messages {
public:
    // The unsigned first argument is ignored; each report is appended with its code and value, in
    // order of arrival.
    Messages()
        : receiver_([this](unsigned, WPARAM code, LPARAM value) {
              received.push_back({code, value});
              return LRESULT(0);
          }) {}
    IProgressWindow* Window() { return &receiver_; }
    std::vector<Message> received;

private:
    CProgressReceiver receiver_;
};

// One event fed to the callback and the percentage expected from it; only WriteImage steps produce
// a message.
struct PercentCase {
    std::int32_t step;
    std::uint64_t done;
    std::uint64_t total;
    int percent; // -1: nothing is sent
};

class UsbProgress : public ::testing::TestWithParam<PercentCase> {};

TEST_P(UsbProgress, OnlyWriteEventsBecomePercentages) {
    Messages messages;
    CWriteProgress progress;
    progress.SetWindow(messages.Window());
    resq::ImageCreationEvent event;
    event.step = GetParam().step;
    event.done = GetParam().done;
    event.total = GetParam().total;
    // ProgressCallback returns a callable bound to progress, which is invoked once with the event.
    CUsbDevice::ProgressCallback(progress)(&event);
    if (GetParam().percent < 0) {
        EXPECT_TRUE(messages.received.empty());
    } else {
        ASSERT_EQ(messages.received.size(), 1u);
        EXPECT_EQ(messages.received[0].code, WPARAM(ProgressPercent));
        EXPECT_EQ(messages.received[0].value, GetParam().percent);
    }
}

// 0 of 0 gives 0 rather than failing. 100352 of 100000 is capped at 100; 100352 is the done count
// a 100000-byte image reaches when it is rounded up to 196 sectors of 512 bytes.
INSTANTIATE_TEST_SUITE_P(Events, UsbProgress,
                         ::testing::Values(PercentCase{resq::WriteImage, 2048, 8192, 25},
                                           PercentCase{resq::WriteImage, 0, 0, 0},
                                           PercentCase{resq::WriteImage, 100352, 100000, 100},
                                           // Beyond the 32-bit range the ratio still holds.
                                           PercentCase{resq::WriteImage, 3 * GiB / 2, 3 * GiB, 50},
                                           PercentCase{resq::WriteImage, 4 * GiB - 1, 4 * GiB - 1, 100},
                                           PercentCase{resq::ReadDriveInformation, 1, 1, -1},
                                           PercentCase{resq::AcquireDrive, 0, 1, -1},
                                           PercentCase{resq::DismountVolumes, 1, 1, -1}));

// The job context and the process's progress channel, set for one test.
class JobSetting {
public:
    // The current image path is saved before it is replaced. On destruction it is restored and the
    // progress window is cleared, so later tests start from the earlier state.
    JobSetting(const std::string& imagePath, IProgressWindow* window)
        : oldPath_(GetContext()->GetImagePath()) {
        GetContext()->SetImagePath(platform::from_utf8(imagePath));
        GetWriteProgress()->SetWindow(window);
    }
    ~JobSetting() {
        GetWriteProgress()->SetWindow(nullptr);
        GetContext()->SetImagePath(oldPath_);
    }

private:
    std::wstring oldPath_;
};

TEST(UsbDevice, WritesTheJobImageAndEndsWithDone) {
    const std::string why = LoopDevicesUnavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    // A 64 MiB loop device with a one-partition DOS table, which enumeration must list as a USB
    // drive.
    LoopDevice loop(64 * MiB, "label: dos\n,,c\n");
    ASSERT_TRUE(loop.Ok());
    TempDir dir;
    // 1 MiB + 4321 bytes is not a whole number of sectors; the fixed seed gives the same content
    // on every run.
    std::string image(1 * MiB + 4321, '\0');
    std::mt19937 random(11);
    for (char& c : image)
        c = static_cast<char>(random());
    WriteFile(dir.path() / "rescue.iso", image);

    RecordingDeviceList list;
    EnumerateRecordingDevices({UsbDrive}, list);
    std::shared_ptr<CUsbDevice> target;
    // Other drives of the machine may be listed too; the target is the CUsbDevice whose identity
    // name is the loop device's.
    for (const auto& device : list)
        if (auto usb = std::dynamic_pointer_cast<CUsbDevice>(device);
            usb && usb->GetRemovableDevice().identity.name == loop.Name())
            target = usb;
    ASSERT_TRUE(target) << "the loop device was not listed";
    EXPECT_EQ(target->GetType(), UsbDrive);
    EXPECT_EQ(target->GetName(), target->GetRemovableDevice().name);

    Messages messages;
    JobSetting job((dir.path() / "rescue.iso").string(), messages.Window());
    target->Write();

    // Only the image's own length is compared, because the last sector written may hold bytes past
    // its end.
    const auto bytes = loop.Read(0, image.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), image);
    // The expected sequence is percentages that never fall, the last of them 100, then one
    // ProgressDone.
    ASSERT_GE(messages.received.size(), 3u);
    EXPECT_EQ(messages.received.back().code, WPARAM(ProgressDone));
    EXPECT_EQ(messages.received[messages.received.size() - 2].code, WPARAM(ProgressPercent));
    EXPECT_EQ(messages.received[messages.received.size() - 2].value, 100);
    // Starting at -1 lets the first percentage be 0.
    LPARAM last = -1;
    for (std::size_t i = 0; i + 1 < messages.received.size(); ++i) {
        EXPECT_EQ(messages.received[i].code, WPARAM(ProgressPercent));
        EXPECT_GE(messages.received[i].value, last);
        last = messages.received[i].value;
    }
}

TEST(UsbDevice, AMissingImageFileRaisesWithoutDone) {
    SysfsFixture machine;
    // The FakeDisk fields are, in order: name, devnum, size, diskSeq, removable, readOnly. A
    // non-removable loop disk is still the one drive listed.
    machine.AddLoopDisk({"loop9", "7:9", 256 * MiB, 424242, false, false}, "/var/tmp/x.img");
    RecordingDeviceList list;
    EnumerateRecordingDevices({UsbDrive}, list);
    ASSERT_EQ(list.size(), 1u);
    TempDir dir;
    Messages messages;
    JobSetting job((dir.path() / "missing.iso").string(), messages.Window());
    try {
        list[0]->Write();
        FAIL() << "wrote a missing image";
    } catch (CvBase::CCvError& error) {
        EXPECT_EQ(error.GetCode(), ERROR_FILE_NOT_FOUND);
    }
    // No report at all reaches the window when the image file is missing, not even ProgressDone.
    EXPECT_TRUE(messages.received.empty());
}

TEST(DeviceList, UsbDrivesAreListedOnlyWhenAsked) {
    SysfsFixture machine;
    machine.AddUsbDisk({"sdb", "8:16", 16000000000ull, 434343, true, false},
                       {"usb-storage", "1-2", "0781", "5567", "480"}, "SanDisk", "Cruzer Blade");
    machine.AddLoopDisk({"loop9", "7:9", 256 * MiB, 434344, false, false}, "/var/tmp/x.img");

    RecordingDeviceList list;
    EnumerateRecordingDevices({UsbDrive}, list);
    ASSERT_EQ(list.size(), 2u);
    // Each name is a label, the kernel name and a size. 256 MiB shows as 256 MB, and 16000000000
    // bytes / 2^30 = 14.90 shows as 14.9 GB. loop9 comes before sdb.
    EXPECT_EQ(list[0]->GetName(), L"NO_LABEL (loop9) [256 MB]");
    EXPECT_EQ(list[1]->GetName(), L"NO_LABEL (sdb) [14.9 GB]");
    for (const auto& device : list)
        EXPECT_EQ(device->GetType(), UsbDrive);

    // An empty set of types leaves the list empty, though it held two devices, so enumeration
    // replaces the list's contents.
    EnumerateRecordingDevices({}, list);
    EXPECT_TRUE(list.empty());
}

} // namespace
