// The FAT engine against the public tools doing the same work, and large writes against memcpy.
//
// FormatAndFill: format a 40 MiB FAT32 volume (one FAT, 512-byte clusters, data aligned to 512
// sectors, no partition table) and copy 20 MiB of files into three directories; the engine does
// it in memory, mkfs.fat + mmd + mcopy on an image file. FormatAndFillRatio runs both in the
// same iteration and reports tools_ms / engine_ms as "speedup". Rates use wall time: the tools
// run in child processes whose CPU time the benchmark cannot see.
#include "fatfs/ff.h"
#include "mem_disk.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t MiB = 1024 * 1024;
// FatFs MKFS_PARM fields in order: fmt, n_fat, align, n_root, au_size. That gives FAT32 with no
// partition table (FM_SFD), one FAT, data aligned to 512 sectors, 4096 root entries (used only by
// FAT12/16) and 512-byte clusters. It matches the mkfs.fat flags in ToolFixture::run.
constexpr MKFS_PARM kParams{FM_FAT32 | FM_SFD, 1, 512, 4096, 512};

// One payload entry. Callers join dir and name with "/", and wpath later converts that to the
// engine's form.
struct File {
    const char* dir; // "" for the root
    const char* name;
    std::size_t size;
};

// 20 MiB in 24 files, shaped like a boot image: a few large loaders, many small files.
const std::vector<File>& files() {
    // Built once on first call, so the engine and the tool fixture copy the identical list. Total
    // size: 6+4+4+3+2 = 19 MiB, plus 19 small files of MiB/19 = 55188 bytes each (1048572 bytes),
    // which is 4 bytes short of 20 MiB.
    static const std::vector<File> list = [] {
        std::vector<File> l = {{"efi/boot", "bootx64.efi", 6 * MiB},
                               {"efi/boot", "grubx64.efi", 4 * MiB},
                               {"efi/Kestrelworks", "preboot_gui.efi", 4 * MiB},
                               {"efi/Kestrelworks", "fdedrv_x64.efi", 3 * MiB},
                               {"efi/Kestrelworks", "loader.efi", 2 * MiB}};
        static const char* small[] = {"a.sig", "b.sig", "c.sig", "d.sig", "e.dat", "f.dat", "g.dat",
                                      "h.dat", "i.cfg", "j.cfg", "k.cfg", "l.cfg", "m.txt", "n.txt",
                                      "o.txt", "p.txt", "q.bin", "r.bin", "s.bin"};
        for (const char* n : small)
            l.push_back({"efi/Kestrelworks", n, MiB / 19});
        return l;
    }();
    return list;
}

// 6 MiB covers the largest file, so every write reads from the start of this one buffer. The
// generator is fixed-seeded, so each run and each contender writes the same bytes: bits 16 to 23
// of each state.
const Bytes& payload() {
    static const Bytes data = [] {
        Bytes b(6 * MiB);
        std::uint32_t x = 12345;
        for (auto& v : b) {
            x = x * 1103515245 + 12345;
            v = std::uint8_t(x >> 16);
        }
        return b;
    }();
    return data;
}

// Adds the "0:" drive prefix and turns '/' into '\\'. For example, "efi/boot/bootx64.efi" becomes
// L"0:efi\\boot\\bootx64.efi". Widening each char directly works for the ASCII names in files().
std::wstring wpath(const std::string& s) {
    std::wstring w = L"0:";
    for (char c : s)
        w += c == '/' ? L'\\' : wchar_t(c);
    return w;
}

