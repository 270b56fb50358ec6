// Our reader against mtools on images made by mkfs.fat and mcopy: listings, bytes, seeks.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "fat/mount.h"
#include "ff.h"
#include "sim/image_disk.h"
#include "support.h"

namespace {

using fat_test::Listed;

// One image, read by both sides. The name plus ".img" is the file our reader opens, and it also
// names the gtest case, so it may hold only letters, digits and underscores.
struct ImageCase {
    const char* name;
    const char* mtools;  // drive for mtools, relative to the images folder
    int fat_bits;
};

// "@@1M" tells mtools that the file system starts 1 MiB into the file. Our reader gets the bare
// file in every case and has to find the partition itself.
const ImageCase kImages[] = {
    {"fat12_floppy", "fat12_floppy.img", 12},
    {"fat12_8m", "fat12_8m.img", 12},
    {"fat12_rootfull", "fat12_rootfull.img", 12},
    {"fat16_frag", "fat16_frag.img", 16},
    {"fat16_unaligned", "fat16_unaligned.img", 16},
    {"fat32", "fat32.img", 32},
    {"fat32_s8", "fat32_s8.img", 32},
    {"fat32_mbr", "fat32_mbr.img@@1M", 32},
    {"fat16_mbr0e", "fat16_mbr0e.img@@1M", 16},
    {"fat12_mbr01", "fat12_mbr01.img@@1M", 12},
    {"mbr_lba0", "mbr_lba0.img", 16},
    {"empty16", "empty16.img", 16},
    {"empty32", "empty32.img", 32},
};

// Short names compare with every non-ASCII character as '?': mdir shows the code-page
// character as UTF-8, the reader delivers the raw byte.
std::string raw_skeleton(const std::string& s) {
    // Replaces byte for byte, so the length is kept: one code-page byte gives one '?', just as
    // utf8_skeleton gives one for a whole UTF-8 sequence.
    std::string out = s;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    return out;
}

// Counts characters, not bytes: a lead byte (0xC0 and up) gives the '?', and continuation bytes
// (0x80 to 0xBF) are dropped. The two bytes C3 84 become a single '?', which also keeps mdir's
// columns in place for the slicing below.
std::string utf8_skeleton(const std::string& s) {
    std::string out;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out += c;
        } else if (u >= 0xC0) {
            out += '?';
        }
    }
    return out;
}

// Strips the padding at the end only; an all-blank field becomes empty, which mdir relies on to
// leave out the dot.
std::string trim(const std::string& s) {
    const size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? "" : s.substr(0, end + 1);
}

std::string mtools_env() { return "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 "; }

// mdir's listing of one directory, in its order.
std::vector<Listed> mdir(const std::string& drive, const std::string& path) {
    // An empty path stands for the root, as in check_dir. -a lists hidden entries too, which our
    // listing is expected to hold as well.
    const std::string out = fat_test::run(mtools_env() + "mdir -a -i " + fat_test::shell_quote(drive) + " " +
                                          fat_test::shell_quote("::" + (path.empty() ? "/" : path)) + " 2>/dev/null");
    // Groups are the padded short name, the size or <DIR>, and the long name if there is one. The
    // date after the size keeps a numeric extension such as "001" from being taken for the size.
    static const std::regex line(R"(^(.+?) +(<DIR>|[0-9]+) +[0-9]{4}-[0-9]{2}-[0-9]{2} +[0-9]+:[0-9]{2} ?(?: (.*))?$)");
    std::vector<Listed> entries;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string text = out.substr(pos, end - pos);
        pos = end + 1;
        std::smatch m;
        // Headings and totals carry no such date and drop out here.
        if (!std::regex_match(text, m, line)) continue;
        const std::string shape = utf8_skeleton(m[1].str());
        // The name fills columns 0 to 7 and the extension starts at column 9, so "README   TXT"
        // becomes "README.TXT". Without an extension the group ends at the name, and the length
        // test below skips the slice.
        std::string fname = trim(shape.substr(0, 8));
        if (shape.size() > 9) {
            const std::string ext = trim(shape.substr(9));
            if (!ext.empty()) fname += "." + ext;
        }
        Listed e{};
        e.attr = m[2] == "<DIR>" ? AM_DIR : 0;
        e.fname = fname;
        e.lfname = m[3].matched ? m[3].str() : "";
        e.size = e.attr ? 0 : static_cast<DWORD>(std::stoul(m[2].str()));
        entries.push_back(e);
    }
    return entries;
}

