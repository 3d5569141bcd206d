#include "rescue/file_helpers.h"

#include "base/cv_error.h"
#include "base/trace.h"
#include "platform/last_error.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace resq {
namespace {

constexpr std::uint64_t write_chunk = 0x1000000;

// Traces the failing call and raises the thread's last error as an HRESULT.
[[noreturn]] void raise_last_error(const wchar_t* function, const wchar_t* call, const std::wstring& path,
                                   int line) {
    DWORD code = GetLastError();
    if (code == ERROR_SUCCESS)
        code = ERROR_GEN_FAILURE;
    const DWORD hr = HRESULT_FROM_WIN32(code);
    TraceMessage(CvBase::TRACE_WARNING, function, L"%s(%s), 0x%08X", call, path.c_str(), hr);
    CvBase::RaiseError(hr, CV_WFILE, line, function);
}

// Both opens lock the whole file: the exclusive share mode the callers rely on.
bool lock_exclusively(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            SetLastError(ERROR_SHARING_VIOLATION);
        else
            platform::set_last_error_from_errno();
        return false;
    }
    return true;
}

int open_retrying(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

file_handle_t& file_handle_t::operator=(file_handle_t&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

int file_handle_t::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void file_handle_t::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

void open_file_read(const std::wstring& path, file_handle_t& file) {
    constexpr const wchar_t* function = L"resq::open_file_read";
    file_handle_t handle(open_retrying(platform::to_utf8(path), O_RDONLY | O_CLOEXEC, 0));
    if (!handle.valid()) {
        platform::set_last_error_from_errno();
        raise_last_error(function, L"CreateFile", path, __LINE__);
    }
    struct stat info {};
    if (::fstat(handle.get(), &info) != 0) {
        platform::set_last_error_from_errno();
        raise_last_error(function, L"CreateFile", path, __LINE__);
    }
    // A folder is not a file to read.
    if (S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        raise_last_error(function, L"CreateFile", path, __LINE__);
    }
    if (!lock_exclusively(handle.get()))
        raise_last_error(function, L"CreateFile", path, __LINE__);
    file = std::move(handle);
}

void open_file_write(const std::wstring& path, file_handle_t& file) {
    constexpr const wchar_t* function = L"resq::open_file_write";
    // Truncation waits for the lock, so a file someone else holds keeps its contents.
    file_handle_t handle(open_retrying(platform::to_utf8(path), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                                       S_IRUSR | S_IWUSR));
    if (!handle.valid()) {
        platform::set_last_error_from_errno();
        raise_last_error(function, L"CreateFile", path, __LINE__);
    }
    if (!lock_exclusively(handle.get()))
        raise_last_error(function, L"CreateFile", path, __LINE__);
    struct stat info {};
    if (::fstat(handle.get(), &info) != 0 || (S_ISREG(info.st_mode) && ::ftruncate(handle.get(), 0) != 0)) {
        platform::set_last_error_from_errno();
        raise_last_error(function, L"CreateFile", path, __LINE__);
    }
    file = std::move(handle);
}

std::uint64_t file_size(const std::wstring& path, const file_handle_t& file) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        platform::set_last_error_from_errno();
        raise_last_error(L"resq::file_size", L"GetFileSize", path, __LINE__);
    }
    return static_cast<std::uint64_t>(info.st_size);
}

std::uint32_t read_file(const std::wstring& path, const file_handle_t& file, void* buffer,
                        std::uint32_t count) {
    // The kernel may hand out less than asked (it caps single transfers near 2 GiB); a disk
    // file read ends early only at its end.
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(file.get(), out + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            platform::set_last_error_from_errno();
            raise_last_error(L"resq::read_file", L"ReadFile", path, __LINE__);
        }
        if (n == 0)
            break;
        done += static_cast<std::uint32_t>(n);
    }
    return done;
}

void read_file(const std::wstring& path, std::vector<std::uint8_t>& data) {
    file_handle_t file;
    open_file_read(path, file);
    const std::uint64_t size = file_size(path, file);
    const auto request = static_cast<std::uint32_t>(size);
    // One request carries 32 bits; a larger file can never be read whole, so it fails without
    // first allocating memory for all of it.
    if (request != size) {
        TraceMessage(CvBase::TRACE_WARNING, L"resq::read_file", L"Data size: %lu, read: %lu", request, 0u);
        CV_RAISE(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), L"resq::read_file");
    }
    data.resize(static_cast<std::size_t>(size));
    const std::uint32_t read = read_file(path, file, data.data(), request);
    if (read != data.size()) {
        TraceMessage(CvBase::TRACE_WARNING, L"resq::read_file", L"Data size: %lu, read: %lu", request, read);
        CV_RAISE(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), L"resq::read_file");
    }
}

void write_file(const std::wstring& path, const void* data, std::uint64_t count) {
    constexpr const wchar_t* function = L"resq::write_file";
    file_handle_t file;
    open_file_write(path, file);
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::uint64_t remaining = count;
    while (remaining != 0) {
        const std::uint64_t chunk = std::min(remaining, write_chunk);
        // One request per chunk; the kernel may take it in parts (a full disk reports the
        // error on the part that no longer fits).
        std::uint64_t done = 0;
        while (done < chunk) {
            const ssize_t n = ::write(file.get(), in + done, chunk - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = ENOSPC;
                platform::set_last_error_from_errno();
                raise_last_error(function, L"WriteFile", path, __LINE__);
            }
            done += static_cast<std::uint64_t>(n);
        }
        in += chunk;
        remaining -= chunk;
    }
    // Data the file system could not store may only show up when the file is closed.
    if (::close(file.release()) != 0) {
        platform::set_last_error_from_errno();
        raise_last_error(function, L"CloseHandle", path, __LINE__);
    }
}

} // namespace resq
