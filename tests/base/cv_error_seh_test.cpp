/*
 * Checks how CCvError turns a structured-exception record into a product error. The exception code
 * picks the error code. The fault address, and for access faults also the access kind and target,
 * become message inserts, and a minidump file is written. The fixture installs a four-byte dump
 * writer for each test and restores the earlier writer afterwards, and make() builds the record
 * the way a translator would pass it. Such errors carry no file, line or function, and a failed
 * dump is stored as a formatted code in place of a path.
 */
#include "base/crash_dump_file.h"
#include "base/cv_error.h"

#include "seh_test_support.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

namespace {

using CvBase::CCvError;
using CvBase::FormatErrorMessage;
using sehtest::EntryOf;

// Ignores the exception and dump kind, writes the four bytes "dump" and reports success only when
// all four are written; HasNoRaiseSiteButADumpFile reads the file back to prove this writer ran.
bool tiny_writer(int fd, const EXCEPTION_POINTERS*, platform::DumpKind) {
    return write(fd, "dump", 4) == 4;
}

class FaultError : public testing::Test {
protected:
    // folder_ is declared before previous_, so it is built before the writer is swapped; the
    // destructor body puts the saved writer back before folder_ is destroyed, so later tests run
    // with the writer they expect.
    FaultError() : previous_(CvBase::SetMiniDumpWriter(tiny_writer)) {}
    ~FaultError() override { CvBase::SetMiniDumpWriter(previous_); }

    // An error from a fault record as the translator would hand it over.
    static CCvError make(DWORD exception, std::uintptr_t address, std::uint64_t access = 0,
                         std::uint64_t target = 0, DWORD parameters = 0) {
        // Value-initialised, so every field not set below, including the unused
        // ExceptionInformation slots, is zero.
        EXCEPTION_RECORD record{};
        record.ExceptionCode = exception;
        record.ExceptionAddress = reinterpret_cast<void*>(address);
        record.NumberParameters = parameters;
        // Slot 0 takes the access value and slot 1 the target address; NumberParameters says how
        // many of them count, 2 in the access test and 0 elsewhere.
        record.ExceptionInformation[0] = access;
        record.ExceptionInformation[1] = target;
        EXCEPTION_POINTERS pointers{&record, nullptr, 0, 0};
        return CCvError(exception, &pointers);
    }

    sehtest::DumpFolder folder_;
    CvBase::MiniDumpWriter previous_;
};

struct Row {
    DWORD exception;
    DWORD error;
};

TEST_F(FaultError, ExceptionCodesMapToErrorCodes) {
    // Each row pairs an exception code with the error code it must map to; the last three rows,
    // the zero code among them, share one fallback error code.
    const Row rows[] = {
        {0xC000008C, 0xE6060006}, {0x80000003, 0xE6060007}, {0x80000002, 0xE6060008},
        {0xC000008D, 0xE6060009}, {0xC000008E, 0xE606000A}, {0xC000008F, 0xE606000B},
        {0xC0000090, 0xE606000C}, {0xC0000091, 0xE606000D}, {0xC0000092, 0xE606000E},
        {0xC0000093, 0xE606000F}, {0xC000001D, 0xE6060010}, {0xC0000006, 0xE6060011},
        {0xC0000094, 0xE6060012}, {0xC0000095, 0xE6060013}, {0xC0000026, 0xE6060014},
        {0xC0000025, 0xE6060015}, {0xC0000096, 0xE6060016}, {0x80000004, 0xE6060017},
        {0xC00000FD, 0xE6060018}, {0xC0000417, 0xE6060019}, {0xC0000017, 0x8007000E},
        {0xC0000001, 0x00000428}, {0xE06D7363, 0x00000428}, {0, 0x00000428},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.exception);
        // The address becomes the only insert, written as sixteen upper-case hex digits without
        // 0x, so 0x00007FF612345678 appears as 00007FF612345678.
        CCvError error = make(row.exception, 0x00007FF612345678);
        EXPECT_EQ(error.GetCode(), row.error);
        const wchar_t* inserts[] = {L"00007FF612345678"};
        EXPECT_EQ(std::wstring(error.GetDescription()), FormatErrorMessage(row.error, inserts, 1));
    }
}

TEST_F(FaultError, AccessViolationNamesAddressKindAndTarget) {
    struct Case {
        std::uint64_t access;
        DWORD kind_text;
    };
    // Access value 0 selects one kind text, and the other values tried here, 1 and 8, both select
    // the other.
    const Case cases[] = {{0, 0xE6060004}, {1, 0xE6060003}, {8, 0xE6060003}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        // Two parameters make both slots count; the target 0xDEADBEEF is zero-padded to sixteen
        // digits, 00000000DEADBEEF, like the fault address.
        CCvError error = make(0xC0000005, 0x000055D0CAFE0042, c.access, 0xDEADBEEF, 2);
        EXPECT_EQ(error.GetCode(), 0xE6060005u);
        const std::wstring kind = FormatErrorMessage(c.kind_text);
        // Inserts are given as address, kind text, then target.
        const wchar_t* inserts[] = {L"000055D0CAFE0042", kind.c_str(), L"00000000DEADBEEF"};
        const std::wstring description = error.GetDescription();
        EXPECT_EQ(description, FormatErrorMessage(0xE6060005, inserts, 3));
        // The product texts carry all three inserts.
        EXPECT_NE(description.find(L"000055D0CAFE0042"), std::wstring::npos) << sehtest::Narrow(description);
        EXPECT_NE(description.find(L"00000000DEADBEEF"), std::wstring::npos);
        EXPECT_NE(description.find(kind), std::wstring::npos);
    }
    // Read and write texts differ, or the distinction would be lost.
    EXPECT_NE(FormatErrorMessage(0xE6060004), FormatErrorMessage(0xE6060003));
}

TEST_F(FaultError, HasNoRaiseSiteButADumpFile) {
    // This is one of the table's exception codes, so Code shows its mapped error as 0x plus eight
    // upper-case digits.
    CCvError error = make(0xC0000094, 0x1000);
    EXPECT_EQ(EntryOf(error, L"File"), L"(none)");
    EXPECT_EQ(EntryOf(error, L"Line"), L"(none)");
    EXPECT_EQ(EntryOf(error, L"Function"), L"(none)");
    EXPECT_EQ(EntryOf(error, L"Code"), L"0xE6060012");
    // The debug-info list is empty because the fault gives no file, line or function.
    EXPECT_EQ(error.GetDebugInfo()[0], L'\0');
    // The MiniDumpFile entry is the path tiny_writer wrote to; it must lie directly in the
    // folder's private folder and hold the four bytes.
    const std::filesystem::path dump(sehtest::Narrow(EntryOf(error, L"MiniDumpFile")));
    EXPECT_EQ(dump.parent_path(), folder_.private_folder());
    EXPECT_EQ(basetest::ReadFile(dump), "dump");
    // Copies carry the same texts.
    CCvError copy = error;
    EXPECT_EQ(std::wstring(copy.GetDump()), std::wstring(error.GetDump()));
}

TEST_F(FaultError, DumpFailureIsKeptInsteadOfAPath) {
    // With no writer installed, the dump cannot be written. The entry then holds the failure in
    // FormatErrorCode form, hex followed by decimal in parentheses, while the error code is still
    // mapped as usual. The destructor restores the saved writer.
    CvBase::SetMiniDumpWriter(nullptr);
    CCvError error = make(0xC000001D, 0x1000);
    EXPECT_EQ(error.GetCode(), 0xE6060010u);
    EXPECT_EQ(EntryOf(error, L"MiniDumpFile"), L"0x0000007E (126)");
}

} // namespace
