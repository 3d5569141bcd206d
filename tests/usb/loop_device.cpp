/*
 * Builds real block devices for end-to-end tests by running losetup, sfdisk, partx and mount
 * through the shell, and forks a child that keeps a folder in use. LoopDevice makes a sparse file
 * in its own TempDir, attaches it and optionally partitions it; path_ is cleared whenever a step
 * fails, and the destructor detaches only a non-empty path. MountedFileSystem unmounts in its
 * destructor only if the mount table still lists its folder. BusyProcess returns from its
 * constructor only after the child has tried to enter the folder.
 */
#include "loop_device.h"

#include "usb/mount_table.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace usbtest {
namespace {

// Returns the command's standard output with trailing newlines and spaces removed, so losetup
// --show yields a bare node path; an empty string comes back when popen fails.
std::string Capture(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 256> chunk;
        while (fgets(chunk.data(), chunk.size(), pipe))
            output += chunk.data();
        pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
}

std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

} // namespace

bool Shell(const std::string& command) {
    // Output is discarded; only the exit status seen by std::system decides the result.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string LoopDevicesUnavailable() {
    if (geteuid() != 0)
        return "needs root";
    if (!Shell("command -v losetup") || !Shell("command -v sfdisk") || !Shell("command -v partx"))
        return "losetup, sfdisk or partx missing";
    if (access("/dev/loop-control", F_OK) != 0)
        return "no /dev/loop-control";
    return {};
}

LoopDevice::LoopDevice(std::uint64_t size, const std::string& script, unsigned sectorSize)
    : file_((dir_.path() / "disk.img").string()) {
    std::ofstream(file_, std::ios::binary).close();
    std::filesystem::resize_file(file_, size);
    // -f picks the first free loop node, -P turns on partition scanning, -b sets the logical
    // sector size and --show prints the chosen node.
    path_ = Capture("losetup -f --show -P -b " + std::to_string(sectorSize) + " " + Quote(file_));
    // Any output not starting with /dev/loop, including nothing at all, leaves path_ empty and
    // Ok() false.
    if (path_.rfind("/dev/loop", 0) != 0) {
        path_.clear();
        return;
    }
    if (script.empty())
        return;
    // Partitioned through the device so the table uses its sector size; the partition nodes are
    // then added explicitly, as kernels without partition parsers do not add them.
    WriteFile(dir_.path() / "script", script);
    // On sfdisk failure, or when partx -a fails and partition 1 does not exist either, the device
    // is detached and path_ cleared; an existing first partition counts as success even if partx
    // -a failed.
    if (!Shell("sfdisk -q --no-reread --no-tell-kernel " + Quote(path_) + " < " +
               Quote((dir_.path() / "script").string())) ||
        !(Shell("partx -a " + Quote(path_)) || std::filesystem::exists(Partition(1)))) {
        Shell("losetup -d " + Quote(path_));
        path_.clear();
    }
}

LoopDevice::~LoopDevice() {
    if (!path_.empty())
        Shell("losetup -d " + Quote(path_));
}

std::string LoopDevice::Name() const {
    // Takes everything after the last slash; for an empty path rfind gives npos, npos + 1 wraps to
    // 0, and the result is empty.
    return path_.substr(path_.rfind('/') + 1);
}

std::string LoopDevice::Partition(int number) const {
    return path_ + "p" + std::to_string(number);
}

bool LoopDevice::Reattach() {
    if (!Shell("losetup -d " + Quote(path_)))
        return false;
    // Detaching is asynchronous while udev still holds the device; try a few times.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // The node path is passed explicitly so Path() stays the same; each try waits 100 ms,
        // giving about 5 seconds in all.
        if (Shell("losetup -P " + Quote(path_) + " " + Quote(file_)))
            return true;
        usleep(100000);
    }
    path_.clear();
    return false;
}

std::vector<std::uint8_t> LoopDevice::Read(std::uint64_t offset, std::size_t size) const {
    std::vector<std::uint8_t> bytes(size);
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t n = pread(fd, bytes.data(), size, static_cast<off_t>(offset));
    close(fd);
    // A short read shrinks the vector to the bytes read, and an error or a read at the end yields
    // an empty vector.
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

MountedFileSystem::MountedFileSystem(const std::string& device, const std::string& folder) : folder_(folder) {
    std::filesystem::create_directories(folder);
    ok_ = Shell("mount " + Quote(device) + " " + Quote(folder));
}

MountedFileSystem::~MountedFileSystem() {
    // A normal unmount is tried first, with a lazy MNT_DETACH unmount as fallback when the folder
    // is still in use.
    if (IsMounted() && umount2(folder_.c_str(), 0) != 0)
        umount2(folder_.c_str(), MNT_DETACH);
}

bool MountedFileSystem::IsMounted() const {
    for (const usb::MountEntry& mount : usb::ReadMountTable())
        if (mount.mountPoint == folder_)
            return true;
    return false;
}

BusyProcess::BusyProcess(const std::string& folder) {
    int ready[2];
    // Without a pipe no child is forked and pid_ stays -1, so the destructor does nothing.
    if (pipe(ready) != 0)
        return;
    pid_ = fork();
    // The child enters the folder, reports '1' or '0' through the pipe, then sleeps until killed.
    if (pid_ == 0) {
        close(ready[0]);
        const char ok = chdir(folder.c_str()) == 0 ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char ok = 0;
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
}

BusyProcess::~BusyProcess() {
    if (pid_ > 0) {
        // SIGKILL ends the paused child, and waitpid reaps it so no zombie is left.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

} // namespace usbtest
