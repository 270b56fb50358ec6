// Differential robustness: mutants of valid streams through our decoder and libmpg123 side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/frames.h"
#include "support/streams.h"

namespace mp3test {
namespace {

enum class Kind {
    kBlockType,  // block_type bits, or the window-switching flag where there is none
    kMixedFlag,
    kIntensityBit,  // mode extension's intensity bit of a joint-stereo frame
    kTableSelect,
    kBigValues,
    kScalefacCompress,
    kPart23Length,
    kTruncate,
    kSplice,  // the head of one stream joined to the tail of another
};

struct KindInfo {
    Kind kind;
    const char* name;
};
const KindInfo kKinds[] = {
    {Kind::kBlockType, "block_type"},
    {Kind::kMixedFlag, "mixed_flag"},
    {Kind::kIntensityBit, "intensity_bit"},
    {Kind::kTableSelect, "table_select"},
    {Kind::kBigValues, "big_values"},
    {Kind::kScalefacCompress, "scalefac_compress"},
    {Kind::kPart23Length, "part2_3_length"},
    {Kind::kTruncate, "truncate"},
    {Kind::kSplice, "splice"},
};

// Sources: lame streams of each layout plus conformance streams with intensity stereo and mixed
// blocks.
struct Source {
    const char* name;
    Bytes bytes;
};
const std::vector<Source>& sources() {
    static const std::vector<Source> all = [] {
        const LameStream lame[] = {
            {"joint", Signal::kTones, 44100, 2, "-m j -b 128"},
            {"short_blocks", Signal::kTransients, 44100, 2, "-m j -b 128"},
            {"mpeg2_22k", Signal::kTransients, 22050, 2, "-m j -b 64 --resample 22.05"},
            {"mpeg25_12k", Signal::kTransients, 12000, 1, "-m m -b 24 --resample 12"},
        };
        std::vector<Source> s;
        for (const LameStream& l : lame) {
            s.push_back({l.name, read_file(make_lame_stream(l))});
        }
        for (const char* name : {"l3-he_mode", "l3-si_block", "l3-test46"}) {
            const std::string path = vectors_dir() + "/" + name + ".bit";
            if (std::filesystem::exists(path)) {
                s.push_back({name, read_file(path)});
            }
        }
        return s;
    }();
    return all;
}

size_t first_frame(const Bytes& s) {
    const int at = MP3FindSyncWord(const_cast<uint8_t*>(s.data()), static_cast<int>(s.size()));
    return at < 0 ? 0 : static_cast<size_t>(at);
}

// Flips one bit of `field`.
void flip(Bytes& s, Field field, std::mt19937& rng) {
    if (field.width == 0) {
        return;
    }
    const Field bit{field.bit + static_cast<long long>(rng() % static_cast<unsigned>(field.width)),
                    1};
    write_bits(s, bit, read_bits(s, bit) ^ 1u);
}

// The frames whose main data hold bytes from both sides of `cut`. A frame's main data run
// from main_data_begin bytes back, counted over the main data of the frames before it
// (ISO 11172-3, 2.4.3.4.1), to its own end. Where a splice falls in that stretch, the
// granule's Huffman data are the tail of one stream's bits read on as if they were the
// other's: they are no code of anything, and no longer end where part2_3_length says, the
// same undefined ground as a flipped side-information field: the standard says which bits
// are read, not what a decoder makes of codes that overrun the granule, and ours and
// libmpg123 differ there. Those frames (and the two after them) are counted, not judged.
std::set<size_t> frames_across(const Bytes& s, size_t cut) {
    std::set<size_t> across;
    const auto frames = walk_frames(s, first_frame(s));
    const auto main_data_start = [&](const Frame& f) {
        return f.offset + 4 + (f.header.crc ? 2u : 0u) + static_cast<size_t>(f.header.side_info_bytes);
    };
    for (size_t k = 0; k < frames.size(); ++k) {
        const Frame& f = frames[k];
        const size_t end = f.offset + static_cast<size_t>(f.header.length);
        size_t begin = main_data_start(f);
        size_t back = read_bits(s, f.main_data_begin);
        for (size_t j = k; back > 0 && j > 0; --j) {
            const size_t own_start = main_data_start(frames[j - 1]);
            const size_t own = frames[j].offset > own_start ? frames[j].offset - own_start : 0;
            const size_t step = std::min(back, own);
            begin = frames[j].offset - step;
            back -= step;
        }
        if (begin < cut && cut < end) {
            across.insert(f.offset);
        }
    }
    return across;
}

// Applies one mutation to a few frames; returns the offsets of the frames touched.
std::set<size_t> mutate(Bytes& s, Kind kind, std::mt19937& rng, const std::vector<Source>& all) {
    std::set<size_t> touched;
    if (kind == Kind::kTruncate) {
        s.resize(rng() % s.size());
        return touched;
    }
    if (kind == Kind::kSplice) {
        const Bytes& other = all[rng() % all.size()].bytes;
        const size_t head = rng() % s.size();
        const size_t tail = rng() % other.size();
        s.resize(head);
        s.insert(s.end(), other.begin() + static_cast<long>(tail), other.end());
        return frames_across(s, head);
    }
    const auto frames = walk_frames(s, first_frame(s));
    if (frames.size() < 4) {
        return touched;
    }
    for (int n = 0, tries = 0; n < 3 && tries < 200; ++tries) {
        const Frame& f = frames[1 + rng() % (frames.size() - 1)];  // leave the Info frame alone
        const Granule& g = f.granules[rng() % f.granules.size()];
        const bool switching = read_bits(s, g.window_switching) != 0;
        switch (kind) {
            case Kind::kBlockType:
                flip(s, switching ? g.block_type : g.window_switching, rng);
                break;
            case Kind::kMixedFlag:
                if (!switching) {
                    continue;
                }
                flip(s, g.mixed_block, rng);
                break;
            case Kind::kIntensityBit:
                if (f.header.mode != 1) {
                    continue;
                }
                write_bits(s, Field{f.mode_extension.bit + 1, 1},
                           read_bits(s, Field{f.mode_extension.bit + 1, 1}) ^ 1u);
                break;
            case Kind::kTableSelect:
                flip(s, g.table_select[rng() % (switching ? 2 : 3)], rng);
                break;
            case Kind::kBigValues:
                flip(s, g.big_values, rng);
                break;
            case Kind::kScalefacCompress:
                flip(s, g.scalefac_compress, rng);
                break;
            case Kind::kPart23Length:
                flip(s, g.part2_3_length, rng);
                break;
            default:
                break;
        }
        touched.insert(f.offset);
        ++n;
    }
    return touched;
}

struct Tally {
    long long mutants = 0;
    long long compared = 0;
    long long disagreed = 0;
    long long touched_compared = 0;  // mutated frames judged only for information
    long long touched_disagreed = 0;
    std::string first_disagreement;
};

// Decodes a mutant both ways. Ours must keep the player's contract; frames that both
// decode, whose side information (and that of the two frames before, which feed the
// overlap and the reservoir) is well formed, must agree within the tight tolerance.
//
// A flipped side-information field changes how the rest of the granule is parsed
// (scalefactor lengths, region boundaries, code tables), so the Huffman data no longer
// ends where part2_3_length says; what a decoder makes of such a granule is not defined,
// and decoders differ. Those frames and the two after them (which share the overlap and
// the synthesis filter's memory) are decoded for robustness and counted, but not judged.
// Flipping the intensity bit leaves an MPEG-1 granule's parsing unchanged, but turns on
// intensity stereo in the top band (long band 21, short band 12), which carries no
// scalefactor of its own; decoders resolve that band differently (our decoder, libmpg123
// and libmad all differ on such mutants of lame streams, whose left channel has content
// there), so those frames are not judged either. Agreement on intensity stereo where
// it is defined is checked on l3-he_mode and l3-test45/46 against the ISO reference.
void check_mutant(const Bytes& mutant, const std::set<size_t>& touched, const std::string& label,
                  Tally& tally) {
    ++tally.mutants;
    const auto ours = decode_ours(mutant, true);
    ASSERT_EQ(ours.stats.fault, mp3feed::Fault::kNone)
        << label << ": " << mp3feed::fault_name(ours.stats.fault) << " at "
        << ours.stats.fault_offset;
    const auto ref = decode_mpg123(mutant);

    std::map<long long, const OurFrame*> by_offset;
    for (const OurFrame& f : ours.frames) {
        by_offset[f.offset] = &f;
    }
    // Frames that can be judged: well formed, and none of the frames where libmpg123
    // departs from the ISO reference (the first frame after a change of channel count,
    // and MPEG-2/2.5 intensity-stereo frames with the frame after them).
    const auto walked = walk_frames(mutant, first_frame(mutant));
    std::map<long long, bool> well_formed;
    for (size_t k = 0; k < walked.size(); ++k) {
        const Frame& f = walked[k];
        const auto lsf_intensity = [&](const Frame& g) {
            return g.header.version != 0 && g.header.mode == 1 &&
                   (g.header.mode_extension & 1) != 0;
        };
        const bool switched = k > 0 && walked[k - 1].header.channels != f.header.channels;
        const bool intensity = lsf_intensity(f) || (k > 0 && lsf_intensity(walked[k - 1]));
        well_formed[static_cast<long long>(f.offset)] =
            frame_well_formed(mutant, f) && !switched && !intensity;
    }
    // A frame may be compared when it and its two predecessors are well formed and were
    // decoded, at the same offsets, by both decoders.
    int trusted_run = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const RefFrame& r = ref[i];
        const auto mine = by_offset.find(r.offset);
        const auto formed = well_formed.find(r.offset);
        const bool both = mine != by_offset.end() && mine->second->result == ERR_MP3_NONE &&
                          formed != well_formed.end() && formed->second &&
                          mine->second->pcm_float.size() == r.pcm.size();
        const bool contiguous = i > 0 && by_offset.count(ref[i - 1].offset) != 0;
        trusted_run = both && (contiguous || i == 0) ? trusted_run + 1 : 0;
        if (trusted_run < 3 || r.offset == 0) {
            continue;
        }
        // The overlap carries a granule's output into the next granule, and the synthesis
        // filter's memory a few samples further: two granules after the mutated one, which
        // at MPEG-2 rates (one granule per frame) is two frames.
        bool mutated = false;
        for (size_t back = 0; back <= 2 && back <= i; ++back) {
            mutated = mutated || touched.count(static_cast<size_t>(ref[i - back].offset)) != 0;
        }
        const bool judged = !mutated;
        double peak = 1.0;
        double worst = 0;
        for (size_t k = 0; k < r.pcm.size(); ++k) {
            peak = std::max(peak, static_cast<double>(std::fabs(r.pcm[k])));
            worst = std::max(worst,
                             std::fabs(static_cast<double>(mine->second->pcm_float[k]) - r.pcm[k]));
        }
        const bool agree = worst <= 1e-5 * peak;
        if (!judged) {
            ++tally.touched_compared;
            tally.touched_disagreed += agree ? 0 : 1;
            continue;
        }
        ++tally.compared;
        if (!agree) {
            ++tally.disagreed;
            if (tally.first_disagreement.empty()) {
                // Kept for debugging: decode it with tools/mp3dec or libmpg123.
                const std::string dump =
                    scratch_dir() + "/mutant-" + std::to_string(getpid()) + ".mp3";
                std::ofstream(dump, std::ios::binary)
                    .write(reinterpret_cast<const char*>(mutant.data()),
                           static_cast<std::streamsize>(mutant.size()));
                std::string context;
                for (size_t k = i >= 3 ? i - 3 : 0; k < i; ++k) {
                    context +=
                        " " + std::to_string(ref[k].offset) +
                        (touched.count(static_cast<size_t>(ref[k].offset)) != 0 ? "(mutated)" : "");
                }
                tally.first_disagreement = label + ": frame at " + std::to_string(r.offset) +
                                           " off by " + std::to_string(worst) + " (peak " +
                                           std::to_string(peak) + "); frames before:" + context +
                                           "; mutant saved as " + dump;
            }
        }
    }
}

// `make test` runs a few per source and kind; longer campaigns set MP3_MUTANTS (per
// source and kind) and MP3_MUTATION_SEED.
int mutants_per_kind() {
    const char* env = std::getenv("MP3_MUTANTS");
    return env != nullptr ? std::max(1, std::atoi(env)) : 5;
}
unsigned mutation_seed() {
    const char* env = std::getenv("MP3_MUTATION_SEED");
    return env != nullptr ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 20261221u;
}

class Mutants : public testing::TestWithParam<KindInfo> {};

TEST_P(Mutants, NeverBreakTheContractAndAgreeWhereDefined) {
    const auto& all = sources();
    std::mt19937 rng(mutation_seed() + static_cast<unsigned>(GetParam().kind));
    Tally tally;
    const int per_source = mutants_per_kind();
    for (const Source& source : all) {
        for (int m = 0; m < per_source; ++m) {
            Bytes mutant = source.bytes;
            const auto touched = mutate(mutant, GetParam().kind, rng, all);
            check_mutant(mutant, touched, std::string(source.name) + " #" + std::to_string(m),
                         tally);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    std::cout << GetParam().name << ": " << tally.mutants << " mutants, " << tally.compared
              << " frames judged, " << tally.disagreed
              << " disagreed; mutated frames not judged: " << tally.touched_compared
              << ", of which " << tally.touched_disagreed << " differ\n";
    EXPECT_EQ(tally.disagreed, 0) << "first: " << tally.first_disagreement;
    RecordProperty("compared", std::to_string(tally.compared));
}

std::string kind_name(const testing::TestParamInfo<KindInfo>& info) {
    return info.param.name;
}
void PrintTo(const KindInfo& k, std::ostream* os) {
    *os << k.name;
}

INSTANTIATE_TEST_SUITE_P(Side, Mutants, testing::ValuesIn(kKinds), kind_name);

}  // namespace
}  // namespace mp3test
