// Scope owners of system resources that turn failures into CCvError: files and file mappings,
// registry keys, an owned wide-character buffer, the thread's COM apartment, and two path
// helpers.
//
// Files keep the Windows call shapes: Open_Ex takes GENERIC_* access, a creation disposition and
// FILE_SHARE_* bits. A handle is a file descriptor. Sharing is enforced among the opens that go
// through CWin32File (in this process and others) with advisory whole-file locks: an open with
// share mode 0 takes an exclusive lock and fails with 32 (ERROR_SHARING_VIOLATION) while
// another open holds the file; any other share mode takes a shared lock, which only an
// exclusive holder refuses. Programs that do not lock are not kept out.
#pragma once
#include "platform/registry.h"
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace CvBase {

using HANDLE = int;
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;

struct SECURITY_ATTRIBUTES {
    DWORD nLength = 0;
    void* lpSecurityDescriptor = nullptr;
    BOOL bInheritHandle = 0;
};

} // namespace CvBase

// Access rights.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD GENERIC_ALL = 0x10000000u;
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
// Sharing.
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;
// Creation dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
// Flags and attributes (others are accepted and have no effect).
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u; // O_DSYNC
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;  // O_DIRECT
// Page protection of a mapping, access of a view.
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD PAGE_WRITECOPY = 0x08;
inline constexpr DWORD FILE_MAP_COPY = 0x0001;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001Fu;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

namespace CvBase {

class CWin32Handle {
public:
    explicit CWin32Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    virtual ~CWin32Handle();
    CWin32Handle(const CWin32Handle&) = delete;
    CWin32Handle& operator=(const CWin32Handle&) = delete;

    virtual void Attach(HANDLE handle);
    // Gives the handle up without closing it.
    virtual HANDLE Detach();
    virtual HANDLE GetWin32Handle() { return handle_; }
    virtual HANDLE GetNativeHandle() { return handle_; }
    virtual bool IsValid() { return handle_ != INVALID_HANDLE_VALUE; }
    virtual bool IsOpen() { return IsValid(); }
    // Closes a valid handle (whether owned or not).
    virtual void Close();
    virtual void Nop() {}

protected:
    HANDLE handle_;
    std::wstring name_;
    bool ownsHandle_ = true;
};

class CWin32File : public CWin32Handle {
public:
    explicit CWin32File(HANDLE handle = INVALID_HANDLE_VALUE) : CWin32Handle(handle) {}
    ~CWin32File() override;

    // Opens `name` (UTF-8 on disk). Dispositions that may create the file never follow a
    // symbolic link at the last component and create it with mode 0600. Raises the Win32 code
    // of the failure (32 for a sharing conflict), "CvBase::CWin32File::Open_Ex".
    void Open_Ex(const wchar_t* name, DWORD access, DWORD disposition, DWORD share,
                 const SECURITY_ATTRIBUTES* security = nullptr, DWORD flags = FILE_ATTRIBUTE_NORMAL,
                 HANDLE templateFile = INVALID_HANDLE_VALUE);
    // Reads exactly `count` bytes; fewer raise 38 (ERROR_HANDLE_EOF), "CvBase::CWin32File::Read_Ex".
    void Read_Ex(void* buffer, DWORD count);
    // Low 32 bits of the size, the high ones in *high; INVALID_FILE_SIZE with the last error set
    // on failure. Raises nothing.
    DWORD GetSize(DWORD* high = nullptr);
    const std::wstring& GetName() const { return name_; }
};

class CWin32MappedFile : public CWin32File {
public:
    CWin32MappedFile() = default;
    // Releases the view and the mapping too.
    ~CWin32MappedFile() override;

    // Unmaps, closes the mapping, then the file.
    void Close() override;
    // Makes the mapping: size 0 maps the whole file; a larger size with PAGE_READWRITE grows the
    // file. Named mappings are not supported (50). Raises "CvBase::CWin32MappedFile::Map_Ex".
    void Map_Ex(DWORD protection, std::uint64_t maxSize, const wchar_t* mappingName = nullptr,
                const SECURITY_ATTRIBUTES* security = nullptr);
    // Maps `count` bytes at `offset` (a multiple of the page size; count 0: to the end of the
    // mapping), replacing the current view. Null with the last error set on failure.
    void* MapView(DWORD access, std::uint64_t offset, std::size_t count);
    // Releases the view and the mapping; the file stays open.
    void Unmap();
    void* GetView() const { return view_; }

private:
    void UnmapView();

