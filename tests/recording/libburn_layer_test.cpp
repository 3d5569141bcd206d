// The libburn recording layer against libburn's "stdio:" pseudo drive: a file that libburn
// burns like a randomly writable disc. Such a drive reports profile 0xFFFF and is always blank,
// so erasing and the media-type decisions are left to the simulated recorder's tests; here the
// listing, naming, exclusive access, media status, the burn itself with its progress events,
// and the refusal of a pseudo drive by the device code are checked on the real library.
#include "recording/disc_libburn.h"

#include "recording/disc_profiles.h"
#include "recording/disc_results.h"
#include "recording/dvd_device.h"
#include "recording/imapi_support.h"
#include "recording/job_context.h"
#include "recording_test_support.h"
#include "sim/simulated_recorder.h"

#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace {

using rectest::ReadFile;

struct Event {
    // One progress event's action, elapsed, remaining and total values, as read from the event
    // arguments.
    std::int32_t action, elapsed, remaining, total;
};

class EventLog final : public disc::IDataWriterEvents {
public:
    // Records every event. The exception thrown when the action equals throwOn comes back out of
    // the writer's Write call, so the test can check how the writer behaves when a sink gives up.
    void Update(disc::IDataWriter*, disc::IWriteEventArgs* args) override {
        Event event{};
        EXPECT_EQ(args->GetCurrentAction(&event.action), S_OK);
        EXPECT_EQ(args->GetElapsedTime(&event.elapsed), S_OK);
        EXPECT_EQ(args->GetRemainingTime(&event.remaining), S_OK);
        EXPECT_EQ(args->GetTotalTime(&event.total), S_OK);
        events.push_back(event);
        if (throwOn >= 0 && event.action == throwOn) {
            throw std::runtime_error("sink gives up");
        }
    }
    std::vector<Event> events;
    // -1 matches no action, so by default the sink never throws.
    std::int32_t throwOn = -1;
};

class LibburnLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto content = dir.path() / "content";
        std::filesystem::create_directories(content / "efi" / "boot");
        std::string payload;
        // Mixes the index into each byte, so the file is not one repeated byte. The extra 777
        // bytes keep its size from being a round number of mebibytes.
        for (int i = 0; i < 3 * 1024 * 1024 + 777; ++i) {
            payload += static_cast<char>((i * 2654435761u) >> 24);
        }
        rectest::WriteFile(content / "efi" / "boot" / "bootx64.efi", payload);
        rectest::WriteFile(content / "readme.txt", "rescue\n");
        iso = dir.path() / "rescue.iso";
        // xorriso builds a Joliet ISO from the content folder. The test cannot run without it, so
        // a failure stops SetUp here.
        const std::string command = "xorriso -as mkisofs -quiet -J -o '" + iso.string() + "' '" +
                                    content.string() + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // The target file is not created here. Tests that need it to exist beforehand write it
        // themselves.
        target = dir.path() / "disc.img";
        address = "stdio:" + target.string();
        id = platform::from_utf8(address);
        // The service is told of this single pseudo drive address. Only listed addresses open, as
        // OnlyListedRecordersOpen checks.
        service = disc::MakeLibburnService({address});
    }

    // Each call returns a new recorder for the same pseudo drive, which lets tests hold two at
    // once.
    std::shared_ptr<disc::IRecorder> Open() {
        std::shared_ptr<disc::IRecorder> recorder;
        EXPECT_EQ(service->CreateRecorder(recorder), S_OK);
        EXPECT_EQ(recorder->InitializeDiscRecorder(id), S_OK);
        return recorder;
    }

    std::shared_ptr<disc::IDataWriter> Writer(const std::shared_ptr<disc::IRecorder>& recorder) {
        std::shared_ptr<disc::IDataWriter> writer;
        EXPECT_EQ(service->CreateDataWriter(writer), S_OK);
        EXPECT_EQ(writer->SetRecorder(recorder), S_OK);
        EXPECT_EQ(writer->SetClientName(L"ziz"), S_OK);
        return writer;
    }

    // Opens a new stream on each call, so a second burn reads the image again from its start.
    DWORD Burn(disc::IDataWriter& writer) {
        disc::ImageStream stream;
        EXPECT_EQ(stream.Open(platform::from_utf8(iso.string())), S_OK);
        return writer.Write(stream);
    }

    rectest::TempDir dir;
    std::filesystem::path iso;
    std::filesystem::path target;
    std::string address;
    std::wstring id;
    std::shared_ptr<disc::IRecordingService> service;
};

