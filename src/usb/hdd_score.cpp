/*
 * Scores how much a drive looks like a hard disk by adding independent weights: drive type, size
 * band, a prefix of the device name, substrings in the name, the USB vendor, and the exact
 * vendor/product pair. Each table adds at most one entry, except the substring table, where every
 * match adds. Positive weights point to hard disks and negative ones to flash sticks. IsHDD feeds
 * HddScore from the drive index and traces the result.
 */
#include "usb/hdd_score.h"

#include "base/trace.h"
#include "usb/drive.h"

#include <cctype>
#include <cstring>

namespace {

struct NameScore {
    const char* name;
    int score;
};
struct VendorScore {
    std::uint16_t vid;
    int score;
};
struct ProductScore {
    std::uint16_t vid;
    std::uint16_t pid;
    int score;
};

// Scanned in order; an entry ending in '#' wants a digit after the prefix.
constexpr NameScore name_scores[] = {
    {"IC#", 10},     {"ST#", 10},       {"MX#", 10},      {"WDC", 10},      {"IBM", 10},
    {"STM#", 10},    {"HDS#", 10},      {"HDP#", 10},     {"HDT#", 10},     {"HTE#", 10},
    {"HTS#", 10},    {"HUA#", 10},      {"APPLE", 10},    {"INTEL", 10},    {"MAXTOR", 10},
    {"HITACHI", 10}, {"SEAGATE", 10},   {"SAMSUNG", 5},   {"FUJITSU", 10},  {"TOSHIBA", 5},
    {"QUANTUM", 10}, {"EXCELSTOR", 10}, {"CORSAIR", -15}, {"KINGMAX", -15}, {"KINGSTON", -15},
    {"LEXAR", -15},  {"MUSHKIN", -15},  {"PNY", -15},     {"SANDISK", -15}, {"TRANSCEND", -15},
};

// These are matched case-sensitively anywhere in the name, and each match adds, so a name holding
// both words gets -20.
constexpr NameScore substring_scores[] = {{"Gadget", -10}, {"Flash", -10}};

constexpr VendorScore vendor_scores[] = {
    {0x0011, -5}, {0x03F0, -5}, {0x0409, -10}, {0x0411, 5},  {0x0420, -5}, {0x046D, -5}, {0x0480, 5},
    {0x048D, -5}, {0x04B4, 10}, {0x04C5, 7},   {0x04E8, 5},  {0x04F3, -5}, {0x04FC, 5},  {0x058F, -5},
    {0x059B, 7},  {0x059F, 5},  {0x05AB, 10},  {0x05DC, -5}, {0x05E3, -5}, {0x067B, 7},  {0x0718, -2},
    {0x0781, -5}, {0x07AB, 8},  {0x090C, -5},  {0x0928, 10}, {0x0930, -8}, {0x093A, -5}, {0x0951, -5},
    {0x09DA, -5}, {0x0B27, -5}, {0x0BC2, 10},  {0x0C76, -5}, {0x0CF2, -5}, {0x0D49, 10}, {0x0DC4, 10},
    {0x1000, -5}, {0x1002, -5}, {0x1005, -5},  {0x1043, -5}, {0x1058, 10}, {0x1221, -5}, {0x12D1, -5},
    {0x125F, -5}, {0x1307, -5}, {0x13FD, 10},  {0x13FE, -5}, {0x14CD, -5}, {0x1516, -5}, {0x152D, 10},
    {0x1687, -5}, {0x174C, 3},  {0x1759, 8},   {0x18A5, -2}, {0x18EC, -5}, {0x1908, -5}, {0x1A4A, 10},
    {0x1B1C, -5}, {0x1E3D, -5}, {0x1F75, -2},  {0x2001, -5}, {0x201E, -5}, {0x2188, -5}, {0x3538, -5},
    {0x413C, -5}, {0x4971, 10}, {0x5136, -5},  {0x8564, -5}, {0x8644, -5}, {0xEEEE, -5},
};

// Repeated pairs are kept; the first one decides.
constexpr ProductScore product_scores[] = {
    {0x03F0, 0xBD07, 10},  {0x0402, 0x5621, 10},  {0x040D, 0x6204, 10},  {0x043E, 0x70F1, 10},
    {0x0471, 0x2021, 10},  {0x05E3, 0x0718, 10},  {0x05E3, 0x0719, 10},  {0x05E3, 0x0731, 10},
    {0x05E3, 0x0731, 2},   {0x0634, 0x0655, 5},   {0x0718, 0x1000, 7},   {0x0939, 0x0B16, 10},
    {0x0C0B, 0xB001, 10},  {0x0C0B, 0xB159, 10},  {0x0E21, 0x0510, 5},   {0x11B0, 0x6298, 10},
    {0x125F, 0xA93A, 10},  {0x125F, 0xA94A, 10},  {0x14CD, 0x6116, 10},  {0x18A5, 0x0214, 10},
    {0x18A5, 0x0215, 10},  {0x18A5, 0x0216, 10},  {0x18A5, 0x0227, 10},  {0x18A5, 0x022A, 10},
    {0x18A5, 0x022B, 10},  {0x18A5, 0x0237, 10},  {0x1BCF, 0x0C31, 10},  {0x1F75, 0x0888, 10},
    {0x3538, 0x0902, 10},  {0x55AA, 0x0015, 10},  {0x55AA, 0x0102, 8},   {0x55AA, 0x0103, 10},
    {0x55AA, 0x1234, 8},   {0x55AA, 0x2B00, 8},   {0x6795, 0x2756, 2},   {0x0324, 0xBC06, -20},
    {0x0324, 0xBC08, -20}, {0x0325, 0xAC02, -20}, {0x0411, 0x01E8, -20}, {0x04E8, 0x0100, -20},
    {0x04E8, 0x0100, -20}, {0x04E8, 0x0101, -20}, {0x04E8, 0x1A23, -20}, {0x04E8, 0x5120, -20},
    {0x04E8, 0x6818, -20}, {0x04E8, 0x6845, -20}, {0x04E8, 0x685E, -20}, {0x04FC, 0x05D8, -20},
    {0x04FC, 0x5720, -20}, {0x059F, 0x1027, -20}, {0x059F, 0x103B, -20}, {0x059F, 0x1064, -20},
    {0x067B, 0x2517, -20}, {0x067B, 0x2528, -20}, {0x067B, 0x3400, -10}, {0x067B, 0x3500, -10},
    {0x07AB, 0xFCAB, -20}, {0x090C, 0x1000, -20}, {0x0930, 0x1400, -20}, {0x0930, 0x6533, -20},
    {0x0930, 0x653E, -20}, {0x0930, 0x6544, -20}, {0x0930, 0x6545, -20}, {0x0BC2, 0x3312, -20},
    {0x18A5, 0x0243, -20}, {0x18A5, 0x0245, -20}, {0x18A5, 0x0302, -20}, {0x18A5, 0x0304, -20},
    {0x18A5, 0x3327, -20}, {0x1F75, 0x0917, -10},
};

// Compares only the first `length` characters, upper-casing both sides; the caller breaks before
// calling whenever an entry is longer than the name, so these reads stay inside it.
bool PrefixIgnoringCase(const std::string& name, const char* prefix, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Returns the score of the first entry that matches. Entries are tried in table order, and the
// scan ends at the first entry longer than the name, so table order matters for short names.
int NameScoreOf(const std::string& name) {
    for (const NameScore& entry : name_scores) {
        const std::size_t length = std::strlen(entry.name);
        if (length > name.size())
            break;
        if (entry.name[length - 1] == '#') {
            if (PrefixIgnoringCase(name, entry.name, length - 1) && length < name.size() &&
                std::isdigit(static_cast<unsigned char>(name[length])))
                return entry.score;
        } else if (PrefixIgnoringCase(name, entry.name, length)) {
            return entry.score;
        }
    }
    return 0;
}

} // namespace

// Example: a fixed 1 TB drive named "WDC WD10..." behind vendor 0x152D, with no product entry,
// scores 3 + 10 (over 2^39 bytes) + 10 (name) + 10 (vendor) = 33. A removable 4 GB "SanDisk
// Cruzer" with vendor 0x0781 scores -10 (under 2^33) - 15 - 5 = -30.
int HddScore(unsigned driveType, std::uint64_t size, std::uint32_t vid, std::uint32_t pid,
             const std::string& name) {
    int score = 0;
    if (driveType == DRIVE_FIXED)
        score += 3;
    // 1 << 39 is 512 GiB and 1 << 33 is 8 GiB; sizes between them add nothing.
    if (size > (std::uint64_t(1) << 39))
        score += 10;
    else if (size < (std::uint64_t(1) << 33))
        score -= 10;
    score += NameScoreOf(name);
    for (const NameScore& entry : substring_scores)
        if (name.find(entry.name) != std::string::npos)
            score += entry.score;
    // Only the low 16 bits of each ID are compared, matching the table width.
    const auto v = static_cast<std::uint16_t>(vid);
    const auto p = static_cast<std::uint16_t>(pid);
    // The first vendor entry with the ID adds its weight and stops the scan.
    for (const VendorScore& entry : vendor_scores)
        if (entry.vid == v) {
            score += entry.score;
            break;
        }
    // A product weight adds to the vendor weight, so a pair can outweigh its vendor: 0x04E8 gives
    // +5, but its pair 0x04E8/0x0100 adds -20.
    for (const ProductScore& entry : product_scores)
        if (entry.vid == v && entry.pid == p) {
            score += entry.score;
            break;
        }
    return score;
}

// The drive type and size are read from the drive index at call time.
int IsHDD(int driveIndex, std::uint32_t vid, std::uint32_t pid, const std::string& name) {
    const int score = HddScore(GetDriveTypeFromIndex(driveIndex), GetDriveSize(driveIndex), vid, pid, name);
    TraceMessage(1, L"IsHDD", L"  Score: %d", score);
    return score;
}
