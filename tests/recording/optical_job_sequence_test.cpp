// What the progress page receives for an optical target, end to end over the real progress
// channel: the run starts on a job thread, the device writes to the simulated recorder, and
// every report is handled on the receiving thread before the job goes on.
#include "recording/dvd_device.h"

#include "recording/disc_results.h"
#include "recording/job_context.h"
#include "recording/progress_receiver.h"
#include "recording/write_progress.h"
#include "recording_test_support.h"
#include "sim/simulated_recorder.h"

#include <chrono>
#include <thread>

namespace {

class OpticalJobSequenceTest : public ::testing::Test {
protected:
    OpticalJobSequenceTest() : service(std::make_shared<sim::Service>()), scoped(service) {
        image = dir.path() / "rescue.iso";
        rectest::WriteFile(image, std::string(4096, 'x'));
        GetContext()->SetImagePath(platform::from_utf8(image.string()));
        progress->SetStringLoader(rectest::StageText);
    }
    ~OpticalJobSequenceTest() override { progress->SetWindow(nullptr); }

    // Runs the device part of a rescue job on its own thread, as the job does: ReportStart, the
    // device's Write, ReportError for a raised error. Returns what the receiver saw.
    std::vector<std::string> Run(CRecordingDevice& device) {
        std::vector<std::string> seen;
        CProgressReceiver receiver([&](unsigned, WPARAM code, LPARAM value) -> LRESULT {
            switch (code) {
            case ProgressStart:
                seen.push_back("Start");
                break;
            case ProgressStage:
                seen.push_back("Stage:" + platform::to_utf8(reinterpret_cast<const wchar_t*>(value)));
                break;
            case ProgressPercent:
                seen.push_back("Percent:" + std::to_string(value));
                break;
            case ProgressDone:
                seen.push_back("Done");
                break;
            case ProgressError:
                seen.push_back("Error:" + platform::to_utf8(reinterpret_cast<const wchar_t*>(value)));
                std::free(reinterpret_cast<wchar_t*>(value));
                break;
            }
            return 0;
        });
        progress->SetWindow(&receiver);
        std::thread job([&] {
            progress->ReportStart();
            try {
                device.Write();
            } catch (CvBase::CCvError& error) {
                progress->ReportError(error);
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Until the last report has been handled: the job blocks in it until then.
        const auto ended = [&] {
            return !seen.empty() && (seen.back() == "Done" || seen.back().rfind("Error:", 0) == 0);
        };
        while (!ended() && std::chrono::steady_clock::now() < deadline) {
            receiver.Pump(std::chrono::milliseconds(50));
        }
        job.join();
        receiver.Close();
        progress->SetWindow(nullptr);
        return seen;
    }

    rectest::TempDir dir;
    std::filesystem::path image;
    std::shared_ptr<sim::Service> service;
    sim::ScopedService scoped;
    std::shared_ptr<CWriteProgress> progress = GetWriteProgress();
};

TEST_F(OpticalJobSequenceTest, SuccessfulBurnEndsWithDone) {
    service->AddDrive(L"sim:0", L"WRITER", sim::CdRwWithData());
    CDvdDevice device(L"sim:0");
    EXPECT_EQ(Run(device),
              (std::vector<std::string>{"Start", "Stage:stage 132", "Stage:stage 133", "Percent:25",
                                        "Percent:50", "Percent:75", "Percent:87", "Done"}));
}

TEST_F(OpticalJobSequenceTest, FailedBurnEndsWithTheErrorAndNoDone) {
    service->AddDrive(L"sim:0", L"WRITER", sim::BlankCdR());
    service->writeFailsAfterEvents = 5;
    service->writeFailure = disc::E_IMAPI_LOSS_OF_STREAMING;
    CDvdDevice device(L"sim:0");
    const auto seen = Run(device);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end() - 1),
              (std::vector<std::string>{"Start", "Stage:stage 132", "Stage:stage 133", "Percent:25"}));
    EXPECT_EQ(seen.back().rfind("Error:", 0), 0u) << seen.back();
}

TEST_F(OpticalJobSequenceTest, EmptyDriveEndsWithTheErrorAfterTheFirstStage) {
    service->AddDrive(L"sim:0", L"WRITER", sim::NoMedium());
    CDvdDevice device(L"sim:0");
    const auto seen = Run(device);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "Start");
    EXPECT_EQ(seen[1], "Stage:stage 132");
    EXPECT_EQ(seen[2], "Error:" + platform::to_utf8(CvBase::FormatErrorMessage(ERROR_UNRECOGNIZED_MEDIA)));
}

} // namespace