TEST_F(LibburnLayerTest, PseudoDriveIsListedAfterTheSystemsRecorders) {
    std::shared_ptr<disc::IDiscMaster> master;
    ASSERT_EQ(service->CreateDiscMaster(master), S_OK);
    std::int32_t count = 0;
    ASSERT_EQ(master->GetCount(&count), S_OK);
    ASSERT_GE(count, 1);
    std::wstring last;
    // Recorders are numbered from 0, so count - 1 is the last one, which must be the pseudo drive.
    // Index count lies past the end and returns DISP_E_BADINDEX.
    ASSERT_EQ(master->GetItem(count - 1, last), S_OK);
    EXPECT_EQ(last, id);
    std::wstring past;
    EXPECT_EQ(master->GetItem(count, past), disc::DISP_E_BADINDEX);
}

TEST_F(LibburnLayerTest, RecorderDescribesThePseudoDrive) {
    auto recorder = Open();
    std::vector<std::int32_t> profiles;
    ASSERT_EQ(recorder->GetCurrentProfiles(profiles), S_OK);
    // A pseudo drive reports only ProfileStdioFile, which the table at the end maps to MediaDisk.
    EXPECT_EQ(profiles, std::vector<std::int32_t>{disc::ProfileStdioFile});
    std::vector<std::wstring> paths;
    ASSERT_EQ(recorder->GetVolumePathNames(paths), S_OK);
    // The volume path is the file itself, without the "stdio:" prefix.
    EXPECT_EQ(paths, std::vector<std::wstring>{platform::from_utf8(target.string())});
    std::wstring product;
    ASSERT_EQ(recorder->GetProductId(product), S_OK);
    EXPECT_FALSE(product.empty());
    // The product id must not be empty and must not keep trailing blanks.
    EXPECT_NE(product.back(), L' ');

    auto writer = Writer(recorder);
    DWORD status = 0;
    ASSERT_EQ(writer->GetCurrentMediaStatus(&status), S_OK);
    // The pseudo drive always reads as blank and as overwrite-only.
    EXPECT_EQ(status, disc::MediaStateBlank | disc::MediaStateOverwriteOnly);
    std::int32_t type = -1;
    ASSERT_EQ(writer->GetCurrentPhysicalMediaType(&type), S_OK);
    EXPECT_EQ(type, disc::MediaDisk);
}

TEST_F(LibburnLayerTest, OnlyListedRecordersOpen) {
    // Another stdio file, an ordinary file, a device node and the empty string all lie outside the
    // address list given to the service.
    const std::wstring others[] = {L"stdio:" + platform::from_utf8((dir.path() / "other.img").string()),
                                   L"/etc/passwd", L"/dev/null", L""};
    for (const auto& other : others) {
        SCOPED_TRACE(platform::to_utf8(other));
        std::shared_ptr<disc::IRecorder> recorder;
        ASSERT_EQ(service->CreateRecorder(recorder), S_OK);
        // Each of these is refused with E_INVALIDARG. The recorder then stays unbound, so later
        // calls return RECORDER_REQUIRED.
        EXPECT_EQ(recorder->InitializeDiscRecorder(other), E_INVALIDARG);
        std::vector<std::int32_t> profiles;
        EXPECT_EQ(recorder->GetCurrentProfiles(profiles), disc::E_IMAPI_RECORDER_REQUIRED);
    }
    // Refusing the unlisted stdio address must not create its file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.img"));
}

TEST_F(LibburnLayerTest, BurnsTheImageByteForByteWithProgressEvents) {
    auto recorder = Open();
    ASSERT_EQ(recorder->AcquireExclusiveAccess(true, L"ZiZ"), S_OK);
    auto writer = Writer(recorder);
    ASSERT_EQ(writer->SetForceOverwrite(true), S_OK);
    EventLog sink;
    DWORD cookie = 0;
    ASSERT_EQ(writer->Advise(&sink, &cookie), S_OK);

    ASSERT_EQ(Burn(*writer), S_OK);
    EXPECT_EQ(writer->Unadvise(cookie), S_OK);
    EXPECT_EQ(recorder->ReleaseExclusiveAccess(), S_OK);

    const std::string burned = ReadFile(target);
    const std::string expected = ReadFile(iso);
    // The target starts out absent, so after the burn its size equals the image's size.
    ASSERT_EQ(burned.size(), expected.size());
    // Comparing with == inside EXPECT_TRUE avoids printing megabytes of bytes when the check
    // fails.
    EXPECT_TRUE(burned == expected) << "the burned bytes differ from the image";

    ASSERT_GE(sink.events.size(), 2u);
    EXPECT_EQ(sink.events.front().action, disc::ActionValidatingMedia);
    EXPECT_EQ(sink.events.back().action, disc::ActionCompleted);
    for (std::size_t i = 0; i < sink.events.size(); ++i) {
        const Event& event = sink.events[i];
        SCOPED_TRACE(i);
        if (i > 0) {
            // Actions never go backwards, although one action may repeat across events.
            EXPECT_GE(event.action, sink.events[i - 1].action);
        }
        EXPECT_GE(event.elapsed, 0);
        EXPECT_TRUE(event.total == 0 || event.total >= event.elapsed);
        // remaining is total minus elapsed, but never below 0. A total of 0 passes the check above
        // for any elapsed value.
        EXPECT_EQ(event.remaining, std::max(event.total - event.elapsed, 0));
    }
}