// Without -t mtype converts nothing, so binary files compare too. The vector is built from
// iterators, so zero bytes do not end it.
std::vector<uint8_t> mtype(const std::string& drive, const std::string& path) {
    const std::string out = fat_test::run(mtools_env() + "mtype -i " + fat_test::shell_quote(drive) + " " +
                                          fat_test::shell_quote("::" + path));
    return {out.begin(), out.end()};
}

// Returns what was actually read, which is shorter than count near the end of the file and empty
// at or past it.
std::vector<uint8_t> read_range(FIL& f, DWORD offset, UINT count) {
    std::vector<uint8_t> buf(count);
    EXPECT_EQ(f_lseek(&f, offset), FR_OK);
    EXPECT_EQ(f.fptr, std::min<DWORD>(offset, f.fsize));
    UINT got = 0;
    EXPECT_EQ(f_read(&f, buf.data(), count, &got), FR_OK);
    buf.resize(got);
    return buf;
}

// ASCII only: bytes of 0x80 and above pass unchanged, so UTF-8 names stay intact.
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return s;
}

class Agreement : public ::testing::TestWithParam<ImageCase> {
protected:
    void SetUp() override {
        // No "@@" offset is passed on here, even for the partitioned images.
        const std::string path = fat_test::images_dir() + "/" + GetParam().name + ".img";
        ASSERT_TRUE(disk_.open_file(path)) << path;
        ASSERT_EQ(fat::mount(disk_), FR_OK);
    }
    // Runs before the fixture's members are destroyed, so disk_ still exists while the volume is
    // unmounted.
    void TearDown() override { fat::unmount(); }

