/*
 * Tests VerifyConfig, which checks a configuration buffer's header and returns 0 or an error code
 * with at most one warning line. It also tests FdeConfigInformation, which reads such a file from
 * disk, checks it the same way and fills a summary. ConfigLayout holds each header field with a
 * default that passes, and its with_ setters bend one field at a time. make_config lays the fields
 * out at fixed little-endian offsets. The accepted length is a 588-byte header plus an extra area
 * plus 902 bytes per volume, and the cases probe each bound, including sums that overflow 32 bits.
 */
#include "rescue/fde_config.h"
#include "support.h"

#include <gtest/gtest.h>
#include <optional>

using namespace rescue_test;

namespace {

// Writes configuration files of the layout the check expects; every field can be bent.
struct ConfigLayout {
    std::uint64_t signature = 0xDEC0E0FD48454446ull;
    std::uint32_t revision = 30;
    std::uint32_t flags = 0x1;
    std::uint32_t volumes = 0;
    std::uint32_t extra = 0;
    std::optional<std::uint32_t> table; // default 588 + extra
    std::optional<std::size_t> size;    // default the full size

    ConfigLayout& with_signature(std::uint64_t v) {
        signature = v;
        return *this;
    }
    ConfigLayout& with_revision(std::uint32_t v) {
        revision = v;
        return *this;
    }
    ConfigLayout& with_flags(std::uint32_t v) {
        flags = v;
        return *this;
    }
    ConfigLayout& with_volumes(std::uint32_t v) {
        volumes = v;
        return *this;
    }
    ConfigLayout& with_extra(std::uint32_t v) {
        extra = v;
        return *this;
    }
    ConfigLayout& with_table(std::uint32_t v) {
        table = v;
        return *this;
    }
    ConfigLayout& with_size(std::size_t v) {
        size = v;
        return *this;
    }
};

ConfigLayout config() {
    return {};
}

// Writes the low width bytes of value in little-endian order starting at at; callers keep at +
// width within b.
void put(bytes_t& b, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        b[at + i] = std::uint8_t(value >> (8 * i));
}

bytes_t make_config(const ConfigLayout& layout) {
    // The table follows the header and the extra area; with two volumes and no extra the full size
    // is 588 + 2 * 902 = 2392.
    const std::uint32_t table = layout.table.value_or(588 + layout.extra);
    const std::size_t full = std::size_t(table) + std::size_t(layout.volumes) * 902;
    // The buffer is made at least 588 bytes so every field write below fits, then cut to the
    // requested size, so short files keep only the leading header bytes.
    bytes_t b = pattern(std::max<std::size_t>(layout.size.value_or(full), 588), 11);
    put(b, 0, layout.signature, 8);
    put(b, 8, layout.revision, 4);
    put(b, 20, layout.flags, 4);
    put(b, 24, layout.volumes, 4);
    put(b, 28, table, 4);
    put(b, 584, layout.extra, 4);
    b.resize(layout.size.value_or(full));
    return b;
}

} // namespace

