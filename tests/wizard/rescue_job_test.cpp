// The rescue job end to end with substitute builders and devices: the messages a receiver sees
// for each target, success and failure, processor faults, and runs one after another.
#include "wizard/rescue_job.h"

#include "base/cv_error.h"
#include "platform/text.h"
#include "platform/wformat.h"
#include "recording/job_context.h"
#include "recording/progress_receiver.h"
#include "recording/write_progress.h"
#include "substitutes/substitute_builders.h"
#include "substitutes/substitute_devices.h"
#include "test_support.h"
#include "wizard/language_resources.h"
#include "wizard/resource_ids.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

namespace {

using substitutes::BuildOutcome;
using substitutes::CSubstituteDvdDevice;
using substitutes::CSubstituteUsbDevice;
using substitutes::WritePlan;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The worker sends this after RunRescueJob returns. Its handler sets `ended`, which ends the pump
// loop in RunJob.
constexpr unsigned WM_JOB_ENDED = WM_APP + 1;

// The text a string resource has on a thread without preferred languages, as the job thread
// sees it.
std::string JobThreadText(unsigned id) {
    // std::launch::async forces a new thread, so the text is loaded as on a thread without the
    // preferred languages this thread may have.
    return platform::to_utf8(
        std::async(std::launch::async, [id] { return i18n::LoadResourceString(id); }).get());
}

// The exact line RunJob records for a ProgressError carrying this code's system description.
std::string ErrorText(DWORD code) {
    return "error " + platform::to_utf8(CvBase::FormatErrorMessage(code));
}

// Runs the job on a worker thread while this thread receives its reports, and returns them as
// "start", "percent N", "stage <text>", "done", "error <description>".
struct JobRun {
    // Messages in the order the receiver handled them.
    std::vector<std::string> messages;
    // Written by the worker and read only after join.
    RescueJobResult result;
    // Stays true only if every callback ran on the thread that created the receiver and pumps it.
    bool handledOnReceiverThread = true;
};

// Installs the receiver as the window of the shared write progress, runs the job on a worker, and
// pumps until the end message. The join makes run.result complete before it is returned. The
// window is reset afterwards so no later report reaches this receiver once it is destroyed.
JobRun RunJob() {
    JobRun run;
    bool ended = false;
    const auto receiverThread = std::this_thread::get_id();
    CProgressReceiver receiver([&](unsigned message, WPARAM code, LPARAM value) -> LRESULT {
        run.handledOnReceiverThread =
            run.handledOnReceiverThread && std::this_thread::get_id() == receiverThread;
        if (message == WM_JOB_ENDED) {
            ended = true;
            return 0;
        }
        EXPECT_EQ(message, WM_RESCUE_PROGRESS);
        switch (code) {
        case ProgressStart:
            run.messages.push_back("start");
            break;
        case ProgressDone:
            run.messages.push_back("done");
            break;
        case ProgressPercent:
            run.messages.push_back("percent " + std::to_string(value));
            break;
        case ProgressStage:
            // The stage text belongs to the sender and is read only during the send, so it is
            // converted at once.
            run.messages.push_back("stage " + platform::to_utf8(reinterpret_cast<const wchar_t*>(value)));
            break;
        case ProgressError: {
            // The error text is freed here with std::free, so the receiver takes ownership of each
            // error report's buffer.
            auto* text = reinterpret_cast<wchar_t*>(value);
            run.messages.push_back("error " + platform::to_utf8(text));
            std::free(text);
            break;
        }
        default:
            // An unknown code is recorded instead of dropped, so it breaks the sequence
            // comparison.
            run.messages.push_back("unexpected " + std::to_string(code));
        }
        return 0;
    });
    // The window is set before the worker starts, so the job's first "start" report has a
    // receiver.
    GetWriteProgress()->SetWindow(&receiver);
    std::thread worker([&] {
        run.result = RunRescueJob();
        // Sent after the job has returned, so it comes after every report the job sent.
        receiver.SendMessage(WM_JOB_ENDED, 0, 0, nullptr);
    });
    // Each Pump handles sends for up to a second. The loop repeats until the end message was
    // handled.
    while (!ended) {
        receiver.Pump(std::chrono::milliseconds(1000));
    }
    worker.join();
    GetWriteProgress()->SetWindow(nullptr);
    return run;
}

class RescueJobTest : public ::testing::Test {
protected:
    // Each test starts with no device (the image-file target), the kind UefiImageNoConfig, and an
    // image path in its own folder.
    void SetUp() override {
        substitutes::SetBuildOutcome(BuildOutcome::Succeed);
        const auto context = GetContext();
        context->SetDevice(nullptr);
        context->SetImageKind(UefiImageNoConfig);
        context->SetImagePath(platform::from_utf8(ImagePath()));
    }
    void TearDown() override {
        // Clears the device so the test's substitute is released.
        substitutes::SetBuildOutcome(BuildOutcome::FromEnvironment);
        GetContext()->SetDevice(nullptr);
    }