TEST_F(LibburnLayerTest, SecondBurnOverwritesTheFirst) {
    // 8 MiB of filler is larger than the image, so bytes past the image's length may remain. The
    // checks therefore compare only a prefix.
    rectest::WriteFile(target, std::string(8 * 1024 * 1024, '\x5A'));
    auto recorder = Open();
    auto writer = Writer(recorder);
    ASSERT_EQ(Burn(*writer), S_OK);
    // Reusing the same writer without SetForceOverwrite must still overwrite what the first burn
    // left.
    ASSERT_EQ(Burn(*writer), S_OK);
    const std::string burned = ReadFile(target);
    const std::string expected = ReadFile(iso);
    ASSERT_GE(burned.size(), expected.size());
    EXPECT_TRUE(burned.compare(0, expected.size(), expected) == 0);
}

TEST_F(LibburnLayerTest, ExclusiveAccessKeepsOtherUsersOff) {
    // Creates an empty target, so the plain open below has a file to lock.
    rectest::WriteFile(target, "");
    auto first = Open();
    auto second = Open();
    ASSERT_EQ(first->AcquireExclusiveAccess(false, L"ZiZ"), S_OK);
    // The holder may ask again and get S_OK, while a second recorder is refused even with force.
    EXPECT_EQ(first->AcquireExclusiveAccess(false, L"ZiZ"), S_OK) << "a holder may ask again";
    EXPECT_EQ(second->AcquireExclusiveAccess(true, L"ZiZ"), disc::E_IMAPI_RECORDER_LOCKED);

    // Another program locking the file is kept off as well.
    const int other = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // While the first recorder holds the drive, another descriptor cannot take an exclusive flock
    // on the file.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);

    // An empty client name is rejected with its own code, checked before any lock question.
    EXPECT_EQ(first->AcquireExclusiveAccess(false, L""), disc::E_IMAPI_RECORDER_CLIENT_NAME_IS_NOT_VALID);
    ASSERT_EQ(first->ReleaseExclusiveAccess(), S_OK);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::flock(other, LOCK_UN);
    EXPECT_EQ(second->AcquireExclusiveAccess(true, L"ZiZ"), S_OK);
    second.reset(); // dropping the holder lets go as well
    // Destroying the second recorder released the drive, so the first can take it again.
    EXPECT_EQ(first->AcquireExclusiveAccess(true, L"ZiZ"), S_OK);
    ::close(other);
}

TEST_F(LibburnLayerTest, SinkThatGivesUpStopsTheBurnAndLeavesTheDriveUsable) {
    // Enough data that the burn is still running when the first writing event comes.
    const auto content = dir.path() / "big";
    std::filesystem::create_directories(content);
    // 96 MiB of zeros keeps the burn running when the first writing-data event arrives, so the
    // sink's throw interrupts a burn that is still in progress.
    rectest::WriteFile(content / "zeros.bin", std::string(96 * 1024 * 1024, '\0'));
    const auto big = dir.path() / "big.iso";
    const std::string command =
        "xorriso -as mkisofs -quiet -o '" + big.string() + "' '" + content.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    auto recorder = Open();
    auto writer = Writer(recorder);
    EventLog sink;
    sink.throwOn = disc::ActionWritingData;
    DWORD cookie = 0;
    ASSERT_EQ(writer->Advise(&sink, &cookie), S_OK);
    disc::ImageStream stream;
    ASSERT_EQ(stream.Open(platform::from_utf8(big.string())), S_OK);
    // The sink's exception leaves Write as std::runtime_error and is not turned into a result
    // code.
    EXPECT_THROW(writer->Write(stream), std::runtime_error);
    // Removes the throwing sink, so the next burn on the same writer is not interrupted.
    ASSERT_EQ(writer->Unadvise(cookie), S_OK);

    rectest::TraceCapture trace;
    // On failure, the library's captured trace text is printed to help explain why the writer did
    // not recover.
    ASSERT_EQ(Burn(*writer), S_OK) << trace.LibraryText();
    const std::string expected = ReadFile(iso);
    // The target still holds the rest of the larger image past the small one, so only a prefix is
    // compared.
    EXPECT_TRUE(ReadFile(target).compare(0, expected.size(), expected) == 0);
}

