/*
 * Parses the command line and runs help, version, a device listing or a rescue-image job, turning
 * each outcome into exit status 0, 1 or 2. Run checks root and resolves --device against freshly
 * enumerated devices, validates the image folder and the config file, stores the device in the
 * shared job context and hands over to RunJob. RunJob runs the job on a worker thread while this
 * thread pumps a progress receiver that feeds a CProgressDisplay, until the worker sends
 * WM_JOB_ENDED. A CCvError raised anywhere under RunCommand is caught there and reported with its
 * code and description.
 */
#include "cli/command.h"

#include "base/cv_error.h"
#include "cli/console.h"
#include "cli/device_list.h"
#include "cli/options.h"
#include "cli/progress_display.h"
#include "platform/text.h"
#include "platform/wformat.h"
#include "recording/job_context.h"
#include "recording/progress_receiver.h"
#include "recording/write_progress.h"
#include "wizard/job_settings.h"
#include "wizard/language_resources.h"
#include "wizard/rescue_job.h"
#include "wizard/resource_ids.h"

#include <atomic>
#include <thread>
#include <unistd.h>

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0"
#endif

namespace cli {
namespace {

// Sent by the job thread once the job has returned, so the receiving loop ends at once.
constexpr unsigned WM_JOB_ENDED = WM_APP + 1;

std::wstring Text(unsigned id) {
    return i18n::LoadResourceString(id);
}
std::wstring Text(unsigned id, const std::wstring& argument) {
    return i18n::FormatResourceString(id, argument);
}
std::wstring Wide(const std::string& text) {
    return platform::from_utf8(text);
}

// Prints the description, then the code as eight hex digits (code 5 prints "0x00000005"), and
// always returns ExitFailed.
int ReportFailure(DWORD code, const std::wstring& description) {
    PrintLine(stderr, description);
    PrintLine(stderr, Text(IDS_CLI_ERROR_CODE, platform::wformat(L"0x%08X", code)));
    return ExitFailed;
}

// The one-argument message form is used only when the usage error carries an argument.
int UsageFailure(const UsageError& usage) {
    PrintLine(stderr,
              usage.argument.empty() ? Text(usage.message) : Text(usage.message, Wide(usage.argument)));
    PrintLine(stderr, Text(IDS_CLI_HELP_HINT));
    return ExitUsage;
}

bool HasRoot() {
    return ::geteuid() == 0;
}

std::wstring DeviceTypeText(const CRecordingDevice& device) {
    return Text(device.GetType() == OpticalRecorder ? IDS_CLI_OPTICAL_RECORDER : IDS_CLI_USB_DRIVE);
}

int ListDevices() {
    const auto devices = ListRecordingDevices();
    if (devices.empty()) {
        PrintLine(stdout, Text(IDS_CLI_NO_DEVICES));
        return ExitDone;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // Devices are numbered from 1 by index plus one, the same numbering FindDevice accepts.
        PrintLine(stdout, platform::wformat(L"%2zu  %s  (%s)", i + 1, devices[i]->GetName().c_str(),
                                            DeviceTypeText(*devices[i]).c_str()));
    }
    return ExitDone;
}

// The device named on the command line: its number in --list or its name.
std::shared_ptr<CRecordingDevice> FindDevice(const std::wstring& wanted) {
    const auto devices = ListRecordingDevices();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // The first device whose number or name equals `wanted` wins: with a device named "2"
        // listed first, "2" selects it rather than the second device. Enumeration is fresh, so
        // numbers follow the current order.
        if (wanted == std::to_wstring(i + 1) || wanted == devices[i]->GetName()) {
            return devices[i];
        }
    }
    return nullptr;
}

// The job on a worker thread; this thread receives its reports until it has ended.
int RunJob() {
    const bool terminal = IsTerminal(stdout);
    CProgressDisplay display(stdout, terminal);
    std::atomic<bool> ended{false};
    // WM_JOB_ENDED only sets the flag that ends the loop below; every other message is handed to
    // the display.
    CProgressReceiver receiver([&](unsigned message, WPARAM code, LPARAM value) -> LRESULT {
        if (message == WM_JOB_ENDED) {
            ended = true;
            return 0;
        }
        return display.OnMessage(message, code, value);
    });

    const auto progress = GetWriteProgress();
    // The progress object is hooked to the receiver for the job's duration and unhooked only after
    // the worker has joined, before the receiver is closed.
    progress->SetWindow(&receiver);
    RescueJobResult result;
    std::thread worker([&] {
        result = RunRescueJob();
        // Sent after `result` is stored; the join below orders that write before this thread reads
        // it.
        receiver.SendMessage(WM_JOB_ENDED, 0, 0, nullptr);
    });
    // Pumps in 200 ms slices and ticks the display between them, so the display advances even when
    // no report arrives.
    while (!ended) {
        receiver.Pump(std::chrono::milliseconds(200));
        display.Tick();
    }
    worker.join();
    progress->SetWindow(nullptr);
    receiver.Close();
    display.Finish();

    const auto context = GetContext();
    // Success needs all three: the job returned success, the display saw completion, and it
    // recorded no error.
    if (result.succeeded && display.Done() && !display.Error()) {
        if (context->GetDevice()) {
            PrintLine(stdout, Text(IDS_DONE_DEVICE));
            PrintLine(stdout, Text(IDS_CLI_IMAGE_FILE, context->GetImagePath()));
        } else {
            PrintLine(stdout, Text(IDS_DONE_FILE, context->GetImagePath()));
        }
        return ExitDone;
    }
    // A job that returned success but failed the display checks is reported as E_FAIL; the
    // display's own error text is preferred over the code's message.
    const DWORD code = result.succeeded ? E_FAIL : result.code;
    const std::wstring description = display.Error() ? *display.Error() : CvBase::FormatErrorMessage(code);
    return ReportFailure(code, Text(IDS_FAILED, description));
}

int Run(const Options& options) {
    std::shared_ptr<CRecordingDevice> device;
    // Root is required only when a device is named, and it is checked before devices are
    // enumerated; folder targets run without it.
    if (options.device) {
        if (!HasRoot()) {
            PrintLine(stderr, Text(IDS_CLI_NEED_ROOT));
            return ExitFailed;
        }
        device = FindDevice(Wide(*options.device));
        if (!device) {
            PrintLine(stderr, Text(IDS_CLI_DEVICE_UNKNOWN, Wide(*options.device)));
            return ExitFailed;
        }
    }

    const auto context = GetContext();
    context->SetImageKind(options.kind);
    // The folder check is told whether a device is the target; an absent --folder is passed as an
    // empty string.
    DWORD code = wizard::ValidateImagePath(device != nullptr, Wide(options.folder.value_or(std::string())));
    if (code == ERROR_SUCCESS) {
        code = wizard::ValidateConfigFile(options.config ? std::optional<std::wstring>(Wide(*options.config))
                                                         : std::nullopt);
    }
    if (code != ERROR_SUCCESS) {
        // A not-found code from either check is shown as the refused-configuration text; other
        // codes are shown with their system message.
        return ReportFailure(code, code == ERROR_FILE_NOT_FOUND ? Text(IDS_CONFIG_REFUSED)
                                                                : CvBase::FormatErrorMessage(code));
    }
    // The device, null for a folder target, enters the job context only after both checks have
    // passed.
    context->SetDevice(device);
    if (device) {
        PrintLine(stdout, Text(IDS_TARGET, device->GetName()));
    }
    return RunJob();
}

} // namespace

int RunCommand(const std::vector<std::string>& arguments) {
    try {
        const auto parsed = ParseOptions(arguments);
        if (const auto* usage = std::get_if<UsageError>(&parsed)) {
            return UsageFailure(*usage);
        }
        const Options& options = std::get<Options>(parsed);
        switch (options.action) {
        case Action::Help:
            PrintLine(stdout, Text(IDS_CLI_USAGE));
            return ExitDone;
        case Action::Version:
            PrintLine(stdout, L"corvane-rescue " + Wide(CORVANE_VERSION));
            return ExitDone;
        case Action::List:
            if (!HasRoot()) {
                PrintLine(stderr, Text(IDS_CLI_NEED_ROOT));
                return ExitFailed;
            }
            return ListDevices();
        case Action::Run:
            return Run(options);
        }
        // Reached only when the action holds a value outside the four handled cases.
        return ExitUsage;
    } catch (CvBase::CCvError& error) {
        // Only CCvError is caught here; other exceptions pass on to the caller.
        return ReportFailure(error.GetCode(), error.GetDescription());
    }
}

} // namespace cli
