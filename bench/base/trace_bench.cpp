// What a trace call costs. Switched off, TraceMessage and CFuncTraceContext must cost no more
// than the enable checks: compare them with a bare atomic load. Writing to a file is shown
// for contrast.
#include "base/trace.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Temporary folder created by main. It holds the registry file, and WriteRegistry also names it as
// TracePath, so any trace output lands where main removes it.
std::filesystem::path g_folder;

// Rewrites the whole .reg file each time (trunc), with each mask as eight hex digits: enable 0x1F
// becomes dword:0000001f.
void WriteRegistry(unsigned enable, unsigned params) {
    char values[160];
    std::snprintf(values, sizeof(values), "\"EnableMask\"=dword:%08x\r\n\"ParamsMask\"=dword:%08x\r\n",
                  enable, params);
    std::ofstream out(g_folder / "registry.reg", std::ios::trunc);
    out << "Windows Registry Editor Version 5.00\r\n\r\n"
        << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CvTrace\\Trace]\r\n"
        << values << "\"TracePath\"=\"" << g_folder.string() << "\"\r\n";
}

// The file must be written before the reloads, or they would read the previous masks. Both
// RescueTrace() and ResqueTrace() are reloaded, so each picks up the same masks.
void SwitchTraces(unsigned enable, unsigned params) {
    WriteRegistry(enable, params);
    CvBase::RescueTrace().Reload();
    CvBase::ResqueTrace().Reload();
}

// Floor for the Off cases: one relaxed load of a local atomic per iteration.
void BM_BareAtomicLoad(benchmark::State& state) {
    std::atomic<std::uint32_t> mask{0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(mask.load(std::memory_order_relaxed));
    }
}
BENCHMARK(BM_BareAtomicLoad);

void BM_IsEnabled_Off(benchmark::State& state) {
    SwitchTraces(0, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(CvBase::RescueTrace().IsEnabled());
    }
}
BENCHMARK(BM_IsEnabled_Off);

void BM_TraceMessage_Off(benchmark::State& state) {
    SwitchTraces(0, 0);
    int i = 0;
    for (auto _ : state) {
        TraceMessage(4, L"resq::file_size", L"stat of %s failed, %d", L"/some/file", ++i);
    }
}
BENCHMARK(BM_TraceMessage_Off);

void BM_FuncTraceContext_Off(benchmark::State& state) {
    SwitchTraces(0, 0);
    for (auto _ : state) {
        CFuncTraceContext context(L"CProgressPP::WriteFunc", L"file.cpp", 1);
        context.Trace(1, L"inside %d", 1);
    }
}
BENCHMARK(BM_FuncTraceContext_Off);

void BM_TraceMessage_ToFile(benchmark::State& state) {
    SwitchTraces(0x1F, 0x3401);
    int i = 0;
    for (auto _ : state) {
        TraceMessage(4, L"resq::file_size", L"stat of %s failed, %d", L"/some/file", ++i);
    }
    // Switches tracing back off, so later benchmarks start from the same state.
    SwitchTraces(0, 0);
}
BENCHMARK(BM_TraceMessage_ToFile);

void BM_FuncTraceContext_ToFile(benchmark::State& state) {
    SwitchTraces(0x1F, 0x3401);
    for (auto _ : state) {
        CFuncTraceContext context(L"CProgressPP::WriteFunc", L"file.cpp", 1);
        context.Trace(1, L"inside %d", 1);
    }
    SwitchTraces(0, 0);
}
BENCHMARK(BM_FuncTraceContext_ToFile);

} // namespace

int main(int argc, char** argv) {
    // mkdtemp replaces the XXXXXX suffix in place, which is why it writes into the string's own
    // buffer. On failure main returns 1 before any benchmark runs.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-trace-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    g_folder = pattern;
    // The third argument 1 overwrites any existing CORVANE_REGISTRY value. It is set before any
    // benchmark switches traces.
    setenv("CORVANE_REGISTRY", (g_folder / "registry.reg").c_str(), 1);
    // Ensures an all-off registry file exists before the first benchmark reloads the traces.
    WriteRegistry(0, 0);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Removes the registry file along with any trace files written during the run.
    std::filesystem::remove_all(g_folder);
    return 0;
}
