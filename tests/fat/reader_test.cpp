// The reader's behaviour at its edges, on damaged images, and its request counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fat/mount.h"
#include "fat/names.h"
#include "ff.h"
#include "sim/image_disk.h"
#include "support.h"

namespace {

using fat_test::Listed;
using Image = std::vector<uint8_t>;

uint32_t get16(const Image& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t get32(const Image& b, size_t at) { return get16(b, at) | (get16(b, at + 2) << 16); }
void put16(Image& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Image& b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// Where things are on a base image, read from its own boot sector.
struct Layout {
    explicit Layout(const Image& b) {
        spc = b[13];
        const uint32_t fat_size = get16(b, 22) != 0 ? get16(b, 22) : get32(b, 36);
        fat32 = get16(b, 17) == 0;
        fat = get16(b, 14) * 512u;
        root = fat + b[16] * fat_size * 512u;
        data = root + get16(b, 17) * 32u;
        root_cluster = fat32 ? get32(b, 44) : 0;
        if (fat32) root = cluster(root_cluster);
    }
    size_t cluster(uint32_t c) const { return data + (c - 2) * spc * 512u; }
    size_t fat_entry(uint32_t c) const { return fat + c * (fat32 ? 4u : 2u); }
    uint32_t spc;
    bool fat32;
    size_t fat, root, data;
    uint32_t root_cluster;
};

// Offset of the root entry with this 11-byte short name (first root cluster is enough).
size_t root_entry(const Image& b, const char* name11) {
    const Layout l(b);
    for (size_t e = l.root; e < l.root + 512 * l.spc; e += 32) {
        if (std::memcmp(&b[e], name11, 11) == 0) return e;
    }
    ADD_FAILURE() << "no entry " << name11;
    return 0;
}
uint32_t first_cluster(const Image& b, size_t entry) { return get16(b, entry + 26) | (get16(b, entry + 20) << 16); }
void set_fat(Image& b, uint32_t c, uint32_t v) {
    const Layout l(b);
    if (l.fat32) {
        put32(b, l.fat_entry(c), v);
    } else {
        put16(b, l.fat_entry(c), v);
    }
}
uint32_t get_fat(const Image& b, uint32_t c) {
    const Layout l(b);
    return l.fat32 ? get32(b, l.fat_entry(c)) : get16(b, l.fat_entry(c));
}

Image base(int bits) { return fat_test::read_file(fat_test::images_dir() + (bits == 32 ? "/base32.img" : "/base16.img")); }

constexpr const char* kA = "A       BIN";
constexpr const char* kLong = "LONGNA~1BIN";
constexpr const char* kSub = "SUB        ";

class Mounted {
public:
    explicit Mounted(Image image) : image_(std::move(image)) {
        disk_.use_memory(image_.data(), image_.size());
        result = fat::mount(disk_);
    }
    ~Mounted() { fat::unmount(); }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    FRESULT result;
    sim::ImageDisk disk_;

private:
    Image image_;
};

struct Damage {
    const char* name;
    int base;
    std::function<void(Image&)> patch;
    FRESULT mount;
    FRESULT walk;  // first failure of a full walk, when the mount succeeds
};

const Damage kDamages[] = {
    {"bytes_per_sector_0", 16, [](Image& b) { put16(b, 11, 0); }, FR_NO_FILESYSTEM, FR_OK},
    {"bytes_per_sector_4096", 16, [](Image& b) { put16(b, 11, 4096); }, FR_NO_FILESYSTEM, FR_OK},
    {"sectors_per_cluster_0", 16, [](Image& b) { b[13] = 0; }, FR_NO_FILESYSTEM, FR_OK},
    {"sectors_per_cluster_3", 16, [](Image& b) { b[13] = 3; }, FR_NO_FILESYSTEM, FR_OK},
    {"reserved_0", 16, [](Image& b) { put16(b, 14, 0); }, FR_NO_FILESYSTEM, FR_OK},
    {"fat_count_0", 16, [](Image& b) { b[16] = 0; }, FR_NO_FILESYSTEM, FR_OK},
    {"fat_size_0", 16, [](Image& b) { put16(b, 22, 0); }, FR_NO_FILESYSTEM, FR_OK},
    {"root_entries_not_whole_sectors", 16, [](Image& b) { put16(b, 17, 17); }, FR_NO_FILESYSTEM, FR_OK},
    {"total_below_data_start", 16, [](Image& b) { put16(b, 19, 40); }, FR_NO_FILESYSTEM, FR_OK},
    {"total_0", 16, [](Image& b) { put16(b, 19, 0); put32(b, 32, 0); }, FR_NO_FILESYSTEM, FR_OK},
    {"total_beyond_device", 16, [](Image& b) { put16(b, 19, 0); put32(b, 32, 100000); }, FR_NO_FILESYSTEM, FR_OK},
    {"media_byte_0", 16, [](Image& b) { b[21] = 0; }, FR_NO_FILESYSTEM, FR_OK},
    {"all_zero", 16, [](Image& b) { std::memset(b.data(), 0, 512); }, FR_NO_FILESYSTEM, FR_OK},
    {"fat32_fat_size_wraps", 32, [](Image& b) { put32(b, 36, 0x80000000u); }, FR_NO_FILESYSTEM, FR_OK},
    {"fat32_root_cluster_0", 32, [](Image& b) { put32(b, 44, 0); }, FR_NO_FILESYSTEM, FR_OK},
    {"fat32_root_cluster_1", 32, [](Image& b) { put32(b, 44, 1); }, FR_NO_FILESYSTEM, FR_OK},
    {"fat32_root_cluster_above_max", 32, [](Image& b) { put32(b, 44, 0x0FFFFFF0); }, FR_NO_FILESYSTEM, FR_OK},
    {"fat32_version_1", 32, [](Image& b) { put16(b, 42, 1); }, FR_NO_FILESYSTEM, FR_OK},
    {"fat32_root_entries_set", 32, [](Image& b) { put16(b, 17, 512); }, FR_NO_FILESYSTEM, FR_OK},
    {"fat32_active_fat_missing", 32, [](Image& b) { put16(b, 40, 0x83); }, FR_NO_FILESYSTEM, FR_OK},
    {"next_cluster_F000", 16, [](Image& b) { set_fat(b, first_cluster(b, root_entry(b, kA)), 0xF000); }, FR_OK, FR_INT_ERR},
    {"free_cluster_in_chain", 16, [](Image& b) { set_fat(b, first_cluster(b, root_entry(b, kA)), 0); }, FR_OK, FR_INT_ERR},
    {"cluster_1_in_chain", 16, [](Image& b) { set_fat(b, first_cluster(b, root_entry(b, kA)), 1); }, FR_OK, FR_INT_ERR},
    {"bad_cluster_in_chain", 16, [](Image& b) { set_fat(b, first_cluster(b, root_entry(b, kA)), 0xFFF7); }, FR_OK, FR_INT_ERR},
    {"fat32_bad_cluster_in_chain", 32, [](Image& b) { set_fat(b, first_cluster(b, root_entry(b, kA)), 0x0FFFFFF7); }, FR_OK, FR_INT_ERR},
    {"start_cluster_1", 16, [](Image& b) { put16(b, root_entry(b, kA) + 26, 1); }, FR_OK, FR_INT_ERR},
    {"start_cluster_0", 16, [](Image& b) { put16(b, root_entry(b, kA) + 26, 0); }, FR_OK, FR_INT_ERR},
    {"start_cluster_above_max", 32, [](Image& b) { put16(b, root_entry(b, kA) + 20, 0x0FFF); }, FR_OK, FR_INT_ERR},
    {"size_far_above_chain", 16, [](Image& b) { put32(b, root_entry(b, kA) + 28, 0xFFFFFFF0u); }, FR_OK, FR_INT_ERR},
    {"cycle_in_file_chain", 16,
     [](Image& b) {
         const size_t e = root_entry(b, kA);
         const uint32_t c = first_cluster(b, e);
         set_fat(b, get_fat(b, c), c);
         put32(b, e + 28, 0x7FFFFFFF);
     },
     FR_OK, FR_INT_ERR},
    {"fat32_cycle_in_root_chain", 32,
     [](Image& b) {
         // A root cluster of label-like entries that links to itself: no 0x00 entry ever ends it.
         set_fat(b, Layout(b).root_cluster, Layout(b).root_cluster);
         std::memset(&b[Layout(b).root], 'X', 512);
     },
     FR_OK, FR_INT_ERR},
    {"cycle_in_directory_chain", 16,
     [](Image& b) { const uint32_t c = first_cluster(b, root_entry(b, kSub)); set_fat(b, c, c); }, FR_OK, FR_INT_ERR},
    {"directory_cluster_0", 16, [](Image& b) { put16(b, root_entry(b, kSub) + 26, 0); }, FR_OK, FR_INT_ERR},
    {"directory_points_to_itself", 16,
     [](Image& b) {
         const size_t sub = Layout(b).cluster(first_cluster(b, root_entry(b, kSub)));
         b[sub + 64 + 11] = AM_DIR;  // F01.TXT becomes a directory holding SUB again
         put16(b, sub + 64 + 26, get16(b, sub + 26));
     },
     FR_OK, FR_OK},
    {"fat32_upper_bits_in_chain", 32,
     [](Image& b) {
         for (uint32_t c = first_cluster(b, root_entry(b, kA)); c >= 2 && c < 0x0FFFFFF8;) {
             const uint32_t next = get_fat(b, c) & 0x0FFFFFFF;
             set_fat(b, c, get_fat(b, c) | 0xF0000000u);
             c = next;
         }
     },
     FR_OK, FR_OK},
    {"mbr_gpt_protective", 16,
     [](Image& b) {
         std::memset(b.data(), 0, 510);
         b[0x1BE + 4] = 0xEE;
         put32(b, 0x1BE + 8, 1);
         put32(b, 0x1BE + 12, 1000);
     },
     FR_NO_FILESYSTEM, FR_OK},
    {"mbr_bad_status", 16,
     [](Image& b) {
         std::memset(b.data(), 0, 510);
         b[0x1BE] = 0x12;
         b[0x1BE + 4] = 0x06;
         put32(b, 0x1BE + 8, 1);
         put32(b, 0x1BE + 12, 1000);
     },
     FR_NO_FILESYSTEM, FR_OK},
    {"mbr_partition_beyond_device", 16,
     [](Image& b) {
         std::memset(b.data(), 0, 510);
         b[0x1BE + 4] = 0x0C;
         put32(b, 0x1BE + 8, 0x7FFFFFFF);
         put32(b, 0x1BE + 12, 1000);
     },
     FR_NO_FILESYSTEM, FR_OK},
    {"mbr_partition_not_fat", 16,
     [](Image& b) {
         std::memset(b.data(), 0, 510);
         b[0x1BE + 4] = 0x06;
         put32(b, 0x1BE + 8, 8);  // lands in the FAT
         put32(b, 0x1BE + 12, 1000);
     },
     FR_NO_FILESYSTEM, FR_OK},
};

class DamagedImage : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedImage, EndsInACleanResult) {
    Image image = base(GetParam().base);
    ASSERT_FALSE(image.empty());
    GetParam().patch(image);
    Mounted m(image);
    ASSERT_EQ(m.result, GetParam().mount);
    if (m.result == FR_OK) {
        EXPECT_EQ(fat_test::walk_everything(), GetParam().walk);
    } else {
        DIR d;
        EXPECT_EQ(f_opendir(&d, ""), FR_NOT_ENABLED);
    }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, DamagedImage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<Listed> root_listing(int lfsize = 256) {
    std::vector<Listed> entries;
    EXPECT_EQ(fat_test::list_dir("", entries, lfsize), FR_OK);
    return entries;
}

TEST(Reader, TruncatedChainReadsWhatItHoldsThenFails) {
    Image image = base(16);
    const size_t e = root_entry(image, kA);
    put32(image, e + 28, 1000000);
    Mounted m(image);
    ASSERT_EQ(m.result, FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "/A.BIN", FA_READ), FR_OK);
    std::vector<uint8_t> buf(1000000);
    UINT got = 0;
    EXPECT_EQ(f_read(&f, buf.data(), 1000000, &got), FR_INT_ERR);
    EXPECT_EQ(got, 3u * 2048);  // the three clusters of a 5000-byte file
    EXPECT_EQ(f.fptr, got);
}

TEST(Reader, LongNameChecks) {
    struct Case {
        const char* name;
        std::function<void(Image&, size_t)> patch;  // gets the offset of the first LFN entry
        const char* fname;
        const char* lfname;
    };
    const Case cases[] = {
        {"intact", [](Image&, size_t) {}, "LONGNA~1.BIN", "Long name file.bin"},
        {"bad_checksum", [](Image& b, size_t l) { b[l + 13] ^= 1; b[l + 32 + 13] ^= 1; }, "LONGNA~1.BIN", ""},
        {"sequence_gap", [](Image& b, size_t l) { b[l + 32] = 3; }, "LONGNA~1.BIN", ""},
        {"more_than_20_parts", [](Image& b, size_t l) { b[l] = 0x40 | 21; }, "LONGNA~1.BIN", ""},
        {"surrogate_pair", [](Image& b, size_t l) { put16(b, l + 32 + 1, 0xD83C); put16(b, l + 32 + 3, 0xDFB5); },
         "LONGNA~1.BIN", "\xF0\x9F\x8E\xB5ng name file.bin"},
        {"lone_surrogate", [](Image& b, size_t l) { put16(b, l + 32 + 1, 0xDC00); }, "LONGNA~1.BIN",
         "\xEF\xBF\xBDong name file.bin"},
        {"first_part_without_last_flag", [](Image& b, size_t l) { b[l] = 2; }, "LONGNA~1.BIN", ""},
        {"deleted_short_entry", [](Image& b, size_t l) { b[l + 64] = 0xE5; }, nullptr, nullptr},
        {"volume_label_after_set", [](Image& b, size_t l) { b[l + 64 + 11] = AM_VOL; }, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image = base(16);
        const size_t short_entry = root_entry(image, kLong);
        c.patch(image, short_entry - 64);
        Mounted m(image);
        ASSERT_EQ(m.result, FR_OK);
        const std::vector<Listed> entries = root_listing();
        ASSERT_EQ(entries.size(), c.fname ? 3u : 2u);
        EXPECT_EQ(entries[0].fname, "A.BIN");
        if (c.fname) {
            EXPECT_EQ(entries[1].fname, c.fname);
            EXPECT_EQ(entries[1].lfname, c.lfname);
            FIL f;
            EXPECT_EQ(f_open(&f, ("/" + (entries[1].lfname.empty() ? entries[1].fname : entries[1].lfname)).c_str(), FA_READ),
                      FR_OK);
            EXPECT_EQ(f.fsize, 10000u);
        }
        EXPECT_EQ(entries.back().fname, "SUB");
    }
}

TEST(Reader, ShortNameForms) {
    Image image = base(16);
    const size_t a = root_entry(image, kA);
    const size_t sub = root_entry(image, kSub);
    image[a] = 0x05;           // stands for a real 0xE5
    image[sub + 12] = 0x08;    // lower-case base name
    Mounted m(image);
    ASSERT_EQ(m.result, FR_OK);
    const std::vector<Listed> entries = root_listing();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].fname, "\xE5.BIN");
    EXPECT_EQ(entries[2].fname, "sub");
    FIL f;
    EXPECT_EQ(f_open(&f, "/\xE5.bin", FA_READ), FR_OK);
    EXPECT_EQ(f.fsize, 5000u);
}

TEST(Reader, FreeEntryEndsTheDirectory) {
    // mtools stops listing at a 0x00 entry, and so do we: later entries are not seen.
    Image image = base(16);
    image[root_entry(image, kLong) - 64] = 0x00;
    Mounted m(image);
    ASSERT_EQ(m.result, FR_OK);
    const std::vector<Listed> entries = root_listing();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].fname, "A.BIN");
    FIL f;
    EXPECT_EQ(f_open(&f, "/SUB/F01.TXT", FA_READ), FR_NO_PATH);
}

