/*
 * Tests the device registry and the block-device functions built on it. pal::create_device
 * registers a span of memory under the lowest free number, find_device and release_device look
 * that number up and drop it, and the disk_* functions read, write and query the memory in
 * 512-byte sectors by drive number. Devices keeps every number a test made and releases them all
 * in its destructor, so a failed assertion does not leave numbers taken for later tests. Failures
 * are checked in two ways: through raised_by, for the code and function name, and through
 * TraceCapture, for the lines written to the trace.
 */
#include "rescue/block_device.h"
#include "support.h"

#include <ctime>
#include <gtest/gtest.h>
#include <map>

using namespace rescue_test;

namespace {

// Releases every number a test registered, also when it fails half-way.
struct Devices {
    // Holding the shared_ptr keeps each registered device object alive while the test runs; the
    // key lets release drop exactly that entry.
    std::map<std::uint64_t, std::shared_ptr<pal::dev_t>> held;
    std::uint64_t create(byte_span_t span) {
        auto device = pal::create_device(span);
        held[device->number] = device;
        return device->number;
    }
    // The entry is erased after the registry release so the destructor does not release the number
    // a second time.
    void release(std::uint64_t number) {
        pal::release_device(number);
        held.erase(number);
    }
    ~Devices() {
        for (const auto& entry : held)
            pal::release_device(entry.first);
    }
};

} // namespace

TEST(DeviceRegistry, HandsOutTheLowestFreeNumber) {
    // Each step: release the number given (or create when it is -1) and expect the number made.
    struct Step {
        // -1 marks a create step; on release steps `expected` is not read.
        int release;
        std::uint64_t expected;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } const cases[] = {
        {"first device", {{-1, 0}}},
        {"released and made again", {{-1, 0}, {0, 0}, {-1, 0}}},
        {"gap at 0", {{-1, 0}, {-1, 1}, {0, 0}, {-1, 0}, {-1, 2}}},
        {"gap in the middle", {{-1, 0}, {-1, 1}, {-1, 2}, {1, 0}, {-1, 1}, {-1, 3}}},
        {"two gaps", {{-1, 0}, {-1, 1}, {-1, 2}, {-1, 3}, {2, 0}, {0, 0}, {-1, 0}, {-1, 2}, {-1, 4}}},
    };
    std::uint8_t memory[512];
    // "gap in the middle": 0, 1 and 2 are made and 1 is released, so the next create fills 1 and
    // the one after gets 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Devices per case releases everything at the end of the case, so each case starts
        // from number 0.
        Devices devices;
        for (const auto& step : c.steps) {
            if (step.release >= 0) {
                devices.release(std::uint64_t(step.release));
                continue;
            }
            EXPECT_EQ(devices.create(byte_span_t(memory, sizeof memory)), step.expected);
        }
    }
}

TEST(DeviceRegistry, ExhaustionRaises11AndRegistersNothing) {
    std::uint8_t memory[512];
    Devices devices;
    // Fills numbers 0 to 1023; the next create is expected to raise.
    for (std::uint64_t n = 0; n < 1024; ++n)
        ASSERT_EQ(devices.create(byte_span_t(memory, sizeof memory)), n);
    TraceCapture trace;
    const Raised r = raised_by([&] { devices.create(byte_span_t(memory, sizeof memory)); });
    EXPECT_EQ(r.code, 11u);
    EXPECT_EQ(r.function, L"pal::create_device");
    // Exhaustion raises without writing any trace line.
    EXPECT_TRUE(trace.lines().empty());
    // Still 1024 entries: create threw before Devices could record a new number.
    EXPECT_EQ(devices.held.size(), 1024u);
    // Releasing 517 leaves it the only, and so the lowest, free number, so the next create must
    // reuse it.
    devices.release(517);
    EXPECT_EQ(devices.create(byte_span_t(memory, sizeof memory)), 517u);
}

TEST(DeviceRegistry, FindsRegisteredDevicesOnly) {
    std::uint8_t memory[1024];
    Devices devices;
    const auto number = devices.create(byte_span_t(memory, sizeof memory));
    const auto found = pal::find_device(number);
    // The device points at the caller's memory itself, not at a copy.
    EXPECT_EQ(found->memory.begin, memory);
    EXPECT_EQ(found->memory.size(), sizeof memory);
    devices.release(number);
    // A device found before the release stays valid for its holder.
    EXPECT_EQ(found->memory.begin, memory);
    const Raised r = raised_by([&] { pal::find_device(number); });
    EXPECT_EQ(r.code, 11u);
    EXPECT_EQ(r.function, L"pal::find_device");
    pal::release_device(number); // releasing twice is harmless
}

