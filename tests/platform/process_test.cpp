/*
 * Checks the platform layer's Windows-style process calls against what Linux reports directly: the
 * module file name against /proc/self/exe, the tick count against a real sleep, and the process,
 * thread and session ids against getpid, gettid and getsid. It also checks temp path resolution
 * from TMPDIR and TMP and the per-user private temp folder. EnvGuard changes one environment
 * variable for a scope and restores it afterwards, so cases do not leak into each other. The
 * PrivateTemp fixture makes a fresh shared folder, points TMPDIR at it, and works out the
 * subfolder the code should create there. Tests that check an error value call SetLastError(0)
 * first, so a stale error cannot satisfy them.
 */
#include "platform/process.h"

#include "platform/last_error.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Resolves the link so the tests compare against the same absolute path the kernel reports.
std::string real_exe() {
    return fs::read_symlink("/proc/self/exe").string();
}

TEST(ModuleFileName, IsTheExecutablePath) {
    wchar_t buf[1024];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 1024);
    const std::string exe = real_exe();
    // The returned count is the path length without the terminating zero.
    ASSERT_EQ(n, exe.size());
    // Widening each char on its own only matches when the path is plain ASCII.
    EXPECT_EQ(std::wstring(buf), std::wstring(exe.begin(), exe.end()));
}

TEST(ModuleFileName, CutPathReturnsCapacityAndSetsInsufficientBuffer) {
    wchar_t buf[5] = {L'x', L'x', L'x', L'x', L'x'};
    SetLastError(0);
    // A 5-character buffer gets the first 4 characters plus a zero, and the call returns the
    // capacity 5 rather than the full length.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf, 5), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(buf[4], L'\0');
    const std::string exe = real_exe();
    EXPECT_EQ(std::wstring(buf), std::wstring(exe.begin(), exe.begin() + 4));
    // Any module handle other than null, meaning the running executable, yields 0.
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<void*>(1), buf, 5), 0u);
}

TEST(InstallationFolder, IsTheExecutablesFolderWithSlash) {
    const std::string& folder = platform::installation_folder();
    ASSERT_FALSE(folder.empty());
    // The trailing slash lets callers append file names directly.
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(folder, fs::path(real_exe()).parent_path().string() + "/");
}

TEST(ProcessFacts, TickCountAndIds) {
    const auto t1 = GetTickCount64();
    usleep(20000);
    const auto t2 = GetTickCount64();
    // After a 20 ms sleep, the lower bound of 15 leaves room for timer granularity, and the upper
    // bound catches a clock counting in the wrong unit.
    EXPECT_GE(t2 - t1, 15u);
    EXPECT_LT(t2 - t1, 5000u);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
    // Seeded with a nonzero value, so the equality check proves the call wrote the session id.
    DWORD session = 12345;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(session, static_cast<DWORD>(getsid(0)));
    EXPECT_FALSE(ProcessIdToSessionId(GetCurrentProcessId(), nullptr));
    // A process id with no process behind it must fail.
    EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0u, &session));
}

// Sets or clears an environment variable for one scope.
class EnvGuard {
public:
    // The old value is saved before anything changes so the destructor can put it back; a nullopt
    // value unsets the variable.
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~EnvGuard() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is stored, so the name must outlive the guard; every caller here passes a
    // literal.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(TempPath, TmpdirThenTmpThenSlashTmpAlwaysWithTrailingSlash) {
    // The cases trace the lookup order: TMPDIR wins, an existing trailing slash is not doubled, an
    // empty TMPDIR falls through to TMP, and with both unset the result is /tmp/.
    struct Case {
        std::optional<std::string> tmpdir, tmp;
        std::wstring want;
    } cases[] = {
        {"/var/x", "/y", L"/var/x/"}, {"/var/x/", std::nullopt, L"/var/x/"},  {"", "/y", L"/y/"},
        {std::nullopt, "/y", L"/y/"}, {std::nullopt, std::nullopt, L"/tmp/"},
    };
    for (const auto& c : cases) {
        // Both guards are restored at the end of each iteration, so every case starts from its own
        // settings.
        EnvGuard a("TMPDIR", c.tmpdir), b("TMP", c.tmp);
        wchar_t buf[MAX_PATH];
        const DWORD n = GetTempPathW(MAX_PATH, buf);
        EXPECT_EQ(n, c.want.size());
        EXPECT_EQ(std::wstring(buf), c.want);
    }
    EnvGuard a("TMPDIR", "/abc"), b("TMP", std::nullopt);
    wchar_t small[5];
    SetLastError(0);
    // Unlike GetModuleFileNameW, a buffer that is too small returns 0 here instead of the
    // capacity.
    EXPECT_EQ(GetTempPathW(5, small), 0u) << "\"/abc/\" needs 6 characters with the zero";
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    wchar_t exact[6];
    // Six characters exactly fit "/abc/" plus its zero, and the length 5 is returned.
    EXPECT_EQ(GetTempPathW(6, exact), 5u);
}