TEST(Reader, BlankShortNameIsNotAnEntry) {
    // An empty fname would read as the end of the directory to the walker.
    Image image = base(16);
    std::memcpy(&image[root_entry(image, kA)], "           ", 11);
    Mounted m(image);
    ASSERT_EQ(m.result, FR_OK);
    const std::vector<Listed> entries = root_listing();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].fname, "LONGNA~1.BIN");
}

TEST(Reader, EmptyRootEndsAtOnce) {
    for (const char* name : {"empty16", "empty32"}) {
        SCOPED_TRACE(name);
        const Image image = fat_test::read_file(fat_test::images_dir() + "/" + name + ".img");
        Mounted m(image);
        ASSERT_EQ(m.result, FR_OK);
        DIR d;
        ASSERT_EQ(f_opendir(&d, ""), FR_OK);
        char lfn[256] = "junk";
        FILINFO info{};
        info.lfname = lfn;
        info.lfsize = sizeof lfn;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(f_readdir(&d, &info), FR_OK);
            EXPECT_EQ(info.fname[0], '\0');
            EXPECT_EQ(lfn[0], '\0');
        }
    }
}

TEST(Reader, LongNameThatDoesNotFitLeavesLfnameEmpty) {
    const Image image = fat_test::read_file(fat_test::images_dir() + "/fat12_floppy.img");
    Mounted m(image);
    ASSERT_EQ(m.result, FR_OK);
    // 255 characters and the NUL fill the player's 256 bytes exactly.
    for (int lfsize : {256, 255, 20}) {
        SCOPED_TRACE(lfsize);
        bool seen = false;
        for (const Listed& e : root_listing(lfsize)) {
            if (e.fname != "AVERYL~1.MP3") continue;
            seen = true;
            EXPECT_EQ(e.lfname.size(), lfsize == 256 ? 255u : 0u);
        }
        EXPECT_TRUE(seen);
    }
}

