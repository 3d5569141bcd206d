// Trace settings from the registry, the log file path, and (re)configuration.
#include "base/trace_impl.h"
#include "platform/registry.h"
#include "platform/text.h"

#include <cstdlib>
#include <cwchar>
#include <fcntl.h>
#include <unistd.h>

namespace CvBase {
namespace {

constexpr wchar_t kTraceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\CvTrace\\Trace";
// Longest "TracePath" and "CommonFileName", with the terminator.
constexpr std::size_t kMaxPathChars = 520;

// Between the runs of a kept log file: CR LF, 68 asterisks, CR LF, CR LF.
std::string Separator() {
    return "\r\n" + std::string(68, '*') + "\r\n\r\n";
}

// Owns one open key and closes it on destruction; opened read-only, for querying values.
class RegKey {
public:
    RegKey() = default;
    ~RegKey() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    bool Open(HKEY parent, const wchar_t* subkey) {
        return RegOpenKeyExW(parent, subkey, 0, KEY_QUERY_VALUE, &key_) == 0 && key_ != nullptr;
    }
    // A value that is absent or cannot be read as four bytes counts as absent.
    bool ReadDword(const wchar_t* name, DWORD& value) const {
        DWORD data = 0;
        DWORD type = REG_NONE;
        DWORD size = sizeof(data);
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != 0) {
            return false;
        }
        value = data;
        return true;
    }
    bool ReadString(const wchar_t* name, std::wstring& value) const {
        // wcsnlen limits the length to the bytes returned, so a value without a terminator still
        // yields at most size/2 characters.
        wchar_t data[kMaxPathChars] = {};
        DWORD type = REG_NONE;
        DWORD size = sizeof(data);
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != 0) {
            return false;
        }
        // Only string types count; a value of any other type reads as absent.
        if (type != REG_SZ && type != REG_EXPAND_SZ) {
            return false;
        }
        value.assign(data, wcsnlen(data, size / sizeof(wchar_t)));
        return true;
    }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

std::wstring EnvironmentFolder(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
        return {};
    }
    return platform::from_utf8(value);
}

} // namespace

// Values layer in this order: main key, then the subkey named after the trace, then the Force
// values of the main key. A missing value keeps the one before it, starting from TraceConfig's
// defaults, and config is only assigned when the main key opens.
bool ReadTraceConfig(const std::wstring& name, TraceConfig& config) {
    RegKey key;
    if (!key.Open(HKEY_LOCAL_MACHINE, kTraceKey)) {
        return false;
    }
    TraceConfig read;
    key.ReadDword(L"EnableMask", read.enableMask);
    key.ReadDword(L"ParamsMask", read.paramsMask);
    key.ReadDword(L"CommonFileFlag", read.commonFileFlag);

    std::wstring common_file_name;
    RegKey subkey;
    if (subkey.Open(key.get(), name.c_str())) {
        subkey.ReadDword(L"EnableMask", read.enableMask);
        subkey.ReadDword(L"ParamsMask", read.paramsMask);
        subkey.ReadDword(L"CommonFileFlag", read.commonFileFlag);
        subkey.ReadDword(L"ContextMask", read.contextMask);
        // CommonFileName is read only from the subkey, and only when the flag is set by then; a
        // flag set by ForceCommonFileFlag alone does not cause it to be read.
        if (read.commonFileFlag != 0) {
            subkey.ReadString(L"CommonFileName", common_file_name);
        }
    }

    key.ReadDword(L"ForceEnableMask", read.enableMask);
    key.ReadDword(L"ForceParamsMask", read.paramsMask);
    key.ReadDword(L"ForceCommonFileFlag", read.commonFileFlag);
    DWORD disable_context = 0;
    // DisableContextFlag resets any ContextMask to all ones.
    if (key.ReadDword(L"DisableContextFlag", disable_context) && disable_context != 0) {
        read.contextMask = 0xFFFFFFFFu;
    }
    std::wstring trace_path;
    key.ReadString(L"TracePath", trace_path);

    // The path uses the flag as it stands after the Force values.
    read.filePath = TraceFilePath(name, read.commonFileFlag, common_file_name, trace_path);
    config = std::move(read);
    return true;
}

