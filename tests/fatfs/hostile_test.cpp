// Damaged and hostile volumes: bad boot sector values, chains that loop or leave the volume,
// directories that never end. Every case must end with a result, without a transfer outside
// the device (the memory disk counts them) and without hanging.
#include "fat_fixture.h"

#include <cstring>
#include <functional>

namespace fattest {
namespace {

// Where things are on the base volume.
struct Info {
    BYTE type;
    // Copied from the mounted FATFS: sector numbers of the first FAT and of the data area, sectors
    // per FAT and per cluster, the FAT count, and the number of FAT entries including the two
    // reserved ones.
    DWORD fatbase, fsize, n_fats, n_fatent, csize, database, root; // root: cluster (FAT32) or sector
    DWORD file_clust;                                              // "FILE.BIN", three clusters
    DWORD dir_clust;                                               // "DIR"
};

void put16(Bytes& d, std::size_t at, std::uint16_t v) {
    d[at] = std::uint8_t(v);
    d[at + 1] = std::uint8_t(v >> 8);
}
void put32(Bytes& d, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        d[at + i] = std::uint8_t(v >> (8 * i));
}

// Byte offset of a data cluster, where clusters are numbered from 2. With database 100 and csize
// 4, cluster 5 lies at (100 + 12) * 512 = 57344.
std::size_t cluster_offset(const Info& in, DWORD c) {
    return (in.database + (c - 2) * in.csize) * std::size_t(512);
}

void set_fat(Bytes& d, const Info& in, DWORD c, DWORD v) {
    // Every FAT copy gets the same value, so the engine sees the damage whichever copy it reads.
    for (DWORD i = 0; i < in.n_fats; ++i) {
        const std::size_t fat = (in.fatbase + i * in.fsize) * std::size_t(512);
        if (in.type == FS_FAT32) {
            put32(d, fat + 4 * c, v);
        } else if (in.type == FS_FAT16) {
            put16(d, fat + 2 * c, std::uint16_t(v));
        } else {
            // FAT12 packs two 12-bit entries into three bytes, and entry c starts at byte c + c/2.
            // An odd entry takes the high 12 bits of the 16-bit word there and keeps the low
            // nibble; an even entry takes the low 12 bits. For c = 3 that is byte 4, holding v <<
            // 4.
            const std::size_t bo = fat + c + c / 2;
            const std::uint16_t old = std::uint16_t(d[bo] | d[bo + 1] << 8);
            const std::uint16_t nv = (c & 1) ? std::uint16_t((old & 0x000F) | (v << 4))
                                             : std::uint16_t((old & 0xF000) | (v & 0xFFF));
            put16(d, bo, nv);
        }
    }
}

// The short entry of a root name ("FILE    BIN").
std::size_t root_entry(const Bytes& d, const Info& in, const char* sfn) {
    // FAT12 and FAT16 roots are fixed sector areas, while a FAT32 root is a cluster; only the
    // first 16 sectors, 256 entries, are searched.
    const std::size_t start = in.type == FS_FAT32 ? cluster_offset(in, in.root) : in.root * std::size_t(512);
    for (std::size_t at = start; at < start + 16 * 512; at += 32)
        if (std::memcmp(d.data() + at, sfn, 11) == 0)
            return at;
    throw std::runtime_error("entry not found");
}

// Fills a directory cluster with used entries so that nothing in it is free.
void fill_cluster_with_entries(Bytes& d, const Info& in, DWORD c) {
    for (std::size_t at = cluster_offset(in, c); at < cluster_offset(in, c) + in.csize * 512; at += 32) {
        // Each entry gets an 11-character name of Q's and the archive attribute, so none starts
        // with 0 (end of directory) or is marked free.
        std::memset(d.data() + at, 'Q', 11);
        d[at + 11] = 0x20;
        std::memset(d.data() + at + 12, 0, 20);
    }
}

enum class Op { Mount, Read, Truncate, Mkdir, List, Unlink };

struct Hostile {
    const char* name;
    BYTE base; // FS_FAT12, FS_FAT16 or FS_FAT32 base volume
    std::function<void(Bytes&, const Info&)> mutate;
    Op op;
    const TCHAR* path;
    FRESULT result;
};

// Boot sector values are patched at their standard offsets: sector size at 11, cluster size at 13,
// reserved sectors at 14, FAT count at 16, total sectors at 19 and 32, FAT size at 22 and 36,
// FAT32 root cluster at 44. The FSInfo sector follows at byte 512.
const Hostile kCases[] = {
    {"BytesPerSector1024", FS_FAT16, [](Bytes& d, const Info&) { put16(d, 11, 1024); }, Op::Mount, nullptr,
     FR_NO_FILESYSTEM},
    {"ClusterSizeZero", FS_FAT16, [](Bytes& d, const Info&) { d[13] = 0; }, Op::Mount, nullptr,
     FR_NO_FILESYSTEM},
    {"ClusterSizeThree", FS_FAT32, [](Bytes& d, const Info&) { d[13] = 3; }, Op::Mount, nullptr,
     FR_NO_FILESYSTEM},
    {"NoReservedSectors", FS_FAT16, [](Bytes& d, const Info&) { put16(d, 14, 0); }, Op::Mount, nullptr,
     FR_NO_FILESYSTEM},
    {"NoFats", FS_FAT16, [](Bytes& d, const Info&) { d[16] = 0; }, Op::Mount, nullptr, FR_NO_FILESYSTEM},
    {"FatSizeOverflows", FS_FAT32,
     [](Bytes& d, const Info&) {
         // With the 32-bit FAT size at its maximum and two FATs, the FAT area exceeds what 32 bits
         // can count.
         put32(d, 36, 0xFFFFFFFF);
         d[16] = 2;
     },
     Op::Mount, nullptr, FR_NO_FILESYSTEM},
    {"FatTooSmallForClusters", FS_FAT16, [](Bytes& d, const Info&) { put16(d, 22, 1); }, Op::Mount, nullptr,
     FR_NO_FILESYSTEM},
    {"VolumeLargerThanDevice", FS_FAT32,
     [](Bytes& d, const Info&) { put32(d, 32, std::uint32_t(d.size() / 512 + 1)); }, Op::Mount, nullptr,
     FR_NO_FILESYSTEM},
    {"NoTotalSectors", FS_FAT16,
     [](Bytes& d, const Info&) {
         put16(d, 19, 0);
         put32(d, 32, 0);
     },
     Op::Mount, nullptr, FR_NO_FILESYSTEM},
    {"RootClusterPastEnd", FS_FAT32, [](Bytes& d, const Info&) { put32(d, 44, 0x0FFFFFFF); }, Op::Mount,
     nullptr, FR_NO_FILESYSTEM},
    {"RootClusterOne", FS_FAT32, [](Bytes& d, const Info&) { put32(d, 44, 1); }, Op::Mount, nullptr,
     FR_NO_FILESYSTEM},
    {"FsInfoNonsenseIsIgnored", FS_FAT32,
     [](Bytes& d, const Info&) {
         // FSInfo's free count and next-free hint are nonsense here, and the engine must still
         // create a directory.
         put32(d, 512 + 488, 0xFFFFFFF0);
         put32(d, 512 + 492, 0xFFFFFFFE);
     },
     Op::Mkdir, L"0:new", FR_OK},
    {"FileChainLoopsOnTruncate", FS_FAT16,
     [](Bytes& d, const Info& in) { set_fat(d, in, in.file_clust + 1, in.file_clust); }, Op::Truncate,
     L"0:FILE.BIN", FR_INT_ERR},
    {"Fat12FileChainLoopsOnTruncate", FS_FAT12,
     [](Bytes& d, const Info& in) { set_fat(d, in, in.file_clust + 2, in.file_clust + 1); }, Op::Truncate,
     L"0:FILE.BIN", FR_INT_ERR},
    {"Fat32FileChainLoopsOnUnlink", FS_FAT32,
     [](Bytes& d, const Info& in) { set_fat(d, in, in.file_clust, in.file_clust); }, Op::Unlink,
     L"0:FILE.BIN", FR_INT_ERR},
    {"FileChainPastEnd", FS_FAT32,
     [](Bytes& d, const Info& in) { set_fat(d, in, in.file_clust, in.n_fatent + 10); }, Op::Read,
     L"0:FILE.BIN", FR_INT_ERR},
    {"FileChainIntoFreeCluster", FS_FAT16, [](Bytes& d, const Info& in) { set_fat(d, in, in.file_clust, 0); },
     Op::Read, L"0:FILE.BIN", FR_INT_ERR},
    {"FileChainShorterThanSize", FS_FAT12,
     [](Bytes& d, const Info& in) { set_fat(d, in, in.file_clust, 0xFFF); }, Op::Read, L"0:FILE.BIN",
     FR_INT_ERR},
    {"FileStartsPastEnd", FS_FAT16,
     [](Bytes& d, const Info& in) { put16(d, root_entry(d, in, "FILE    BIN") + 26, 0xFFF0); }, Op::Read,
     L"0:FILE.BIN", FR_INT_ERR},
    {"HugeSizeShortChain", FS_FAT32,
     [](Bytes& d, const Info& in) { put32(d, root_entry(d, in, "FILE    BIN") + 28, 0xFFFFFFFF); }, Op::Read,
     L"0:FILE.BIN", FR_INT_ERR},
    {"SubdirectoryLoopsFullOfEntries", FS_FAT16,
     [](Bytes& d, const Info& in) {
         // The directory's only cluster is full and links to itself, so a search for a free slot
         // never reaches an end and must stop with FR_DENIED.
         fill_cluster_with_entries(d, in, in.dir_clust);
         set_fat(d, in, in.dir_clust, in.dir_clust);
     },
     Op::Mkdir, L"0:DIR\\new", FR_DENIED},
    {"SubdirectoryLoopLookup", FS_FAT12,
     [](Bytes& d, const Info& in) {
         // The same looping directory; a lookup for a name it does not hold must end with
         // FR_NO_FILE.
         fill_cluster_with_entries(d, in, in.dir_clust);
         set_fat(d, in, in.dir_clust, in.dir_clust);
     },
     Op::Read, L"0:DIR\\nothing.txt", FR_NO_FILE},
    {"Fat32RootLoopsFullOfEntries", FS_FAT32,
     [](Bytes& d, const Info& in) {
         // The FAT32 root is a cluster chain too, so it can loop in the same way.
         fill_cluster_with_entries(d, in, in.root);
         set_fat(d, in, in.root, in.root);
     },
     Op::Mkdir, L"0:another", FR_DENIED},
    {"SubdirectoryAtClusterOne", FS_FAT16,
     [](Bytes& d, const Info& in) { put16(d, root_entry(d, in, "DIR        ") + 26, 1); }, Op::List, L"0:DIR",
     FR_INT_ERR},
    {"SubdirectoryChainPastEnd", FS_FAT32,
     [](Bytes& d, const Info& in) {
         // The full directory links to a cluster number beyond the volume, so extending it must
         // fail rather than follow the link.
         fill_cluster_with_entries(d, in, in.dir_clust);
         set_fat(d, in, in.dir_clust, 0x0FFFFFF0);
     },
     Op::Mkdir, L"0:DIR\\x", FR_INT_ERR},
    {"LongEntriesGarbled", FS_FAT16,
     [](Bytes& d, const Info& in) {
         // Long-name entries sit just before their short entry: sfn - 32 is the one nearest to it,
         // and sfn - 64 is the one before that.
         const std::size_t sfn = root_entry(d, in, "LONGNA~1TXT");
         d[sfn - 32] = 0x55; // order out of range
         // The first byte of the next long entry is altered as well; opening the file by its short
         // name must still work.
         d[sfn - 64] ^= 0x1F;
     },
     Op::Read, L"0:LONGNA~1.TXT", FR_OK},
};

class HostileTest : public FatTest, public ::testing::WithParamInterface<Hostile> {
protected:
    // A base volume: "FILE.BIN" of three clusters, "DIR" with a file, a long-named file.
    Info make_base(BYTE type) {
        // FAT32 uses the wrapper parameters. FAT16 uses two FATs and 256 root entries, and FAT12
        // uses two FATs, 64 root entries and 1 KiB clusters. The sizes on the next line make the
        // engine choose the wanted type.
        const MKFS_PARM p = type == FS_FAT32   ? kWrapperParams
                            : type == FS_FAT16 ? MKFS_PARM{FM_FAT | FM_SFD, 2, 0, 256, 0}
                                               : MKFS_PARM{FM_FAT | FM_SFD, 2, 0, 64, 1024};
        EXPECT_EQ(format(type == FS_FAT32 ? 40 * MiB : type == FS_FAT16 ? 8 * MiB : 1 * MiB, p), FR_OK);
        EXPECT_EQ(mount(), FR_OK);
        EXPECT_EQ(fs.fs_type, type);
        // dirbase holds the root's first cluster on FAT32 and its first sector otherwise; the two
        // cluster fields are filled below.
        Info in{type, fs.fatbase, fs.fsize, fs.n_fats, fs.n_fatent, fs.csize, fs.database, fs.dirbase, 0, 0};
        EXPECT_EQ(write_file(L"0:FILE.BIN", pattern(fs.csize * 512 * 3, 1)), FR_OK);
        EXPECT_EQ(f_mkdir(L"0:DIR"), FR_OK);
        EXPECT_EQ(write_file(L"0:DIR\\inner.txt", pattern(100, 2)), FR_OK);
        EXPECT_EQ(write_file(L"0:Long Name.txt", pattern(100, 3)), FR_OK);
        FIL f{};
        EXPECT_EQ(f_open(&f, L"0:FILE.BIN", FA_READ), FR_OK);
        in.file_clust = f.sclust;
        f_close(&f);
        DIR d{};
        EXPECT_EQ(f_opendir(&d, L"0:DIR"), FR_OK);
        in.dir_clust = d.sclust;
        unmount();
        return in;
    }
};

FRESULT run_op(Op op, const TCHAR* path) {
    FIL f{};
    FRESULT r;
    switch (op) {
    case Op::Read:
        if ((r = f_open(&f, path, FA_READ)) != FR_OK)
            return r;
        {
            Bytes buf(f.objsize < 1 * MiB ? f.objsize : 1 * MiB);
            UINT br = 0;
            r = f_read(&f, buf.data(), UINT(buf.size()), &br);
        }
        f_close(&f);
        return r;
    case Op::Truncate:
        // Create-always on an existing file truncates it, which walks and frees its cluster chain;
        // the loop cases depend on that walk.
        if ((r = f_open(&f, path, FA_WRITE | FA_CREATE_ALWAYS)) != FR_OK)
            return r;
        return f_close(&f);
    case Op::Mkdir:
        return f_mkdir(path);
    case Op::Unlink:
        return f_unlink(path);
    case Op::List: {
        DIR d{};
        if ((r = f_opendir(&d, path)) != FR_OK)
            return r;
        FILINFO fi{};
        while ((r = f_readdir(&d, &fi)) == FR_OK && fi.fname[0]) {
        }
        return r;
    }
    case Op::Mount:
        break;
    }
    return FR_OK;
}

TEST_P(HostileTest, EndsWithAResultInsideTheDevice) {
    const Hostile& c = GetParam();
    const Info in = make_base(c.base);
    // The mutation edits the buffer directly. Attaching again resets the counters, so only
    // transfers on the damaged volume are judged.
    c.mutate(disk, in);
    memdisk::attach(disk.data(), disk.size());
    const FRESULT m = mount();
    if (c.op == Op::Mount) {
        EXPECT_EQ(m, c.result);
        EXPECT_EQ(fs.fs_type, 0);
    } else {
        ASSERT_EQ(m, FR_OK);
        EXPECT_EQ(run_op(c.op, c.path), c.result);
        // Whatever else is tried afterwards ends as well.
        for (Op op : {Op::List, Op::Read, Op::Truncate, Op::Unlink, Op::Mkdir})
            run_op(op, c.path);
        run_op(Op::List, L"0:DIR");
        DWORD n;
        f_getfree(L"0:", &n, nullptr);
    }
    EXPECT_EQ(memdisk::stats().out_of_range, 0u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, HostileTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FatTest, FsInfoNonsenseIsReplacedByACorrectCount) {
    ASSERT_EQ(format(40 * MiB), FR_OK);
    // Byte 488 of the FSInfo sector holds the free cluster count; it is set to a value no volume
    // of this size can have.
    put32(disk, 512 + 488, 0xFFFFFFF0);
    ASSERT_EQ(mount(), FR_OK);
    ASSERT_EQ(write_file(L"0:x.bin", pattern(3000, 1)), FR_OK);
    DWORD n = 0;
    ASSERT_EQ(f_getfree(L"0:", &n, nullptr), FR_OK);
    // n_fatent includes two reserved entries. One cluster holds the root, and the 3000-byte file
    // takes 6 of the 512-byte clusters set by kWrapperParams, so the count must be recomputed
    // rather than taken from FSInfo.
    EXPECT_EQ(n, fs.n_fatent - 3 - 6);
    ASSERT_EQ(write_file(L"0:y.bin", pattern(10, 1)), FR_OK); // writes FSInfo again
    unmount();
    expect_fsck_clean(image());
}

} // namespace
} // namespace fattest