TEST(Reader, PlayerKeepsDirectoryOpenWhileReadingFiles) {
    const Image image = fat_test::read_file(fat_test::images_dir() + "/fat16_frag.img");
    Mounted m(image);
    ASSERT_EQ(m.result, FR_OK);
    const std::vector<Listed> expected = root_listing();
    DIR d;
    ASSERT_EQ(f_opendir(&d, ""), FR_OK);
    static char lfn[256];
    FILINFO info{};
    info.lfname = lfn;
    info.lfsize = sizeof lfn;
    std::vector<std::string> seen;
    static uint8_t buf[8192];
    for (;;) {
        ASSERT_EQ(f_readdir(&d, &info), FR_OK);
        if (info.fname[0] == '\0') break;
        seen.push_back(info.fname);
        if (info.fattrib & AM_DIR) continue;
        FIL file;
        ASSERT_EQ(f_open(&file, (std::string("/") + (lfn[0] ? lfn : info.fname)).c_str(), FA_READ), FR_OK);
        UINT got = 0;
        do {
            ASSERT_EQ(f_read(&file, buf, sizeof buf, &got), FR_OK);
        } while (got == sizeof buf);
        EXPECT_EQ(file.fptr, info.fsize);
        f_close(&file);
    }
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i].fname);
}