// Formats and fills the volume in memory; false on any engine failure.
bool engine_format_and_fill(Bytes& disk, Bytes& work) {
    memdisk::attach(disk.data(), disk.size());
    // The work buffer is f_mkfs's scratch area, and its size is passed as UINT.
    if (f_mkfs(L"0:", &kParams, work.data(), UINT(work.size())) != FR_OK)
        return false;
    FATFS fs{};
    // Option 1 mounts immediately, so a bad format shows up here rather than at the first file
    // call.
    if (f_mount(&fs, L"0:", 1) != FR_OK)
        return false;
    // Parents are created before children: efi must exist before efi\\boot.
    bool ok = f_mkdir(L"0:efi") == FR_OK && f_mkdir(L"0:efi\\boot") == FR_OK &&
              f_mkdir(L"0:efi\\Kestrelworks") == FR_OK;
    for (const File& f : files()) {
        FIL fil{};
        UINT bw = 0;
        // The chained ok && stops every later call after the first failure. The loop still visits
        // each file but does nothing.
        ok = ok && f_open(&fil, wpath(std::string(f.dir) + "/" + f.name).c_str(),
                          FA_WRITE | FA_CREATE_ALWAYS) == FR_OK;
        // f_write returns FR_OK on a short write, for example when the volume is full. The bw
        // check catches that case.
        ok = ok && f_write(&fil, payload().data(), UINT(f.size), &bw) == FR_OK && bw == f.size;
        ok = ok && f_close(&fil) == FR_OK;
    }
    // Unregisters the volume before the buffer is detached.
    f_mount(nullptr, L"0:", 0);
    memdisk::detach();
    return ok;
}