class PrivateTemp : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created folder's real name
        // afterwards.
        char tmpl[] = "/tmp/corvane-proc-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        shared_ = tmpl;
        env_.emplace("TMPDIR", shared_.string());
        // The expected private folder sits inside the shared folder and is named after the
        // effective uid.
        expected_ = shared_ / ("corvane-" + std::to_string(geteuid()));
    }
    void TearDown() override {
        // TMPDIR is restored before the shared folder is deleted.
        env_.reset();
        fs::remove_all(shared_);
    }
    fs::path shared_;
    fs::path expected_;
    std::optional<EnvGuard> env_;
};

TEST_F(PrivateTemp, CreatesAnOwnerOnlyFolder) {
    // With umask 0, the 0700 mode checked below can only come from the function itself; the mask
    // is then set to 022.
    umask(0);
    const std::wstring got = platform::private_temp_folder();
    umask(022);
    const std::string want = expected_.string() + "/";
    EXPECT_EQ(got, std::wstring(want.begin(), want.end()));
    struct stat st {};
    // lstat does not follow links, so a symlink would fail the S_ISDIR check.
    ASSERT_EQ(lstat(expected_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(platform::private_temp_folder(), got) << "an existing private folder is reused";
}

TEST_F(PrivateTemp, RefusesUnsafeFolders) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& target, const fs::path& shared);
    } cases[] = {
        {"symlink to a private folder",
         [](const fs::path& t, const fs::path& s) {
             // The link target is itself an owner-only folder, so the refusal can only come from
             // the link itself.
             fs::create_directory(s / "elsewhere");
             chmod((s / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(s / "elsewhere", t);
         }},
        {"regular file", [](const fs::path& t, const fs::path&) { std::ofstream(t) << "x"; }},
        {"group readable",
         [](const fs::path& t, const fs::path&) { mkdir(t.c_str(), 0750), chmod(t.c_str(), 0750); }},
        {"world writable",
         [](const fs::path& t, const fs::path&) { mkdir(t.c_str(), 0702), chmod(t.c_str(), 0702); }},
    };
    for (const auto& c : cases) {
        // Clears what the previous case built before making this one.
        fs::remove_all(expected_);
        c.make(expected_, shared_);
        SetLastError(0);
        EXPECT_EQ(platform::private_temp_folder(), L"") << c.what;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.what;
        fs::remove(expected_);
    }
}

TEST_F(PrivateTemp, RefusesAFolderOfAnotherUser) {
    // Only root can chown the folder to another uid.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder away";
    ASSERT_EQ(mkdir(expected_.c_str(), 0700), 0);
    // The mode stays 0700, so the refusal can only come from the owner check.
    ASSERT_EQ(chown(expected_.c_str(), 65534, 65534), 0);
    SetLastError(0);
    EXPECT_EQ(platform::private_temp_folder(), L"");
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(PrivateTemp, MissingSharedFolderFailsWithItsError) {
    // This guard overrides the fixture's TMPDIR; a missing shared folder reports file-not-found,
    // not access-denied.
    EnvGuard g("TMPDIR", (shared_ / "no" / "such").string());
    SetLastError(0);
    EXPECT_EQ(platform::private_temp_folder(), L"");
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

} // namespace