TEST(Reader, Paths) {
    Mounted m(base(16));
    ASSERT_EQ(m.result, FR_OK);
    struct Case {
        const char* path;
        FRESULT open;
        FRESULT opendir;
    };
    const Case cases[] = {
        {"/A.BIN", FR_OK, FR_NO_PATH},
        {"a.bin", FR_OK, FR_NO_PATH},
        {"/long NAME file.BIN", FR_OK, FR_NO_PATH},
        {"/LONGNA~1.BIN", FR_OK, FR_NO_PATH},
        {"/SUB/F01.TXT", FR_OK, FR_NO_PATH},
        {"//sub//f62.txt", FR_OK, FR_NO_PATH},
        {"/SUB/../A.BIN", FR_OK, FR_NO_PATH},
        {"/SUB/./F02.TXT", FR_OK, FR_NO_PATH},
        {"/SUB", FR_NO_FILE, FR_OK},
        {"/SUB/", FR_NO_FILE, FR_OK},
        {"/SUB/..", FR_NO_FILE, FR_OK},
        {"", FR_INVALID_NAME, FR_OK},
        {"/", FR_INVALID_NAME, FR_OK},
        {"/NOPE.BIN", FR_NO_FILE, FR_NO_PATH},
        {"/NOPE/A.BIN", FR_NO_PATH, FR_NO_PATH},
        {"/A.BIN/X", FR_NO_PATH, FR_NO_PATH},
        {"/A.BI", FR_NO_FILE, FR_NO_PATH},
        {"/Long name file", FR_NO_FILE, FR_NO_PATH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FIL f;
        EXPECT_EQ(f_open(&f, c.path, FA_READ), c.open);
        DIR d;
        EXPECT_EQ(f_opendir(&d, c.path), c.opendir);
    }
}

TEST(Reader, NeverWrites) {
    Mounted m(base(16));
    ASSERT_EQ(m.result, FR_OK);
    FIL f;
    for (BYTE mode : {FA_WRITE, FA_READ | FA_WRITE, FA_CREATE_NEW, FA_CREATE_ALWAYS | FA_WRITE, FA_OPEN_ALWAYS | FA_READ}) {
        EXPECT_EQ(f_open(&f, "/A.BIN", mode), FR_WRITE_PROTECTED) << int(mode);
        EXPECT_EQ(f_read(&f, nullptr, 0, nullptr), FR_INVALID_OBJECT);
    }
    EXPECT_EQ(f_open(&f, "/A.BIN", 0), FR_DENIED);
}

TEST(Reader, SeekPastEndStopsAtEnd) {
    Mounted m(base(16));
    ASSERT_EQ(m.result, FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "/A.BIN", FA_READ), FR_OK);
    EXPECT_EQ(f_lseek(&f, 0xFFFFFFFFu), FR_OK);
    EXPECT_EQ(f.fptr, 5000u);
    uint8_t buf[16];
    UINT got = 1;
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(f_lseek(&f, f.fptr - 10), FR_OK);
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_OK);
    EXPECT_EQ(got, 10u);
}

