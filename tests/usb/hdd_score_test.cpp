/*
 * Checks HddScore against a table of drives. Each row gives a drive type, a size, USB vendor and
 * product ids, a name and the total score expected, plus a label that gtest prints when that row
 * fails.
 */
#include "usb/drive.h"
#include "usb/hdd_score.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t GiB = 1ull << 30;

struct ScoreCase {
    const char* what;
    unsigned driveType;
    std::uint64_t size;
    std::uint32_t vid;
    std::uint32_t pid;
    const char* name;
    // Expected totals are written term by term, as in 3 - 10 for the fixed-partition points plus
    // the small-drive penalty, so each rule's share stays visible.
    int score;
};

// Most rows use DRIVE_UNKNOWN, 16 GiB, zero ids and an empty or unmatched name, which the rows
// expect to score 0, so each row isolates the one rule it names.
const ScoreCase score_cases[] = {
    {"fixed partition adds 3 to a small drive", DRIVE_FIXED, 4 * GiB, 0, 0, "", 3 - 10},
    {"exactly 512 GiB gets no size points", DRIVE_UNKNOWN, 512 * GiB, 0, 0, "", 0},
    {"one byte above 512 GiB", DRIVE_UNKNOWN, 512 * GiB + 1, 0, 0, "", 10},
    {"exactly 8 GiB is not small", DRIVE_UNKNOWN, 8 * GiB, 0, 0, "", 0},
    {"one byte below 8 GiB", DRIVE_UNKNOWN, 8 * GiB - 1, 0, 0, "", -10},
    {"SanDisk stick of 4 GiB", DRIVE_REMOVABLE, 4 * GiB, 0x1234, 0x0001, "SanDisk Cruzer", -25},
    {"prefixes ignore case", DRIVE_UNKNOWN, 16 * GiB, 0, 0, "sandisk cruzer", -15},
    {"'#' entries want a digit after the prefix", DRIVE_UNKNOWN, 16 * GiB, 0, 0, "ST1000DM003-1SB1", 10},
    {"no digit after the '#' prefix", DRIVE_UNKNOWN, 16 * GiB, 0, 0, "STORAGE DEVICE", 0},
    {"the scan stops at the first entry longer than the name", DRIVE_UNKNOWN, 16 * GiB, 0, 0, "PNY", 0},
    {"a longer name reaches the entry", DRIVE_UNKNOWN, 16 * GiB, 0, 0, "PNY USB 2.0", -15},
    {"every substring counts", DRIVE_UNKNOWN, 16 * GiB, 0, 0, "USB Flash Gadget", -20},
    {"substrings are case-sensitive", DRIVE_UNKNOWN, 16 * GiB, 0, 0, "usb flash gadget", 0},
    {"vendor table", DRIVE_UNKNOWN, 16 * GiB, 0x152D, 0x0578, "", 10},
    {"vendor compared in 16 bits", DRIVE_UNKNOWN, 16 * GiB, 0x1152D, 0, "", 10},
    {"vendor and product pair", DRIVE_UNKNOWN, 16 * GiB, 0x0BC2, 0x3312, "", 10 - 20},
    {"the first of a repeated pair decides", DRIVE_UNKNOWN, 16 * GiB, 0x05E3, 0x0731, "", -5 + 10},
    {"USB hard disk", DRIVE_FIXED, 2000 * GiB, 0x152D, 0x0578, "WDC WD20EZRZ-00Z5HB0", 3 + 10 + 10 + 10},
};

class HddScoreTable : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(HddScoreTable, Scores) {
    const ScoreCase& c = GetParam();
    // c.what is streamed into the failure message so a failing row identifies itself.
    EXPECT_EQ(HddScore(c.driveType, c.size, c.vid, c.pid, c.name), c.score) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Drives, HddScoreTable, ::testing::ValuesIn(score_cases));

} // namespace
