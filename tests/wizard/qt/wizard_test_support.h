// What the wizard tests share: answering the wizard's dialogs, waiting for the event loop,
// shipped texts, configuration files, a device whose write the test holds open.
#pragma once
#include "base/cv_error.h"
#include "platform/text.h"
#include "recording/job_context.h"
#include "recording/recording_device.h"
#include "recording/write_progress.h"
#include "test_support.h"
#include "wizard/language_resources.h"
#include "wizard/qt/base_page.h"
#include "wizard/qt/dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace wizard_tests {

// Handles events until `done` holds or `timeout` passes; whether it holds.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Lets posted events (the sheet's button changes) take effect.
inline void Settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

// Shown by its page (the page itself may be hidden).
inline bool Shown(QWidget* control) {
    return control && !control->isHidden();
}

inline QString Text(unsigned id) {
    return ToQString(i18n::LoadResourceString(id));
}
inline QString Text(unsigned id, const std::wstring& argument) {
    return ToQString(i18n::FormatResourceString(id, argument));
}
inline QString Description(DWORD code) {
    return ToQString(CvBase::FormatErrorMessage(code));
}

// Answers the wizard's message boxes and file dialogs for the test's lifetime, keeping what
// they were asked.
class DialogAnswers {
public:
    DialogAnswers() {
        wizardui::SetMessageBoxHandler([this](QWidget* owner, const wizardui::MessageBoxRequest& request) {
            boxes.push_back(request);
            owners.push_back(owner);
            return boxAnswer;
        });
        wizardui::SetFileDialogHandler([this](QWidget*, const wizardui::FileDialogRequest& request) {
            fileDialogs.push_back(request);
            return fileAnswer;
        });
    }
    ~DialogAnswers() {
        wizardui::SetMessageBoxHandler(nullptr);
        wizardui::SetFileDialogHandler(nullptr);
    }
    DialogAnswers(const DialogAnswers&) = delete;
    DialogAnswers& operator=(const DialogAnswers&) = delete;

    std::vector<wizardui::MessageBoxRequest> boxes;
    std::vector<QWidget*> owners;
    std::vector<wizardui::FileDialogRequest> fileDialogs;
    QMessageBox::StandardButton boxAnswer = QMessageBox::Ok;
    QString fileAnswer;
};

// A configuration file the configuration check accepts: no volumes, `extra` bytes of extra
// area, flags bit 2 (loader block) when `loaderBlock`. BIOS images take one with an extra area
// and a loader block, UEFI images one without extra area.
inline std::string ConfigFile(std::uint32_t extra, bool loaderBlock) {
    std::string data(588 + extra, '\0');
    auto put32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            data[at + i] = static_cast<char>(value >> (8 * i));
        }
    };
    std::memcpy(data.data(), "\x46\x44\x45\x48\xFD\xE0\xC0\xDE", 8);
    put32(8, 30);
    put32(20, loaderBlock ? 0x5 : 0x1);
    put32(28, 588 + extra);
    put32(584, extra);
    for (std::size_t i = 32; i < 584; ++i) {
        data[i] = static_cast<char>(i);
    }
    return data;
}
inline std::string UefiConfig() {
    return ConfigFile(0, false);
}
inline std::string BiosConfig() {
    return ConfigFile(64, true);
}

// A USB drive whose write reports `percent`, then a stage text from a buffer of its own, then
// waits until the test opens the gate, and ends with ReportDone (or raises `failCode`).
class CGateDevice final : public CRecordingDevice {
public:
    CGateDevice(std::wstring name, RecordingDeviceType type = UsbDrive)
        : CRecordingDevice(type, std::move(name)) {}

    void Write() override {
        const auto progress = GetWriteProgress();
        progress->ReportPercent(percent, 0, 100);
        // A report is handled before its send returns, so the page must have taken this text
        // before the buffer changes.
        wchar_t stage[32];
        std::wcscpy(stage, L"stage one");
        LRESULT result = 0;
        progress->GetWindow()->SendMessage(WM_RESCUE_PROGRESS, ProgressStage, reinterpret_cast<LPARAM>(stage),
                                           &result);
        std::wcscpy(stage, L"overwritten");
        {
            std::unique_lock guard(lock);
            waiting = true;
            changed.notify_all();
            // Bounded, so a failed test cannot hang the run.
            changed.wait_for(guard, std::chrono::seconds(60), [&] { return open; });
            waiting = false;
        }
        if (failCode != 0) {
            CV_RAISE(failCode, L"CGateDevice::Write");
        }
        progress->ReportDone();
    }

    void Open() {
        std::lock_guard guard(lock);
        open = true;
        changed.notify_all();
    }
    bool Waiting() {
        std::lock_guard guard(lock);
        return waiting;
    }

    int percent = 40;
    DWORD failCode = 0;

private:
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    bool waiting = false;
};

} // namespace wizard_tests
