// The read-only FAT12/16/32 reader behind ff.h: volume checks, cluster chains, directories, long names, file reads.
#include "ff.h"

#include <cstring>

#include "fat/mount.h"
#include "fat/names.h"

namespace fat {
namespace {

constexpr uint32_t kNoSector = 0xFFFFFFFFu;
constexpr uint32_t kEndOfChain = 0xFFFFFFFFu;
constexpr uint32_t kEntrySize = 32;
constexpr uint32_t kEntriesPerSector = kSectorSize / kEntrySize;
// No FAT directory may hold more entries than this (2 MiB); a longer chain is a loop.
constexpr uint32_t kMaxDirEntries = 65536;
constexpr int kMaxLfnEntries = 20;
constexpr int kUnitsPerLfnEntry = 13;
constexpr int kMaxLfnUnits = 255;
// One request never asks the device for more than a 16-bit block count (READ(10)).
constexpr uint32_t kMaxRequestSectors = 0xFFFF;
// Keeps cluster numbers below the FAT32 "bad" mark.
constexpr uint32_t kMaxFat32Clusters = 0x0FFFFFF5;

enum class FatType : uint8_t { kFat12, kFat16, kFat32 };

// A vanished device spoils everything cached from the stick: from then on every call
// fails until the next mount. (A failed read only drops the caches: a stick that answers
// on after a bad sector still serves its other files.)
enum class Health : uint8_t { kGood, kGone };

struct Volume {
    BlockDevice* device;
    uint32_t id;                  // mount generation; 0 = nothing mounted
    FatType type;
    uint32_t fat_lba;             // the FAT in use
    uint32_t fat_sectors;
    uint32_t root_lba;            // FAT12/16 fixed root directory
    uint32_t root_entries;
    uint32_t root_cluster;        // FAT32 root directory chain
    uint32_t data_lba;            // cluster 2
    uint32_t sectors_per_cluster;
    uint32_t cluster_shift;       // log2(sectors_per_cluster)
    uint32_t cluster_count;       // clusters 2 .. cluster_count + 1 exist
    uint32_t boot_lba;
    Health health;
    uint32_t cache_epoch;         // a FIL's sector buffer is good only for the epoch it was filled in
    uint32_t fat_buf_lba;
    uint32_t dir_buf_lba;
    alignas(4) uint8_t fat_buf[kSectorSize];
    alignas(4) uint8_t dir_buf[kSectorSize];
    uint16_t lfn[kMaxLfnEntries * kUnitsPerLfnEntry];  // long name being assembled
    // The entry the last f_readdir returned, with its long name still in `lfn`: the
    // walker opens it by name next, and a rescan of the directory from its first entry
    // would cost a read of every earlier directory sector.
    bool listed_valid;
    uint32_t listed_dir;          // start cluster of its directory (0: the fixed root)
    uint8_t listed_raw[kEntrySize];
    int listed_lfn_units;
};

Volume g_volume;
uint32_t g_last_mount_id;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool is_valid_cluster(uint32_t cluster) {
    return cluster >= 2 && cluster - 2 < g_volume.cluster_count;
}

uint32_t cluster_lba(uint32_t cluster) {
    return g_volume.data_lba + ((cluster - 2) << g_volume.cluster_shift);
}

void forget_cached() {
    ++g_volume.cache_epoch;
    g_volume.fat_buf_lba = kNoSector;
    g_volume.dir_buf_lba = kNoSector;
    g_volume.listed_valid = false;
}

// FR_OK while the stick can be trusted; otherwise the failure every call now returns.
FRESULT volume_health() {
    if (g_volume.health == Health::kGood && !g_volume.device->present()) {
        g_volume.health = Health::kGone;
        forget_cached();
    }
    return g_volume.health == Health::kGood ? FR_OK : FR_NOT_READY;
}

// Every read of the stick goes through here, so that a failure drops every cache.
FRESULT device_read(uint32_t lba, uint32_t count, uint8_t* dst) {
    const FRESULT health = volume_health();
    if (health != FR_OK) return health;
    if (g_volume.device->read_sectors(lba, count, dst)) return FR_OK;
    // Whatever the stick did, nothing read from it before is served again unread.
    forget_cached();
    return FR_DISK_ERR;
}

// Reads one sector into a cache buffer unless it already holds it.
FRESULT load_sector(uint32_t lba, uint8_t* buf, uint32_t& cached_lba) {
    if (cached_lba == lba) return FR_OK;
    cached_lba = kNoSector;
    const FRESULT r = device_read(lba, 1, buf);
    if (r != FR_OK) return r;
    cached_lba = lba;
    return FR_OK;
}

FRESULT fat_byte(uint64_t offset, uint8_t& value) {
    const uint64_t sector = offset / kSectorSize;
    if (sector >= g_volume.fat_sectors) return FR_INT_ERR;
    const FRESULT r = load_sector(g_volume.fat_lba + static_cast<uint32_t>(sector),
                                  g_volume.fat_buf, g_volume.fat_buf_lba);
    if (r != FR_OK) return r;
    value = g_volume.fat_buf[offset % kSectorSize];
    return FR_OK;
}

// The cluster after `cluster`, or kEndOfChain. A free, reserved, bad or out-of-range link
// inside a chain is FR_INT_ERR: it must never be followed.
FRESULT next_cluster(uint32_t cluster, uint32_t& next) {
    if (!is_valid_cluster(cluster)) return FR_INT_ERR;
    uint32_t value = 0;
    uint32_t bad = 0;
    switch (g_volume.type) {
        case FatType::kFat12: {
            // Entry n sits at byte n + n/2 and may straddle two sectors.
            const uint64_t offset = cluster + cluster / 2;
            uint8_t lo = 0;
            uint8_t hi = 0;
            FRESULT r = fat_byte(offset, lo);
            if (r == FR_OK) r = fat_byte(offset + 1, hi);
            if (r != FR_OK) return r;
            value = static_cast<uint32_t>(lo | (hi << 8));
            value = (cluster & 1) ? value >> 4 : value & 0xFFF;
            if (value >= 0xFF8) value = kEndOfChain;
            bad = 0xFF7;
            break;
        }
        case FatType::kFat16: {
            const uint64_t offset = static_cast<uint64_t>(cluster) * 2;
            uint8_t b[2];
            for (int i = 0; i < 2; ++i) {
                const FRESULT r = fat_byte(offset + i, b[i]);
                if (r != FR_OK) return r;
            }
            value = le16(b);
            if (value >= 0xFFF8) value = kEndOfChain;
            bad = 0xFFF7;
            break;
        }
        case FatType::kFat32: {
            const uint64_t offset = static_cast<uint64_t>(cluster) * 4;
            uint8_t b[4];
            for (int i = 0; i < 4; ++i) {
                const FRESULT r = fat_byte(offset + i, b[i]);
                if (r != FR_OK) return r;
            }
            value = le32(b) & 0x0FFFFFFF;
            if (value >= 0x0FFFFFF8) value = kEndOfChain;
            bad = 0x0FFFFFF7;
            break;
        }
    }
    if (value == kEndOfChain) {
        next = kEndOfChain;
        return FR_OK;
    }
    if (value == bad || !is_valid_cluster(value)) return FR_INT_ERR;
    next = value;
    return FR_OK;
}

// The cluster after `cluster`, which sits at `index` in a walk that started at the chain's
// first cluster and has followed every link since. FR_INT_ERR once the chain is seen to
// loop. Brent's algorithm, spread over the walk's own steps: `tortoise` rests on the
// clusters at indexes 0, 1, 3, 7, 15, ... (2^k - 1) and a loop is found when the walk comes
// back to it, at most 2 * (mu + lambda) links after the first repeated cluster (mu the
// chain's lead-in, lambda the loop's length). It costs one comparison per link and no
// read of its own, so a looping chain costs what walking it costs; a few clusters of the
// loop are delivered again before it is found, never more than the walker's own bound
// (a file's size, a directory's 65536 entries) allows.
FRESULT chain_next(uint32_t cluster, uint32_t index, uint32_t& tortoise, uint32_t& next) {
    FRESULT r = next_cluster(cluster, next);
    if (r != FR_OK || next == kEndOfChain) return r;
    if (((index + 1) & index) == 0) tortoise = cluster;
    if (next == tortoise) return FR_INT_ERR;
    return FR_OK;
}

// ---- Boot sector -------------------------------------------------------------------------

// Validates a FAT boot sector found at `base` and fills the geometry of `g_volume`.
bool parse_boot_sector(const uint8_t* b, uint32_t base, uint32_t device_sectors) {
    if (le16(b + 11) != kSectorSize) return false;
    const uint32_t spc = b[13];
    if (spc == 0 || (spc & (spc - 1)) != 0) return false;
    const uint32_t reserved = le16(b + 14);
    const uint32_t fats = b[16];
    const uint32_t root_entries = le16(b + 17);
    const uint32_t total16 = le16(b + 19);
    const uint32_t total = total16 != 0 ? total16 : le32(b + 32);
    const uint8_t media = b[21];
    const uint32_t fat_size16 = le16(b + 22);
    const uint32_t fat_size = fat_size16 != 0 ? fat_size16 : le32(b + 36);
    if (reserved == 0 || fats == 0 || total == 0 || fat_size == 0) return false;
    if (media != 0xF0 && media < 0xF8) return false;
    if ((root_entries * kEntrySize) % kSectorSize != 0) return false;

    // 64-bit: FAT size times count may not wrap into a data area inside the FAT.
    const uint64_t root_rel = reserved + static_cast<uint64_t>(fats) * fat_size;
    const uint64_t data_rel = root_rel + root_entries * kEntrySize / kSectorSize;
    if (data_rel >= total) return false;
    if (static_cast<uint64_t>(base) + total > 0xFFFFFFFFu) return false;
    if (device_sectors != 0 && static_cast<uint64_t>(base) + total > device_sectors) return false;

    uint32_t shift = 0;
    while ((1u << shift) < spc) ++shift;
    uint64_t count = (total - data_rel) >> shift;
    if (count == 0) return false;

    // The cluster count alone decides the type.
    FatType type = FatType::kFat32;
    if (count < 4085) {
        type = FatType::kFat12;
    } else if (count < 65525) {
        type = FatType::kFat16;
    }

    uint64_t fat_rel = reserved;
    uint32_t root_cluster = 0;
    uint64_t fat_entries = 0;
    if (type == FatType::kFat32) {
        if (root_entries != 0 || fat_size16 != 0) return false;
        if (le16(b + 42) != 0) return false;  // FSVer
        const uint32_t ext_flags = le16(b + 40);
        if (ext_flags & 0x80) {
            const uint32_t active = ext_flags & 0x0F;
            if (active >= fats) return false;
            fat_rel += static_cast<uint64_t>(active) * fat_size;
        }
        root_cluster = le32(b + 44);
        fat_entries = static_cast<uint64_t>(fat_size) * kSectorSize / 4;
    } else {
        if (root_entries == 0) return false;
        fat_entries = type == FatType::kFat12 ? static_cast<uint64_t>(fat_size) * kSectorSize * 2 / 3
                                              : static_cast<uint64_t>(fat_size) * kSectorSize / 2;
    }
    // Clusters the FAT cannot describe do not exist.
    if (fat_entries < 3) return false;
    if (count > fat_entries - 2) count = fat_entries - 2;
    if (count > kMaxFat32Clusters) count = kMaxFat32Clusters;

    Volume& v = g_volume;
    v.type = type;
    v.fat_lba = base + static_cast<uint32_t>(fat_rel);
    v.fat_sectors = fat_size;
    v.root_lba = base + static_cast<uint32_t>(root_rel);
    v.root_entries = root_entries;
    v.data_lba = base + static_cast<uint32_t>(data_rel);
    v.sectors_per_cluster = spc;
    v.cluster_shift = shift;
    v.cluster_count = static_cast<uint32_t>(count);
    v.root_cluster = root_cluster;
    v.boot_lba = base;
    if (type == FatType::kFat32 && !is_valid_cluster(root_cluster)) return false;
    return true;
}

bool is_fat_partition_type(uint8_t type) {
    return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C ||
           type == 0x0E;
}

// The start of the first FAT partition of an MBR, or 0 when there is none.
uint32_t first_fat_partition(const uint8_t* s) {
    if (s[510] != 0x55 || s[511] != 0xAA) return 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t status = s[0x1BE + 16 * i];
        if (status != 0x00 && status != 0x80) return 0;
    }
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = s + 0x1BE + 16 * i;
        // An entry at LBA 0 is mkfs.fat's table inside a superfloppy boot sector.
        if (is_fat_partition_type(e[4]) && le32(e + 8) != 0 && le32(e + 12) != 0) {
            return le32(e + 8);
        }
    }
    return 0;
}

