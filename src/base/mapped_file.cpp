// CWin32MappedFile: a file mapping and one view of it, over mmap.
#include "base/cv_error.h"
#include "base/win32_objects.h"
#include "platform/last_error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CvBase {
namespace {

constexpr wchar_t kMapEx[] = L"CvBase::CWin32MappedFile::Map_Ex";
// An empty file cannot be mapped as a whole.
constexpr DWORD ERROR_FILE_INVALID = 1006;

// Also stores the code as the last error before raising; the caller passes its own __LINE__, so
// File and Line point at the failing check.
[[noreturn]] void RaiseMapError(DWORD code, int line) {
    SetLastError(code);
    RaiseError(code, CV_WFILE, line, kMapEx);
}

// MapView reports failures this way, through the last error and a null return, whereas Map_Ex
// raises.
void FailView(DWORD code) {
    SetLastError(code);
}

} // namespace

CWin32MappedFile::~CWin32MappedFile() {
    Unmap();
}

void CWin32MappedFile::Close() {
    Unmap();
    CWin32File::Close();
}

void CWin32MappedFile::Map_Ex(DWORD protection, std::uint64_t maxSize, const wchar_t* mappingName,
                              const SECURITY_ATTRIBUTES* /*security*/) {
    // Named mappings are not available over mmap.
    if (mappingName != nullptr) {
        RaiseMapError(ERROR_NOT_SUPPORTED, __LINE__);
    }
    if (protection != PAGE_READONLY && protection != PAGE_READWRITE && protection != PAGE_WRITECOPY) {
        RaiseMapError(ERROR_INVALID_PARAMETER, __LINE__);
    }
    struct stat st {};
    const int mode = fcntl(handle_, F_GETFL);
    if (mode < 0 || fstat(handle_, &st) != 0) {
        RaiseMapError(platform::win32_from_errno(errno), __LINE__);
    }
    // Every protection needs a readable descriptor, and PAGE_READWRITE also needs a writable one.
    // PAGE_WRITECOPY needs only read access, because its views are private.
    const bool writable = (mode & O_ACCMODE) != O_RDONLY;
    const bool readable = (mode & O_ACCMODE) != O_WRONLY;
    if (!readable || (protection == PAGE_READWRITE && !writable)) {
        RaiseMapError(ERROR_ACCESS_DENIED, __LINE__);
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    // maxSize 0 takes the file's size: a 4096-byte file gives 4096. A maxSize of 8192 on that file
    // is accepted only with PAGE_READWRITE, and the file then grows to 8192 below.
    const std::uint64_t size = maxSize != 0 ? maxSize : fileSize;
    if (size == 0) {
        RaiseMapError(ERROR_FILE_INVALID, __LINE__);
    }
    if (size > fileSize) {
        // Only a writable mapping may grow its file.
        if (protection != PAGE_READWRITE) {
            RaiseMapError(ERROR_ACCESS_DENIED, __LINE__);
        }
        if (ftruncate(handle_, static_cast<off_t>(size)) != 0) {
            RaiseMapError(platform::win32_from_errno(errno), __LINE__);
        }
    }
    // The mapping is a descriptor of its own, apart from handle_, closed by Unmap and closed on
    // exec.
    const int mapping = fcntl(handle_, F_DUPFD_CLOEXEC, 0);
    if (mapping < 0) {
        RaiseMapError(platform::win32_from_errno(errno), __LINE__);
    }
    // Mapping again replaces the earlier descriptor; a view that is already mapped stays in place.
    if (mapping_ != INVALID_HANDLE_VALUE) {
        close(mapping_);
    }
    mapping_ = mapping;
    protection_ = protection;
    mappingSize_ = size;
}

void* CWin32MappedFile::MapView(DWORD access, std::uint64_t offset, std::size_t count) {
    // Only one view exists at a time: the previous view's pointer is invalid after this call, even
    // when the call fails.
    UnmapView();
    if (mapping_ == INVALID_HANDLE_VALUE) {
        FailView(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // offset < mappingSize_ is checked first, so mappingSize_ - offset cannot wrap. A count of 0
    // means up to the end: a mapping of 4096 with offset 1000 gives 3096.
    if (offset >= mappingSize_ || (count != 0 && count > mappingSize_ - offset)) {
        FailView(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (count == 0) {
        count = static_cast<std::size_t>(mappingSize_ - offset);
    }
    int prot = PROT_READ;
    int flags = MAP_SHARED;
    // FILE_MAP_COPY is matched exactly and gives a private writable view whose writes never reach
    // the file. Otherwise a write bit needs a PAGE_READWRITE mapping, and a request with neither
    // the write nor the read bit is rejected.
    if (access == FILE_MAP_COPY) {
        prot |= PROT_WRITE;
        flags = MAP_PRIVATE;
    } else if (access & FILE_MAP_WRITE) {
        if (protection_ != PAGE_READWRITE) {
            FailView(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        prot |= PROT_WRITE;
    } else if (!(access & FILE_MAP_READ)) {
        FailView(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // mmap itself rejects an offset that is not a multiple of the page size; that failure arrives
    // as the last error taken from errno.
    void* view = mmap(nullptr, count, prot, flags, mapping_, static_cast<off_t>(offset));
    if (view == MAP_FAILED) {
        platform::set_last_error_from_errno();
        return nullptr;
    }
    view_ = view;
    viewSize_ = count;
    return view_;
}

void CWin32MappedFile::UnmapView() {
    if (view_ != nullptr) {
        munmap(view_, viewSize_);
        view_ = nullptr;
        viewSize_ = 0;
    }
}

void CWin32MappedFile::Unmap() {
    UnmapView();
    if (mapping_ != INVALID_HANDLE_VALUE) {
        close(mapping_);
        mapping_ = INVALID_HANDLE_VALUE;
    }
    // Zeroed so the size starts afresh at the next Map_Ex; MapView is already refused by the
    // invalid mapping.
    mappingSize_ = 0;
}

} // namespace CvBase
