#include "substitutes/substitute_builders.h"

#include "base/cv_error.h"
#include "platform/text.h"
#include "recording/job_context.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace substitutes {
namespace {

// FromEnvironment makes CurrentPlan consult CORVANE_TEST_BUILD; any other value overrides the
// variable for the whole process.
std::atomic<BuildOutcome> outcome{BuildOutcome::FromEnvironment};
std::atomic<DWORD> failCode{ERROR_GEN_FAILURE};
// One counter per image kind, indexed by the kind's value, so kinds must stay within 0 to 2.
std::array<std::atomic<int>, 3> builds{};

// A real access violation; in assembly so neither the optimiser nor the undefined-behaviour
// sanitizer replaces the fault with something else.
[[gnu::noinline]] void WriteThroughNull() {
    void* const nowhere = nullptr;
    asm volatile("movl $1, (%0)" : : "r"(nowhere) : "memory");
}

struct Plan {
    BuildOutcome outcome;
    DWORD code;
};

// An unset or unrecognised variable means success. For "fail:" the code after the prefix is parsed
// with base 0, so "fail:0x20" gives 32 and "fail:" alone gives 0.
Plan CurrentPlan() {
    if (outcome.load() != BuildOutcome::FromEnvironment) {
        return {outcome.load(), failCode.load()};
    }
    const char* value = std::getenv("CORVANE_TEST_BUILD");
    const std::string text = value ? value : "";
    if (text == "fault") {
        return {BuildOutcome::Fault, 0};
    }
    if (text.rfind("fail:", 0) == 0) {
        return {BuildOutcome::Fail, static_cast<DWORD>(std::strtoul(text.c_str() + 5, nullptr, 0))};
    }
    return {BuildOutcome::Succeed, 0};
}

// Closing before the check makes a failed flush count as a write failure too.
void WriteImage(const std::wstring& path, const std::string& contents) {
    std::ofstream file(platform::to_utf8(path), std::ios::binary | std::ios::trunc);
    file << contents;
    file.close();
    if (!file) {
        CV_RAISE(ERROR_WRITE_FAULT, L"CSubstituteBuilder::Build");
    }
}

class CSubstituteBuilder final : public CIsoBuilder {
public:
    explicit CSubstituteBuilder(RescueImageKind kind) : kind(kind) {}

    // BIOS needs an extra area and a loader block, UEFI needs no extra area, and the no-config
    // kind accepts nothing. A second config with the same fullPath is rejected. The lock is needed
    // because each builder instance is shared by every caller of GetIsoBuilder for that kind.
    bool AddConfig(const CRescueConfig& config) override {
        const bool suits = kind == BiosImage   ? config.hasExtraArea && !config.loaderBlock.empty()
                           : kind == UefiImage ? !config.hasExtraArea
                                               : false;
        if (!suits) {
            return false;
        }
        std::lock_guard guard(lock);
        for (const auto& accepted : configs) {
            if (accepted.fullPath == config.fullPath) {
                return false;
            }
        }
        configs.push_back(config);
        return true;
    }

    void Build() override {
        // Counted before anything else, so faulting and failing builds are counted too.
        ++builds[kind];
        const auto context = GetContext();
        const std::wstring path = context->GetImagePath();
        const Plan plan = CurrentPlan();
        if (plan.outcome == BuildOutcome::Fault) {
            WriteThroughNull();
        }
        if (plan.outcome == BuildOutcome::Fail) {
            // The image path holds this partial content when the error propagates.
            WriteImage(path, "PARTIAL");
            CV_RAISE(plan.code, L"CSubstituteBuilder::Build");
        }

        std::wstring config;
        {
            std::lock_guard guard(lock);
            // Only the first accepted configuration is used; UEFI builds go on with an empty one
            // when none was accepted.
            if (!configs.empty()) {
                config = configs.front().fullPath;
            }
        }
        if (kind == BiosImage && config.empty()) {
            CV_RAISE(ERROR_INVALID_PARAMETER, L"CSubstituteBuilder::Build");
        }
        const auto device = context->GetDevice();
        // A missing device, like any non-USB one, gives "ISO" for the UEFI kinds.
        const std::string form = kind == BiosImage                           ? "BIOS"
                                 : (device && device->GetType() == UsbDrive) ? "FAT"
                                                                             : "ISO";
        WriteImage(path, ExpectedImage(form, kind, config));
    }

private:
    const RescueImageKind kind;
    std::mutex lock;
    std::vector<CRescueConfig> configs;
};

} // namespace

void SetBuildOutcome(BuildOutcome value, DWORD code) {
    failCode = code;
    outcome = value;
}

int BuildCount(RescueImageKind kind) {
    return builds.at(kind).load();
}

// For example ("BIOS", BiosImage, L"x.cfg") gives "SUBSTITUTE BIOS kind=0 config=x.cfg" followed
// by a newline.
std::string ExpectedImage(const std::string& form, RescueImageKind kind, const std::wstring& config) {
    return "SUBSTITUTE " + form + " kind=" + std::to_string(kind) + " config=" + platform::to_utf8(config) +
           "\n";
}

} // namespace substitutes

std::shared_ptr<CIsoBuilder> GetIsoBuilder(RescueImageKind kind) {
    using substitutes::CSubstituteBuilder;
    // Built once and never freed, so the same builder per kind, and the configs it has accepted,
    // persist for the whole process and survive static destruction.
    static const auto* const builders = new std::array<std::shared_ptr<CIsoBuilder>, 3>{
        std::make_shared<CSubstituteBuilder>(BiosImage), std::make_shared<CSubstituteBuilder>(UefiImage),
        std::make_shared<CSubstituteBuilder>(UefiImageNoConfig)};
    // Out-of-range kinds get nullptr rather than an index past the array.
    if (kind < BiosImage || kind > UefiImageNoConfig) {
        return nullptr;
    }
    return (*builders)[kind];
}