TEST(Reader, UnmountAndRemountInvalidateOpenObjects) {
    const Image image = base(16);
    sim::ImageDisk disk;
    disk.use_memory(image.data(), image.size());
    DIR d;
    FIL f;
    EXPECT_EQ(f_opendir(&d, ""), FR_NOT_ENABLED);
    EXPECT_EQ(f_open(&f, "/A.BIN", FA_READ), FR_NOT_ENABLED);
    ASSERT_EQ(fat::mount(disk), FR_OK);
    ASSERT_EQ(f_opendir(&d, ""), FR_OK);
    ASSERT_EQ(f_open(&f, "/A.BIN", FA_READ), FR_OK);
    ASSERT_EQ(fat::mount(disk), FR_OK);
    FILINFO info{};
    EXPECT_EQ(f_readdir(&d, &info), FR_INVALID_OBJECT);
    uint8_t buf[8];
    UINT got = 0;
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_INVALID_OBJECT);
    ASSERT_EQ(f_open(&f, "/A.BIN", FA_READ), FR_OK);
    fat::unmount();
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_INVALID_OBJECT);
    EXPECT_EQ(f_lseek(&f, 0), FR_INVALID_OBJECT);
    EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
}

TEST(Reader, DeviceFailuresAreDiskErrors) {
    const Image image = base(16);
    sim::ImageDisk disk;
    disk.use_memory(image.data(), image.size());
    disk.fail_from_request(0);
    EXPECT_EQ(fat::mount(disk), FR_DISK_ERR);
    EXPECT_FALSE(fat::is_mounted());
    disk.fail_from_request(UINT64_MAX);
    ASSERT_EQ(fat::mount(disk), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "/A.BIN", FA_READ), FR_OK);
    DIR d;
    ASSERT_EQ(f_opendir(&d, "/SUB"), FR_OK);
    disk.reset_stats();
    disk.fail_from_request(0);  // the stick is pulled out
    uint8_t buf[600];
    UINT got = 7;
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_DISK_ERR);
    EXPECT_EQ(got, 0u);
    FILINFO info{};
    EXPECT_EQ(f_readdir(&d, &info), FR_DISK_ERR);
    EXPECT_EQ(f_open(&f, "/LONGNA~1.BIN", FA_READ), FR_DISK_ERR);
    fat::unmount();
}

// A stick that can be pulled: reads fail and present() says so, as the USB disk layer does.
class PullableDisk final : public fat::BlockDevice {
public:
    explicit PullableDisk(sim::ImageDisk& inner) : inner_(inner) {}
    bool read_sectors(uint32_t lba, uint32_t count, uint8_t* dst) override {
        ++requests;
        return !gone && inner_.read_sectors(lba, count, dst);
    }
    uint32_t sector_count() const override { return inner_.sector_count(); }
    bool present() const override { return !gone; }
    bool gone = false;
    uint64_t requests = 0;

private:
    sim::ImageDisk& inner_;
};

FILINFO entry_record(char* lfn, int size) {
    FILINFO info{};
    info.lfname = lfn;
    info.lfsize = size;
    return info;
}

TEST(Reader, ReadFailureDropsEverythingCachedFromTheStick) {
    // The walk's pattern: after a failed read, what the reader cached of the directory
    // and the file must not be served as if the stick were still there.
    const Image image = base(16);
    sim::ImageDisk disk;
    disk.use_memory(image.data(), image.size());
    ASSERT_EQ(fat::mount(disk), FR_OK);
    DIR d;
    ASSERT_EQ(f_opendir(&d, ""), FR_OK);
    char lfn[256];
    FILINFO info = entry_record(lfn, sizeof lfn);
    ASSERT_EQ(f_readdir(&d, &info), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "/A.BIN", FA_READ), FR_OK);
    uint8_t buf[4096];
    UINT got = 0;
    ASSERT_EQ(f_read(&f, buf, 16, &got), FR_OK);
    disk.reset_stats();
    disk.fail_from_request(0);
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_DISK_ERR);
    EXPECT_EQ(f_readdir(&d, &info), FR_DISK_ERR);
    EXPECT_EQ(info.fname[0], '\0');
    EXPECT_EQ(f_open(&f, "/Long name file.bin", FA_READ), FR_DISK_ERR);
    EXPECT_EQ(f_opendir(&d, "/SUB"), FR_DISK_ERR);
    ASSERT_EQ(f_open(&f, "/A.BIN", FA_READ), FR_DISK_ERR);
    EXPECT_GE(disk.stats().requests, 4u) << "every call went to the stick";
    // A stick that answers on after a bad sector serves everything again, read afresh.
    disk.fail_from_request(UINT64_MAX);
    ASSERT_EQ(f_opendir(&d, ""), FR_OK);
    ASSERT_EQ(f_readdir(&d, &info), FR_OK);
    EXPECT_STREQ(info.fname, "A.BIN");
    ASSERT_EQ(f_open(&f, "/A.BIN", FA_READ), FR_OK);
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_OK);
    EXPECT_EQ(got, sizeof buf);
    fat::unmount();
}