// For example, the name "Svc" gives "Svc.log", "Svc." gives "Svc.log", "Svc.txt" stays as it is,
// and "a.b" gives "a.b.log"; with TracePath "/var/log" the result is "/var/log/Svc.log". A common
// file name is returned as given, with no folder.
std::wstring TraceFilePath(const std::wstring& name, DWORD common_flag, const std::wstring& common_file_name,
                           const std::wstring& trace_path) {
    if (common_flag != 0 && !common_file_name.empty()) {
        return common_file_name;
    }
    std::wstring base = common_flag != 0 ? std::wstring(L"CvTrace") : name;
    if (!base.empty() && base.back() == L'.') {
        base += L"log";
    } else {
        const std::size_t dot = base.rfind(L'.');
        if (dot == std::wstring::npos || base.size() - dot - 1 != 3) {
            base += L".log";
        }
    }
    // The usual temporary-folder chain of this system; an empty variable counts as unset.
    std::wstring folder = trace_path;
    if (folder.empty()) {
        folder = EnvironmentFolder("TMPDIR");
    }
    if (folder.empty()) {
        folder = EnvironmentFolder("TMP");
    }
    if (folder.empty()) {
        folder = L"/tmp";
    }
    if (folder.back() != L'/') {
        folder += L'/';
    }
    return folder + base;
}

CTraceImpl::CTraceImpl(const wchar_t* name) {
    settings_.name = name != nullptr ? name : L"";
    // An empty path is stored first so filePath never holds a null pointer, even when the registry
    // cannot be read.
    settings_.filePath.store(std::make_shared<const std::wstring>());
    Configure();
}

// The console is the process's standard error, which this object never owns.
CTraceImpl::~CTraceImpl() = default;

bool CTraceImpl::Configure() {
    TraceStateKeeper keep;
    TraceConfig config;
    // On failure the earlier settings stay in force.
    if (!ReadTraceConfig(settings_.name, config)) {
        return false;
    }
    settings_.filePath.store(std::make_shared<const std::wstring>(config.filePath));
    settings_.enableMask.store(config.enableMask);
    settings_.paramsMask.store(config.paramsMask);
    settings_.contextMask.store(config.contextMask);
    settings_.commonFileFlag.store(config.commonFileFlag);

    if (config.paramsMask & kTraceToFile) {
        // A common file is always kept, without a separator; a private file with the keep bit is
        // kept and gets the separator; any other file is emptied.
        const bool keep_content = config.commonFileFlag != 0 || (config.paramsMask & kTraceKeepFile);
        const bool separator = config.commonFileFlag == 0 && (config.paramsMask & kTraceKeepFile);
        StartLogFile(config.filePath, keep_content, separator ? Separator() : std::string());
    }

    if (config.paramsMask & kTraceToConsole) {
        // Standard error is claimed only if it is open; once claimed, it stays claimed until a
        // Configure without the console bit.
        if (console_.load() < 0 && fcntl(STDERR_FILENO, F_GETFL) != -1) {
            console_.store(STDERR_FILENO);
            if (isatty(STDERR_FILENO)) {
                // The terminal's window title, as a console window would get it.
                const std::string title = "\033]0;" + platform::to_utf8(settings_.name) + "\007";
                // The result is ignored: a failed title write does not affect tracing.
                [[maybe_unused]] auto written = write(STDERR_FILENO, title.data(), title.size());
            }
        }
    } else {
        console_.store(-1);
    }
    return true;
}

bool CTraceImpl::IsEnabled() {
    // Any bit of the low byte counts as a sink here, not only the three named ones.
    return settings_.enableMask.load(std::memory_order_relaxed) != 0 &&
           (settings_.paramsMask.load(std::memory_order_relaxed) & kTraceSinkBits) != 0;
}

bool CTraceImpl::IsLevelEnabled(unsigned level) {
    // A level passes if it shares any bit with the mask, so level 12 passes when either 4 or 8 is
    // enabled.
    return (level & settings_.enableMask.load(std::memory_order_relaxed)) != 0;
}

bool CTraceImpl::IsContext(DWORD value) {
    // This is an equality test, not a bit test; the default mask is all ones.
    return value == settings_.contextMask.load(std::memory_order_relaxed);
}

bool CTraceImpl::IsTimeEnabled() {
    return (settings_.paramsMask.load(std::memory_order_relaxed) & kTraceTime) != 0;
}

bool CTraceImpl::IsMillisecondsEnabled() {
    return (settings_.paramsMask.load(std::memory_order_relaxed) & kTraceMilliseconds) != 0;
}

std::wstring CTraceImpl::FilePath() const {
    return *settings_.filePath.load();
}

} // namespace CvBase
