// The mastering service on libisofs.
#include "rescue/iso_master.h"

#include "base/trace.h"
#include "platform/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/types.h>
// The image stream is read directly, without libburn.
#define LIBISOFS_WITHOUT_LIBBURN 1
#include <libisofs/libisofs.h>

namespace fsi {
namespace {

// Used with LIBISO_HIDE_BUT_WRITE for the boot files and alone for the boot catalog, so neither
// shows in the directory trees while the boot files' content is still written.
constexpr int hide_everywhere = LIBISO_HIDE_ON_RR | LIBISO_HIDE_ON_JOLIET | LIBISO_HIDE_ON_1999 |
                                LIBISO_HIDE_ON_HFSPLUS | LIBISO_HIDE_ON_FAT;
constexpr std::size_t max_boot_entries = 32;
// El Torito counts its load size in 512-byte sectors, whatever the image's block size.
constexpr std::uint64_t el_torito_sector = 512;

// Moves the library's queued messages (warnings and worse) to the trace.
void trace_library_messages(const wchar_t* function) {
    // The library asks for at least 80 bytes of severity text and 4096 of message text.
    char severity[80];
    char text[4096];
    int code = 0;
    int image = 0;
    // Each call removes one queued message of severity WARNING or above; the loop ends once the
    // queue is empty.
    while (iso_obtain_msgs(const_cast<char*>("WARNING"), &code, &image, text, severity) > 0)
        TraceMessage(CvBase::TRACE_WARNING, function, L"libisofs %S: %S (0x%08X)", severity, text,
                     DWORD(code));
}

// Traces a failed library call with the library's text for the result, then its queue.
DWORD library_failure(const wchar_t* function, const wchar_t* call, int result) {
    TraceMessage(CvBase::TRACE_WARNING, function, L"%s(), 0x%08X: %S", call, DWORD(result),
                 iso_error_to_msg(result));
    trace_library_messages(function);
    // The library's own code is only traced; callers get E_OUTOFMEMORY for its out-of-memory
    // result and E_FAIL for any other.
    return DWORD(result) == DWORD(ISO_OUT_OF_MEM) ? E_OUTOFMEMORY : E_FAIL;
}

// Initialises the library once for the process. Texts are handed over in UTF-8.
DWORD library_ready(const wchar_t* function) {
    static std::once_flag once;
    // Remembers the init result: a failed init is not retried, and every later call reports it
    // again as a failure.
    static int result = 0;
    std::call_once(once, [] {
        result = iso_init();
        if (result < 0)
            return;
        // Messages are queued for the trace; the library prints nothing itself.
        iso_set_msgs_severities(const_cast<char*>("WARNING"), const_cast<char*>("NEVER"),
                                const_cast<char*>("libisofs : "));
        // Matches the UTF-8 that put_volume_name stores for the volume name.
        iso_set_local_charset(const_cast<char*>("UTF-8"), 0);
    });
    return result < 0 ? library_failure(function, L"iso_init", result) : S_OK;
}

// Keeps the library's memory stream for the image and reads the same bytes directly, so the bytes
// live as long as any reference to that stream.
class memory_stream_t : public stream_t {
public:
    memory_stream_t(IsoStream* stream, const std::uint8_t* bytes, std::size_t size)
        : stream_(stream), bytes_(bytes), size_(size) {}
    ~memory_stream_t() override { iso_stream_unref(stream_); }
    memory_stream_t(const memory_stream_t&) = delete;
    memory_stream_t& operator=(const memory_stream_t&) = delete;

    std::uint64_t size() const override { return size_; }
    DWORD read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
        // With 100 bytes, position 90 and a count of 4096, done is 10; at the end done is 0 and
        // the result is still S_OK.
        done = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, size_ - position_));
        std::memcpy(buffer, bytes_ + position_, done);
        position_ += done;
        return S_OK;
    }
    // A new reference for the image that takes the stream as file content.
    IsoStream* library_stream() const {
        // The image takes this reference over when it adds the file; create_result_image drops it
        // again if that fails.
        iso_stream_ref(stream_);
        return stream_;
    }

private:
    IsoStream* stream_;         // owns the bytes
    const std::uint8_t* bytes_; // the stream's bytes, read here without going through it
    std::size_t size_;
    std::size_t position_ = 0;
};

// One mastering run: the image and the generator the stream reads from.
struct session_t {
    IsoImage* image = nullptr;
    burn_source* source = nullptr;
    std::uint64_t size = 0;
    bool finished = false;

    // The session is shared by the result and its stream, so this runs when the last of them goes.
    // The generator is cancelled before its data is freed, and the image is released only after
    // the source built from it.
    ~session_t() {
        if (source) {
            // Ends the generator thread when the stream was not read to its end.
            if (!finished && source->cancel)
                source->cancel(source);
            source->free_data(source);
            std::free(source);
        }
        if (image)
            iso_image_unref(image);
        trace_library_messages(L"fsi::result_image_t");
    }
};