TEST(DeviceLease, ReleasesItsNumber) {
    std::uint8_t memory[512];
    {
        // No other device is held, so the lease gets number 0 and releases it at the closing
        // brace.
        pal::device_lease_t lease(pal::create_device(byte_span_t(memory, sizeof memory))->number);
        EXPECT_EQ(lease.get(), 0u);
        EXPECT_NO_THROW(pal::find_device(0));
    }
    EXPECT_TRUE(raised_by([] { pal::find_device(0); }).raised);
    pal::device_lease_t empty;
    // A default lease holds all bits set, not a real device number.
    EXPECT_EQ(empty.get(), ~std::uint64_t(0));
}

// A transfer must end within the span in whole sectors. 4096 bytes is 8 sectors, so sector 7 count
// 1 ends exactly at 4096 and passes, while sector 8 fails. With 1000 bytes only sector 0 fits,
// because sector 1 would end at 1024.
TEST(BlockDevice, TransfersStayInsideTheSpan) {
    struct Case {
        std::size_t size;
        LBA_t sector;
        UINT count;
        bool ok;
    } const cases[] = {
        {1000, 0, 1, true},           {1000, 1, 1, false},
        {1000, 0, 2, false},          {4096, 7, 1, true}, // the last whole sector
        {4096, 7, 2, false},          {4096, 0, 8, true},
        {4096, 8, 1, false},          {4096, 0xFFFFFFFF, 1, false}, // no wrap of the 64-bit offset
        {4096, 1, 0xFFFFFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << c.sector << " " << c.count);
        bytes_t memory = pattern(c.size, 5);
        const bytes_t original = memory;
        Devices devices;
        const auto drive = devices.create(byte_span_t(memory));
        // Offsets in the message are computed in 64 bits: sector 0xFFFFFFFF gives 2199023255040
        // rather than a wrapped 32-bit value.
        const std::wstring failure = L"Wrong offset " + std::to_wstring(std::uint64_t(c.sector) * 512) +
                                     L" or size " + std::to_wstring(std::uint64_t(c.count) * 512) +
                                     L", disk size: " + std::to_wstring(c.size);
        // Transfers larger than a few sectors never happen here unless refused first.
        const std::size_t buffer_size = c.ok ? std::size_t(c.count) * 512 : 1024;

        // Filled with 0xCC so the test can see that a refused read leaves the buffer untouched.
        bytes_t buffer(buffer_size, 0xCC);
        {
            TraceCapture trace;
            const DRESULT result = ::disk_read(BYTE(drive), buffer.data(), c.sector, c.count);
            EXPECT_EQ(result, c.ok ? RES_OK : RES_PARERR);
            if (c.ok) {
                EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), memory.begin() + c.sector * 512));
                EXPECT_TRUE(trace.lines().empty());
            } else {
                EXPECT_EQ(buffer, bytes_t(buffer_size, 0xCC));
                EXPECT_TRUE(trace.contains(L"W> pal::disk_read " + failure));
            }
        }
        // For an accepted write, only the bytes from sector*512 onward are expected to change,
        // with `incoming` copied over the original contents.
        const bytes_t incoming = pattern(buffer_size, 6);
        {
            TraceCapture trace;
            const DRESULT result = ::disk_write(BYTE(drive), incoming.data(), c.sector, c.count);
            EXPECT_EQ(result, c.ok ? RES_OK : RES_PARERR);
            if (c.ok) {
                bytes_t expected = original;
                std::copy(incoming.begin(), incoming.end(), expected.begin() + c.sector * 512);
                EXPECT_EQ(memory, expected);
            } else {
                EXPECT_EQ(memory, original);
                EXPECT_TRUE(trace.contains(L"W> pal::disk_write " + failure));
            }
        }
    }
}