    std::string ImagePath() const { return dir / "rescue.iso"; }
    std::string DrivePath() const { return dir / "drive.img"; }

    TempDir dir;
    // Crash dumps of the provoked faults land here.
    ScopedEnv tmpdir{"TMPDIR", dir.path()};
};

enum class Target { ImageFile, Usb, Dvd };

struct JobCase {
    const char* name;
    Target target;
    bool buildFails;
    // Zero fails before the first chunk, so no percent is reported.
    int failAfterChunks; // of the device write; -1 never
};

// The percentages a write of `size` bytes in `chunks` equal parts must report, computed in
// integer arithmetic.
std::vector<std::string> Percents(std::size_t size, int chunks, int upTo) {
    std::vector<std::string> result;
    // The chunk size is rounded up. For size 10 and 4 chunks, chunk = 3 and the reports are 30,
    // 60, 90, 100.
    const std::size_t chunk = (size + chunks - 1) / chunks;
    for (int i = 0; i < upTo; ++i) {
        // min shortens the last chunk when size is not a multiple of chunks, so a full write ends
        // at exactly 100.
        const std::size_t done = std::min(chunk * (i + 1), size);
        result.push_back("percent " + std::to_string(done * 100 / size));
    }
    return result;
}

class JobSequenceTest : public RescueJobTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(JobSequenceTest, ReceiverSeesTheSequenceOfTheTarget) {
    const JobCase& c = GetParam();
    // The failure point is the plan's only field given here.
    const WritePlan plan{c.failAfterChunks};
    std::shared_ptr<CSubstituteUsbDevice> usb;
    std::shared_ptr<CSubstituteDvdDevice> dvd;
    // ImageFile keeps the null device set in SetUp.
    if (c.target == Target::Usb) {
        usb = std::make_shared<CSubstituteUsbDevice>(L"USB stick", DrivePath(), plan);
        GetContext()->SetDevice(usb);
    } else if (c.target == Target::Dvd) {
        dvd = std::make_shared<CSubstituteDvdDevice>(L"/media/cdrom (DVD writer)", DrivePath(), plan);
        GetContext()->SetDevice(dvd);
    }
    if (c.buildFails) {
        substitutes::SetBuildOutcome(BuildOutcome::Fail, ERROR_FILE_NOT_FOUND);
    }

    const JobRun run = RunJob();

    // A USB drive gets the FAT form; a DVD and an image file get ISO.
    const std::string form = c.target == Target::Usb ? "FAT" : "ISO";
    const std::string image = substitutes::ExpectedImage(form, UefiImageNoConfig, L"");
    std::vector<std::string> expected = {"start"};
    if (c.buildFails) {
        expected.push_back(ErrorText(ERROR_FILE_NOT_FOUND));
    } else {
        // The expectation takes the substitute USB device to write in 4 chunks and the DVD in 2.
        const int chunks = c.target == Target::Usb ? 4 : 2;
        // UsbWriteFails writes 2 of 4 chunks, so two percent lines come before the write error.
        const int written = c.failAfterChunks < 0 ? chunks : c.failAfterChunks;
        if (c.target == Target::Dvd) {
            // A DVD reports two stages first, with their texts as the job thread loads them.
            expected.push_back("stage " + JobThreadText(IDS_STAGE_PREPARING));
            expected.push_back("stage " + JobThreadText(IDS_STAGE_WRITING));
        }
        if (c.target != Target::ImageFile) {
            const auto percents = Percents(image.size(), chunks, written);
            expected.insert(expected.end(), percents.begin(), percents.end());
        }
        expected.push_back(c.failAfterChunks < 0 ? "done" : ErrorText(ERROR_WRITE_FAULT));
    }
    EXPECT_EQ(run.messages, expected);
    EXPECT_TRUE(run.handledOnReceiverThread);

    const bool succeeded = !c.buildFails && c.failAfterChunks < 0;
    EXPECT_EQ(run.result.succeeded, succeeded);
    // 0 on success; otherwise the build's or the write's error code.
    EXPECT_EQ(run.result.code, succeeded ? 0u : c.buildFails ? ERROR_FILE_NOT_FOUND : ERROR_WRITE_FAULT);

