/*
 * Checks FormatTraceDump's text layout and CCvTrace::TraceDump's log output. Counting and ByteRow
 * build inputs and expected rows: bytes 0, 1, 2 and so on, and rows of " %02X" elements with " -"
 * before every eighth. The expected strings show flags 0 giving bytes, 0x40 little-endian words
 * and 0x80 little-endian doublewords, each row headed by a hex element index whose width grows
 * with the element count.
 */
#include "trace_test_support.h"

#include <numeric>

using namespace basetest;

namespace {

// unsigned char wraps after 255, so a long buffer repeats 00 to FF.
std::vector<unsigned char> Counting(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

// For example, ByteRow(0, 10) gives " 00 01 02 03 04 05 06 07 - 08 09".
std::wstring ByteRow(unsigned first, unsigned count) {
    std::wstring row;
    for (unsigned i = 0; i < count; ++i) {
        if (i != 0 && i % 8 == 0) {
            row += L" -";
        }
        wchar_t element[8];
        // The & 0xFF matches Counting's wrap at 256.
        swprintf(element, 8, L" %02X", (first + i) & 0xFF);
        row += element;
    }
    return row;
}

// A row holds 32 bytes, so 40 bytes give a full row at index 00 and an 8-byte row at index 20 (hex
// for 32), followed by a trailing CRLF.
TEST(TraceDumpText, FortyBytesMakeAFullRowAndAPartialOne) {
    const auto bytes = Counting(40);
    const std::wstring expected =
        L"caption\r\n 00:" + ByteRow(0, 32) + L"\r\n 20:" + ByteRow(32, 8) + L"\r\n";
    EXPECT_EQ(CvBase::FormatTraceDump(L"caption", bytes.data(), bytes.size(), 0), expected);
    EXPECT_NE(expected.find(L" 07 - 08 "), std::wstring::npos);
}

// When the data fills its last row exactly, no CRLF follows that row.
TEST(TraceDumpText, ThirtyTwoBytesEndWithoutCrLf) {
    const auto bytes = Counting(32);
    EXPECT_EQ(CvBase::FormatTraceDump(L"c", bytes.data(), bytes.size(), 0), L"c\r\n 00:" + ByteRow(0, 32));
}

TEST(TraceDumpText, WordAndDoublewordElements) {
    const unsigned char data[] = {0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0x10, 0x20};
    // Ten bytes make five little-endian words; as doublewords only two fit, and the last two bytes
    // are left out.
    EXPECT_EQ(CvBase::FormatTraceDump(L"w", data, sizeof(data), 0x40),
              L"w\r\n 00: 0201 0403 BBAA DDCC 2010\r\n");
    EXPECT_EQ(CvBase::FormatTraceDump(L"d", data, sizeof(data), 0x80), L"d\r\n 00: 04030201 DDCCBBAA\r\n");

    // 16 words a row, the separator before the eighth only.
    std::vector<unsigned char> words(2 * 17, 0);
    const std::wstring text = CvBase::FormatTraceDump(L"", words.data(), words.size(), 0x40);
    // The second row's index 10 is hex for 16 and counts elements, not bytes.
    EXPECT_EQ(text,
              L"\r\n 00: 0000 0000 0000 0000 0000 0000 0000 0000 - 0000 0000 0000 0000 0000 0000 0000 0000"
              L"\r\n 10: 0000\r\n");
    // 8 doublewords a row, no separators.
    std::vector<unsigned char> dwords(4 * 8, 0xFF);
    // Exactly one full row of eight doublewords, so no CRLF follows it.
    EXPECT_EQ(CvBase::FormatTraceDump(L"", dwords.data(), dwords.size(), 0x80),
              L"\r\n 00: FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF");
}

TEST(TraceDumpText, IndexWidthFollowsTheElementCount) {
    struct Case {
        std::size_t size;
        unsigned flags;
        const wchar_t* last_row;
    };
    // The index width is 2 digits up to 255 elements, 4 digits up to 0xFFFF and 8 beyond; 512
    // bytes as words are 256 elements, so the last row is 00F0.
    const Case cases[] = {
        {255, 0, L"\r\n E0:"},      {256, 0, L"\r\n 00E0:"},         {512, 0x40, L"\r\n 00F0:"},
        {0xFFFF, 0, L"\r\n FFE0:"}, {0x10000, 0, L"\r\n 0000FFE0:"}, {0x10001, 0, L"\r\n 00010000:"},
    };
    for (const Case& c : cases) {
        const std::vector<unsigned char> bytes(c.size, 0);
        const std::wstring text = CvBase::FormatTraceDump(L"", bytes.data(), bytes.size(), c.flags);
        EXPECT_NE(text.find(c.last_row), std::wstring::npos) << c.size;
    }
}

class TraceDumpLine : public TraceTest {};

// Only level 4 is enabled, so the level 1 call writes nothing; a null pointer or a zero size
// writes nothing either; the one entry gets the name and W> marker and ends with an empty line.
TEST_F(TraceDumpLine, WrittenAsOneLineWithStampsAndMarker) {
    Configure(Dword("EnableMask", 0x4) + Dword("ParamsMask", 0x8001));
    CvBase::CCvTrace trace(L"CvTestA");
    const auto bytes = Counting(40);
    trace.TraceDump(4, L"Block", bytes.data(), bytes.size(), 0);
    trace.TraceDump(1, L"level off", bytes.data(), bytes.size(), 0);
    trace.TraceDump(4, L"no data", nullptr, 4, 0);
    trace.TraceDump(4, L"no size", bytes.data(), 0, 0);
    const std::string expected =
        "[CvTestA] W> Block\r\n 00: 00 01 02 03 04 05 06 07 - 08 09 0A 0B 0C 0D 0E 0F - "
        "10 11 12 13 14 15 16 17 - 18 19 1A 1B 1C 1D 1E 1F\r\n 20: 20 21 22 23 24 25 26 27"
        "\r\n\r\n";
    EXPECT_EQ(Log("CvTestA.log"), expected);
}

TEST_F(TraceDumpLine, CaptionIsNotAFormat) {
    Configure(Dword("EnableMask", 0x1) + Dword("ParamsMask", 0x1));
    CvBase::CCvTrace trace(L"CvTestA");
    // The caption goes out as literal text, with its percent signs uninterpreted; the data is the
    // single byte FF.
    trace.TraceDump(1, L"%s%n 100%", "\xFF", 1, 0);
    EXPECT_EQ(Log("CvTestA.log"), "%s%n 100%\r\n 00: FF\r\n\r\n");
}

} // namespace