// GET_SECTOR_COUNT counts whole sectors: 40<<20 is 41943040 bytes, or 81920 sectors; 1000 bytes
// gives 1; 511 gives 0, overwriting 77. The other codes answer RES_OK and leave the value alone.
TEST(BlockDevice, ControlRequests) {
    struct Case {
        std::size_t size;
        BYTE code;
        std::uint32_t before;
        std::uint32_t after;
    } const cases[] = {
        {40 << 20, GET_SECTOR_COUNT, 0, 81920},
        {1000, GET_SECTOR_COUNT, 0, 1},
        {511, GET_SECTOR_COUNT, 77, 0},
        {4096, CTRL_SYNC, 0x1234, 0x1234},
        {4096, GET_SECTOR_SIZE, 0x1234, 0x1234},
        {4096, GET_BLOCK_SIZE, 0x1234, 0x1234},
        {4096, 200, 0x1234, 0x1234},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << int(c.code));
        bytes_t memory(c.size);
        Devices devices;
        const auto drive = devices.create(byte_span_t(memory));
        std::uint32_t value = c.before;
        EXPECT_EQ(::disk_ioctl(BYTE(drive), c.code, &value), RES_OK);
        EXPECT_EQ(value, c.after);
        EXPECT_EQ(::disk_initialize(BYTE(drive)), 0);
        EXPECT_EQ(::disk_status(BYTE(drive)), 0);
    }
}

// Drive 3 is unregistered while 0 exists. Transfers and ioctl answer RES_PARERR with one warning
// line carrying code 0x0000000B, while initialize and status raise 11 from find_device and also
// log one line.
TEST(BlockDevice, UnregisteredDrive) {
    Devices devices;
    std::uint8_t memory[512];
    ASSERT_EQ(devices.create(byte_span_t(memory, sizeof memory)), 0u);
    const BYTE drive = 3;
    std::uint8_t buffer[512];
    std::uint32_t value = 5;
    struct Case {
        const wchar_t* function;
        std::function<DRESULT()> call;
    } const transfers[] = {
        {L"pal::disk_read", [&] { return ::disk_read(drive, buffer, 0, 1); }},
        {L"pal::disk_write", [&] { return ::disk_write(drive, buffer, 0, 1); }},
        {L"pal::disk_ioctl", [&] { return ::disk_ioctl(drive, GET_SECTOR_COUNT, &value); }},
    };
    for (const auto& c : transfers) {
        SCOPED_TRACE(std::string(c.function, c.function + wcslen(c.function)));
        TraceCapture trace;
        EXPECT_EQ(c.call(), RES_PARERR);
        const auto lines = trace.starting_with(L"W> " + std::wstring(c.function) + L" Code: 0x0000000B");
        EXPECT_EQ(lines.size(), 1u);
    }
    // The failed ioctl must not have written the value.
    EXPECT_EQ(value, 5u);
    for (const wchar_t* function : {L"pal::disk_initialize", L"pal::disk_status"}) {
        TraceCapture trace;
        const Raised r = raised_by([&] {
            if (std::wstring(function) == L"pal::disk_initialize")
                ::disk_initialize(drive);
            else
                ::disk_status(drive);
        });
        EXPECT_EQ(r.code, 11u);
        EXPECT_EQ(r.function, L"pal::find_device");
        EXPECT_EQ(trace.starting_with(L"W> " + std::wstring(function) + L" Code: 0x0000000B").size(), 1u);
    }
}

TEST(BlockDevice, FatTimeIsTodayInUtcWithoutTimeOfDay) {
    struct Case {
        int year;
        unsigned month, day;
    } const cases[] = {{2024, 3, 5}, {1980, 1, 1}, {2107, 12, 31}};
    for (const auto& c : cases) {
        // The date is packed as year-1980 from bit 25, month in bits 21-24 and day in bits 16-20,
        // with the time-of-day half left zero; 2024 becomes 44.
        const DWORD stamp = pal::pack_fat_date(c.year, c.month, c.day);
        EXPECT_EQ(stamp >> 25, unsigned(c.year - 1980));
        EXPECT_EQ((stamp >> 21) & 0xF, c.month);
        EXPECT_EQ((stamp >> 16) & 0x1F, c.day);
        EXPECT_EQ(stamp & 0xFFFF, 0u);
    }
    EXPECT_EQ(pal::pack_fat_date(2024, 3, 5), (44u << 25) | (3u << 21) | (5u << 16));

    auto today = [] {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        return (DWORD(utc.tm_year + 1900 - 1980) << 25) | (DWORD(utc.tm_mon + 1) << 21) |
               (DWORD(utc.tm_mday) << 16);
    };
    // The date is taken both before and after the call, so a date change between the two still
    // passes.
    const DWORD before = today();
    const DWORD stamp = ::get_fattime();
    const DWORD after = today();
    EXPECT_TRUE(stamp == before || stamp == after) << std::hex << stamp;
}
