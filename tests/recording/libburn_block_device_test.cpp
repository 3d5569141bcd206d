// Exclusive access to a recorder whose medium is mounted, on a loop device that libburn drives
// as a "stdio:" pseudo drive: the mount shows among the volume path names, keeps a plain
// request off, and is unmounted by a forced one unless it is in use.
#include "recording/disc_libburn.h"

#include "recording/disc_results.h"
#include "recording_test_support.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The braces make the redirection cover the whole compound command, so "a && b" is silenced
// entirely. The result is true only when the shell exits with status 0.
bool Shell(const std::string& command) {
    return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

// Reads the command's output in 256-byte chunks and strips trailing newlines and spaces. If popen
// fails, the result is an empty string.
std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
            out += buffer.data();
        }
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

bool IsMounted(const std::string& folder) {
    // Fields in mountinfo are separated by spaces, so surrounding the folder with spaces matches
    // the whole mount-point field and not a longer path that starts with it.
    return rectest::ReadFile("/proc/self/mountinfo").find(" " + folder + " ") != std::string::npos;
}

class MountedMediumTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Creating loop devices and mounting need root and both tools. Without them the test is
        // skipped rather than failed.
        if (::geteuid() != 0 || !Shell("command -v losetup && command -v mkfs.ext2")) {
            GTEST_SKIP() << "needs root, losetup and mkfs.ext2";
        }
        const std::string file = (dir.path() / "medium.img").string();
        ASSERT_TRUE(Shell("truncate -s 8M '" + file + "'"));
        // With -f --show, losetup picks a free loop device and prints its node. Capture trims the
        // trailing newline.
        node = Capture("losetup -f --show '" + file + "'");
        // Anything that is not a /dev/loop node means no device was attached. Clearing node keeps
        // TearDown from detaching something it never set up.
        if (node.rfind("/dev/loop", 0) != 0) {
            node.clear();
            GTEST_SKIP() << "no loop device available";
        }
        ASSERT_TRUE(Shell("mkfs.ext2 -q -F '" + node + "'"));
        folder = (dir.path() / "mnt").string();
        std::filesystem::create_directories(folder);
        if (!Shell("mount '" + node + "' '" + folder + "'")) {
            GTEST_SKIP() << "cannot mount an ext2 file system here";
        }
        // The service lists only this node as a "stdio:" pseudo drive, and the recorder is bound
        // to it after the file system is mounted.
        service = disc::MakeLibburnService({"stdio:" + node});
        ASSERT_EQ(service->CreateRecorder(recorder), S_OK);
        ASSERT_EQ(recorder->InitializeDiscRecorder(platform::from_utf8("stdio:" + node)), S_OK);
    }
    void TearDown() override {
        // Dropping the recorder first lets go of any hold it still has on the node, before the
        // unmount and the detach below.
        recorder.reset();
        if (!folder.empty() && IsMounted(folder)) {
            Shell("umount '" + folder + "'");
        }
        if (!node.empty()) {
            Shell("losetup -d '" + node + "'");
        }
    }

    rectest::TempDir dir;
    std::string node;
    std::string folder;
    std::shared_ptr<disc::IRecordingService> service;
    std::shared_ptr<disc::IRecorder> recorder;
};

TEST_F(MountedMediumTest, MountPointFollowsTheDeviceNode) {
    std::vector<std::wstring> paths;
    ASSERT_EQ(recorder->GetVolumePathNames(paths), S_OK);
    // The device node comes first, followed by each mount folder of the medium.
    EXPECT_EQ(paths, (std::vector<std::wstring>{platform::from_utf8(node), platform::from_utf8(folder)}));
}

TEST_F(MountedMediumTest, ForcedAccessUnmountsTheMediumAndHoldsTheDevice) {
    // A plain request meets the mount and is refused as locked. The mount check below shows that
    // nothing was unmounted.
    EXPECT_EQ(recorder->AcquireExclusiveAccess(false, L"ZiZ"), disc::E_IMAPI_RECORDER_LOCKED);
    EXPECT_TRUE(IsMounted(folder)) << "without force the mount stays";

    ASSERT_EQ(recorder->AcquireExclusiveAccess(true, L"ZiZ"), S_OK);
    EXPECT_FALSE(IsMounted(folder));
    // On Linux, opening a block device with O_EXCL and no O_CREAT fails while another user holds
    // it exclusively.
    const int other = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_LT(other, 0) << "another exclusive user is kept off";
    if (other >= 0) {
        ::close(other);
    }
    // The held device cannot be mounted again, even over the same folder.
    EXPECT_FALSE(Shell("mount '" + node + "' '" + folder + "'")) << "and so is a new mount";

    ASSERT_EQ(recorder->ReleaseExclusiveAccess(), S_OK);
    // After the release, nothing holds the node any more, so an exclusive open succeeds.
    const int after = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_GE(after, 0);
    if (after >= 0) {
        ::close(after);
    }
}

TEST_F(MountedMediumTest, MediumInUseIsNotTakenEvenByForce) {
    // A file open on the mounted file system makes it busy, so the forced unmount fails. The
    // request returns locked and the mount remains.
    const int busy = ::open((folder + "/open.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(busy, 0);
    EXPECT_EQ(recorder->AcquireExclusiveAccess(true, L"ZiZ"), disc::E_IMAPI_RECORDER_LOCKED);
    EXPECT_TRUE(IsMounted(folder));
    ::close(busy);
}

} // namespace