    void check_file(const std::string& drive, const std::string& path, const Listed& e) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> want = mtype(drive, path);
        // Stops here if mtype's output does not match the size our listing gave, before any
        // contents are compared.
        ASSERT_EQ(want.size(), e.size);
        FIL f;
        ASSERT_EQ(f_open(&f, path.c_str(), FA_READ), FR_OK);
        EXPECT_EQ(f.fptr, 0u);
        EXPECT_EQ(f.fsize, e.size);
        // Whole file in odd pieces, then one read past the end.
        std::vector<uint8_t> got(want.size() + 10);
        size_t at = 0;
        // Sizes around the 512-byte sector; the leading 1 puts later reads off alignment. The
        // positions run 1, 701, 4797, 5308 and so on, and the list repeats after seven reads.
        const UINT pieces[] = {1, 700, 4096, 511, 8192, 513, 30000};
        for (int i = 0; at < want.size(); ++i) {
            UINT n = 0;
            ASSERT_EQ(f_read(&f, got.data() + at, pieces[i % 7], &n), FR_OK);
            // A read that delivers nothing before the end would otherwise keep this loop going
            // forever.
            ASSERT_GT(n, 0u);
            at += n;
            ASSERT_EQ(f.fptr, at);
        }
        // Preset to a wrong value, so the check shows that f_read itself stores 0 at the end of
        // the file.
        UINT n = 99;
        EXPECT_EQ(f_read(&f, got.data(), 10, &n), FR_OK);
        EXPECT_EQ(n, 0u);
        got.resize(at);
        EXPECT_TRUE(got == want) << "contents differ";
        // Seeks at awkward places, back and forth; past the end stops at the end.
        fat::VolumeInfo info{};
        ASSERT_TRUE(fat::volume_info(info));
        const DWORD cluster = info.sectors_per_cluster * 512;
        const DWORD size = e.size;
        // Sits on and beside sector and cluster edges; with 8 sectors per cluster, 3 * cluster + 7
        // is 12295. Offsets beyond a small file are clamped, and the test on size keeps size - 1
        // from wrapping for an empty one.
        const DWORD offsets[] = {size / 2, 1, 511, 512, 513, cluster - 1, cluster, cluster + 1,
                                 3 * cluster + 7, 0, size > 0 ? size - 1 : 0, size, size + 5, size / 3};
        for (DWORD off : offsets) {
            const std::vector<uint8_t> part = read_range(f, off, 3000);
            // For a 1000-byte file, offset 511 expects 489 bytes and offset 1005 expects none.
            const size_t from = std::min<size_t>(off, want.size());
            const size_t len = std::min<size_t>(3000, want.size() - from);
            EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + static_cast<long>(from)) &&
                        part.size() == len)
                << "at offset " << off;
        }
        EXPECT_EQ(f_close(&f), FR_OK);
        EXPECT_EQ(f_read(&f, got.data(), 1, &n), FR_INVALID_OBJECT);
    }

    void check_dir(const std::string& drive, const std::string& path) {
        SCOPED_TRACE("directory " + (path.empty() ? std::string("/") : path));
        std::vector<Listed> ours;
        ASSERT_EQ(fat_test::list_dir(path, ours), FR_OK);
        const std::vector<Listed> theirs = mdir(drive, path);
        // Entries are paired by index from here on, so both the count and the order have to agree.
        ASSERT_EQ(ours.size(), theirs.size());
        for (size_t i = 0; i < ours.size(); ++i) {
            SCOPED_TRACE(theirs[i].fname + " / " + theirs[i].lfname);
            EXPECT_EQ(raw_skeleton(ours[i].fname), theirs[i].fname);
            EXPECT_EQ(ours[i].lfname, theirs[i].lfname);
            // mdir reveals just the directory bit, so our other attributes are masked off. It
            // gives no size for directories either.
            EXPECT_EQ(ours[i].attr & AM_DIR, theirs[i].attr);
            if (!(ours[i].attr & AM_DIR)) EXPECT_EQ(ours[i].size, theirs[i].size);
        }
        for (size_t i = 0; i < ours.size(); ++i) {
            const Listed& e = ours[i];
            // Following these would recurse without end.
            if (e.fname == "." || e.fname == "..") continue;
            const std::string mt_name = !theirs[i].lfname.empty() ? theirs[i].lfname : theirs[i].fname;
            const std::string our_name = !e.lfname.empty() ? e.lfname : e.fname;
            if (e.attr & AM_DIR) {
                check_dir(drive, path + "/" + our_name);
                continue;
            }
            // '?' is not allowed in FAT names, so here it can only come from utf8_skeleton.
            if (mt_name.find('?') != std::string::npos) {
                // A code-page short name: mtools wants it in UTF-8, we take the raw byte.
                FIL f;
                EXPECT_EQ(f_open(&f, (path + "/" + our_name).c_str(), FA_READ), FR_OK);
                continue;
            }
            check_file(drive, path + "/" + our_name, e);
            // The short name opens the same file, as does any ASCII case of the long name.
            FIL f;
            EXPECT_EQ(f_open(&f, (path + "/" + e.fname).c_str(), FA_READ), FR_OK);
            EXPECT_EQ(f.fsize, e.size);
            // The whole path is raised, so the directories on the way are looked up without regard
            // to case too.
            EXPECT_EQ(f_open(&f, upper(path + "/" + our_name).c_str(), FA_READ), FR_OK);
            EXPECT_EQ(f.fsize, e.size);
        }
    }

    sim::ImageDisk disk_;
};

// Checks the detected FAT type, then walks the whole tree from the root, whose path is the empty
// string.
TEST_P(Agreement, ListingsAndBytesMatchMtools) {
    fat::VolumeInfo info{};
    ASSERT_TRUE(fat::volume_info(info));
    EXPECT_EQ(info.fat_bits, GetParam().fat_bits);
    check_dir(fat_test::images_dir() + "/" + GetParam().mtools, "");
}

INSTANTIATE_TEST_SUITE_P(Images, Agreement, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
