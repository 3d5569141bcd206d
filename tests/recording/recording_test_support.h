// Shared pieces of the recording tests: a private temporary folder, the "CvResque" trace sent
// to a file for one test, and a progress receiver that keeps every report it is sent.
#pragma once
#include "base/trace.h"
#include "platform/text.h"
#include "recording/write_progress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace rectest {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-recording-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every level of both traces goes to a log file in a folder of its own while the object
// lives; the program's registry is a file written for the purpose.
class TraceCapture {
public:
    TraceCapture() {
        if (const char* old = std::getenv("CORVANE_REGISTRY")) {
            previous_ = old;
        }
        const auto registry = dir_.path() / "registry.reg";
        WriteFile(registry, "Windows Registry Editor Version 5.00\r\n\r\n"
                            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CvTrace\\Trace]\r\n"
                            "\"EnableMask\"=dword:0000001f\r\n"
                            "\"ParamsMask\"=dword:00000001\r\n"
                            "\"TracePath\"=\"" +
                                dir_.path().string() + "\"\r\n\r\n");
        setenv("CORVANE_REGISTRY", registry.c_str(), 1);
        CvBase::ResqueTrace().Reload();
        CvBase::RescueTrace().Reload();
    }
    ~TraceCapture() {
        if (previous_) {
            setenv("CORVANE_REGISTRY", previous_->c_str(), 1);
        } else {
            unsetenv("CORVANE_REGISTRY");
        }
        CvBase::ResqueTrace().Reload();
        CvBase::RescueTrace().Reload();
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // The log as written so far (code page 1251 bytes; the lines tested are ASCII).
    std::string Text() const { return ReadFile(dir_.path() / "CvResque.log"); }
    bool Contains(const std::string& fragment) const { return Text().find(fragment) != std::string::npos; }
    // The single lines of library code ("CvRescue").
    std::string LibraryText() const { return ReadFile(dir_.path() / "CvRescue.log"); }

private:
    TempDir dir_;
    std::optional<std::string> previous_;
};

struct Report {
    WPARAM code;
    LPARAM value;      // the percentage for ProgressPercent
    std::wstring text; // the stage text, or the error description
};

// Keeps the reports sent to it. Reports from other threads are handled there at once, which
// is enough for tests that check order and content; the real receiver is CProgressReceiver.
class ReportLog final : public IProgressWindow {
public:
    bool SendMessage(unsigned message, WPARAM wParam, LPARAM lParam, LRESULT* result) override {
        EXPECT_EQ(message, WM_RESCUE_PROGRESS);
        Report report{wParam, lParam, {}};
        if (wParam == ProgressStage || wParam == ProgressError) {
            const auto* text = reinterpret_cast<const wchar_t*>(lParam);
            report.text = text ? text : L"";
            report.value = 0;
        }
        if (wParam == ProgressError) {
            std::free(reinterpret_cast<wchar_t*>(lParam));
        }
        reports.push_back(report);
        *result = 0;
        return true;
    }

    // "Start", "Stage:<text>", "Percent:<n>", "Done", "Error" in the order received.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& report : reports) {
            switch (report.code) {
            case ProgressStart:
                names.push_back("Start");
                break;
            case ProgressDone:
                names.push_back("Done");
                break;
            case ProgressError:
                names.push_back("Error");
                break;
            case ProgressPercent:
                names.push_back("Percent:" + std::to_string(report.value));
                break;
            case ProgressStage:
                names.push_back("Stage:" + platform::to_utf8(report.text));
                break;
            default:
                names.push_back("Code:" + std::to_string(report.code));
            }
        }
        return names;
    }

    std::vector<Report> reports;
};

// Stage texts as the language file would give them.
inline std::wstring StageText(unsigned id) {
    return L"stage " + std::to_wstring(id);
}

} // namespace rectest