// ---- Directories -------------------------------------------------------------------------

struct Entry {
    uint8_t raw[kEntrySize];
    int lfn_units;  // length of the long name in g_volume.lfn; 0 = none
};

bool check_volume_object(uint32_t mount_id) {
    return g_volume.id != 0 && mount_id == g_volume.id;
}

uint32_t root_start() { return g_volume.type == FatType::kFat32 ? g_volume.root_cluster : 0; }

void dir_start(DIR& d, uint32_t start_cluster) {
    d.mount_id = g_volume.id;
    d.start_cluster = start_cluster;
    d.index = 0;
    d.cluster = start_cluster;
    d.cluster_index = 0;
    d.tortoise = start_cluster;
}

// The entry at d.index, or nullptr where the directory's storage ends.
FRESULT entry_at(DIR& d, const uint8_t*& entry) {
    entry = nullptr;
    uint32_t lba = 0;
    if (d.start_cluster == 0) {
        if (d.index >= g_volume.root_entries) return FR_OK;
        lba = g_volume.root_lba + d.index / kEntriesPerSector;
    } else {
        const uint32_t per_cluster = kEntriesPerSector << g_volume.cluster_shift;
        const uint32_t wanted = d.index / per_cluster;
        if (wanted < d.cluster_index) {
            d.cluster = d.start_cluster;
            d.cluster_index = 0;
        }
        while (d.cluster_index < wanted) {
            uint32_t next = 0;
            const FRESULT r = chain_next(d.cluster, d.cluster_index, d.tortoise, next);
            if (r != FR_OK) return r;
            if (next == kEndOfChain) return FR_OK;
            d.cluster = next;
            ++d.cluster_index;
        }
        if (d.index >= kMaxDirEntries) return FR_INT_ERR;
        if (!is_valid_cluster(d.cluster)) return FR_INT_ERR;
        lba = cluster_lba(d.cluster) + (d.index % per_cluster) / kEntriesPerSector;
    }
    const FRESULT r = load_sector(lba, g_volume.dir_buf, g_volume.dir_buf_lba);
    if (r != FR_OK) return r;
    entry = g_volume.dir_buf + (d.index % kEntriesPerSector) * kEntrySize;
    return FR_OK;
}

