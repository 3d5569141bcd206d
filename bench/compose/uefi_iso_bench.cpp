// Building the UEFI rescue ISO against the public tools doing the same job, and its memory.
//
// The payload: the 14 installed boot files and a configuration, 20 MiB in all, in a temporary
// installation folder. The builder (UEFI kind with configuration, ISO file target) makes the
// 40 MiB EFI FAT image in memory and masters it; the tools make the same FAT32 volume with
// mkfs.fat, fill it with mmd + mcopy and master it with xorriso, the image and the catalogue
// hidden from both trees. BuildRatio times both in one iteration and reports tools_ms /
// builder_ms as "speedup". Wall time throughout: the tools run in child processes.
//
// PeakMemory builds in a forked child whose peak resident size is reset first (clear_refs) and
// reports it in MiB and as a multiple of the FAT image size.
#include "compose/rescue_file_table.h"
#include "compose/rescue_iso_builder.h"
#include "platform/text.h"
#include "recording/job_context.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr std::size_t MiB = 1024 * 1024;
constexpr double fat_image_mib = 40; // 20 MiB payload: 20 + 10 MiB, raised to the 40 MiB floor

std::string row_path(const wchar_t* row) {
    std::string path = platform::to_utf8(row);
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// Sizes of the 15 files: loaders and drivers large, signatures small; 20 MiB in all.
std::vector<std::size_t> payload_sizes() {
    std::vector<std::size_t> sizes = {2 * MiB, 4 * MiB, 3 * MiB, 2 * MiB,
                                      2 * MiB, MiB,     3 * MiB, 2 * MiB}; // the eight .efi files
    sizes.resize(RescueFileTable.size(), 4096);                            // six signatures
    std::size_t total = 0;
    for (std::size_t s : sizes)
        total += s;
    sizes.push_back(20 * MiB - total); // the configuration takes the rest
    return sizes;
}

struct Fixture {
    fs::path root;
    fs::path install;
    fs::path config;
    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "compose-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        root = tmpl;
        install = root / "install";
        config = root / "pc01.deri";
        const auto sizes = payload_sizes();
        std::vector<char> bytes(4 * MiB);
        std::uint32_t x = 777;
        for (char& c : bytes) {
            x = x * 1103515245 + 12345;
            c = char(x >> 16);
        }
        for (std::size_t i = 0; i < RescueFileTable.size(); ++i) {
            const fs::path path = install / row_path(RescueFileTable[i]);
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(sizes[i]));
        }
        // A valid configuration for the UEFI kind with a large volume table.
        std::vector<char> cfg(sizes.back());
        const std::uint32_t volumes = std::uint32_t((cfg.size() - 588) / 902);
        const auto put = [&](std::size_t at, std::uint64_t v, int width) {
            for (int i = 0; i < width; ++i)
                cfg[at + i] = char(v >> (8 * i));
        };
        put(0, 0xDEC0E0FD48454446ull, 8);
        put(8, 30, 4);
        put(20, 1, 4);
        put(24, volumes, 4);
        put(28, 588, 4);
        put(584, 0, 4);
        std::ofstream(config, std::ios::binary).write(cfg.data(), std::streamsize(cfg.size()));
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void build() const {
        CRescueIsoBuilder builder(UefiImage, platform::from_utf8(install.string()));
        if (!builder.AddConfig(CRescueConfig(platform::from_utf8(config.string()))))
            std::abort();
        GetContext()->SetImagePath(platform::from_utf8((root / "rescue.iso").string()));
        GetContext()->SetDevice(nullptr);
        builder.Build();
    }

    bool build_with_tools() const {
        const std::string img = (root / "tools" / "efi.img").string();
        const std::string iso = (root / "tools.iso").string();
        fs::remove_all(root / "tools");
        fs::create_directories(root / "tools");
        const std::string m = "MTOOLS_SKIP_CHECK=1 ";
        const std::string src = install.string();
        const std::string cmd =
            "mkfs.fat -C -F 32 -S 512 -s 1 -f 1 '" + img + "' 40960 >/dev/null && " + m + "mmd -i '" + img +
            "' ::/efi ::/efi/boot ::/efi/Kestrelworks && " + m + "mcopy -i '" + img + "' '" + src +
            "'/efi/boot/* ::/efi/boot/ && " + m + "mcopy -i '" + img + "' '" + src +
            "'/efi/Kestrelworks/* '" + config.string() + "' ::/efi/Kestrelworks/ && " +
            "xorriso -report_about SORRY -as mkisofs -o '" + iso +
            "' -V 'CVN rescue disk' -J -e efi.img -no-emul-boot -c boot.cat --boot-catalog-hide"
            " -hide efi.img -hide-joliet efi.img '" +
            (root / "tools").string() + "' 2>/dev/null";
        return std::system(cmd.c_str()) == 0;
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

bool have_tools() {
    return std::system("command -v mkfs.fat mcopy mmd xorriso >/dev/null 2>&1") == 0;
}

void BM_BuildUefiIso(benchmark::State& state) {
    fixture();
    for (auto _ : state)
        fixture().build();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * 20 * std::int64_t(MiB));
}
BENCHMARK(BM_BuildUefiIso)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildUefiIsoWithTools(benchmark::State& state) {
    if (!have_tools()) {
        state.SkipWithError("mkfs.fat, mtools or xorriso missing");
        return;
    }
    fixture();
    for (auto _ : state) {
        if (!fixture().build_with_tools()) {
            state.SkipWithError("tools failed");
            return;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * 20 * std::int64_t(MiB));
}
BENCHMARK(BM_BuildUefiIsoWithTools)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildRatio(benchmark::State& state) {
    if (!have_tools()) {
        state.SkipWithError("mkfs.fat, mtools or xorriso missing");
        return;
    }
    fixture();
    using clock = std::chrono::steady_clock;
    double builder_s = 0, tools_s = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        fixture().build();
        builder_s += std::chrono::duration<double>(clock::now() - t0).count();
        t0 = clock::now();
        if (!fixture().build_with_tools()) {
            state.SkipWithError("tools failed");
            return;
        }
        tools_s += std::chrono::duration<double>(clock::now() - t0).count();
    }
    const double n = double(state.iterations());
    state.counters["builder_ms"] = builder_s / n * 1000;
    state.counters["tools_ms"] = tools_s / n * 1000;
    state.counters["speedup"] = tools_s / builder_s;
}
BENCHMARK(BM_BuildRatio)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// "VmHWM:  123456 kB" from /proc/self/status, in MiB.
double peak_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024;
    return -1;
}

void BM_PeakMemory(benchmark::State& state) {
    fixture();
    double peak = 0, baseline = 0;
    for (auto _ : state) {
        int channel[2];
        if (pipe(channel) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(channel[0]);
            // Start the peak from what the child holds now.
            std::ofstream("/proc/self/clear_refs") << "5";
            double figures[2] = {peak_mib(), 0};
            fixture().build();
            figures[1] = peak_mib();
            const bool sent = write(channel[1], figures, sizeof figures) == ssize_t(sizeof figures);
            _exit(sent ? 0 : 1);
        }
        close(channel[1]);
        double figures[2] = {0, 0};
        const bool got = read(channel[0], figures, sizeof figures) == ssize_t(sizeof figures);
        close(channel[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the build in the child failed");
            return;
        }
        baseline = figures[0];
        peak = std::max(peak, figures[1]);
    }
    state.counters["baseline_MiB"] = baseline;
    state.counters["peak_MiB"] = peak;
    state.counters["fat_image_MiB"] = fat_image_mib;
    state.counters["peak_per_image"] = peak / fat_image_mib;
}
BENCHMARK(BM_PeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
