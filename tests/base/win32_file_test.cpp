/*
 * Exercises the CvBase Win32-style file wrappers on a POSIX filesystem. Each test creates files in
 * its own TempDir and opens them through CWin32File or CWin32MappedFile with Win32 access,
 * disposition and share flags. It then checks three things: the CCvError code raised, the file
 * contents afterwards, and on-disk state seen through stat, fcntl and std::filesystem. OpenError
 * turns a throwing open into a returned code, so case tables can list the expected codes. Inspect
 * exposes the error's keyed entries, so each failure can be traced to the function that raised it.
 */
#include "base_test_support.h"

#include "base/cv_error.h"
#include "base/win32_objects.h"
#include "platform/last_error.h"
#include "platform/text.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace basetest;
using CvBase::CWin32File;
using CvBase::CWin32MappedFile;

namespace {

// Adds no behaviour; copying a caught CCvError into it only makes the protected Entry lookup
// reachable, so tests can read keys such as "Function".
class Inspect : public CvBase::CCvError {
public:
    explicit Inspect(const CCvError& error) : CCvError(error) {}
    std::wstring& At(const wchar_t* key) { return Entry(key); }
};

class Win32File : public ::testing::Test {
protected:
    // The wide form of the test-folder path, which is what Open_Ex takes; GetName results are
    // compared against this same conversion.
    std::wstring Path(const char* name) const { return platform::from_utf8((dir_.path() / name).string()); }
    std::filesystem::path FsPath(const char* name) const { return dir_.path() / name; }

    // The error an open raises (code 0 when it succeeds).
    DWORD OpenError(CWin32File& file, const char* name, DWORD access, DWORD disposition, DWORD share) {
        // The EXPECTs run inside the helper, so a wrong function name or a still-valid object is
        // reported per case while the case loop keeps going.
        try {
            file.Open_Ex(Path(name).c_str(), access, disposition, share);
            return 0;
        } catch (CvBase::CCvError& error) {
            Inspect inspect(error);
            EXPECT_EQ(inspect.At(L"Function"), L"CvBase::CWin32File::Open_Ex");
            EXPECT_FALSE(file.IsValid());
            return error.GetCode();
        }
    }