TEST_F(LibburnLayerTest, PseudoDriveIsNamedButNeitherListedNorBurnedByTheDevice) {
    // Puts the libburn service in effect, so the enumeration and the device below use the real
    // layer.
    sim::ScopedService scoped(service);
    std::vector<std::shared_ptr<CRecordingDevice>> list;
    GetImapiSupport()->EnumerateRecorders(list);
    // The pseudo drive's profile 0xFFFF is not supported, so the enumeration offers nothing.
    EXPECT_TRUE(list.empty()) << "profile 0xFFFF is not a supported medium";

    CDvdDevice device(id);
    std::wstring product;
    Open()->GetProductId(product);
    // The device's name is the file path followed by the product id in parentheses, read from a
    // separate recorder.
    EXPECT_EQ(device.GetName(), platform::from_utf8(target.string()) + L" (" + product + L")");

    GetContext()->SetImagePath(platform::from_utf8(iso.string()));
    auto progress = GetWriteProgress();
    rectest::ReportLog reports;
    progress->SetWindow(&reports);
    progress->SetStringLoader(rectest::StageText);
    rectest::TraceCapture trace;
    try {
        device.Write();
        ADD_FAILURE() << "a pseudo drive is no optical medium";
    } catch (CvBase::CCvError& error) {
        EXPECT_EQ(error.GetCode(), ERROR_UNRECOGNIZED_MEDIA);
    }
    progress->SetWindow(nullptr);
    // The device traces the value it reads for the inserted medium and then rejects it, after one
    // stage report and before any write.
    EXPECT_TRUE(trace.Contains("Media inserted: 12")) << trace.Text();
    EXPECT_TRUE(trace.Contains("Unsupported media (12)"));
    EXPECT_EQ(reports.Names(), std::vector<std::string>{"Stage:stage 132"});
    // The target did not exist before, so its absence shows that nothing was written.
    EXPECT_FALSE(std::filesystem::exists(target)) << "nothing was written";
    // A new recorder gets the drive without force, so the failed write gave up its hold.
    EXPECT_EQ(Open()->AcquireExclusiveAccess(false, L"ZiZ"), S_OK) << "the failed write let go of the drive";
}

TEST(DiscProfilesTest, ProfilesMapToPhysicalMediaTypes) {
    const std::pair<std::int32_t, disc::PhysicalMediaType> cases[] = {
        {0x00, disc::MediaUnknown},
        {0x08, disc::MediaCdRom},
        {0x09, disc::MediaCdR},
        {0x0A, disc::MediaCdRw},
        {0x10, disc::MediaDvdRom},
        {0x11, disc::MediaDvdDashR},
        {0x12, disc::MediaDvdRam},
        {0x13, disc::MediaDvdDashRw},
        {0x14, disc::MediaDvdDashRw},
        {0x15, disc::MediaDvdDashRDualLayer},
        {0x16, disc::MediaDvdDashRDualLayer},
        {0x1A, disc::MediaDvdPlusRw},
        {0x1B, disc::MediaDvdPlusR},
        {0x2A, disc::MediaDvdPlusRwDualLayer},
        {0x2B, disc::MediaDvdPlusRDualLayer},
        {0x40, disc::MediaBdRom},
        {0x41, disc::MediaBdR},
        {0x42, disc::MediaBdR},
        {0x43, disc::MediaBdRe},
        {0x50, disc::MediaHdDvdRom},
        {0x51, disc::MediaHdDvdR},
        {0x52, disc::MediaHdDvdRam},
        {0x21, disc::MediaUnknown},
        {0xFFFF, disc::MediaDisk},
    };
    for (const auto& [profile, type] : cases) {
        // Prints the profile in hex so that a failing entry can be found in the table above.
        EXPECT_EQ(disc::PhysicalMediaTypeOfProfile(profile), type) << "profile 0x" << std::hex << profile;
    }
    // Of the three profiles checked here, only 0x1A counts as overwritable; 0x1B and 0x0A do not.
    EXPECT_TRUE(disc::IsOverwritableProfile(0x1A));
    EXPECT_FALSE(disc::IsOverwritableProfile(0x1B));
    EXPECT_FALSE(disc::IsOverwritableProfile(0x0A));
}

} // namespace