// The source files for mcopy, written once.
struct ToolFixture {
    fs::path root;
    ToolFixture() {
        std::string tmpl = (fs::temp_directory_path() / "fatfs-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        root = tmpl;
        // Mirrors the engine's layout under root/src from the same payload bytes, so mcopy copies
        // the same content.
        for (const File& f : files()) {
            fs::create_directories(root / "src" / f.dir);
            std::ofstream(root / "src" / f.dir / f.name, std::ios::binary)
                .write(reinterpret_cast<const char*>(payload().data()), std::streamsize(f.size));
        }
    }
    ~ToolFixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    bool run() const {
        const std::string img = (root / "tool.img").string();
        // Each run starts without an image, just as the engine starts from a fresh format.
        fs::remove(img);
        // 40960 one-KiB blocks make 40 MiB. -S 512 with -s 1 gives 512-byte clusters and -f 1
        // gives one FAT, as in kParams. The && chain stops at the first failing tool and makes
        // system return nonzero.
        std::string cmd = "mkfs.fat -C -F 32 -S 512 -s 1 -f 1 '" + img + "' 40960 >/dev/null && " +
                          "MTOOLS_SKIP_CHECK=1 mmd -i '" + img +
                          "' ::/efi ::/efi/boot ::/efi/Kestrelworks && " + "MTOOLS_SKIP_CHECK=1 mcopy -i '" +
                          img + "' '" + (root / "src/efi/boot").string() + "'/* ::/efi/boot/ && " +
                          "MTOOLS_SKIP_CHECK=1 mcopy -i '" + img + "' '" +
                          (root / "src/efi/Kestrelworks").string() + "'/* ::/efi/Kestrelworks/";
        return std::system(cmd.c_str()) == 0;
    }
};

// The first call writes the source files. Benchmarks call it before their loops, so that work is
// not timed.
const ToolFixture& tools() {
    static const ToolFixture fixture;
    return fixture;
}

// `command -v` fails if any one of the listed tools is missing.
bool have_tools() {
    return std::system("command -v mkfs.fat mcopy mmd >/dev/null 2>&1") == 0;
}

void BM_EngineFormatAndFill(benchmark::State& state) {
    // Allocated once. Each iteration formats over the previous contents.
    Bytes disk(40 * MiB), work(0x100000);
    for (auto _ : state) {
        if (!engine_format_and_fill(disk, work)) {
            state.SkipWithError("engine failed");
            return;
        }
        benchmark::DoNotOptimize(disk.data());
    }
    // A nominal 20 MiB per iteration; the files actually hold 4 bytes less.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * 20 * std::int64_t(MiB));
}
BENCHMARK(BM_EngineFormatAndFill)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolsFormatAndFill(benchmark::State& state) {
    if (!have_tools()) {
        state.SkipWithError("mkfs.fat or mtools missing");
        return;
    }
    tools();
    for (auto _ : state) {
        if (!tools().run()) {
            state.SkipWithError("tools failed");
            return;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * 20 * std::int64_t(MiB));
}
BENCHMARK(BM_ToolsFormatAndFill)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FormatAndFillRatio(benchmark::State& state) {
    if (!have_tools()) {
        state.SkipWithError("mkfs.fat or mtools missing");
        return;
    }
    tools();
    Bytes disk(40 * MiB), work(0x100000);
    using clock = std::chrono::steady_clock;
    double engine_s = 0, tools_s = 0;
    // Times are summed and divided by run counts, because each benchmark iteration includes both
    // engine and tool runs.
    int engine_runs = 0, tool_runs = 0;
    for (auto _ : state) {
        // With Iterations(5), this gives 25 engine runs and 5 tool runs. If tools average 400 ms
        // and the engine 20 ms, speedup = 400 / 20 = 20.
        for (int i = 0; i < 5; ++i) { // the engine is quick: average a few runs
            const auto t0 = clock::now();
            if (!engine_format_and_fill(disk, work)) {
                state.SkipWithError("engine failed");
                return;
            }
            engine_s += std::chrono::duration<double>(clock::now() - t0).count();
            ++engine_runs;
        }
        const auto t0 = clock::now();
        if (!tools().run()) {
            state.SkipWithError("tools failed");
            return;
        }
        tools_s += std::chrono::duration<double>(clock::now() - t0).count();
        ++tool_runs;
    }
    const double e = engine_s / engine_runs, t = tools_s / tool_runs;
    state.counters["engine_ms"] = e * 1000;
    state.counters["tools_ms"] = t * 1000;
    state.counters["speedup"] = t / e;
}
BENCHMARK(BM_FormatAndFillRatio)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 32 MiB file into a fresh 40 MiB volume, written in 16 MiB calls like the volume wrapper,
// against copying the same bytes with memcpy.
void BM_LargeFileWrite(benchmark::State& state) {
    Bytes disk(40 * MiB), work(0x100000), target(32 * MiB);
    // Pattern i*31 truncated to a byte, so the data is not all one value.
    Bytes data(32 * MiB);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(i * 31);
    using clock = std::chrono::steady_clock;
    double write_s = 0, copy_s = 0;
    for (auto _ : state) {
        // Formatting and mounting stay outside the benchmark's own timing. write_s is measured by
        // hand from t0 onward.
        state.PauseTiming();
        memdisk::attach(disk.data(), disk.size());
        FATFS fs{};
        if (f_mkfs(L"0:", &kParams, work.data(), UINT(work.size())) != FR_OK ||
            f_mount(&fs, L"0:", 1) != FR_OK) {
            state.SkipWithError("format failed");
            return;
        }
        state.ResumeTiming();
        const auto t0 = clock::now();
        FIL fil{};
        UINT bw = 0;
        bool ok = f_open(&fil, L"0:large.bin", FA_WRITE | FA_CREATE_ALWAYS) == FR_OK;
        // Two calls of 16 MiB each: done goes 0, then 16 MiB, and stops at 32 MiB.
        for (std::size_t done = 0; ok && done < data.size(); done += 16 * MiB)
            ok = f_write(&fil, data.data() + done, UINT(16 * MiB), &bw) == FR_OK && bw == 16 * MiB;
        ok = ok && f_close(&fil) == FR_OK;
        write_s += std::chrono::duration<double>(clock::now() - t0).count();
        // Paused again so the library's time covers only open, write and close. The memcpy is
        // timed separately into copy_s.
        state.PauseTiming();
        if (!ok) {
            state.SkipWithError("write failed");
            return;
        }
        // Unmounted each iteration, because the next iteration formats again.
        f_mount(nullptr, L"0:", 0);
        const auto t1 = clock::now();
        std::memcpy(target.data(), data.data(), data.size());
        benchmark::DoNotOptimize(target.data());
        copy_s += std::chrono::duration<double>(clock::now() - t1).count();
        state.ResumeTiming();
    }
    // Each iteration attaches the same buffer, so a single detach follows the loop.
    memdisk::detach();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
    // For example, 10 iterations of 33554432 bytes with copy_s = 0.05 s gives 6.71 GB/s.
    state.counters["memcpy_GBps"] = double(state.iterations()) * double(data.size()) / copy_s / 1e9;
    // For example, write_s 0.10 s against copy_s 0.05 s gives 2.0: writing through the engine took
    // twice as long as copying.
    state.counters["write_vs_memcpy"] = write_s / copy_s; // 1.0 would be memcpy speed
}
BENCHMARK(BM_LargeFileWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy32MiB(benchmark::State& state) {
    // A standalone memcpy reference, independent of the copy timed inside BM_LargeFileWrite.
    Bytes src(32 * MiB, 1), dst(32 * MiB);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(src.size()));
}
BENCHMARK(BM_Memcpy32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
