/*
 * Builds the BIOS rescue image in two steps. copy_file first duplicates the installed template to
 * the job's image path with sendfile. Create then maps the copy read-write and passes the whole
 * view to IsoEfiPartitionAddFile, which stores the loader block as TBLCFG.DAT. Failures leave
 * through CvBase::RaiseError with a Win32-style code; errno is first converted by
 * set_last_error_from_errno. GetCurrentFolder derives the default installation folder from the
 * executable's own path.
 */
#include "compose/mbr_iso.h"

#include "base/cv_error.h"
#include "base/win32_objects.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "recording/job_context.h"
#include "rescue/efi_injection.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Function name attached to every error raised while the image is created.
constexpr wchar_t kCreate[] = L"CMbrIso::Create";
constexpr wchar_t kTemplate[] = L"mbr/ziz-rescue.iso";
constexpr wchar_t kLoaderConfigName[] = L"TBLCFG.DAT";

// Converts the current errno into the last error and raises it with the given function and line;
// never returns.
[[noreturn]] void raise_errno(const wchar_t* function, int line) {
    CvBase::RaiseError(platform::set_last_error_from_errno(), CV_WFILE, line, function);
}

// Owns one descriptor and closes it when it goes out of scope, unless released; a negative value
// means none. Copying is deleted so the descriptor is closed only once.
class fd_t {
public:
    explicit fd_t(int fd) : fd_(fd) {}
    ~fd_t() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    fd_t(const fd_t&) = delete;
    fd_t& operator=(const fd_t&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller and leaves -1 behind, so the destructor closes nothing.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Retries an open interrupted by a signal (EINTR). Any other failure returns -1 with errno left
// set.
int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The file copy of the image build: the template must be readable before anything is
// created; an existing target is replaced. A new copy is readable by its owner only.
void copy_file(const std::wstring& from, const std::wstring& to) {
    const std::string source_path = platform::to_utf8(from);
    const std::string target_path = platform::to_utf8(to);
    // The source is opened and examined first, so a missing or unreadable template raises before
    // the target is touched.
    const fd_t source(open_retrying(source_path, O_RDONLY | O_CLOEXEC));
    struct stat source_info {};
    if (source.get() < 0 || ::fstat(source.get(), &source_info) != 0)
        raise_errno(kCreate, __LINE__);
    // A directory can be opened read-only but not copied, so it is refused as access denied.
    if (S_ISDIR(source_info.st_mode))
        CvBase::RaiseError(ERROR_ACCESS_DENIED, CV_WFILE, __LINE__, kCreate);
    // Truncating the target would destroy the template when both name the same file.
    struct stat target_info {};
    // Same device and inode means the same file, even when reached under another name or through a
    // link.
    if (::stat(target_path.c_str(), &target_info) == 0 && target_info.st_dev == source_info.st_dev &&
        target_info.st_ino == source_info.st_ino)
        CvBase::RaiseError(ERROR_SHARING_VIOLATION, CV_WFILE, __LINE__, kCreate);

    // O_TRUNC empties an existing target. O_NOFOLLOW fails if the last path component is a
    // symbolic link. The 0600 mode applies only when the file is new.
    fd_t target(
        open_retrying(target_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
    if (target.get() < 0)
        raise_errno(kCreate, __LINE__);
    // Copies exactly the size fstat reported. sendfile may move fewer bytes than asked, so each
    // call's count is subtracted until none remain.
    off_t remaining = source_info.st_size;
    while (remaining > 0) {
        const ssize_t sent =
            ::sendfile(target.get(), source.get(), nullptr, static_cast<std::size_t>(remaining));
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            raise_errno(kCreate, __LINE__);
        if (sent == 0) {
            // The template shrank while it was copied.
            CvBase::RaiseError(ERROR_HANDLE_EOF, CV_WFILE, __LINE__, kCreate);
        }
        remaining -= sent;
    }
    // The descriptor is released before close, so the destructor does not close it again. close is
    // checked because a write error can first show there.
    if (::close(target.release()) != 0)
        raise_errno(kCreate, __LINE__);
}

} // namespace

std::wstring GetCurrentFolder() {
    // Linux paths are not limited to 260 characters; a cut path would name the wrong folder.
    std::vector<wchar_t> buffer(PATH_MAX + 1);
    // A length that fills the buffer means the path may be cut, so it is treated as failure. A
    // zero error code becomes ERROR_GEN_FAILURE so that something is still raised.
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) {
        DWORD code = GetLastError();
        CvBase::RaiseError(code != 0 ? code : ERROR_GEN_FAILURE, CV_WFILE, __LINE__, L"GetCurrentFolder");
    }
    const std::filesystem::path executable(std::wstring(buffer.data(), length));
    // parent_path drops the executable's name. lexically_normal removes "." and ".." components as
    // text, without consulting the file system.
    return executable.parent_path().lexically_normal().wstring();
}

CMbrIso::CMbrIso(const CRescueConfig& config, std::wstring installFolder)
    : config_(config), installFolder_(std::move(installFolder)) {}

void CMbrIso::Create() {
    const std::wstring templatePath = JoinPath(installFolder_, kTemplate, L'/');
    const std::wstring imagePath = GetContext()->GetImagePath();
    copy_file(templatePath, imagePath);

    CvBase::CWin32MappedFile image;
    image.Open_Ex(imagePath.c_str(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, FILE_ATTRIBUTE_NORMAL,
                  CvBase::INVALID_HANDLE_VALUE);
    DWORD high = 0;
    // INVALID_FILE_SIZE is both the failure value and a possible real low word of the size.
    // Clearing the last error first tells the two apart.
    SetLastError(ERROR_SUCCESS);
    const DWORD size = image.GetSize(&high);
    if (size == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS)
        CvBase::RaiseError(GetLastError(), CV_WFILE, __LINE__, kCreate);
    // A template of 4 GiB or more is not one this program was made for.
    if (high != 0)
        CvBase::RaiseError(ERROR_INVALID_DATA, CV_WFILE, __LINE__, kCreate);
    // With the high word known to be zero, the low word is the whole file, so the mapping and view
    // cover all of it.
    image.Map_Ex(PAGE_READWRITE, size);
    void* view = image.MapView(FILE_MAP_ALL_ACCESS, 0, size);
    if (!view)
        CvBase::RaiseError(GetLastError(), CV_WFILE, __LINE__, kCreate);

    // The loader block is copied into a byte vector to form the span passed with the file name.
    const std::vector<std::uint8_t> loaderConfig(config_.loaderBlock.begin(), config_.loaderBlock.end());
    // Writes the file into the mapped image in place. A failure here raises with the copied
    // template left at imagePath.
    resq::IsoEfiPartitionAddFile(byte_span_t(view, size), kLoaderConfigName, byte_span_t(loaderConfig));
    image.Unmap();
    image.Close();
}
