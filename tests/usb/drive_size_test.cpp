/*
 * Table-driven test of FormatDriveSize: each row pairs a byte count and the fakeUnits flag with
 * the exact text expected, covering plain bytes, binary units and rounding to a tenth.
 */
#include "usb/drive_size.h"

#include <gtest/gtest.h>

namespace {

struct SizeCase {
    std::uint64_t size;
    bool fakeUnits;
    const char* text;
};

constexpr std::uint64_t KiB = 1024, GiB = 1ull << 30;

// With fakeUnits false the rows step in powers of 1024, so 16000000000 bytes reads as 14.9 GB;
// with fakeUnits true the same count reads as 16GB, with no space before the unit.
const SizeCase size_cases[] = {
    {0, false, "0 bytes"},
    {512, false, "512 bytes"},
    {1023, false, "1023 bytes"},
    {1024, false, "1 KB"},
    {1536, false, "1.5 KB"},
    {256 * KiB * KiB, false, "256 MB"},
    {15 * GiB + GiB / 2, false, "15.5 GB"},
    {16000000000ull, false, "14.9 GB"},
    {16 * GiB + 40 * KiB * KiB, false, "16 GB"},   // 16.04: the tenth is below a half
    {16 * GiB - 40 * KiB * KiB, false, "16.0 GB"}, // 15.96: rounds up to the tenth
    {1ull << 60, false, "1024 PB"},
    {16000000000ull, true, "16GB"},
    {62000000000ull, true, "64GB"}, // within 5% of 64
    {50000000000ull, true, "50GB"}, // not within 5% of 64
    {7500000000ull, true, "7.5GB"},
    {2000000000ull, true, "2GB"},
    {999, true, "999 bytes"},
};

class FormatDriveSizeTable : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatDriveSizeTable, Formats) {
    EXPECT_EQ(FormatDriveSize(GetParam().size, GetParam().fakeUnits), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FormatDriveSizeTable, ::testing::ValuesIn(size_cases));

} // namespace
