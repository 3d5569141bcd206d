/*
 * Tests an image mastering layer. file_system_image_t takes media defaults, file systems, a volume
 * name and El Torito boot entries; create_result_image then yields a result whose stream produces
 * the image, and save_stream copies it into a file. boot_entry and master run that sequence end to
 * end, and el_torito_report, iso_tree_names and the volume ID helpers read the output back.
 * FakeStream implements the stream interface over a byte vector with a chosen size claim and an
 * optional failing read, to drive save_stream through short data and errors.
 */
#include "iso_tools.h"
#include "rescue/el_torito.h"
#include "rescue/iso_master.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace rescue_test;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// Each entry boots a memory stream over image, marked for EFI or x86 and using no emulation.
std::shared_ptr<fsi::boot_options_t> boot_entry(const bytes_t& image, BYTE platform) {
    auto options = std::make_shared<fsi::boot_options_t>();
    EXPECT_EQ(options->assign_boot_image(fsi::create_memory_stream(image.data(), image.size())), S_OK);
    EXPECT_EQ(options->set_platform_id(platform), S_OK);
    EXPECT_EQ(options->set_emulation(fsi::EmulationNone), S_OK);
    return options;
}

// Masters the boot images into `path` through the whole sequence of calls.
void master(const std::vector<std::pair<bytes_t, BYTE>>& images, const fs::path& path,
            DWORD file_systems = fsi::FsiFileSystemISO9660 | fsi::FsiFileSystemJoliet) {
    fsi::file_system_image_t image;
    ASSERT_EQ(image.choose_image_defaults_for_media_type(fsi::IMAPI_MEDIA_TYPE_DISK), S_OK);
    ASSERT_EQ(image.put_file_systems_to_create(file_systems), S_OK);
    ASSERT_EQ(image.put_volume_name(L"TEST VOLUME"), S_OK);
    std::vector<std::shared_ptr<fsi::boot_options_t>> entries;
    for (const auto& [bytes, platform] : images)
        entries.push_back(boot_entry(bytes, platform));
    ASSERT_EQ(image.put_boot_image_options(entries), S_OK);
    std::shared_ptr<fsi::result_image_t> result;
    ASSERT_EQ(image.create_result_image(result), S_OK);
    std::shared_ptr<fsi::stream_t> stream;
    ASSERT_EQ(result->get_image_stream(stream), S_OK);
    // The stream's size must equal the result's whole blocks before save_stream copies it.
    EXPECT_EQ(stream->size(), result->total_blocks() * fsi::block_size);
    resq::save_stream(*stream, wide(path));
}

// A stream that delivers `data`, claims `claimed` bytes and may fail on a given read.
class FakeStream : public fsi::stream_t {
public:
    FakeStream(bytes_t data, std::uint64_t claimed, int failing_read = -1, DWORD failure = E_FAIL)
        : data_(std::move(data)), claimed_(claimed), failing_read_(failing_read), failure_(failure) {}
    std::uint64_t size() const override { return claimed_; }
    // done is cleared first so a failing read reports nothing; reads count from 0, so failing_read
    // 1 fails the second call, and past the data a read returns S_OK with 0.
    DWORD read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
        done = 0;
        if (reads_++ == failing_read_)
            return failure_;
        done = std::uint32_t(std::min<std::size_t>(count, data_.size() - position_));
        std::memcpy(buffer, data_.data() + position_, done);
        position_ += done;
        return S_OK;
    }

private:
    bytes_t data_;
    std::uint64_t claimed_;
    int failing_read_;
    DWORD failure_;
    int reads_ = 0;
    std::size_t position_ = 0;
};

} // namespace

