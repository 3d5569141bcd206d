// A made-up machine for the device layer: sysfs, procfs and /dev trees in a temporary folder,
// shaped like the kernel's, with the roots of the layer pointed at them while the object lives.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace usbtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, const std::string& text);

struct FakeDisk {
    std::string name;
    std::string devnum;
    std::uint64_t size = 0; // bytes, a multiple of 512
    std::uint64_t diskSeq = 0;
    bool removable = false;
    bool readOnly = false;
};

struct FakeUsb {
    std::string driver = "usb-storage"; // or "uas"
    std::string port = "1-2";
    std::string vid;
    std::string pid;
    std::string speed = "480";
};

class SysfsFixture {
public:
    SysfsFixture();
    ~SysfsFixture();
    SysfsFixture(const SysfsFixture&) = delete;
    SysfsFixture& operator=(const SysfsFixture&) = delete;

    std::filesystem::path Root() const { return dir_.path(); }
    // A folder under the fixture, created, for mount points.
    std::string Folder(const std::string& name);

    void AddUsbDisk(const FakeDisk& disk, const FakeUsb& usb, const std::string& vendor,
                    const std::string& model);
    void AddAtaDisk(const FakeDisk& disk, const std::string& model);
    void AddNvmeDisk(const FakeDisk& disk, const std::string& model);
    void AddMmcDisk(const FakeDisk& disk, const std::string& type, const std::string& name);
    void AddLoopDisk(const FakeDisk& disk, const std::string& backingFile);
    void AddDmDisk(const FakeDisk& disk, const std::string& dmName, const std::vector<std::string>& slaves);
    void AddPartition(const std::string& disk, const std::string& name, unsigned number,
                      const std::string& devnum, std::uint64_t startSector, std::uint64_t sizeSectors);

    // Appends a line to mountinfo / swaps.
    void Mount(const std::string& devnum, const std::string& source, const std::string& mountPoint,
               const std::string& fsType = "vfat");
    void AddSwap(const std::string& path, const std::string& type = "partition");

private:
    std::filesystem::path Sys() const { return dir_.path() / "sys"; }
    void AddBlock(const FakeDisk& disk, const std::filesystem::path& deviceFolder,
                  const std::string& deviceLink);
    void Flush();

    TempDir dir_;
    int nextHost_ = 2;
    int nextMount_ = 100;
    std::string mountinfo_;
    std::string swaps_;
};

} // namespace usbtest