TEST(Reader, PulledStickFailsEveryCallWithoutTouchingIt) {
    const Image image = base(16);
    sim::ImageDisk inner;
    inner.use_memory(image.data(), image.size());
    PullableDisk disk(inner);
    ASSERT_EQ(fat::mount(disk), FR_OK);
    DIR d;
    ASSERT_EQ(f_opendir(&d, ""), FR_OK);
    char lfn[256];
    FILINFO info = entry_record(lfn, sizeof lfn);
    ASSERT_EQ(f_readdir(&d, &info), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "/A.BIN", FA_READ), FR_OK);
    uint8_t buf[16];
    UINT got = 0;
    ASSERT_EQ(f_read(&f, buf, sizeof buf, &got), FR_OK);
    disk.gone = true;
    disk.requests = 0;
    // Everything below sits in the reader's caches: the directory sector, the file's sector.
    EXPECT_EQ(f_read(&f, buf, sizeof buf, &got), FR_NOT_READY);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(f_lseek(&f, 0), FR_NOT_READY);
    EXPECT_EQ(f_readdir(&d, &info), FR_NOT_READY);
    EXPECT_EQ(f_open(&f, "/Long name file.bin", FA_READ), FR_NOT_READY);
    EXPECT_EQ(f_opendir(&d, "/SUB"), FR_NOT_READY);
    EXPECT_EQ(disk.requests, 0u);
    disk.gone = false;
    EXPECT_EQ(f_opendir(&d, ""), FR_NOT_READY) << "only a mount makes the stick trusted again";
    ASSERT_EQ(fat::mount(disk), FR_OK);
    EXPECT_EQ(f_opendir(&d, ""), FR_OK);
    fat::unmount();
}

TEST(Reader, OpeningTheEntryJustListedRereadsNoDirectorySector) {
    // 40 long-named files over a root chain of single-sector clusters, then a subdirectory.
    sim::ImageDisk disk;
    ASSERT_TRUE(disk.open_file(fat_test::images_dir() + "/fat32.img"));
    ASSERT_EQ(fat::mount(disk), FR_OK);
    DIR d;
    ASSERT_EQ(f_opendir(&d, ""), FR_OK);
    static char lfn[256];
    FILINFO info = entry_record(lfn, sizeof lfn);
    int files = 0;
    for (;;) {
        ASSERT_EQ(f_readdir(&d, &info), FR_OK);
        if (info.fname[0] == '\0') break;
        if (info.fattrib & AM_DIR) continue;
        ++files;
        std::string upper(lfn);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // By the long name, by the short name, and by the long name in another case.
        for (const std::string& name : {std::string(lfn), std::string(info.fname), upper}) {
            SCOPED_TRACE(name);
            disk.reset_stats();
            FIL f;
            ASSERT_EQ(f_open(&f, ("/" + name).c_str(), FA_READ), FR_OK);
            EXPECT_EQ(disk.stats().requests, 0u);
            EXPECT_EQ(f.fsize, info.fsize);
            f_close(&f);
        }
    }
    EXPECT_EQ(files, 40);
    // Any other name is still found by a scan, and the listing goes on where it was.
    DIR d2;
    ASSERT_EQ(f_opendir(&d2, ""), FR_OK);
    ASSERT_EQ(f_readdir(&d2, &info), FR_OK);
    FIL f;
    EXPECT_EQ(f_open(&f, "/Root entry number 40.txt", FA_READ), FR_OK);
    EXPECT_EQ(f_open(&f, "/Folder/second.bin", FA_READ), FR_OK);
    EXPECT_EQ(f.fsize, 5000u);
    EXPECT_EQ(f_open(&f, "/Root entry number 41.txt", FA_READ), FR_NO_FILE);
    ASSERT_EQ(f_readdir(&d2, &info), FR_OK);
    EXPECT_EQ(std::string(lfn), "Root entry number 02.txt");
    fat::unmount();
}

// The cluster chain of `entry` as the FAT holds it.
std::vector<uint32_t> chain_of(const Image& b, size_t entry) {
    std::vector<uint32_t> chain;
    for (uint32_t c = first_cluster(b, entry); c >= 2 && c < 0xFFF8 && chain.size() < 100; c = get_fat(b, c)) {
        chain.push_back(c);
    }
    return chain;
}