class image_stream_t : public stream_t {
public:
    explicit image_stream_t(std::shared_ptr<session_t> session) : session_(std::move(session)) {}

    std::uint64_t size() const override { return session_->size; }
    DWORD read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
        constexpr const wchar_t* function = L"fsi::image_stream_t::read";
        done = 0;
        // Below one block nothing could be read, so the request is refused until the end is
        // reached; after it, any count returns S_OK with done 0, the end signal.
        if (count < block_size && !session_->finished)
            return E_INVALIDARG;
        auto* out = static_cast<unsigned char*>(buffer);
        // The generator hands out whole blocks; a larger request may lose a partial last one.
        while (!session_->finished && count - done >= block_size) {
            const int got = session_->source->read_xt(session_->source, out + done, int(block_size));
            if (got < 0)
                return library_failure(function, L"read_xt", got);
            // A read of 0 is the end of the image: later reads return at once.
            if (got == 0) {
                session_->finished = true;
                trace_library_messages(function);
                break;
            }
            done += std::uint32_t(got);
        }
        return S_OK;
    }

private:
    std::shared_ptr<session_t> session_;
};

class libisofs_result_t : public result_image_t {
public:
    explicit libisofs_result_t(std::shared_ptr<session_t> session) : session_(std::move(session)) {}

    // The generator can be read through only once, so the stream is handed out once; a second
    // request gets E_UNEXPECTED.
    DWORD get_image_stream(std::shared_ptr<stream_t>& stream) override {
        if (taken_)
            return E_UNEXPECTED;
        taken_ = true;
        stream = std::make_shared<image_stream_t>(session_);
        return S_OK;
    }
    std::uint64_t total_blocks() const override { return session_->size / block_size; }

private:
    std::shared_ptr<session_t> session_;
    bool taken_ = false;
};

struct write_opts_deleter {
    void operator()(IsoWriteOpts* opts) const { iso_write_opts_free(opts); }
};

} // namespace

std::shared_ptr<stream_t> create_memory_stream(const void* data, std::size_t size) {
    // An empty input still gets a one-byte buffer, so a null pointer means only that malloc
    // failed.
    malloc_buffer_t bytes(static_cast<std::uint8_t*>(std::malloc(size ? size : 1)));
    if (!bytes)
        return {};
    if (size)
        std::memcpy(bytes.get(), data, size);
    return create_memory_stream(std::move(bytes), size);
}

std::shared_ptr<stream_t> create_memory_stream(malloc_buffer_t bytes, std::size_t size) {
    if (!bytes || FAILED(library_ready(L"fsi::create_memory_stream")))
        return {};
    IsoStream* stream = nullptr;
    const int result = iso_memory_stream_new(bytes.get(), size, &stream);
    if (result < 0) {
        library_failure(L"fsi::create_memory_stream", L"iso_memory_stream_new", result);
        return {};
    }
    // The library's stream frees the bytes now.
    const std::uint8_t* view = bytes.release();
    return std::make_shared<memory_stream_t>(stream, view, size);
}

DWORD boot_options_t::assign_boot_image(const std::shared_ptr<stream_t>& stream) {
    // create_result_image casts the boot image to memory_stream_t to get its library stream, so
    // any other stream type is refused here, as is an empty one.
    if (!dynamic_cast<const memory_stream_t*>(stream.get()) || stream->size() == 0)
        return E_INVALIDARG;
    image_ = stream;
    return S_OK;
}

DWORD boot_options_t::set_platform_id(BYTE platform) {
    platform_ = platform;
    return S_OK;
}

DWORD boot_options_t::set_emulation(DWORD emulation) {
    // Only no emulation is supported, matching ELTORITO_NO_EMUL in create_result_image.
    if (emulation != EmulationNone)
        return E_NOTIMPL;
    emulation_ = emulation;
    return S_OK;
}

DWORD file_system_image_t::choose_image_defaults_for_media_type(DWORD media_type) {
    if (media_type != IMAPI_MEDIA_TYPE_DISK)
        return E_INVALIDARG;
    file_systems_ = FsiFileSystemISO9660 | FsiFileSystemJoliet;
    return S_OK;
}

DWORD file_system_image_t::put_file_systems_to_create(DWORD file_systems) {
    // Checked first: any set containing UDF is not implemented. Otherwise ISO 9660 is required,
    // Joliet optional and any other bit invalid; Joliet alone gives E_INVALIDARG.
    if (file_systems & FsiFileSystemUDF)
        return E_NOTIMPL;
    if (!(file_systems & FsiFileSystemISO9660) ||
        (file_systems & ~DWORD(FsiFileSystemISO9660 | FsiFileSystemJoliet)))
        return E_INVALIDARG;
    file_systems_ = file_systems;
    return S_OK;
}