TEST(FileSystemImage, RefusesWhatItCannotMaster) {
    fsi::file_system_image_t image;
    EXPECT_EQ(image.choose_image_defaults_for_media_type(13), E_INVALIDARG);
    // Joliet alone and no file system are refused, and UDF is not implemented; names up to 16
    // characters are accepted, and a longer one or one with a tab is refused.
    EXPECT_EQ(image.put_file_systems_to_create(fsi::FsiFileSystemJoliet), E_INVALIDARG);
    EXPECT_EQ(image.put_file_systems_to_create(fsi::FsiFileSystemNone), E_INVALIDARG);
    EXPECT_EQ(image.put_file_systems_to_create(fsi::FsiFileSystemISO9660 | fsi::FsiFileSystemUDF), E_NOTIMPL);
    EXPECT_EQ(image.put_volume_name(L"sixteen chars ok"), S_OK);
    EXPECT_EQ(image.put_volume_name(L"seventeen chars!!"), E_INVALIDARG);
    EXPECT_EQ(image.put_volume_name(L"tab\there"), E_INVALIDARG);
    // A boot entry without an image is refused.
    EXPECT_EQ(image.put_boot_image_options({std::make_shared<fsi::boot_options_t>()}), E_INVALIDARG);
    // Nothing to master without a boot entry.
    std::shared_ptr<fsi::result_image_t> result;
    EXPECT_EQ(image.create_result_image(result), E_UNEXPECTED);
    EXPECT_FALSE(result);

    fsi::boot_options_t boot;
    const bytes_t bytes(4096, 1);
    FakeStream foreign(bytes, bytes.size());
    // A stream not made by create_memory_stream is refused; the no-op deleter keeps the shared
    // pointer from deleting the stack object.
    EXPECT_EQ(boot.assign_boot_image(std::shared_ptr<fsi::stream_t>(&foreign, [](fsi::stream_t*) {})),
              E_INVALIDARG);
    // A zero-length memory stream is refused too, and floppy emulation is not implemented.
    EXPECT_EQ(boot.assign_boot_image(fsi::create_memory_stream(bytes.data(), 0)), E_INVALIDARG);
    EXPECT_EQ(boot.set_emulation(fsi::Emulation144MFloppy), E_NOTIMPL);
}