TEST(Reader, LoopingFileChainEndsSoonAfterItsFirstRepeat) {
    struct Case {
        const char* name;
        std::vector<int> links;  // chain positions of A.BIN's clusters, in the damaged order;
                                 // the last one's link goes back to where the chain repeats
        int delivered;           // clusters read before FR_INT_ERR; -1: no loop, all read
    };
    // A.BIN on base32: 5000 bytes, ten 512-byte clusters. The loop is found when the walk
    // comes back to the cluster it rests on (indexes 0, 1, 3, 7, ...): at once for a short
    // lead-in and loop, after a second lap of a longer loop.
    const Case cases[] = {
        {"onto_itself", {0, 0}, 1},
        {"back_to_start", {0, 1, 0}, 3},
        {"back_to_second", {0, 1, 2, 1}, 3},
        {"late_loop", {0, 1, 2, 3, 4, 5, 3}, 6},
        {"five_round", {0, 1, 2, 3, 4, 0}, 12},
        {"steps_back_without_loop", {0, 2, 1, 3, 4, 5, 6, 7, 8, 9}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image = base(32);
        const size_t e = root_entry(image, kA);
        const std::vector<uint32_t> original = chain_of(image, e);
        ASSERT_EQ(original.size(), 10u);
        const Layout l(image);
        std::map<int, int> after;  // chain position -> the position its link now names
        for (size_t i = 0; i + 1 < c.links.size(); ++i) {
            set_fat(image, original[size_t(c.links[i])], original[size_t(c.links[i + 1])]);
            after[c.links[i]] = c.links[i + 1];
        }
        if (c.delivered < 0) set_fat(image, original[size_t(c.links.back())], 0x0FFFFFFF);
        const int clusters = c.delivered < 0 ? int(c.links.size()) : c.delivered;
        std::vector<uint8_t> want;
        for (int k = 0, at = c.links[0]; k < clusters; ++k, at = after[at]) {
            const uint32_t cluster = original[size_t(at)];
            want.insert(want.end(), &image[l.cluster(cluster)], &image[l.cluster(cluster)] + 512);
        }
        put32(image, e + 20, original[size_t(c.links[0])] >> 16);
        put16(image, e + 26, original[size_t(c.links[0])] & 0xFFFF);
        if (c.delivered >= 0) {
            put32(image, e + 28, 0xFFFFFFFFu);
        } else {
            want.resize(5000);
        }
        Mounted m(image);
        ASSERT_EQ(m.result, FR_OK);
        FIL f;
        ASSERT_EQ(f_open(&f, "/A.BIN", FA_READ), FR_OK);
        std::vector<uint8_t> buf(1 << 20);
        UINT got = 0;
        EXPECT_EQ(f_read(&f, buf.data(), UINT(buf.size()), &got), c.delivered < 0 ? FR_OK : FR_INT_ERR);
        ASSERT_EQ(got, want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
        // A seek back and a second pass end at the same place, in small reads too.
        ASSERT_EQ(f_lseek(&f, 0), FR_OK);
        size_t total = 0;
        FRESULT r = FR_OK;
        do {
            r = f_read(&f, buf.data(), 700, &got);
            total += got;
        } while (r == FR_OK && got == 700);
        EXPECT_EQ(total, want.size());
    }
}

TEST(Reader, LoopingDirectoryChainsEndSoonAfterTheirFirstRepeat) {
    {
        // The FAT32 root's one cluster links to itself: its three entries, then FR_INT_ERR.
        Image image = base(32);
        const Layout l(image);
        set_fat(image, l.root_cluster, l.root_cluster);
        for (size_t e = l.root + 5 * 32; e < l.root + 512; e += 32) image[e] = 0xE5;  // no end mark
        Mounted m(image);
        ASSERT_EQ(m.result, FR_OK);
        std::vector<Listed> entries;
        EXPECT_EQ(fat_test::list_dir("", entries), FR_INT_ERR);
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].fname, "A.BIN");
        EXPECT_EQ(entries[2].fname, "SUB");
    }
    {
        // SUB on base32 fills four clusters of 16 entries; its last links back to its second. The walk rests on clusters 0, 1 and 3 and meets
        // the fourth again after the second lap's first two clusters: everything once,
        // then 32 entries (F15 to F46) again, then FR_INT_ERR.
        Image image = base(32);
        const size_t sub = root_entry(image, kSub);
        const std::vector<uint32_t> chain = chain_of(image, sub);
        ASSERT_EQ(chain.size(), 4u);
        set_fat(image, chain.back(), chain[1]);
        Mounted m(image);
        ASSERT_EQ(m.result, FR_OK);
        std::vector<Listed> entries;
        EXPECT_EQ(fat_test::list_dir("/SUB", entries), FR_INT_ERR);
        ASSERT_EQ(entries.size(), 64u + 32u);  // ".", "..", F01 to F62, then F15 to F46
        EXPECT_EQ(entries[63].fname, "F62.TXT");
        EXPECT_EQ(entries[64].fname, "F15.TXT");
        EXPECT_EQ(entries.back().fname, "F46.TXT");
    }
}