DWORD file_system_image_t::put_volume_name(const std::wstring& name) {
    if (name.size() > max_volume_name)
        return E_INVALIDARG;
    for (const wchar_t c : name) {
        // Joliet holds UCS-2: control characters and characters beyond the BMP do not fit.
        if (c < 0x20 || c == 0x7F || c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF))
            return E_INVALIDARG;
    }
    volume_name_ = platform::to_utf8(name);
    return S_OK;
}

DWORD file_system_image_t::put_boot_image_options(std::vector<std::shared_ptr<boot_options_t>> options) {
    if (options.size() > max_boot_entries)
        return E_INVALIDARG;
    // Every entry is checked before any is stored, so a refused list leaves the previous options.
    for (const auto& option : options) {
        if (!option || !option->boot_image())
            return E_INVALIDARG;
    }
    boot_options_ = std::move(options);
    return S_OK;
}

DWORD file_system_image_t::create_result_image(std::shared_ptr<result_image_t>& result) {
    constexpr const wchar_t* function = L"fsi::file_system_image_t::create_result_image";
    if (const DWORD ready = library_ready(function); FAILED(ready))
        return ready;
    // At least one boot entry is required: the image has no other content.
    if (boot_options_.empty())
        return E_UNEXPECTED;

    // Every early return from here on frees what was built so far through the session's
    // destructor.
    auto session = std::make_shared<session_t>();
    int r = iso_image_new(volume_name_.c_str(), &session->image);
    if (r < 0)
        return library_failure(function, L"iso_image_new", r);
    IsoDir* root = iso_image_get_root(session->image);

    for (std::size_t index = 0; index < boot_options_.size(); ++index) {
        const boot_options_t& option = *boot_options_[index];
        const auto& stream = static_cast<const memory_stream_t&>(*option.boot_image());
        // The boot image needs a file node to be written; it is hidden from every tree.
        const std::string name = "boot" + std::to_string(index) + ".img";
        IsoStream* content = stream.library_stream();
        IsoFile* file = nullptr;
        // Entries become boot0.img, boot1.img and so on in the root, the paths the boot entries
        // below refer to.
        r = iso_image_add_new_file(session->image, root, name.c_str(), content, &file);
        if (r < 0) {
            iso_stream_unref(content);
            return library_failure(function, L"iso_image_add_new_file", r);
        }
        iso_node_set_hidden(reinterpret_cast<IsoNode*>(file), hide_everywhere | LIBISO_HIDE_BUT_WRITE);

        ElToritoBootImage* boot = nullptr;
        const std::string path = "/" + name;
        // The first entry creates the boot catalog /boot.cat with its default entry; each later
        // one is added to that catalog.
        r = index == 0
                ? iso_image_set_boot_image(session->image, path.c_str(), ELTORITO_NO_EMUL, "/boot.cat", &boot)
                : iso_image_add_boot_image(session->image, path.c_str(), ELTORITO_NO_EMUL, 0, &boot);
        if (r < 0)
            return library_failure(function, L"iso_image_set_boot_image", r);
        r = el_torito_set_boot_platform_id(boot, option.platform_id());
        if (r <= 0)
            return library_failure(function, L"el_torito_set_boot_platform_id", r);
        // The sector count is 16 bits wide. A larger image gets 0, which firmware reads as
        // "up to the end of the volume": the boot image is the last thing on it.
        const std::uint64_t sectors = (stream.size() + el_torito_sector - 1) / el_torito_sector;
        // A 40 MiB EFI FAT image is 81920 sectors, more than 65535, so it gets 0.
        el_torito_set_load_size(boot, sectors <= 0xFFFF ? static_cast<short>(sectors) : short(0));
    }
    // Hides the catalog from the trees too, leaving them empty.
    r = iso_image_set_boot_catalog_hidden(session->image, hide_everywhere);
    if (r < 0)
        return library_failure(function, L"iso_image_set_boot_catalog_hidden", r);

    IsoWriteOpts* raw_opts = nullptr;
    r = iso_write_opts_new(&raw_opts, 0);
    if (r < 0)
        return library_failure(function, L"iso_write_opts_new", r);
    const std::unique_ptr<IsoWriteOpts, write_opts_deleter> opts(raw_opts);
    iso_write_opts_set_joliet(opts.get(), (file_systems_ & FsiFileSystemJoliet) ? 1 : 0);
    // The volume name is written as given, not mapped to upper case and underscores.
    iso_write_opts_set_relaxed_vol_atts(opts.get(), 1);

    r = iso_image_create_burn_source(session->image, opts.get(), &session->source);
    if (r < 0) {
        // Cleared so the session's destructor does not cancel or free a source that was never
        // made.
        session->source = nullptr;
        return library_failure(function, L"iso_image_create_burn_source", r);
    }
    // The total image size is known before any byte is generated, so size() and total_blocks()
    // work before reading.
    session->size = static_cast<std::uint64_t>(session->source->get_size(session->source));
    result = std::make_shared<libisofs_result_t>(std::move(session));
    return S_OK;
}

} // namespace fsi