// The El Torito sector count is 16 bits of 512-byte sectors: it holds the image's size up to
// 65535 sectors and is 0 beyond, which firmware reads as "to the end of the volume".
TEST(FileSystemImage, LoadSizeCoversTheImageOrIsZero) {
    // 2048 bytes are 4 sectors and 1440 KiB are 2880; 32 MiB - 512 is 65535 sectors, the most that
    // fits, while 32 MiB needs 65536 and so gives 0.
    const struct {
        std::size_t size;
        unsigned load_size;
    } cases[] = {
        {2048, 4},
        {1440 * 1024, 2880},
        {32 * MiB - 512, 65535},
        {32 * MiB, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        TempDir dir;
        const bytes_t boot = pattern(c.size, 3);
        master({{boot, fsi::PlatformEFI}}, dir / "x.iso");
        const auto report = el_torito_report(dir / "x.iso");
        ASSERT_EQ(report.entries.size(), 1u) << report.result.output;
        EXPECT_EQ(report.entries[0].load_size, c.load_size);
        const bytes_t iso = read_bytes(dir / "x.iso");
        // lba counts 2048-byte blocks, so the boot image starts at lba * 2048 in the file.
        const std::size_t at = report.entries[0].lba * 2048;
        ASSERT_LE(at + boot.size(), iso.size());
        EXPECT_TRUE(std::equal(boot.begin(), boot.end(), iso.begin() + std::ptrdiff_t(at)));
    }
}

TEST(FileSystemImage, SeveralEntriesAllHiddenFromTheTrees) {
    TempDir dir;
    const bytes_t bios = pattern(2048, 4);
    const bytes_t efi = pattern(3 * MiB, 5);
    // The entries keep their given order in the catalog.
    master({{bios, fsi::PlatformX86}, {efi, fsi::PlatformEFI}}, dir / "x.iso");
    const auto report = el_torito_report(dir / "x.iso");
    ASSERT_EQ(report.entries.size(), 2u) << report.result.output;
    EXPECT_EQ(report.entries[0].platform, "BIOS");
    EXPECT_EQ(report.entries[1].platform, "UEFI");
    const bytes_t iso = read_bytes(dir / "x.iso");
    const std::pair<const bytes_t*, const ElToritoEntry*> images[] = {{&bios, &report.entries[0]},
                                                                      {&efi, &report.entries[1]}};
    for (const auto& [bytes, entry] : images) {
        EXPECT_EQ(entry->emulation, "none");
        ASSERT_LE(entry->lba * 2048 + bytes->size(), iso.size());
        EXPECT_TRUE(
            std::equal(bytes->begin(), bytes->end(), iso.begin() + std::ptrdiff_t(entry->lba * 2048)));
    }
    // The boot images appear in neither listing iso_tree_names returns.
    EXPECT_TRUE(iso_tree_names(dir / "x.iso", false).empty());
    EXPECT_TRUE(iso_tree_names(dir / "x.iso", true).empty());
}

TEST(FileSystemImage, Iso9660AloneHasNoJolietDescriptor) {
    TempDir dir;
    master({{pattern(2048, 6), fsi::PlatformEFI}}, dir / "x.iso", fsi::FsiFileSystemISO9660);
    const bytes_t iso = read_bytes(dir / "x.iso");
    EXPECT_EQ(primary_volume_id(iso), "TEST VOLUME");
    EXPECT_EQ(joliet_volume_id(iso), u"<none>");
}

TEST(ResultImage, StreamIsTakenOnceInWholeBlocksAndMayBeAbandoned) {
    fsi::file_system_image_t image;
    const bytes_t boot = pattern(8 * MiB, 7);
    // No defaults, file systems or name are set here; the boot entry alone is enough for
    // create_result_image.
    ASSERT_EQ(image.put_boot_image_options({boot_entry(boot, fsi::PlatformEFI)}), S_OK);
    std::shared_ptr<fsi::result_image_t> result;
    ASSERT_EQ(image.create_result_image(result), S_OK);
    std::shared_ptr<fsi::stream_t> stream, again;
    ASSERT_EQ(result->get_image_stream(stream), S_OK);
    // A second request for the stream is refused.
    EXPECT_EQ(result->get_image_stream(again), E_UNEXPECTED);

    bytes_t buffer(4 * fsi::block_size);
    std::uint32_t done = 7;
    // A request smaller than one block fills nothing and still resets done.
    EXPECT_EQ(stream->read(buffer.data(), 512, done), E_INVALIDARG);
    EXPECT_EQ(done, 0u);
    // Only whole blocks of a larger request are filled.
    ASSERT_EQ(stream->read(buffer.data(), 3 * fsi::block_size + 100, done), S_OK);
    EXPECT_EQ(done, 3 * fsi::block_size);
    // Dropping a stream that was not read to its end stops the generator instead of hanging.
    stream.reset();
    result.reset();
}

TEST(SaveStream, CopiesTheStatedSizeAndReplacesTheFile) {
    TempDir dir;
    const fs::path out = dir / "out.bin";
    write_bytes(out, pattern(5 * MiB, 1));
    const bytes_t data = pattern(3 * MiB + 4096, 2);
    // The stream claims 4096 bytes fewer than it holds; only the claimed size is copied, and the
    // existing 5 MiB file ends up exactly that long.
    FakeStream stream(data, data.size() - 4096);
    resq::save_stream(stream, wide(out));
    EXPECT_TRUE(read_bytes(out) == bytes_t(data.begin(), data.end() - 4096));
}

TEST(SaveStream, FailuresAreRaisedAndLeaveWhatWasWritten) {
    const bytes_t data = pattern(3 * MiB, 3);
    const struct {
        const char* what;
        std::uint64_t claimed;
        int failing_read;
        DWORD code;
        std::size_t left;
    } cases[] = {
        {"stream ends early", data.size() + 2048, -1, 0x8007001Eu, data.size()},
        {"read fails", data.size(), 1, E_FAIL, 1024 * 1024},
    };
    // When the stream ends early, it delivers all 3 MiB then 0 although it claims 2048 more, and
    // the file keeps 3 MiB. When the second read fails, 1 MiB remains, so save_stream asks for 1
    // MiB per read and writes each piece before reading the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FakeStream stream(data, c.claimed, c.failing_read);
        const Raised raised = raised_by([&] { resq::save_stream(stream, wide(dir / "out.bin")); });
        EXPECT_EQ(raised.code, c.code);
        EXPECT_EQ(raised.function, L"resq::save_stream");
        EXPECT_EQ(fs::file_size(dir / "out.bin"), c.left);
    }
}

TEST(SaveStream, RefusesMissingFoldersAndSymbolicLinks) {
    TempDir dir;
    const bytes_t data = pattern(4096, 4);
    FakeStream missing(data, data.size());
    const Raised folder = raised_by([&] { resq::save_stream(missing, wide(dir / "none" / "out.bin")); });
    EXPECT_EQ(folder.code, 0x80070002u); // ENOENT, as for a missing file
    EXPECT_EQ(folder.function, L"resq::save_stream");

    const bytes_t victim = pattern(100, 5);
    write_bytes(dir / "victim", victim);
    fs::create_symlink(dir / "victim", dir / "link");
    FakeStream linked(data, data.size());
    const Raised link = raised_by([&] { resq::save_stream(linked, wide(dir / "link")); });
    // The link is refused and its target keeps its bytes.
    EXPECT_TRUE(link.raised);
    EXPECT_TRUE(read_bytes(dir / "victim") == victim);
}
