// The raw USB writer against dd with the same block size and O_DIRECT, on one loop device in the
// same run: a 512 MiB image, written by resq::WriteImageToUsbDrive (64 KiB chunks) and by
// "dd bs=64K oflag=direct" and "dd bs=4M oflag=direct" (both ending with fsync, as the writer
// does). Needs root. BM_Interleaved runs the three in turn and gives the time ratios.
#include "usb/image_writer.h"
#include "usb/removable.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t IMAGE_SIZE = 512u << 20;
constexpr std::uint64_t DISK_SIZE = 600ull << 20;

std::string Capture(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 256> chunk;
        while (fgets(chunk.data(), chunk.size(), pipe))
            output += chunk.data();
        pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
}

bool Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The loop device, the image in memory and the same image as a file in memory-backed storage
// for dd to read.
class Bench {
public:
    Bench() {
        char folder[] = "/tmp/corvane-usb-bench-XXXXXX";
        if (!mkdtemp(folder))
            return;
        dir_ = folder;
        const std::string disk = dir_ + "/disk.img";
        std::ofstream(disk, std::ios::binary).close();
        fs::resize_file(disk, DISK_SIZE);
        // Allocated up front, so no contender pays for the first writes into a sparse file.
        Shell("fallocate -l " + std::to_string(DISK_SIZE) + " " + disk);
        loop_ = Capture("losetup -f --show " + disk);
        if (loop_.rfind("/dev/loop", 0) != 0) {
            loop_.clear();
            return;
        }

        // An image that begins with an MBR holding one FAT32 partition, so the drive still carries
        // a usable partition for the next run after the image has replaced its table.
        image_.resize(IMAGE_SIZE);
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i + 8 <= image_.size(); i += 8) {
            const std::uint64_t word = random();
            std::memcpy(image_.data() + i, &word, 8);
        }
        std::memset(image_.data() + 440, 0, 72);
        const std::uint32_t start = 2048, count = static_cast<std::uint32_t>(IMAGE_SIZE / 512 - 2048);
        image_[446 + 4] = 0x0C;
        std::memcpy(image_.data() + 446 + 8, &start, 4);
        std::memcpy(image_.data() + 446 + 12, &count, 4);
        image_[510] = 0x55;
        image_[511] = 0xAA;

        imageFile_ = (fs::exists("/dev/shm") ? std::string("/dev/shm") : dir_) + "/corvane-bench-image-" +
                     std::to_string(getpid());
        std::ofstream(imageFile_, std::ios::binary)
            .write(reinterpret_cast<const char*>(image_.data()), static_cast<std::streamsize>(image_.size()));
        // Give the device its table before discovery looks at it.
        std::ofstream(disk, std::ios::binary | std::ios::in | std::ios::out)
            .write(reinterpret_cast<const char*>(image_.data()), 512);
    }
    ~Bench() {
        if (!loop_.empty())
            Shell("losetup -d " + loop_);
        if (!imageFile_.empty())
            fs::remove(imageFile_);
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    bool Ok() const { return !loop_.empty(); }
    const std::string& Loop() const { return loop_; }
    const std::vector<std::uint8_t>& Image() const { return image_; }
    const std::string& ImageFile() const { return imageFile_; }

    // Discovery must offer the drive (again after each write: the disk keeps its identity).
    const RemovableDevice* Drive() {
        for (const RemovableDevice& device : resq::RemovableDevices())
            if ("/dev/" + device.identity.name == loop_) {
                drive_ = device;
                return &drive_;
            }
        return nullptr;
    }

private:
    std::string dir_;
    std::string loop_;
    std::string imageFile_;
    std::vector<std::uint8_t> image_;
    RemovableDevice drive_;
};

Bench& Setup() {
    static Bench bench;
    return bench;
}

void BM_WriteImageToUsbDrive(benchmark::State& state) {
    Bench& bench = Setup();
    if (!bench.Ok()) {
        state.SkipWithError("no loop device (needs root)");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const RemovableDevice* drive = bench.Drive();
        state.ResumeTiming();
        if (!drive) {
            state.SkipWithError("the loop device was not offered");
            return;
        }
        try {
            resq::WriteImageToUsbDrive(bench.Image().data(), bench.Image().data() + bench.Image().size(),
                                       drive->driveNumber, nullptr, &drive->identity);
        } catch (CvBase::CCvError&) {
            state.SkipWithError("the write failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_SIZE));
}

void BM_Dd(benchmark::State& state, const char* blockSize) {
    Bench& bench = Setup();
    if (!bench.Ok()) {
        state.SkipWithError("no loop device (needs root)");
        return;
    }
    const std::string command = std::string("dd if=") + bench.ImageFile() + " of=" + bench.Loop() +
                                " bs=" + blockSize + " oflag=direct conv=fsync,notrunc status=none";
    for (auto _ : state)
        if (!Shell(command)) {
            state.SkipWithError("dd failed");
            return;
        }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_SIZE));
}

BENCHMARK(BM_WriteImageToUsbDrive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Dd, bs64K, "64K")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Dd, bs4M, "4M")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The three contenders in turn, in a rotating order, so a busy machine slows them alike; the
// ratios of their summed times are the figures to read.
void BM_Interleaved(benchmark::State& state) {
    Bench& bench = Setup();
    if (!bench.Ok()) {
        state.SkipWithError("no loop device (needs root)");
        return;
    }
    using Clock = std::chrono::steady_clock;
    double seconds[3] = {0, 0, 0};
    const std::string dd = std::string("dd if=") + bench.ImageFile() + " of=" + bench.Loop() +
                           " oflag=direct conv=fsync,notrunc status=none bs=";
    int round = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            const int which = (k + round) % 3;
            const RemovableDevice* drive = which == 0 ? bench.Drive() : nullptr;
            const auto start = Clock::now();
            bool ok = true;
            if (which == 0) {
                try {
                    ok = drive != nullptr;
                    if (ok)
                        resq::WriteImageToUsbDrive(bench.Image().data(),
                                                   bench.Image().data() + bench.Image().size(),
                                                   drive->driveNumber, nullptr, &drive->identity);
                } catch (CvBase::CCvError&) {
                    ok = false;
                }
            } else {
                ok = Shell(dd + (which == 1 ? "64K" : "4M"));
            }
            if (!ok) {
                state.SkipWithError("a write failed");
                return;
            }
            seconds[which] += std::chrono::duration<double>(Clock::now() - start).count();
        }
        ++round;
    }
    state.counters["writer_per_dd64K"] = seconds[0] / seconds[1];
    state.counters["writer_per_dd4M"] = seconds[0] / seconds[2];
    state.counters["writer_MBps"] = state.iterations() * (IMAGE_SIZE >> 20) / seconds[0];
    state.counters["dd64K_MBps"] = state.iterations() * (IMAGE_SIZE >> 20) / seconds[1];
    state.counters["dd4M_MBps"] = state.iterations() * (IMAGE_SIZE >> 20) / seconds[2];
}

BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

} // namespace

BENCHMARK_MAIN();