    // Per-fixture folder; every name given to Path and FsPath is resolved under it.
    TempDir dir_;
};

TEST_F(Win32File, OpenDispositions) {
    WriteFile(FsPath("existing"), "0123456789");
    std::filesystem::create_directory(FsPath("folder"));
    struct Case {
        const char* name;
        DWORD access, disposition;
        // 0 when the open must succeed; otherwise the exact code OpenError must return.
        DWORD error;
        const char* content_after; // null: not checked
    };
    // Order matters because "existing" is only emptied by the last case, so every earlier case can
    // still expect its ten bytes. This includes the read-only TRUNCATE_EXISTING case and the
    // unknown disposition 77, both of which must leave the file untouched.
    const Case cases[] = {
        {"missing", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, nullptr},
        {"missing", GENERIC_WRITE, TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND, nullptr},
        {"existing", GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS, "0123456789"},
        {"existing", GENERIC_READ, OPEN_EXISTING, 0, "0123456789"},
        {"existing", GENERIC_READ, OPEN_ALWAYS, 0, "0123456789"},
        {"existing", GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER, "0123456789"},
        {"existing", GENERIC_READ, 77, ERROR_INVALID_PARAMETER, "0123456789"},
        {"folder", GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED, nullptr},
        {"new1", GENERIC_WRITE, CREATE_NEW, 0, ""},
        {"new2", GENERIC_WRITE, OPEN_ALWAYS, 0, ""},
        {"existing", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, 0, ""},
    };
    // A fresh CWin32File per case, so each failed open is checked on an object that was never
    // valid.
    for (const Case& c : cases) {
        CWin32File file;
        EXPECT_EQ(OpenError(file, c.name, c.access, c.disposition, FILE_SHARE_READ), c.error) << c.name;
        // Validity must match success exactly: valid after every accepted open, invalid after
        // every refused one.
        EXPECT_EQ(file.IsValid(), c.error == 0) << c.name;
        if (c.error == 0) {
            EXPECT_EQ(file.GetName(), Path(c.name));
        }
        if (c.content_after != nullptr) {
            EXPECT_EQ(ReadFile(FsPath(c.name)), c.content_after) << c.name;
        }
    }
    // "new1" was created by the CREATE_NEW case above; its permission bits must be exactly 0600.
    struct stat st {};
    ASSERT_EQ(stat(FsPath("new1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Win32File, CreatingNeverFollowsALink) {
    WriteFile(FsPath("target"), "secret");
    std::filesystem::create_symlink(FsPath("target"), FsPath("link"));
    // Each creating disposition must refuse a path that is a symbolic link; only a nonzero code is
    // required, not a particular one.
    for (DWORD disposition : {CREATE_ALWAYS, OPEN_ALWAYS, CREATE_NEW}) {
        CWin32File file;
        EXPECT_NE(OpenError(file, "link", GENERIC_WRITE, disposition, 0), 0u) << disposition;
    }
    EXPECT_EQ(ReadFile(FsPath("target")), "secret");
    // Opening what exists may go through a link.
    CWin32File file;
    EXPECT_EQ(OpenError(file, "link", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ), 0u);
}

TEST_F(Win32File, ShareModeZeroKeepsOthersOut) {
    WriteFile(FsPath("image"), "image data");
    struct Case {
        DWORD first_share, second_share, second_disposition;
        DWORD error;
    };
    // Only the final case expects success; the loop recreates both objects each pass, so the
    // holder is closed before the next case starts.
    const Case cases[] = {
        {0, FILE_SHARE_READ, OPEN_EXISTING, ERROR_SHARING_VIOLATION},
        {0, 0, OPEN_EXISTING, ERROR_SHARING_VIOLATION},
        {FILE_SHARE_READ, 0, OPEN_EXISTING, ERROR_SHARING_VIOLATION},
        // A refused CREATE_ALWAYS must not have emptied the holder's file.
        {0, FILE_SHARE_READ, CREATE_ALWAYS, ERROR_SHARING_VIOLATION},
        {FILE_SHARE_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0},
    };
    for (const Case& c : cases) {
        CWin32File first;
        ASSERT_EQ(OpenError(first, "image", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, c.first_share), 0u);
        CWin32File second;
        EXPECT_EQ(
            OpenError(second, "image", GENERIC_READ | GENERIC_WRITE, c.second_disposition, c.second_share),
            c.error);
        // Checked after every case, which is what catches a refused CREATE_ALWAYS that truncated
        // the file anyway.
        EXPECT_EQ(ReadFile(FsPath("image")), "image data");
    }
    // Once the holder closes, the file is free again.
    CWin32File first;
    ASSERT_EQ(OpenError(first, "image", GENERIC_READ, OPEN_EXISTING, 0), 0u);
    first.Close();
    CWin32File second;
    EXPECT_EQ(OpenError(second, "image", GENERIC_READ, OPEN_EXISTING, 0), 0u);
}

// The share rule must hold for another process too: the forked child tries a shared-read open
// while the parent holds the file with share mode 0.
TEST_F(Win32File, ShareModeHoldsAcrossProcesses) {
    WriteFile(FsPath("image"), "x");
    CWin32File holder;
    ASSERT_EQ(OpenError(holder, "image", GENERIC_READ, OPEN_EXISTING, 0), 0u);
    const pid_t child = fork();
    if (child == 0) {
        CWin32File other;
        try {
            other.Open_Ex(Path("image").c_str(), GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
        } catch (CvBase::CCvError& error) {
            // _exit skips atexit handlers and the test framework's teardown in the child. Exit 0
            // means the expected sharing violation, 2 means any other error, and 1 means the open
            // was wrongly allowed.
            _exit(error.GetCode() == ERROR_SHARING_VIOLATION ? 0 : 2);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Only a normal exit with status 0 passes, so a child killed by a signal also fails the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Win32File, ReadExactlyOrEndOfFile) {
    WriteFile(FsPath("data"), "0123456789");
    CWin32File file;
    file.Open_Ex(Path("data").c_str(), GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    char buffer[16] = {};
    file.Read_Ex(buffer, 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    try {
        // Only six bytes remain after the first four, so asking for eight must throw
        // ERROR_HANDLE_EOF instead of returning a partial read.
        file.Read_Ex(buffer, 8);
        ADD_FAILURE() << "short read accepted";
    } catch (CvBase::CCvError& error) {
        Inspect inspect(error);
        EXPECT_EQ(error.GetCode(), ERROR_HANDLE_EOF);
        EXPECT_EQ(inspect.At(L"Function"), L"CvBase::CWin32File::Read_Ex");
    }
    // A zero-byte read on an open file at end of data must not throw.
    file.Read_Ex(buffer, 0);

    CWin32File closed;
    // On a never-opened object the code depends on the count: 0 gives ERROR_INVALID_HANDLE, while
    // 4 gives ERROR_HANDLE_EOF.
    for (DWORD count : {0u, 4u}) {
        try {
            closed.Read_Ex(buffer, count);
            ADD_FAILURE() << "read from no file";
        } catch (CvBase::CCvError& error) {
            EXPECT_EQ(error.GetCode(), count == 0 ? ERROR_INVALID_HANDLE : ERROR_HANDLE_EOF);
        }
    }
}

TEST_F(Win32File, SizeInTwoHalves) {
    {
        CWin32File file;
        file.Open_Ex(Path("big").c_str(), GENERIC_WRITE, CREATE_NEW, 0);
        // (5 << 30) + 7 is 2^32 + 2^30 + 7 bytes, so the low 32 bits are (1 << 30) + 7 and the
        // high DWORD is 1.
        ASSERT_EQ(ftruncate(file.GetWin32Handle(), (5ll << 30) + 7), 0);
        // 99 is a sentinel that shows GetSize really writes the high half.
        DWORD high = 99;
        EXPECT_EQ(file.GetSize(&high), (1u << 30) + 7);
        EXPECT_EQ(high, 1u);
        // Without the out pointer, only the low 32 bits come back and the high half is dropped.
        EXPECT_EQ(file.GetSize(), (1u << 30) + 7);
    }
    CWin32File none;
    DWORD high = 99;
    // With no file, GetSize does not throw: it returns INVALID_FILE_SIZE and reports
    // ERROR_INVALID_HANDLE through GetLastError.
    EXPECT_EQ(none.GetSize(&high), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Win32File, AttachDetachClose) {
    const int fd = open(FsPath("x").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    CWin32File file;
    EXPECT_FALSE(file.IsOpen());
    file.Attach(fd);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.GetNativeHandle(), fd);
    // Detach hands the descriptor back and invalidates the object without closing it, which the
    // following F_GETFD check confirms.
    EXPECT_EQ(file.Detach(), fd);
    EXPECT_FALSE(file.IsValid());
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "Detach closed the descriptor";
    file.Attach(fd);
    file.Close();
    // Close does close an attached descriptor, so F_GETFD now fails.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // A second Close, and Nop on a closed object, are expected to pass quietly.
    file.Close();
    file.Nop();
}

TEST_F(Win32File, MappedFileEditsInPlace) {
    std::string content(8192, 'a');
    WriteFile(FsPath("image"), content);
    {
        CWin32MappedFile file;
        file.Open_Ex(Path("image").c_str(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0);
        file.Map_Ex(PAGE_READWRITE, 0);
        // The view starts at offset 4096, the second page of the 8192-byte file, with length 0.
        // Writing at view + 10 therefore changes file byte 4106.
        auto* view = static_cast<char*>(file.MapView(FILE_MAP_WRITE, 4096, 0));
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(file.GetView(), view);
        std::memcpy(view + 10, "TBLCFG", 6);
        // Unmap only drops the view; the object stays valid until Close.
        file.Unmap();
        EXPECT_EQ(file.GetView(), nullptr);
        EXPECT_TRUE(file.IsValid()) << "Unmap keeps the file";
        file.Close();
        EXPECT_FALSE(file.IsValid());
    }
    // The same six bytes at 4096 + 10 in the expected copy; the rest of the file must be unchanged
    // 'a's.
    content.replace(4096 + 10, 6, "TBLCFG");
    EXPECT_EQ(ReadFile(FsPath("image")), content);
}

TEST_F(Win32File, MappingRules) {
    WriteFile(FsPath("small"), std::string(100, 'x'));
    WriteFile(FsPath("empty"), "");
    // Opens its own CWin32MappedFile per call, so each mapping attempt starts from a freshly
    // opened file and returns 0 or the raised code.
    auto map_error = [&](const char* name, DWORD access, DWORD protection, std::uint64_t size,
                         const wchar_t* mapping_name = nullptr) -> DWORD {
        CWin32MappedFile file;
        file.Open_Ex(Path(name).c_str(), access, OPEN_EXISTING, FILE_SHARE_READ);
        try {
            file.Map_Ex(protection, size, mapping_name);
            return 0;
        } catch (CvBase::CCvError& error) {
            Inspect inspect(error);
            EXPECT_EQ(inspect.At(L"Function"), L"CvBase::CWin32MappedFile::Map_Ex");
            return error.GetCode();
        }
    };
    // Mapping an empty file with size 0 is refused with code 1006.
    EXPECT_EQ(map_error("empty", GENERIC_READ | GENERIC_WRITE, PAGE_READWRITE, 0), 1006u);
    // A read-only open can back neither a writable mapping nor a read-only one larger than the
    // 100-byte file.
    EXPECT_EQ(map_error("small", GENERIC_READ, PAGE_READWRITE, 0), ERROR_ACCESS_DENIED);
    EXPECT_EQ(map_error("small", GENERIC_READ, PAGE_READONLY, 4096), ERROR_ACCESS_DENIED);
    // A name with this prefix is refused as unsupported even though the same mapping without a
    // name succeeds on the next line.
    EXPECT_EQ(map_error("small", GENERIC_READ, PAGE_READONLY, 0, L"Global\\name"), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(map_error("small", GENERIC_READ, PAGE_READONLY, 0), 0u);
    // A writable mapping larger than the file grows it.
    EXPECT_EQ(map_error("small", GENERIC_READ | GENERIC_WRITE, PAGE_READWRITE, 4096), 0u);
    // From here on "small" is 4096 bytes, the length the view checks below are measured against;
    // for example, a 5000-byte view runs past it.
    EXPECT_EQ(std::filesystem::file_size(FsPath("small")), 4096u);

    CWin32MappedFile file;
    file.Open_Ex(Path("small").c_str(), GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    // MapView reports failure by returning null and setting the last error, never by throwing.
    EXPECT_EQ(file.MapView(FILE_MAP_READ, 0, 0), nullptr) << "no mapping yet";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    file.Map_Ex(PAGE_READONLY, 0);
    // A read-only mapping refuses a write view.
    EXPECT_EQ(file.MapView(FILE_MAP_WRITE, 0, 0), nullptr);
    EXPECT_EQ(file.MapView(FILE_MAP_READ, 100, 0), nullptr);
    EXPECT_EQ(file.MapView(FILE_MAP_READ, 0, 5000), nullptr);
    EXPECT_EQ(file.MapView(FILE_MAP_READ, 1, 10), nullptr) << "unaligned offset";
    // Only the last refusal's code is checked.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    const auto* view = static_cast<const char*>(file.MapView(FILE_MAP_READ, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[0], 'x');
    // A copy-on-write view never reaches the file.
    auto* copy = static_cast<char*>(file.MapView(FILE_MAP_COPY, 0, 16));
    ASSERT_NE(copy, nullptr);
    copy[0] = 'y';
    // After Close the file's first byte is still 'x', although the copy view changed it to 'y'.
    file.Close();
    EXPECT_EQ(ReadFile(FsPath("small")).substr(0, 1), "x");
}

} // namespace
