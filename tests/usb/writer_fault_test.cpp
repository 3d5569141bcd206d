// The raw writer under a fault layer: failed and short writes, retries, a disk that is no longer
// the listed one at the moment of use, a failed flush; and that every path releases the drive.
#include "loop_device.h"
#include "trace_capture.h"

#include "platform/text.h"
#include "usb/device_io.h"
#include "usb/drive.h"
#include "usb/image_writer.h"
#include "usb/removable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <unistd.h>

#ifndef BLKGETDISKSEQ
// Defined here when linux/fs.h lacks it, so FaultyIo can recognise the request.
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64)
#endif

using namespace usbtest;

namespace {

constexpr std::uint64_t MiB = 1ull << 20;

// The system's calls, with chosen failures, and a record of descriptors and writes.
class FaultyIo : public usb::IDeviceIo {
public:
    // Error fails the write with EIO; Short writes only the first half of the requested bytes.
    enum class Fault { None, Error, Short };

    // Every descriptor opened through this layer stays recorded until it is closed, and
    // ExpectReleased checks that the set is empty. Only `open` is guarded by `lock`.
    int Open(const std::string& path, int flags) override {
        const int fd = IDeviceIo::Open(path, flags);
        std::lock_guard guard(lock);
        if (fd >= 0)
            open.insert(fd);
        return fd;
    }
    int Close(int fd) override {
        {
            std::lock_guard guard(lock);
            open.erase(fd);
        }
        return IDeviceIo::Close(fd);
    }
    ssize_t Write(int fd, const void* data, std::size_t size) override {
        // Each write is recorded with the file offset it starts at. The first `failures` writes
        // starting exactly at failAt are faulted and later ones pass: with failAt 131072 and
        // failures 2, two attempts fail and the third writes.
        const off_t position = lseek(fd, 0, SEEK_CUR);
        writes.push_back({position, size});
        if (position == failAt && failures > 0) {
            --failures;
            // A Short fault turns a 65536-byte write into 32768 bytes, the numbers the trace then
            // reports.
            if (fault == Fault::Short)
                return IDeviceIo::Write(fd, data, size / 2);
            errno = EIO;
            return -1;
        }
        return IDeviceIo::Write(fd, data, size);
    }
    int Ioctl(int fd, unsigned long request, void* argument) override {
        const int result = IDeviceIo::Ioctl(fd, request, argument);
        // Only a successful BLKGETDISKSEQ is shifted, so the writer reads a sequence number that
        // no longer matches the listed identity.
        if (request == BLKGETDISKSEQ && result == 0)
            *static_cast<std::uint64_t*>(argument) += diskSeqShift;
        return result;
    }
    int Fsync(int fd) override {
        // With failFsync set, every flush fails with EIO.
        if (failFsync) {
            errno = EIO;
            return -1;
        }
        return IDeviceIo::Fsync(fd);
    }
    // Records the delay instead of waiting, so retries run at once and the test can check the
    // delays.
    void Sleep(unsigned milliseconds) override { sleeps.push_back(milliseconds); }

