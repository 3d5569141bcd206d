// CDvdDevice::Write and WaitForMedia on the simulated recorder: which media are burned, erased
// or refused, what the progress page receives, what the trace says, and how failures end.
#include "recording/dvd_device.h"

#include "platform/com.h"
#include "recording/disc_results.h"
#include "recording/imapi_error.h"
#include "recording/job_context.h"
#include "recording_test_support.h"
#include "sim/simulated_recorder.h"

#include <algorithm>
#include <thread>

namespace {

using rectest::ReportLog;
using rectest::TraceCapture;

const std::wstring kId = L"sim:recorder";

// Takes one "key: value" line from the error dump, read as UTF-8. The value runs to the next CRLF
// or to the end of the dump, and a missing key gives an empty string. For example, "Function:
// CDvdDevice::Write\r\n" with key Function gives CDvdDevice::Write.
std::string DumpEntry(CvBase::CCvError& error, const std::string& key) {
    const std::string dump = platform::to_utf8(error.GetDump());
    const std::string prefix = key + ": ";
    const auto at = dump.find(prefix);
    if (at == std::string::npos) {
        return {};
    }
    const auto end = dump.find("\r\n", at);
    return dump.substr(at + prefix.size(), end - at - prefix.size());
}

// Position of the first entry equal to entry, or -1 when absent; tests compare these positions to
// check call order.
std::ptrdiff_t IndexOf(const std::vector<std::string>& log, const std::string& entry) {
    const auto found = std::find(log.begin(), log.end(), entry);
    return found == log.end() ? -1 : found - log.begin();
}

class DvdDeviceTest : public ::testing::Test {
protected:
    // Builds a 3 * 2048 = 6144-byte image of repeating letters, matching the "Write 6144" log
    // entry, and points the shared job context and progress object at this fixture.
    DvdDeviceTest() : service(std::make_shared<sim::Service>()), scoped(service) {
        for (int i = 0; i < 3 * 2048; ++i) {
            imageBytes += static_cast<char>('A' + i % 23);
        }
        image = dir.path() / "rescue.iso";
        rectest::WriteFile(image, imageBytes);
        GetContext()->SetImagePath(platform::from_utf8(image.string()));
        progress->SetStringLoader(rectest::StageText);
        progress->SetWindow(&reports);
    }
    // Detaches the report log so the shared progress object is not left pointing into a destroyed
    // fixture.
    ~DvdDeviceTest() override { progress->SetWindow(nullptr); }

    // Adds a simulated drive with the given medium under kId and builds the device for it; tests
    // call this once before Write.
    CDvdDevice& Device(sim::Medium medium) {
        drive = &service->AddDrive(kId, L"SIM WRITER", std::move(medium));
        device = std::make_shared<CDvdDevice>(kId);
        reports.reports.clear(); // naming the device reported nothing, and the tests start here
        return *device;
    }

    // Runs Write; the error it raised, if any.
    std::optional<CvBase::CCvError> Write() {
        try {
            device->Write();
        } catch (CvBase::CCvError& error) {
            return error;
        }
        return std::nullopt;
    }