    const int writes = usb ? usb->Writes() : dvd ? dvd->Writes() : 0;
    EXPECT_EQ(writes, c.target != Target::ImageFile && !c.buildFails ? 1 : 0)
        << "no device write after a failed build";
    // The image file is built for every target unless the build fails.
    if (!c.buildFails) {
        EXPECT_EQ(ReadFile(ImagePath()), image);
    }
    if (c.target != Target::ImageFile && succeeded) {
        EXPECT_EQ(ReadFile(DrivePath()), image);
    }
}

// Each case's name becomes its test name suffix.
INSTANTIATE_TEST_SUITE_P(Targets, JobSequenceTest,
                         ::testing::Values(JobCase{"ImageFileDone", Target::ImageFile, false, -1},
                                           JobCase{"ImageFileBuildFails", Target::ImageFile, true, -1},
                                           JobCase{"UsbDone", Target::Usb, false, -1},
                                           JobCase{"UsbBuildFails", Target::Usb, true, -1},
                                           JobCase{"UsbWriteFails", Target::Usb, false, 2},
                                           JobCase{"UsbWriteFailsAtOnce", Target::Usb, false, 0},
                                           JobCase{"DvdDone", Target::Dvd, false, -1},
                                           JobCase{"DvdBuildFails", Target::Dvd, true, -1},
                                           JobCase{"DvdWriteFails", Target::Dvd, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RescueJobTest, ExistingImageFileIsReplaced) {
    // A file already at the image path. An image-file run reports only start and done, and the
    // file then holds exactly the new image.
    testing_support::WriteFile(ImagePath(), std::string(100000, 'x'));
    EXPECT_EQ(RunJob().messages, (std::vector<std::string>{"start", "done"}));
    EXPECT_EQ(ReadFile(ImagePath()), substitutes::ExpectedImage("ISO", UefiImageNoConfig, L""));
}

TEST_F(RescueJobTest, ProcessorFaultInBuildBecomesErrorWithItsDescription) {
    // A device is set so the test can show that a fault in the build prevents any device write.
    substitutes::SetBuildOutcome(BuildOutcome::Fault);
    auto usb = std::make_shared<CSubstituteUsbDevice>(L"USB stick", DrivePath());
    GetContext()->SetDevice(usb);

    const JobRun run = RunJob();

    ASSERT_EQ(run.messages.size(), 2u);
    EXPECT_EQ(run.messages[0], "start");
    // The expected error line below is formatted from this same code.
    EXPECT_EQ(run.result.code, 0xE6060005u);
    EXPECT_FALSE(run.result.succeeded);
    EXPECT_EQ(usb->Writes(), 0);

    // The access-violation description with a write access and two addresses of 16 hex digits.
    const std::wstring write = CvBase::FormatErrorMessage(0xE6060003);
    // The placeholders hold the places of the two addresses. The second insert is the formatted
    // text of another code.
    const wchar_t* inserts[] = {L"@ADDRESS1@", write.c_str(), L"@ADDRESS2@"};
    std::string pattern = platform::to_utf8(CvBase::FormatErrorMessage(0xE6060005, inserts, 3));
    // Every regex metacharacter in the description is escaped; "\$&" puts a backslash before the
    // matched character. The placeholders contain none of them and pass through unchanged.
    pattern = std::regex_replace(pattern, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    // Addresses differ between runs, so each placeholder becomes sixteen upper-case hex digits.
    pattern = std::regex_replace(pattern, std::regex("@ADDRESS[12]@"), "[0-9A-F]{16}");
    EXPECT_TRUE(std::regex_match(run.messages[1], std::regex("error " + pattern)))
        << run.messages[1] << " does not match " << pattern;
}

TEST_F(RescueJobTest, UnknownImageKindEndsWithError) {
    // 7 is a kind the job refuses: after start it reports ERROR_INVALID_PARAMETER.
    GetContext()->SetImageKind(7);
    EXPECT_EQ(RunJob().messages, (std::vector<std::string>{"start", ErrorText(ERROR_INVALID_PARAMETER)}));
}

TEST_F(RescueJobTest, SecondRunUsesTheContextAsChangedAndReleasesTheOldDevice) {
    auto usb = std::make_shared<CSubstituteUsbDevice>(L"USB stick", DrivePath(), WritePlan{1});
    // Watches whether the context lets go of the first device.
    std::weak_ptr<CRecordingDevice> first = usb;
    GetContext()->SetDevice(std::move(usb));
    // Build counts add up across tests, so the check is relative to this value.
    const int builds = substitutes::BuildCount(UefiImageNoConfig);

    const JobRun failed = RunJob();
    ASSERT_FALSE(failed.messages.empty());
    EXPECT_EQ(failed.messages.back(), ErrorText(ERROR_WRITE_FAULT));
    // The failed write still left the built FAT image at the image path.
    EXPECT_EQ(ReadFile(ImagePath()), substitutes::ExpectedImage("FAT", UefiImageNoConfig, L""));

    // Back on the settings page the user picks the recorder.
    GetContext()->SetDevice(std::make_shared<CSubstituteDvdDevice>(L"DVD writer", DrivePath()));
    // usb was moved into the context, so replacing the device there dropped the first device's
    // last owner.
    EXPECT_TRUE(first.expired());

    const JobRun second = RunJob();
    ASSERT_FALSE(second.messages.empty());
    EXPECT_EQ(second.messages.front(), "start");
    EXPECT_EQ(second.messages.back(), "done");
    // One build per run: the second run builds again instead of reusing the image.
    EXPECT_EQ(substitutes::BuildCount(UefiImageNoConfig), builds + 2);
    EXPECT_EQ(ReadFile(ImagePath()), substitutes::ExpectedImage("ISO", UefiImageNoConfig, L""));
    EXPECT_EQ(ReadFile(DrivePath()), ReadFile(ImagePath()));
}

// Devices that break their side of the contract still leave exactly one end of the run.
TEST_F(RescueJobTest, WriteReturningWithoutDoneStillEndsTheRunOnce) {
    GetContext()->SetDevice(std::make_shared<CSubstituteUsbDevice>(L"USB", DrivePath(), WritePlan{-1, true}));
    const JobRun run = RunJob();
    // The job supplies the end itself: one done, placed last, and a successful result.
    EXPECT_EQ(std::count(run.messages.begin(), run.messages.end(), "done"), 1);
    EXPECT_EQ(run.messages.back(), "done");
    EXPECT_TRUE(run.result.succeeded);
}

TEST_F(RescueJobTest, ErrorAfterDoneIsNotReportedAsSecondEnd) {
    GetContext()->SetDevice(
        std::make_shared<CSubstituteUsbDevice>(L"USB", DrivePath(), WritePlan{-1, false, true}));
    const JobRun run = RunJob();
    EXPECT_EQ(run.messages.back(), "done");
    for (const auto& message : run.messages) {
        // rfind at position 0 is a prefix test.
        EXPECT_EQ(message.rfind("error", 0), std::string::npos) << message;
    }
}

struct PercentCase {
    std::int32_t done;
    std::int32_t total;
    LPARAM expected;
};

TEST(ReportPercentTest, SendsTheWholePercentage) {
    // A zero total gives 0, a negative done gives 0, and overshoot is capped at 100. Truncation
    // gives 33 and 66 for thirds. INT32_MAX of INT32_MAX must give 100, although done × 100 is out
    // of 32-bit range.
    const PercentCase cases[] = {
        {2048, 8192, 25}, {0, 0, 0},    {5, 0, 0},   {8192, 8192, 100}, {1, 3, 33},
        {2, 3, 66},       {0, 8192, 0}, {-5, 10, 0}, {30, 10, 100},     {2147483647, 2147483647, 100},
    };
    std::vector<LPARAM> received;
    CProgressReceiver receiver([&](unsigned, WPARAM code, LPARAM value) -> LRESULT {
        EXPECT_EQ(code, ProgressPercent);
        received.push_back(value);
        return 0;
    });
    CWriteProgress progress;
    progress.SetWindow(&receiver);
    // Reports come from another thread while this one pumps, as in RunJob.
    std::thread sender([&] {
        for (const auto& c : cases) {
            progress.ReportPercent(c.done, 0, c.total);
        }
    });
    while (received.size() < std::size(cases)) {
        receiver.Pump(std::chrono::milliseconds(1000));
    }
    sender.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(received[i], cases[i].expected) << cases[i].done << " of " << cases[i].total;
    }
}

TEST(ReportStageTest, MissingStringIsAnErrorForTheWriter) {
    CWriteProgress progress;
    // With a loader set, a stage id that has no string is thrown to the writer as a CCvError
    // instead of being reported.
    progress.SetStringLoader(&i18n::LoadResourceString);
    try {
        progress.ReportStage(9999);
        FAIL() << "no error";
    } catch (CvBase::CCvError& error) {
        EXPECT_EQ(error.GetCode(), ERROR_RESOURCE_NAME_NOT_FOUND);
    }
}

} // namespace