    std::mutex lock;
    std::set<int> open;
    std::vector<std::pair<off_t, std::size_t>> writes;
    std::vector<unsigned> sleeps;
    // With failures at 0, no write is faulted, whatever failAt is.
    off_t failAt = -1;
    int failures = 0;
    Fault fault = Fault::None;
    std::uint64_t diskSeqShift = 0;
    bool failFsync = false;
};

class InstalledIo {
public:
    // SetDeviceIo returns the layer it replaces, and the destructor puts that layer back.
    explicit InstalledIo(usb::IDeviceIo& io) : previous_(usb::SetDeviceIo(&io)) {}
    ~InstalledIo() { usb::SetDeviceIo(previous_); }

private:
    usb::IDeviceIo* previous_;
};

// Seed 7 gives the same bytes for the same size on every run.
std::vector<std::uint8_t> RandomImage(std::size_t size) {
    std::vector<std::uint8_t> image(size);
    std::mt19937 random(7);
    for (auto& byte : image)
        byte = static_cast<std::uint8_t>(random());
    return image;
}

struct WriteEvents {
    std::vector<resq::ImageCreationEvent> events;
    std::vector<DWORD> errors;
    // Only WriteImage steps are kept; errors runs parallel to events, with 0 where no error is
    // attached.
    ImageCreationCallback Callback() {
        return [this](const resq::ImageCreationEvent* event) {
            if (event->step != resq::WriteImage)
                return;
            events.push_back(*event);
            errors.push_back(event->error ? event->error->GetCode() : 0);
        };
    }
    // Events with total 0 are not counted, such as the final error report.
    int CountDone(std::uint64_t done) const {
        int count = 0;
        for (const auto& e : events)
            count += e.total != 0 && e.done == done;
        return count;
    }
};

class FaultyWrite : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = LoopDevicesUnavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    // A loop device with one FAT32 partition, as discovery offers it.
    void MakeDrive(unsigned sectorSize = 512) {
        // FAT32 must be possible on the drive: with 4 KiB sectors that needs some 260 MiB.
        loop.emplace(sectorSize == 512 ? 64 * MiB : 320 * MiB, "label: dos\n,,c\n", sectorSize);
        // Fails the test if the loop device could not be made; callers wrap MakeDrive in
        // ASSERT_NO_FATAL_FAILURE so that they stop too.
        ASSERT_TRUE(loop->Ok());
        // The drive is taken from the offered list by kernel name, so it carries the identity and
        // number that discovery gave it.
        for (const RemovableDevice& device : resq::RemovableDevices())
            if (device.identity.name == loop->Name())
                drive = device;
        ASSERT_TRUE(drive) << "the loop device was not offered";
    }
    // A write that must succeed; a failure is shown with its dump.
    void Write(const std::vector<std::uint8_t>& image) {
        // A failure is reported with its dump and the test goes on, so the later checks still run.
        try {
            WriteOrRaise(image);
        } catch (CvBase::CCvError& error) {
            ADD_FAILURE() << platform::to_utf8(error.GetDump());
        }
    }
    void WriteOrRaise(const std::vector<std::uint8_t>& image) {
        resq::WriteImageToUsbDrive(image.data(), image.data() + image.size(), drive->driveNumber,
                                   events.Callback(), &drive->identity);
    }
    // Returns the error code raised, or ERROR_SUCCESS if the write went through.
    DWORD WriteFailure(const std::vector<std::uint8_t>& image) {
        try {
            WriteOrRaise(image);
        } catch (CvBase::CCvError& error) {
            return error.GetCode();
        }
        return ERROR_SUCCESS;
    }
    void ExpectReleased() {
        EXPECT_TRUE(io.open.empty()) << io.open.size() << " descriptors left open";
        // An exclusive open of a block device fails while anything else holds it exclusively, so
        // success shows that the writer let go.
        const int fd = open(loop->Path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        EXPECT_GE(fd, 0) << "the drive is still held";
        if (fd >= 0)
            close(fd);
    }

    std::optional<LoopDevice> loop;
    std::optional<RemovableDevice> drive;
    FaultyIo io;
    WriteEvents events;
};

TEST_F(FaultyWrite, AChunkThatFailsTwiceIsRetriedAndWritten) {
    ASSERT_NO_FATAL_FAILURE(MakeDrive());
    // 307300 bytes. The chunk at 131072 is the third one, and 131072 / 512 = 256 is the sector the
    // trace message names.
    const auto image = RandomImage(300 * 1024 + 100);
    io.failAt = 131072;
    io.failures = 2;
    TraceCapture trace;
    {
        InstalledIo installed(io);
        Write(image);
    }
    // Each of the two faulted attempts is traced and followed by a retry after a 200 ms pause.
    EXPECT_EQ(trace.Count("  RETRYING..."), 2) << trace.Text();
    EXPECT_EQ(trace.Count("write error at sector 256: 0x0000045D"), 2) << trace.Text();
    // Once after the chunk before it, then before each of the two retries.
    EXPECT_EQ(events.CountDone(131072), 3);
    EXPECT_EQ(io.sleeps, (std::vector<unsigned>{200, 200}));
    EXPECT_EQ(loop->Read(0, image.size()), image);
    ExpectReleased();
}

TEST_F(FaultyWrite, AChunkThatFailsThreeTimesRaisesWriteFault) {
    ASSERT_NO_FATAL_FAILURE(MakeDrive());
    const auto image = RandomImage(300 * 1024);
    // The second chunk starts at 65536; its three faulted attempts use up the retries.
    io.failAt = 65536;
    io.failures = 3;
    DWORD code;
    {
        InstalledIo installed(io);
        code = WriteFailure(image);
    }
    EXPECT_EQ(code, ERROR_WRITE_FAULT);
    ASSERT_FALSE(events.events.empty());
    EXPECT_EQ(events.errors.back(), ERROR_WRITE_FAULT);
    EXPECT_EQ(events.events.back().total, 0u);
    EXPECT_EQ(events.events.back().done, 0u);
    EXPECT_EQ(io.writes.size(), 4u); // the first chunk, then three attempts at the second
    ExpectReleased();
}

TEST_F(FaultyWrite, AShortWriteCountsAsAFailure) {
    ASSERT_NO_FATAL_FAILURE(MakeDrive());
    const auto image = RandomImage(200 * 1024);
    // Half of the first chunk is written; that counts as a failure and is retried.
    io.failAt = 0;
    io.failures = 1;
    io.fault = FaultyIo::Fault::Short;
    TraceCapture trace;
    {
        InstalledIo installed(io);
        Write(image);
    }
    EXPECT_EQ(trace.Count("write error. Written: 32768, expected 65536"), 1) << trace.Text();
    EXPECT_EQ(trace.Count("  RETRYING..."), 1);
    EXPECT_EQ(events.CountDone(0), 2); // the start, then before the retry
    EXPECT_EQ(loop->Read(0, image.size()), image);
    ExpectReleased();
}

TEST_F(FaultyWrite, AFailedFlushIsAFailureAndNotReportedAsDone) {
    ASSERT_NO_FATAL_FAILURE(MakeDrive());
    const auto image = RandomImage(100 * 1024);
    // Every flush fails, after all chunks have been written.
    io.failFsync = true;
    DWORD code;
    {
        InstalledIo installed(io);
        code = WriteFailure(image);
    }
    EXPECT_EQ(code, ERROR_IO_DEVICE);
    EXPECT_EQ(events.errors.back(), ERROR_IO_DEVICE);
    // The last chunk was reported, the end after the flush was not.
    EXPECT_EQ(events.CountDone(100 * 1024), 1);
    ExpectReleased();
}

// The write lengths expected per chunk and the done value of the last event, for one sector size
// and image size.
struct ChunkCase {
    unsigned sectorSize;
    std::size_t imageSize;
    std::vector<std::size_t> writes;
    std::uint64_t lastDone;
};

class ChunkSizes : public FaultyWrite, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkSizes, WritesWholeSectorsInChunksOf64KiB) {
    ASSERT_NO_FATAL_FAILURE(MakeDrive(GetParam().sectorSize));
    const auto image = RandomImage(GetParam().imageSize);
    {
        InstalledIo installed(io);
        Write(image);
    }
    std::vector<std::size_t> lengths;
    for (const auto& write : io.writes)
        lengths.push_back(write.second);
    EXPECT_EQ(lengths, GetParam().writes);
    ASSERT_FALSE(events.events.empty());
    EXPECT_EQ(events.events.front().done, 0u);
    EXPECT_EQ(events.events.front().total, image.size());
    EXPECT_EQ(events.events.back().done, GetParam().lastDone);
    EXPECT_EQ(events.events.back().total, image.size());
    EXPECT_EQ(loop->Read(0, image.size()), image);
    ExpectReleased();
}