    rectest::TempDir dir;
    std::filesystem::path image;
    std::string imageBytes;
    // Declared before scoped, which is constructed from it, so declaration order keeps service
    // initialised first.
    std::shared_ptr<sim::Service> service;
    sim::ScopedService scoped;
    // The shared progress object; its reports reach this fixture's log through SetWindow.
    std::shared_ptr<CWriteProgress> progress = GetWriteProgress();
    ReportLog reports;
    sim::Drive* drive = nullptr;
    std::shared_ptr<CDvdDevice> device;
};

// Report sequence of a full successful burn: two stage texts, four percentages, then Done.
const std::vector<std::string> kFullRun = {"Stage:stage 132", "Stage:stage 133", "Percent:25", "Percent:50",
                                           "Percent:75",      "Percent:87",      "Done"};

// erased: the medium holds data and must be erased exactly once before the burn.
struct WritableCase {
    const char* name;
    sim::Medium (*medium)();
    bool erased;
};

class WritableMediumTest : public DvdDeviceTest, public ::testing::WithParamInterface<WritableCase> {};

// Beyond content and erase count, the log must show exclusive access taken with force, overwrite
// on before the write, and release and Unadvise after it.
TEST_P(WritableMediumTest, IsBurnedWithTheImageAndReportsOnlyWritingAndFinalising) {
    Device(GetParam().medium());
    ASSERT_FALSE(Write().has_value());

    EXPECT_EQ(drive->medium.content, imageBytes);
    EXPECT_EQ(drive->erases, GetParam().erased ? 1 : 0);
    if (GetParam().erased) {
        EXPECT_LT(IndexOf(service->log, "EraseMedia"), IndexOf(service->log, "Write 6144"));
        EXPECT_NE(IndexOf(service->log, "Eraser.ClientName ziz"), -1);
    }
    EXPECT_EQ(reports.Names(), kFullRun);
    EXPECT_NE(IndexOf(service->log, "AcquireExclusiveAccess ZiZ force"), -1);
    EXPECT_NE(IndexOf(service->log, "DataWriter.ClientName ziz"), -1);
    EXPECT_LT(IndexOf(service->log, "ForceOverwrite on"), IndexOf(service->log, "Write 6144"));
    EXPECT_GT(IndexOf(service->log, "ReleaseExclusiveAccess"), IndexOf(service->log, "Write 6144"));
    EXPECT_GT(IndexOf(service->log, "Unadvise"), IndexOf(service->log, "Write 6144"));
    EXPECT_EQ(drive->exclusiveOwner, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Media, WritableMediumTest,
                         ::testing::Values(WritableCase{"BlankCdR", sim::BlankCdR, false},
                                           WritableCase{"CdRwWithData", sim::CdRwWithData, true},
                                           WritableCase{"DvdPlusRwWithData", sim::DvdPlusRwWithData, true},
                                           WritableCase{"BlankDvdPlusR", sim::BlankDvdPlusR, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// type is the media type number the trace must print; unsupportedLine says whether an "Unsupported
// media" line is expected for it.
struct RefusedCase {
    const char* name;
    sim::Medium (*medium)();
    int type;
    bool unsupportedLine;
};

class RefusedMediumTest : public DvdDeviceTest, public ::testing::WithParamInterface<RefusedCase> {};

// A refused medium fails inside WaitForMedia: nothing is erased or written, only the first stage
// is reported, and an empty drive (type 0) gets no "Unsupported media" line.
TEST_P(RefusedMediumTest, FailsWith1785BeforeAnythingIsWritten) {
    Device(GetParam().medium());
    const std::string before = drive->medium.content;
    TraceCapture trace;
    auto error = Write();

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->GetCode(), ERROR_UNRECOGNIZED_MEDIA);
    EXPECT_EQ(DumpEntry(*error, "Function"), "CDvdDevice::WaitForMedia");
    EXPECT_TRUE(trace.Contains("Media inserted: " + std::to_string(GetParam().type))) << trace.Text();
    const std::string unsupported = "Unsupported media (" + std::to_string(GetParam().type) + ")";
    EXPECT_EQ(trace.Contains(unsupported), GetParam().unsupportedLine) << trace.Text();
    EXPECT_FALSE(trace.Contains("Unsupported media (0)"));
    EXPECT_EQ(drive->erases + drive->writes, 0);
    EXPECT_EQ(drive->medium.content, before);
    EXPECT_EQ(reports.Names(), std::vector<std::string>{"Stage:stage 132"});
    EXPECT_EQ(drive->exclusiveOwner, nullptr) << "the recorder is let go on failure";
}

INSTANTIATE_TEST_SUITE_P(Media, RefusedMediumTest,
                         ::testing::Values(RefusedCase{"EmptyDrive", sim::NoMedium, 0, false},
                                           RefusedCase{"DvdRom", sim::DvdRom, 4, true},
                                           RefusedCase{"DvdDashR", sim::BlankDvdDashR, 9, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With readyAt 3000, status is queried at 0, 500, ..., 3000: seven queries with six 500 ms sleeps
// between them.
TEST_F(DvdDeviceTest, DriveBecomingReadyIsPolledEvery500MillisecondsUntilItAnswers) {
    Device(sim::BlankCdR());
    drive->readyAt = 3000;
    ASSERT_FALSE(Write().has_value());

    EXPECT_EQ(service->statusQueries, (std::vector<unsigned>{0, 500, 1000, 1500, 2000, 2500, 3000}));
    EXPECT_EQ(service->sleeps, std::vector<unsigned>(6, 500));
    EXPECT_EQ(drive->medium.content, imageBytes);
    EXPECT_EQ(drive->erases, 0) << "a blank disc that took its time is still blank";
}

// A status failure other than not-ready is not retried: one query, and the medium is treated as
// not blank, so the CD-RW is erased.
TEST_F(DvdDeviceTest, OtherStatusFailureEndsTheWaitAsNotBlank) {
    Device(sim::CdRwWithData());
    service->Fail("GetCurrentMediaStatus", disc::E_IMAPI_RECORDER_MEDIA_INCOMPATIBLE);
    ASSERT_FALSE(Write().has_value());
    EXPECT_EQ(service->statusQueries.size(), 1u);
    EXPECT_EQ(drive->erases, 1);
}

// Another owner holding the recorder makes exclusive access fail. The description is the IMAPI
// text with its insert markers shown as "(..)" and no '%' left, and the code is traced in hex.
TEST_F(DvdDeviceTest, ImapiFailureShowsItsOwnTextWithInsertMarkersAsDots) {
    Device(sim::BlankCdR());
    int otherProgram = 0;
    drive->exclusiveOwner = &otherProgram;
    TraceCapture trace;
    auto error = Write();

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->GetCode(), disc::E_IMAPI_RECORDER_LOCKED);
    EXPECT_EQ(DumpEntry(*error, "Function"), "CDvdDevice::Write");
    const std::wstring description = error->GetDescription();
    EXPECT_EQ(description, CImapiError::ImapiDescription(disc::E_IMAPI_RECORDER_LOCKED).value_or(L"?"));
    EXPECT_NE(description.find(L"(..)"), std::wstring::npos) << platform::to_utf8(description);
    EXPECT_EQ(description.find(L'%'), std::wstring::npos);
    EXPECT_TRUE(trace.Contains("0xc0aa0210")) << trace.Text();
    EXPECT_EQ(reports.Names(), std::vector<std::string>{"Stage:stage 132"});
    EXPECT_EQ(drive->writes, 0);
}

// A code from outside the IMAPI facility keeps the system's own message; by then the burn had
// reached stage 133.
TEST_F(DvdDeviceTest, FailureOutsideTheFacilityKeepsTheSystemText) {
    Device(sim::BlankCdR());
    service->Fail("Write", E_FAIL);
    auto error = Write();

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->GetCode(), E_FAIL);
    EXPECT_EQ(std::wstring(error->GetDescription()), CvBase::FormatErrorMessage(E_FAIL));
    EXPECT_EQ(reports.Names(), (std::vector<std::string>{"Stage:stage 132", "Stage:stage 133"}));
    EXPECT_EQ(drive->exclusiveOwner, nullptr);
}

// The write fails after six events, by which point 25 and 50 percent were reported; no Done and no
// explicit release follow.
TEST_F(DvdDeviceTest, BurnFailingHalfwaySendsNoReportDone) {
    Device(sim::BlankCdR());
    service->writeFailsAfterEvents = 6;
    service->writeFailure = disc::E_IMAPI_LOSS_OF_STREAMING;
    auto error = Write();

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->GetCode(), disc::E_IMAPI_LOSS_OF_STREAMING);
    EXPECT_EQ(reports.Names(),
              (std::vector<std::string>{"Stage:stage 132", "Stage:stage 133", "Percent:25", "Percent:50"}));
    EXPECT_EQ(IndexOf(service->log, "ReleaseExclusiveAccess"), -1);
    EXPECT_EQ(drive->exclusiveOwner, nullptr) << "the recorder object is released while unwinding";
}

// A medium that cannot be erased stops the job with the erase error; nothing is written and the
// old data stays.
TEST_F(DvdDeviceTest, EraseThatFailsStopsBeforeTheBurn) {
    Device(sim::CdRwWithData());
    drive->medium.erasable = false;
    auto error = Write();

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->GetCode(), disc::E_IMAPI_ERASE_MEDIA_IS_NOT_SUPPORTED);
    EXPECT_EQ(drive->writes, 0);
    EXPECT_EQ(drive->medium.content, "old session data");
}

TEST_F(DvdDeviceTest, UnreadableProgressArgumentsAreTracedAndTheBurnGoesOn) {
    Device(sim::BlankCdR());
    // The first writing event reads its times; from the second on the elapsed time fails.
    service->Fail("GetElapsedTime", E_UNEXPECTED, 2);
    TraceCapture trace;
    ASSERT_FALSE(Write().has_value());

    // Only the first writing event reports a percentage; the later ones are skipped, E_UNEXPECTED
    // is traced in hex, and the burn still completes.
    EXPECT_EQ(reports.Names(),
              (std::vector<std::string>{"Stage:stage 132", "Stage:stage 133", "Percent:25", "Done"}));
    EXPECT_TRUE(trace.Contains("0x8000ffff")) << trace.Text();
    EXPECT_EQ(drive->medium.content, imageBytes);
}

// When the event sink cannot connect, only the stages and Done are reported, and Unadvise is never
// called.
TEST_F(DvdDeviceTest, BurnRunsWithoutPercentagesWhenTheSinkCannotConnect) {
    Device(sim::BlankCdR());
    service->Fail("Advise", E_FAIL);
    ASSERT_FALSE(Write().has_value());
    EXPECT_EQ(reports.Names(), (std::vector<std::string>{"Stage:stage 132", "Stage:stage 133", "Done"}));
    EXPECT_EQ(IndexOf(service->log, "Unadvise"), -1);
}

// A deleted image fails in Write with the Win32 file-not-found HRESULT, after the first stage and
// before any write.
TEST_F(DvdDeviceTest, MissingImageFileFailsWithItsOwnCode) {
    Device(sim::BlankCdR());
    std::filesystem::remove(image);
    auto error = Write();

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->GetCode(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(DumpEntry(*error, "Function"), "CDvdDevice::Write");
    EXPECT_EQ(drive->writes, 0);
    EXPECT_EQ(reports.Names(), std::vector<std::string>{"Stage:stage 132"});
}

// Write must undo its own COM setup. Afterwards a fresh thread can still enter the single-threaded
// apartment with S_OK, and a thread already in the multithreaded apartment gets S_FALSE, meaning
// it is still there.
TEST_F(DvdDeviceTest, LeavesTheThreadsApartmentAsItFoundIt) {
    Device(sim::BlankCdR());
    DWORD afterFresh = 0, afterMta = 0;
    bool freshFailed = true, mtaFailed = true;
    std::thread([&] {
        // A thread outside any apartment is left outside again.
        freshFailed = Write().has_value();
        afterFresh = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        CoUninitialize();
        // A thread already in the other model keeps its apartment.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Puts back a blank disc, since the first Write filled it.
        drive->medium = sim::BlankCdR();
        mtaFailed = Write().has_value();
        afterMta = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Two CoUninitialize calls balance the two successful multithreaded initialisations.
        CoUninitialize();
        CoUninitialize();
    }).join();
    EXPECT_FALSE(freshFailed);
    EXPECT_FALSE(mtaFailed);
    EXPECT_EQ(afterFresh, S_OK);
    EXPECT_EQ(afterMta, S_FALSE);
}

// A second Write on the same device reads the image file again, erases again and burns again,
// giving two erases and two writes.
TEST_F(DvdDeviceTest, SecondWriteStartsFromScratch) {
    Device(sim::CdRwWithData());
    ASSERT_FALSE(Write().has_value());
    imageBytes = "second image";
    rectest::WriteFile(image, imageBytes);
    ASSERT_FALSE(Write().has_value());
    EXPECT_EQ(drive->medium.content, "second image");
    EXPECT_EQ(drive->erases, 2);
    EXPECT_EQ(drive->writes, 2);
}

} // namespace