TEST(Reader, LoopingRootChainCostsWhatListingItCosts) {
    // The FAT32 root: its own cluster, then 2047 one-sector clusters whose links hop back
    // over 16 FAT sectors, the last linking back to the second. Every entry in them is
    // deleted but one file, B.BIN, in the third, just past the chain's first step back.
    Image image = base(32);
    const Layout l(image);
    ASSERT_EQ(l.spc, 1u);
    constexpr uint32_t kClusters = 2048;
    constexpr uint32_t kFirst = 40000;
    std::vector<uint32_t> chain = {l.root_cluster};
    for (uint32_t k = 1; k < kClusters; ++k) chain.push_back(kFirst + (15 - k % 16) * 128 + k / 16);
    for (uint32_t k = 0; k < kClusters; ++k) {
        set_fat(image, chain[k], k + 1 < kClusters ? chain[k + 1] : chain[1]);
        const size_t at = l.cluster(chain[k]);
        for (size_t e = at; e < at + 512; e += 32) {
            if (k > 0 || image[e] == 0x00) image[e] = 0xE5;
        }
    }
    const size_t b = l.cluster(chain[2]);
    std::memcpy(&image[b], &image[root_entry(image, kA)], 32);
    std::memcpy(&image[b], "B       BIN", 11);

    Mounted m(image);
    ASSERT_EQ(m.result, FR_OK);
    DIR d;
    ASSERT_EQ(f_opendir(&d, ""), FR_OK);
    static char lfn[256];
    FILINFO info = entry_record(lfn, sizeof lfn);
    m.disk_.reset_stats();
    std::vector<std::string> names;
    FRESULT r = FR_OK;
    while ((r = f_readdir(&d, &info)) == FR_OK && info.fname[0] != '\0') {
        names.push_back(info.fname);
        // Up to B.BIN: the root's sector, then a data and a FAT sector for each of the
        // next two clusters. A search for the loop at the first step back would read a
        // FAT sector for every link of it first.
        if (names.size() == 4) EXPECT_LE(m.disk_.stats().requests, 6u);
    }
    EXPECT_EQ(r, FR_INT_ERR);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[3], "B.BIN");
    // The loop is seen within two laps of its first repeat, each cluster a data sector and
    // a FAT sector; B.BIN comes round again once.
    EXPECT_EQ(std::count(names.begin(), names.end(), "B.BIN"), 2);
    EXPECT_LE(m.disk_.stats().requests, 2u * 3u * kClusters);
}

// Requests and sectors for reading a whole file in `piece`-byte reads, counted from f_open on.
sim::DiskStats read_cost(sim::ImageDisk& disk, const char* path, UINT piece) {
    FIL f;
    EXPECT_EQ(f_open(&f, path, FA_READ), FR_OK);
    disk.reset_stats();
    static std::vector<uint8_t> buf(8 << 20);
    UINT got = 0;
    do {
        EXPECT_EQ(f_read(&f, buf.data(), piece, &got), FR_OK);
    } while (got == piece);
    EXPECT_EQ(f.fptr, f.fsize);
    return disk.stats();
}

TEST(Reader, ReadsAreFewLargeRequests) {
    sim::ImageDisk disk;
    ASSERT_TRUE(disk.open_file(fat_test::images_dir() + "/fat16_frag.img"));
    ASSERT_EQ(fat::mount(disk), FR_OK);
    // 4 MiB contiguous, 2 KiB clusters: one request per 4096-byte read, plus the FAT
    // sectors covering 2048 clusters (8 or 9 of them), each read once.
    sim::DiskStats s = read_cost(disk, "/BIG.BIN", 4096);
    EXPECT_LE(s.requests, 1024u + 9u);
    EXPECT_LE(s.sectors, 8192u + 9u);
    s = read_cost(disk, "/BIG.BIN", 4 << 20);
    EXPECT_LE(s.requests, 1u + 9u);
    // The fragmented file has two extents: whole-file reads need one request per extent.
    s = read_cost(disk, "/FRAG.BIN", 8 << 20);
    EXPECT_LE(s.requests, 3u + 3u + 1u);  // extents, FAT sectors, the tail sector
    EXPECT_LE(s.sectors, 2048u + 1u + 3u);
    fat::unmount();
}

TEST(Reader, ForwardSeekWalksOnFromTheCurrentCluster) {
    sim::ImageDisk disk;
    ASSERT_TRUE(disk.open_file(fat_test::images_dir() + "/fat16_frag.img"));
    ASSERT_EQ(fat::mount(disk), FR_OK);
    FIL f;
    ASSERT_EQ(f_open(&f, "/BIG.BIN", FA_READ), FR_OK);
    uint8_t buf[16];
    UINT got = 0;
    // Creep forward through the file: the FAT is looked up once per cluster, and every
    // FAT sector is read once, not once per seek.
    disk.reset_stats();
    for (DWORD pos = 0; pos < f.fsize; pos += 1024) {
        ASSERT_EQ(f_lseek(&f, pos), FR_OK);
        ASSERT_EQ(f_read(&f, buf, sizeof buf, &got), FR_OK);
    }
    EXPECT_LE(disk.stats().requests, 4096u + 9u);  // one data sector per read, each FAT sector once
    fat::unmount();
}

}  // namespace

namespace {

TEST(Names, OnlyOnePathElementCanBeOpenedByName) {
    const struct {
        const char* name;
        bool one;
    } cases[] = {
        {"Track 01.mp3", true},  {"SONG.MP3", true},       {".mp3", true},
        {"\xC3\x84lbum.mp3", true}, {"\x8E" "LBUM.MP3", true}, {"a+b,c;d=e[f].mp3", true},
        {"", false},             {".", false},             {"..", false},
        {"DIR/SECRET.MP3", false}, {"DIR\\SECRET.MP3", false}, {"tab\tname.mp3", false},
        {"\x01.mp3", false},     {"a:b.mp3", false},       {"a\"b.mp3", false},
        {"a*b.mp3", false},      {"a?b.mp3", false},       {"a<b.mp3", false},
        {"a>b.mp3", false},      {"a|b.mp3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fat::is_path_element(c.name), c.one) << c.name;
    }
}

}  // namespace