    void* view_ = nullptr;
    HANDLE mapping_ = INVALID_HANDLE_VALUE;
    DWORD protection_ = 0;
    std::uint64_t mappingSize_ = 0;
    std::size_t viewSize_ = 0;
};

// A registry key; failures are offered to OnError, which may ask for another try.
class CRegistryKey {
public:
    enum Operation { CreateKey = 3, OpenKey = 4, CloseKey = 5, QueryValueOp = 6 };

    struct Value {
        std::wstring name;
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
    };

    // 0 none, 1 HKCR, 2 HKCU, 3 HKLM, 4 HKU, 5 HKCC, 6 HKDD, else none.
    explicit CRegistryKey(int root = 0);
    virtual ~CRegistryKey();
    CRegistryKey(const CRegistryKey&) = delete;
    CRegistryKey& operator=(const CRegistryKey&) = delete;

    // 1: try the failed operation again; anything else gives up. The base gives up (2).
    virtual int OnError(DWORD error, int operation, const std::wstring& path);

    // E_UNEXPECTED when `parent` holds no key, E_INVALIDARG for a null subkey; else the Win32
    // result of creating (`create`) or opening the subkey.
    DWORD Open(CRegistryKey& parent, const wchar_t* subkey, bool create, DWORD access);
    // E_INVALIDARG for a null name or when no key is held.
    DWORD QueryValue(const wchar_t* name, Value& value);
    // The string value up to its first NUL; `defaultValue` when the query failed, the value is
    // not REG_SZ/REG_EXPAND_SZ (never expanded) or empty. Returns QueryValue's result.
    DWORD QueryString(const wchar_t* name, std::wstring& value, const std::wstring& defaultValue);
    void Close();

    HKEY GetKey() const { return key_; }
    const std::wstring& GetPath() const { return path_; }

private:
    HKEY key_ = nullptr;
    SECURITY_ATTRIBUTES security_;
    std::wstring path_;
};

// Raises 14 (not enough memory), "CvBase::CBuffer<wchar_t>::Resize".
[[noreturn]] void RaiseBufferAllocationFailure();

template <typename T> class CBuffer {
public:
    explicit CBuffer(std::uint64_t count = 0) { Resize(count); }
    virtual ~CBuffer() { delete[] data; }
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    // Drops the contents; then `count` zeroed elements (none for 0).
    void Resize(std::uint64_t count) {
        delete[] data;
        data = nullptr;
        size = 0;
        if (count == 0) {
            return;
        }
        if (count > SIZE_MAX / sizeof(T)) {
            RaiseBufferAllocationFailure();
        }
        data = new (std::nothrow) T[static_cast<std::size_t>(count)]();
        if (data == nullptr) {
            RaiseBufferAllocationFailure();
        }
        size = count;
    }
    std::uint64_t GetSize() const { return size; }

    std::uint64_t size = 0;
    T* data = nullptr;
};

} // namespace CvBase

namespace Com {

// Joins the calling thread to a COM apartment for the life of the object.
class CInitializeThread {
public:
    // Raises the HRESULT of a failed initialisation ("Com::CInitializeThread::CInitializeThread");
    // a thread already in the other model keeps it and is not raised for.
    explicit CInitializeThread(DWORD flags);
    ~CInitializeThread();
    CInitializeThread(const CInitializeThread&) = delete;
    CInitializeThread& operator=(const CInitializeThread&) = delete;

    bool IsInitialized() const { return initialized_; }
    DWORD GetResult() const { return result_; }

private:
    bool initialized_ = false;
    bool mustUninitialize_ = false;
    DWORD result_ = 0;
};

} // namespace Com

// `first` and `second` with exactly one `separator` between them (a null first counts as empty;
// a null second returns first; an empty first returns second).
std::wstring JoinPath(const wchar_t* first, const wchar_t* second, wchar_t separator);
std::wstring JoinPath(const std::wstring& first, const std::wstring& second, wchar_t separator);

enum SystemFolderKind {
    WindowsFolder = 0,      // "/": the root of the system
    SystemFolder = 1,       // "/usr/lib": the system's libraries
    ProgramFilesFolder = 2, // "ProgramFilesDir" of HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion"
    TempFolder = 3,         // the user's private temporary folder (platform::private_temp_folder)
};

// The folder of `kind` joined with `relative` ('/'). Empty for an unknown kind, and when the
// folder cannot be obtained (never a bare relative path).
std::wstring GetSystemFolderPath(int kind, const wchar_t* relative);