// 100000 bytes are one 65536-byte chunk plus 34464 bytes left. That remainder is rounded up to 68
// sectors of 512 (34816) or 9 of 4096 (36864). lastDone is the written total, 100352 or 102400,
// above the image size. An empty image writes nothing.
INSTANTIATE_TEST_SUITE_P(Images, ChunkSizes,
                         ::testing::Values(ChunkCase{512, 65536, {65536}, 65536},
                                           ChunkCase{512, 100000, {65536, 34816}, 100352},
                                           ChunkCase{512, 0, {}, 0},
                                           ChunkCase{4096, 100000, {65536, 36864}, 102400}),
                         [](const auto& info) {
                             // Names the instances Sector<size>Image<size>, e.g.
                             // Sector512Image100000.
                             return "Sector" + std::to_string(info.param.sectorSize) + "Image" +
                                    std::to_string(info.param.imageSize);
                         });

TEST_F(FaultyWrite, TheWriterChecksTheDiskAtTheMomentOfUse) {
    ASSERT_NO_FATAL_FAILURE(MakeDrive());
    const auto image = RandomImage(64 * 1024);
    // The first MiB is kept, to prove below that no refused write changed the drive.
    const std::vector<std::uint8_t> before = loop->Read(0, 1 * MiB);
    InstalledIo installed(io);
    // Calls the writer directly with a given handle and 512-byte sectors; each refusal yields
    // exactly two WriteImage events, the last carrying the error.
    auto expectRefused = [&](DriveHandle& handle, const std::vector<std::uint8_t>& data, DWORD expected) {
        DriveInformation info;
        info.sectorSize = 512;
        WriteEvents local;
        try {
            resq::WritingImageToPhysicalDrive(data.data(), data.data() + data.size(), handle, info,
                                              local.Callback());
            ADD_FAILURE() << "written";
        } catch (CvBase::CCvError& error) {
            EXPECT_EQ(error.GetCode(), expected);
        }
        ASSERT_EQ(local.events.size(), 2u);
        EXPECT_EQ(local.errors.back(), expected);
    };
    {
        // One handle from AcquirePhysicalDrive, used twice: first with a shifted sequence number,
        // then with an image 512 bytes larger than the 64 MiB drive.
        DriveHandle held = resq::AcquirePhysicalDrive(drive->driveNumber, nullptr);
        io.diskSeqShift = 1; // as if the disk had been swapped under the same node
        expectRefused(held, image, ERROR_WRONG_DISK);
        io.diskSeqShift = 0;
        const std::vector<std::uint8_t> huge(64 * MiB + 512, 1);
        expectRefused(held, huge, ERROR_DISK_FULL);
    }
    {
        // A handle built from a plain O_RDWR open, not from AcquirePhysicalDrive, is refused with
        // ERROR_ACCESS_DENIED.
        DriveHandle shared(io.Open(loop->Path(), O_RDWR), true, loop->Path(), false, drive->identity);
        expectRefused(shared, image, ERROR_ACCESS_DENIED);
    }
    // None of the three refusals reached the write call.
    EXPECT_TRUE(io.writes.empty());
    EXPECT_EQ(loop->Read(0, 1 * MiB), before);
    // Each handle's scope has ended, so the drive must be free again.
    ExpectReleased();
}

} // namespace
