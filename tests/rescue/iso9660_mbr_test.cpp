/*
 * Tests span checks over a disc image. iso9660::image_t accepts spans of at least 32768 bytes and
 * exposes that leading system area. mbr::validate reads a partition record from such an area, and
 * mbr::extent_offsets and partition_extent turn an entry's 512-byte sectors into byte offsets and
 * a subspan. Refusals raise code 87 or 13 naming the function, with a trace line giving the size,
 * signature or range at fault.
 */
#include "rescue/iso9660.h"
#include "rescue/mbr.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace rescue_test;

namespace {

// Stores value little-endian, the form the entry's first_sector_le and sector_count_le fields
// hold.
void put_le32(std::uint8_t* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(value >> (8 * i));
}

// Builds a partition entry with only type, first sector and count set; the CHS and boot fields
// stay zero.
mbr::partition_entry_t entry(std::uint32_t first, std::uint32_t count, std::uint8_t type = 0xEF) {
    mbr::partition_entry_t e{};
    e.type = type;
    put_le32(e.first_sector_le, first);
    put_le32(e.sector_count_le, count);
    return e;
}

} // namespace

TEST(IsoImage, AcceptsSpansFromTheSystemAreaSizeUp) {
    struct Case {
        std::size_t size;
        bool accepted;
    } const cases[] = {{0, false},    {511, false},  {32767, false},
                       {32768, true}, {32769, true}, {1 << 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        bytes_t image(c.size);
        TraceCapture trace;
        const Raised r = raised_by([&] {
            const iso9660::image_t iso{byte_span_t(image)};
            const byte_span_t area = iso.system_area();
            EXPECT_EQ(area.begin, image.data());
            // The system area is the first 32768 bytes of the image itself, not a copy.
            EXPECT_EQ(area.size(), 32768u);
        });
        EXPECT_EQ(r.raised, !c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(r.code, 87u);
            EXPECT_EQ(r.function, L"iso9660::image_t::image_t");
            EXPECT_TRUE(
                trace.contains(L"W> iso9660::image_t::image_t Wrong size " + std::to_wstring(c.size)));
        }
    }
}

TEST(MbrValidate, ChecksLengthAndSignature) {
    struct Case {
        std::size_t size;
        std::uint8_t b510, b511;
        const wchar_t* trace; // null: accepted
    } const cases[] = {
        {512, 0x55, 0xAA, nullptr},
        {32768, 0x55, 0xAA, nullptr},
        {32768, 0xAA, 0x55, L"W> mbr::validate Wrong signature 0x55AA"},
        {32768, 0x00, 0x00, L"W> mbr::validate Wrong signature 0x0000"},
        {32768, 0x55, 0x00, L"W> mbr::validate Wrong signature 0x0055"},
        {511, 0x55, 0xAA, L"W> mbr::validate Wrong size 511"},
        {0, 0, 0, L"W> mbr::validate Wrong size 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The buffer is at least 512 bytes so the signature bytes can be written, while the span
        // passed has the case's size, so 511 and 0 are refused by length.
        bytes_t area(std::max<std::size_t>(c.size, 512));
        area[510] = c.b510;
        area[511] = c.b511;
        TraceCapture trace;
        const mbr::mbr_t* record = nullptr;
        // The signature is read as a 16-bit little-endian value, so bytes 0xAA, 0x55 trace as
        // 0x55AA; only 0x55 followed by 0xAA passes.
        const Raised r = raised_by([&] { record = mbr::validate(byte_span_t(area.data(), c.size)); });
        if (!c.trace) {
            EXPECT_FALSE(r.raised);
            // On success the record points into the buffer itself.
            EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(record), area.data());
        } else {
            EXPECT_EQ(r.code, 87u);
            EXPECT_EQ(r.function, L"mbr::validate");
            EXPECT_TRUE(trace.contains(c.trace));
        }
    }
}

TEST(MbrValidate, ReadsTheEntriesOfTheTable) {
    bytes_t area(32768);
    area[510] = 0x55;
    area[511] = 0xAA;
    const std::uint8_t second[16] = {0x80, 0x20, 0x21, 0x00, 0xEF, 0xFE, 0xFF, 0xFF,
                                     0x00, 0x08, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00};
    // The table starts at 446 with 16-byte entries, so the second begins at 462; each entry holds
    // the boot indicator, first CHS, type, last CHS, then first sector and count little-endian.
    std::copy(std::begin(second), std::end(second), area.begin() + 446 + 16);
    const mbr::mbr_t* record = mbr::validate(byte_span_t(area));
    const auto& e = record->partitions[1];
    EXPECT_EQ(e.boot_indicator, 0x80);
    EXPECT_EQ(e.type, 0xEF);
    EXPECT_EQ(e.first_sector(), 2048u);
    EXPECT_EQ(e.sector_count(), 4096u);
    EXPECT_EQ(mbr::chs_text(e.chs_first), L"0c32h33s");
    EXPECT_EQ(mbr::chs_text(e.chs_last), L"1023c254h63s");
    EXPECT_EQ(record->partitions[0].type, 0);
}

TEST(MbrChs, TextFromTheThreeBytes) {
    struct Case {
        std::uint8_t bytes[3];
        const wchar_t* text;
    } const cases[] = {
        {{0x20, 0x21, 0x00}, L"0c32h33s"}, {{0xFE, 0xFF, 0xFF}, L"1023c254h63s"},
        {{0x00, 0x00, 0x00}, L"0c0h0s"},   {{0x01, 0x41, 0x02}, L"258c1h1s"},
        {{0x00, 0x80, 0x00}, L"512c0h0s"}, {{0x04, 0x0D, 0x08}, L"8c4h13s"},
    };
    // The second byte's top two bits are the cylinder's high bits above the third byte, so {0x00,
    // 0x80, 0x00} gives cylinder 2 * 256 = 512.
    for (const auto& c : cases)
        EXPECT_EQ(mbr::chs_text(c.bytes), c.text);
}

TEST(MbrExtent, BytesOfTheImageWithinItsEnd) {
    // 3145728 bytes are 6144 sectors of 512, so an extent ending at sector 6144 ends exactly at
    // the image end.
    bytes_t image(3145728);
    const byte_span_t span(image);
    struct Case {
        std::uint32_t first, count;
        std::uint64_t begin, end;
        bool inside;
    } const cases[] = {
        {2048, 4096, 1048576, 3145728, true}, // ends exactly at the image end
        {0, 0, 0, 0, true},
        {6144, 0, 3145728, 3145728, true},
        {2048, 4097, 1048576, 3146240, false},
        {6145, 0, 3146240, 3146240, false},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFull * 512, 0x1FFFFFFFEull * 512, false}, // no 32-bit wrap
        {0x800000, 0xFF800000, 0x800000ull * 512, 0x100000000ull * 512, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const auto e = entry(c.first, c.count);
        // Offsets are sector numbers times 512 in 64 bits; first and count of 0xFFFFFFFF end at
        // 0x1FFFFFFFE * 512 instead of wrapping.
        const auto offsets = mbr::extent_offsets(e);
        EXPECT_EQ(offsets.begin, c.begin);
        EXPECT_EQ(offsets.end, c.end);
        TraceCapture trace;
        byte_span_t extent;
        const Raised r = raised_by([&] { extent = mbr::partition_extent(span, e); });
        if (c.inside) {
            EXPECT_FALSE(r.raised);
            EXPECT_EQ(extent.begin, image.data() + c.begin);
            EXPECT_EQ(extent.size(), c.end - c.begin);
        } else {
            // Any extent past the image end raises 13 with its byte range in the trace.
            EXPECT_EQ(r.code, 13u);
            EXPECT_EQ(r.function, L"mbr::partition_extent");
            EXPECT_TRUE(trace.contains(L"W> mbr::partition_extent Partition bytes " +
                                       std::to_wstring(c.begin) + L"-" + std::to_wstring(c.end) +
                                       L" lie beyond the image end 3145728"));
        }
    }
}
