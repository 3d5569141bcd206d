// Real block devices for the end-to-end tests: a loop device over a sparse file with a partition
// table, a mounted file system and a process that keeps a mount busy. Each undoes itself.
#pragma once
#include "sysfs_fixture.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace usbtest {

// Empty when loop devices can be used here, else why not (for GTEST_SKIP).
std::string LoopDevicesUnavailable();

// Runs a shell command; true when it exits with 0.
bool Shell(const std::string& command);

class LoopDevice {
public:
    // A file of `size` bytes partitioned by the sfdisk `script` (none when empty), attached with
    // partition scanning; partition nodes are added with partx where the kernel does not do it.
    LoopDevice(std::uint64_t size, const std::string& script, unsigned sectorSize = 512);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool Ok() const { return !path_.empty(); }
    const std::string& Path() const { return path_; } // "/dev/loop7"
    std::string Name() const;                         // "loop7"
    std::string Partition(int number) const;          // "/dev/loop7p2"
    const std::string& File() const { return file_; }
    // Detaches and attaches the same file again: same node, new disk sequence number.
    bool Reattach();

    std::vector<std::uint8_t> Read(std::uint64_t offset, std::size_t size) const;

private:
    TempDir dir_;
    std::string file_;
    std::string path_;
};

class MountedFileSystem {
public:
    MountedFileSystem(const std::string& device, const std::string& folder);
    ~MountedFileSystem();
    MountedFileSystem(const MountedFileSystem&) = delete;
    MountedFileSystem& operator=(const MountedFileSystem&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Folder() const { return folder_; }
    bool IsMounted() const;

private:
    std::string folder_;
    bool ok_ = false;
};

// A child process whose working folder is `folder`, until the object goes.
class BusyProcess {
public:
    explicit BusyProcess(const std::string& folder);
    ~BusyProcess();
    BusyProcess(const BusyProcess&) = delete;
    BusyProcess& operator=(const BusyProcess&) = delete;

private:
    pid_t pid_ = -1;
};

} // namespace usbtest