uint8_t short_name_checksum(const uint8_t* name) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    }
    return sum;
}

void store_lfn_part(int sequence, const uint8_t* e) {
    static constexpr uint8_t kOffsets[kUnitsPerLfnEntry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    uint16_t* units = g_volume.lfn + (sequence - 1) * kUnitsPerLfnEntry;
    for (int i = 0; i < kUnitsPerLfnEntry; ++i) units[i] = le16(e + kOffsets[i]);
}

int lfn_length(int entries) {
    const int capacity = entries * kUnitsPerLfnEntry;
    int n = 0;
    while (n < capacity && g_volume.lfn[n] != 0) ++n;
    return n <= kMaxLfnUnits ? n : 0;
}

// Moves `d` to the next entry a caller sees: no free, deleted, long-name or volume-label
// entries. A long name is kept only when its set is whole and matches the short entry.
FRESULT next_entry(DIR& d, Entry& out, bool& found) {
    found = false;
    g_volume.listed_valid = false;  // the long name it held is about to be overwritten
    bool in_set = false;
    int set_entries = 0;
    int expected = 0;  // sequence number the next part of the set must carry
    uint8_t checksum = 0;
    for (;;) {
        const uint8_t* e = nullptr;
        const FRESULT r = entry_at(d, e);
        if (r != FR_OK) return r;
        // A 0x00 first byte ends the directory; later entries are not looked at.
        if (e == nullptr || e[0] == 0x00) return FR_OK;
        ++d.index;
        if (e[0] == 0xE5) {
            in_set = false;
            continue;
        }
        const uint8_t attr = e[11];
        if ((attr & 0x3F) == 0x0F) {
            const uint8_t ord = e[0];
            if (ord & 0x40) {
                const int n = ord & ~0x40;
                in_set = n >= 1 && n <= kMaxLfnEntries;
                if (in_set) {
                    set_entries = n;
                    checksum = e[13];
                    store_lfn_part(n, e);
                    expected = n - 1;
                }
            } else if (in_set && expected >= 1 && ord == expected && e[13] == checksum) {
                store_lfn_part(ord, e);
                --expected;
            } else {
                in_set = false;
            }
            continue;
        }
        if ((attr & AM_VOL) || e[0] == ' ') {
            in_set = false;
            continue;
        }
        std::memcpy(out.raw, e, kEntrySize);
        out.lfn_units = 0;
        if (in_set && expected == 0 && short_name_checksum(e) == checksum) {
            out.lfn_units = lfn_length(set_entries);
        }
        found = true;
        return FR_OK;
    }
}

// The 8.3 name with its dot, lower-cased where the entry's case flags say so.
void format_short_name(const uint8_t* raw, char* out) {
    const uint8_t case_flags = raw[12];
    int n = 0;
    auto put = [&](uint8_t c, bool lower) {
        if (c == 0x05 && n == 0) c = 0xE5;
        if (c < 0x20) c = '_';
        if (lower && c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
        out[n++] = static_cast<char>(c);
    };
    int base_len = 8;
    while (base_len > 0 && raw[base_len - 1] == ' ') --base_len;
    int ext_len = 3;
    while (ext_len > 0 && raw[8 + ext_len - 1] == ' ') --ext_len;
    for (int i = 0; i < base_len; ++i) put(raw[i], case_flags & 0x08);
    if (ext_len > 0) {
        out[n++] = '.';
        for (int i = 0; i < ext_len; ++i) put(raw[8 + i], case_flags & 0x10);
    }
    out[n] = '\0';
}

// Next code point of a UTF-16 name; a lone surrogate becomes U+FFFD.
uint32_t next_code_point(const uint16_t* units, int n, int& i) {
    const uint32_t u = units[i++];
    if (u >= 0xD800 && u <= 0xDBFF && i < n && units[i] >= 0xDC00 && units[i] <= 0xDFFF) {
        const uint32_t lo = units[i++];
        return 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (u >= 0xD800 && u <= 0xDFFF) return 0xFFFD;
    return u;
}

int encode_utf8(uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Writes the long name as UTF-8 into `out`, or leaves it empty when it does not fit.
void deliver_long_name(int units, char* out, int size) {
    if (out == nullptr || size <= 0) return;
    out[0] = '\0';
    int needed = 0;
    char bytes[4];
    for (int i = 0; i < units;) needed += encode_utf8(next_code_point(g_volume.lfn, units, i), bytes);
    if (needed >= size) return;
    int n = 0;
    for (int i = 0; i < units;) n += encode_utf8(next_code_point(g_volume.lfn, units, i), out + n);
    out[n] = '\0';
}

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool equals_folded(const char* a, size_t a_len, const char* b) {
    size_t i = 0;
    for (; i < a_len; ++i) {
        if (b[i] == '\0' || fold(a[i]) != fold(b[i])) return false;
    }
    return b[i] == '\0';
}

bool long_name_equals(const char* name, size_t len, int units) {
    size_t pos = 0;
    char bytes[4];
    for (int i = 0; i < units;) {
        const int k = encode_utf8(next_code_point(g_volume.lfn, units, i), bytes);
        for (int j = 0; j < k; ++j, ++pos) {
            if (pos >= len || fold(name[pos]) != fold(bytes[j])) return false;
        }
    }
    return pos == len;
}

bool entry_matches(const Entry& e, const char* name, size_t len) {
    if (e.lfn_units > 0 && long_name_equals(name, len, e.lfn_units)) return true;
    char short_name[13];
    format_short_name(e.raw, short_name);
    return equals_folded(name, len, short_name);
}

uint32_t entry_cluster(const uint8_t* raw) {
    const uint32_t hi = g_volume.type == FatType::kFat32 ? le16(raw + 20) : 0;
    return (hi << 16) | le16(raw + 26);
}

// The chain a directory entry opens; "..", whose cluster 0 means the root, included.
FRESULT subdirectory_start(const uint8_t* raw, uint32_t& start) {
    const uint32_t cluster = entry_cluster(raw);
    if (cluster == 0 && raw[0] == '.' && raw[1] == '.') {
        start = root_start();
        return FR_OK;
    }
    if (!is_valid_cluster(cluster)) return FR_INT_ERR;
    start = cluster;
    return FR_OK;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

struct Found {
    bool is_root;
    Entry entry;
};

// Follows `path` from the root, one element at a time; no recursion, so a directory that
// points at itself or at the root costs nothing more than another lookup.
FRESULT resolve(const char* path, Found& found) {
    found.is_root = true;
    uint32_t dir_cluster = root_start();
    const char* p = path;
    while (is_separator(*p)) ++p;
    while (*p != '\0') {
        const char* end = p;
        while (*end != '\0' && !is_separator(*end)) ++end;
        const size_t len = static_cast<size_t>(end - p);
        const char* rest = end;
        while (is_separator(*rest)) ++rest;
        const bool last = *rest == '\0';

        DIR d;
        dir_start(d, dir_cluster);
        bool hit = false;
        if (g_volume.listed_valid && g_volume.listed_dir == dir_cluster) {
            std::memcpy(found.entry.raw, g_volume.listed_raw, kEntrySize);
            found.entry.lfn_units = g_volume.listed_lfn_units;
            hit = entry_matches(found.entry, p, len);
        }
        while (!hit) {
            bool more = false;
            const FRESULT r = next_entry(d, found.entry, more);
            if (r != FR_OK) return r;
            if (!more) break;
            if (entry_matches(found.entry, p, len)) {
                hit = true;
                break;
            }
        }
        if (!hit) return last ? FR_NO_FILE : FR_NO_PATH;
        found.is_root = false;
        if (!last) {
            if (!(found.entry.raw[11] & AM_DIR)) return FR_NO_PATH;
            const FRESULT r = subdirectory_start(found.entry.raw, dir_cluster);
            if (r != FR_OK) return r;
        }
        p = rest;
    }
    return FR_OK;
}

// ---- Files -------------------------------------------------------------------------------

FRESULT file_next(FIL& f, uint32_t& next) {
    return chain_next(f.cluster, f.cluster_index, f.tortoise, next);
}

// Makes fp->cluster the cluster with index `wanted` in the file's chain, walking forward
// from the current one when it can.
FRESULT seek_cluster(FIL& f, uint32_t wanted) {
    if (f.cluster != 0 && f.cluster_index == wanted) return FR_OK;
    // A file cannot own more clusters than the volume has: beyond that the chain loops.
    if (wanted >= g_volume.cluster_count) return FR_INT_ERR;
    if (f.cluster == 0 || wanted < f.cluster_index) {
        if (!is_valid_cluster(f.start_cluster)) return FR_INT_ERR;
        f.cluster = f.start_cluster;
        f.cluster_index = 0;
    }
    while (f.cluster_index < wanted) {
        uint32_t next = 0;
        const FRESULT r = file_next(f, next);
        if (r != FR_OK) return r;
        if (next == kEndOfChain) return FR_INT_ERR;  // the size claims more than the chain holds
        f.cluster = next;
        ++f.cluster_index;
    }
    return FR_OK;
}

}  // namespace

bool is_path_element(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || std::strchr("\"*/:<>?\\|", c) != nullptr) return false;
    }
    return true;
}

FRESULT mount(BlockDevice& device) {
    unmount();
    Volume& v = g_volume;
    v.device = &device;
    v.health = Health::kGood;
    forget_cached();
    if (!device.read_sectors(0, 1, v.dir_buf)) return FR_DISK_ERR;
    const uint32_t sectors = device.sector_count();
    bool ok = parse_boot_sector(v.dir_buf, 0, sectors);
    if (!ok) {
        const uint32_t start = first_fat_partition(v.dir_buf);
        if (start == 0) return FR_NO_FILESYSTEM;
        if (sectors != 0 && start >= sectors) return FR_NO_FILESYSTEM;
        if (!device.read_sectors(start, 1, v.dir_buf)) return FR_DISK_ERR;
        ok = parse_boot_sector(v.dir_buf, start, sectors);
    }
    if (!ok) return FR_NO_FILESYSTEM;
    if (++g_last_mount_id == 0) g_last_mount_id = 1;
    v.id = g_last_mount_id;
    return FR_OK;
}

void unmount() {
    g_volume.id = 0;
    g_volume.device = nullptr;
    forget_cached();
}

bool is_mounted() { return g_volume.id != 0; }

bool volume_info(VolumeInfo& info) {
    if (!is_mounted()) return false;
    info.fat_bits = g_volume.type == FatType::kFat12 ? 12 : g_volume.type == FatType::kFat16 ? 16 : 32;
    info.cluster_count = g_volume.cluster_count;
    info.sectors_per_cluster = g_volume.sectors_per_cluster;
    info.first_sector = g_volume.boot_lba;
    return true;
}

const char* result_name(FRESULT result) {
    static constexpr const char* kNames[] = {
        "FR_OK",           "FR_DISK_ERR",   "FR_INT_ERR",         "FR_NOT_READY",
        "FR_NO_FILE",      "FR_NO_PATH",    "FR_INVALID_NAME",    "FR_DENIED",
        "FR_EXIST",        "FR_INVALID_OBJECT", "FR_WRITE_PROTECTED", "FR_INVALID_DRIVE",
        "FR_NOT_ENABLED",  "FR_NO_FILESYSTEM", "FR_MKFS_ABORTED", "FR_TIMEOUT",
    };
    const auto i = static_cast<unsigned>(result);
    return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "FR_?";
}

}  // namespace fat

using fat::g_volume;

FRESULT f_opendir(DIR* dp, const char* path) {
    if (dp == nullptr || path == nullptr) return FR_INVALID_OBJECT;
    dp->mount_id = 0;
    if (!fat::is_mounted()) return FR_NOT_ENABLED;
    FRESULT r = fat::volume_health();
    if (r != FR_OK) return r;
    fat::Found found;
    r = fat::resolve(path, found);
    if (r == FR_NO_FILE) r = FR_NO_PATH;
    if (r != FR_OK) return r;
    uint32_t start = fat::root_start();
    if (!found.is_root) {
        if (!(found.entry.raw[11] & AM_DIR)) return FR_NO_PATH;
        r = fat::subdirectory_start(found.entry.raw, start);
        if (r != FR_OK) return r;
    }
    fat::dir_start(*dp, start);
    return FR_OK;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno) {
    if (dp == nullptr) return FR_INVALID_OBJECT;
    if (!fat::check_volume_object(dp->mount_id)) return FR_INVALID_OBJECT;
    if (fno != nullptr) {
        fno->fname[0] = '\0';
        fno->fattrib = 0;
        fno->fsize = 0;
        fno->fdate = 0;
        fno->ftime = 0;
        if (fno->lfname != nullptr && fno->lfsize > 0) fno->lfname[0] = '\0';
    }
    const FRESULT health = fat::volume_health();
    if (health != FR_OK) return health;
    if (fno == nullptr) {
        fat::dir_start(*dp, dp->start_cluster);
        return FR_OK;
    }
    fat::Entry e;
    bool found = false;
    const FRESULT r = fat::next_entry(*dp, e, found);
    if (r != FR_OK || !found) return r;
    fno->fattrib = e.raw[11] & 0x3F;
    fno->fsize = fat::le32(e.raw + 28);
    fno->ftime = fat::le16(e.raw + 22);
    fno->fdate = fat::le16(e.raw + 24);
    fat::format_short_name(e.raw, fno->fname);
    fat::deliver_long_name(e.lfn_units, fno->lfname, fno->lfsize);
    g_volume.listed_valid = true;
    g_volume.listed_dir = dp->start_cluster;
    std::memcpy(g_volume.listed_raw, e.raw, fat::kEntrySize);
    g_volume.listed_lfn_units = e.lfn_units;
    return FR_OK;
}

FRESULT f_open(FIL* fp, const char* path, BYTE mode) {
    if (fp == nullptr || path == nullptr) return FR_INVALID_OBJECT;
    fp->mount_id = 0;
    if (mode & ~FA_READ) return FR_WRITE_PROTECTED;
    if (!(mode & FA_READ)) return FR_DENIED;
    if (!fat::is_mounted()) return FR_NOT_ENABLED;
    FRESULT r = fat::volume_health();
    if (r != FR_OK) return r;
    fat::Found found;
    r = fat::resolve(path, found);
    if (r != FR_OK) return r;
    if (found.is_root) return FR_INVALID_NAME;
    if (found.entry.raw[11] & AM_DIR) return FR_NO_FILE;
    const uint32_t size = fat::le32(found.entry.raw + 28);
    const uint32_t start = fat::entry_cluster(found.entry.raw);
    if (size != 0 && !fat::is_valid_cluster(start)) return FR_INT_ERR;
    fp->fptr = 0;
    fp->fsize = size;
    fp->start_cluster = start;
    fp->cluster = 0;
    fp->cluster_index = 0;
    fp->buf_lba = fat::kNoSector;
    fp->buf_epoch = 0;
    fp->tortoise = start;
    fp->mode = mode;
    fp->mount_id = g_volume.id;
    return FR_OK;
}

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
    if (br == nullptr) return FR_INVALID_OBJECT;
    *br = 0;
    if (fp == nullptr || !fat::check_volume_object(fp->mount_id)) return FR_INVALID_OBJECT;
    const FRESULT health = fat::volume_health();
    if (health != FR_OK) return health;
    const uint32_t remaining = fp->fsize - fp->fptr;  // fptr never passes fsize
    if (btr > remaining) btr = remaining;
    if (btr != 0 && buff == nullptr) return FR_INVALID_OBJECT;
    auto* dst = static_cast<uint8_t*>(buff);
    const uint32_t spc = g_volume.sectors_per_cluster;
    const uint32_t cluster_bytes_shift = 9 + g_volume.cluster_shift;
    const uint32_t cluster_mask = (1u << cluster_bytes_shift) - 1;
    while (btr > 0) {
        FRESULT r = fat::seek_cluster(*fp, fp->fptr >> cluster_bytes_shift);
        if (r != FR_OK) return r;
        const uint32_t sector_in_cluster = (fp->fptr & cluster_mask) / fat::kSectorSize;
        const uint32_t offset = fp->fptr % fat::kSectorSize;
        const uint32_t lba = fat::cluster_lba(fp->cluster) + sector_in_cluster;
        uint32_t done = 0;
        if (offset == 0 && btr >= fat::kSectorSize) {
            // Whole sectors go straight to the caller, across clusters that follow each
            // other on the disk, as one request.
            const uint32_t wanted = btr / fat::kSectorSize;
            uint32_t run = spc - sector_in_cluster;
            while (run < wanted && run < fat::kMaxRequestSectors) {
                uint32_t next = 0;
                if (fat::file_next(*fp, next) != FR_OK || next != fp->cluster + 1) break;
                fp->cluster = next;
                ++fp->cluster_index;
                run += spc;
            }
            uint32_t count = run < wanted ? run : wanted;
            if (count > fat::kMaxRequestSectors) count = fat::kMaxRequestSectors;
            r = fat::device_read(lba, count, dst);
            if (r != FR_OK) return r;
            done = count * fat::kSectorSize;
        } else {
            if (fp->buf_epoch != g_volume.cache_epoch) fp->buf_lba = fat::kNoSector;
            r = fat::load_sector(lba, fp->buf, fp->buf_lba);
            if (r != FR_OK) return r;
            fp->buf_epoch = g_volume.cache_epoch;
            done = fat::kSectorSize - offset;
            if (done > btr) done = btr;
            std::memcpy(dst, fp->buf + offset, done);
        }
        dst += done;
        fp->fptr += done;
        *br += done;
        btr -= done;
    }
    return FR_OK;
}

FRESULT f_lseek(FIL* fp, DWORD ofs) {
    if (fp == nullptr || !fat::check_volume_object(fp->mount_id)) return FR_INVALID_OBJECT;
    const FRESULT health = fat::volume_health();
    if (health != FR_OK) return health;
    // Past the end stops at the end: the reader never grows a file.
    fp->fptr = ofs < fp->fsize ? ofs : fp->fsize;
    return FR_OK;
}

FRESULT f_close(FIL* fp) {
    if (fp == nullptr || !fat::check_volume_object(fp->mount_id)) return FR_INVALID_OBJECT;
    fp->mount_id = 0;
    return fat::volume_health();
}