// The table offset must equal 588 plus the extra size: 588 with extra 16 is refused and 604
// accepted, and extra 0xFFFFFFFF with offset 587 is refused although 588 + 0xFFFFFFFF wraps to 587
// in 32 bits. In the last case 588 + 4761828 * 902 exceeds 2^32 by exactly 202148, the file size;
// the trace reports full_size as 0xffffffff instead, and the file is refused.
TEST(VerifyConfig, CodesAndTraces) {
    struct Case {
        const char* what;
        ConfigLayout layout;
        DWORD code;
        const wchar_t* trace; // the one line expected, null for none
    } const cases[] = {
        {"587 bytes", config().with_size(587), 87, nullptr},
        {"0 bytes", config().with_size(0), 87, nullptr},
        {"bare 588-byte header", config(), 0, nullptr},
        {"wrong signature", config().with_signature(0x1122334455667788ull), 0xE6280004,
         L"W> VerifyConfig Error: wrong signature. Read value=0x1122334455667788 "
         L"expected=0xdec0e0fd48454446\n"},
        {"revision 29", config().with_revision(29), 0xE6280003,
         L"W> VerifyConfig Error: wrong fde_revison. Read value=0x1d expected=0x1e\n"},
        {"flags without bit 0", config().with_flags(0x4), 87,
         L"W> VerifyConfig Error: fde.cfg format error: 0x0 0x24c 0x4\n"},
        {"table offset 588 with extra area 16", config().with_extra(16).with_table(588), 87,
         L"W> VerifyConfig Error: fde.cfg format error: 0x10 0x24c 0x1\n"},
        {"extra area 16, table 604", config().with_extra(16).with_size(604), 0, nullptr},
        {"extra size that wraps onto the table offset",
         config().with_extra(0xFFFFFFFF).with_table(587).with_size(600), 87,
         L"W> VerifyConfig Error: fde.cfg format error: 0xffffffff 0x24b 0x1\n"},
        {"two volumes, one byte short", config().with_volumes(2).with_size(2391), 87,
         L"W> VerifyConfig Error: fde.cfg format error: full_size=0x958 > size=0x957\n"},
        {"two volumes", config().with_volumes(2).with_size(2392), 0, nullptr},
        {"two volumes and trailing bytes", config().with_volumes(2).with_size(3000), 0, nullptr},
        {"volume count whose table size wraps 32 bits", config().with_volumes(4761828).with_size(202148), 87,
         L"W> VerifyConfig Error: fde.cfg format error: full_size=0xffffffff > size=0x315a4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes_t file = make_config(c.layout);
        TraceCapture trace;
        // The result comes back as a return value; files under 588 bytes give 87 with no trace
        // line.
        EXPECT_EQ(VerifyConfig(file.data(), file.size()), c.code);
        const auto lines = trace.lines();
        if (c.trace) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.trace);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(FdeConfigInformation, SummaryOfAnAcceptedFile) {
    TempDir dir;
    struct Case {
        ConfigLayout layout;
        bool extra;
        bool loader;
    } const cases[] = {
        {config().with_flags(0x5), false, true},
        {config().with_flags(0x1), false, false},
        {config().with_flags(0x7).with_volumes(3).with_extra(16), true, true},
        {config().with_flags(0x3).with_extra(1), true, false},
    };
    // In these cases the loader block, bytes 32 to 584 of the file, is filled only when flag bit 2
    // is set, and hasExtraArea is true exactly for the cases with a nonzero extra size.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout.flags);
        const bytes_t file = make_config(c.layout);
        const auto path = dir / "machine.deri";
        write_bytes(path, file);
        resq::FdeConfigInfo info;
        resq::FdeConfigInformation(wide(path), info);
        EXPECT_EQ(info.hasExtraArea, c.extra);
        if (c.loader)
            EXPECT_EQ(info.loaderBlock, bytes_t(file.begin() + 32, file.begin() + 584));
        else
            EXPECT_TRUE(info.loaderBlock.empty());
    }
}

TEST(FdeConfigInformation, RejectedFilesRaiseTheCheckCodeAndLeaveTheSummary) {
    TempDir dir;
    struct Case {
        ConfigLayout layout;
        DWORD code;
    } const cases[] = {
        {config().with_signature(0), 0xE6280004},
        {config().with_revision(31), 0xE6280003},
        {config().with_flags(0x4), 87},
        {config().with_volumes(1).with_size(1000), 87},
        {config().with_size(100), 87},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto path = dir / "bad.deri";
        write_bytes(path, make_config(c.layout));
        resq::FdeConfigInfo info;
        TraceCapture trace;
        // Each refused file raises VerifyConfig's code from FdeConfigInformation with its own
        // trace line, and the summary keeps its defaults.
        const Raised r = raised_by([&] { resq::FdeConfigInformation(wide(path), info); });
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.function, L"resq::FdeConfigInformation");
        EXPECT_TRUE(trace.contains(L"W> resq::FdeConfigInformation Wrong fde.cfg"));
        EXPECT_FALSE(info.hasExtraArea);
        EXPECT_TRUE(info.loaderBlock.empty());
    }
}

TEST(FdeConfigInformation, ReadFailuresPassThrough) {
    TempDir dir;
    resq::FdeConfigInfo info;
    const Raised r = raised_by([&] { resq::FdeConfigInformation(wide(dir / "absent.deri"), info); });
    // A missing file raises from open_file_read, keeping that function's name and code.
    EXPECT_EQ(r.code, 0x80070002u);
    EXPECT_EQ(r.function, L"resq::open_file_read");
}
