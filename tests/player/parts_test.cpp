// Unit tests of the player's Parts on the simulated board: tag reader, extension, decode callback,
// time base.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fat/mount.h"
#include "id3_bytes.h"
#include "mp3feed/feed.h"
#include "player.h"
#include "sim/audio.h"
#include "sim/image_disk.h"
#include "sim/sim.h"
#include "sim/usb_controller.h"
#include "stickplayer.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"

// Feeds hand-built ID3 tags and freshly encoded MP3 streams to the player's functions and compares
// what they leave behind. The tag cases travel through files on a FAT image, which is mounted
// before each tag test. The callback tests instead fill the player's global buffer, call
// AudioCallback, then read the last block handed to the simulated audio, the LED pins and the
// stream globals. Those globals outlive a test, so the fixture resets the simulation and makes a
// new decoder first.
extern volatile uint32_t time_var1;
extern volatile uint32_t time_var2;

namespace {

using namespace id3_bytes;

std::string work_dir() {
    return std::string(PLAYER_TEST_WORK) + "/parts";
}

Bytes zeros(size_t n) {
    return Bytes(n, 0);
}

// The size leaves out these ten header bytes, so a tag ends at 10 + size: size 20 puts the next
// byte at 30.
Bytes tag_header(uint8_t version, uint8_t flags, uint32_t size) {
    return text("ID3") + Bytes{version, 0, flags} + synchsafe(size);
}
// Version 4 frames count their size in seven bits a byte.
Bytes frame4(const std::string& id, const Bytes& body) {
    return text(id) + synchsafe(uint32_t(body.size())) + zeros(2) + body;
}
// Also cuts b when it is longer than n, so n has to be at least the size of the frames passed in.
Bytes pad_to(Bytes b, size_t n) {
    b.resize(n, 0);
    return b;
}
// 100 bytes without a zero among them, so reading on beyond a tag does not look like more padding.
Bytes audio_bytes() {
    return Bytes{0xFF, 0xFB, 0x90, 0x64} + Bytes(96, 0x55);
}

// The name is also the file's name on the image; position is the file position expected once the
// reader returns.
struct TagCase {
    const char* name;
    Bytes bytes;
    std::string artist;
    std::string title;
    uint32_t position;
};

// Called once to write the files and again to check them, so the rows must come out the same each
// time.
std::vector<TagCase> tag_cases() {
    const Bytes t_title = frame3("TIT2", Bytes{0} + text("Title"));
    const Bytes t_artist = frame3("TPE1", Bytes{0} + text("Artist"));
    std::vector<TagCase> c;
    c.push_back({"empty", {}, "", "", 0});
    // The file ends inside the ten-byte header; the position stays behind the four bytes that
    // could be read.
    c.push_back({"short", text("ID3\x03"), "", "", 4});
    c.push_back({"mpeg", audio_bytes(), "", "", 0});
    // Size bytes 2 and 1 hold seven bits each: 2 * 128 + 1 = 257, and with the header the tag ends
    // at 267.
    c.push_back({"v3_both",
                 pad_to(Bytes{'I', 'D', '3', 3, 0, 0, 0, 0, 2, 1} + t_title + t_artist, 267) +
                     audio_bytes(),
                 "Artist", "Title", 267});
    // Only the low seven bits of a size byte count: 80 80 80 81 is size 1, so the tag ends at 11.
    c.push_back({"top_bits",
                 Bytes{'I', 'D', '3', 3, 0, 0, 0x80, 0x80, 0x80, 0x81} + zeros(1) + audio_bytes(),
                 "", "", 11});
    c.push_back({"padding_first", tag_header(3, 0, 20) + zeros(20) + audio_bytes(), "", "", 30});
    {
        Bytes frames = frame4("TIT2", Bytes{0} + text("Four"));
        Bytes tag = tag_header(4, 0x10, uint32_t(frames.size())) + frames + text("3DI") +
                    Bytes{4, 0, 0} + synchsafe(0);
        // The frame takes 10 + 5 = 15 bytes, so the expected position is 25, where the ten bytes
        // starting with 3DI begin.
        c.push_back({"v4_footer", tag + audio_bytes(), "", "Four", uint32_t(10 + frames.size())});
    }
    {
        // The encoding byte counts in the frame size: 1 + 119 = 120 is still taken whole, while
        // 121 leaves the title empty instead of cutting it.
        Bytes fits = frame3("TPE1", Bytes{0} + Bytes(119, 'a'));
        Bytes too_long = frame3("TIT2", Bytes{0} + Bytes(120, 'b'));
        Bytes tag = tag_header(3, 0, uint32_t(fits.size() + too_long.size() + 10)) + fits +
                    too_long + zeros(10);
        c.push_back({"sizes_120_121", tag + audio_bytes(), std::string(119, 'a'), "",
                     uint32_t(tag.size())});
    }
    {
        // A frame of size 1 holds the encoding byte and no text. Both strings stay empty and the
        // walk still reaches the tag's end at 50.
        Bytes tag =
            tag_header(3, 0, 40) + pad_to(frame3("TPE1", Bytes{0}) + frame3("TIT2", Bytes{1}), 40);
        c.push_back({"size_1", tag + audio_bytes(), "", "", 50});
    }
    {
        Bytes a = frame3("TPE1", Bytes{1, 0xFF, 0xFE, 'A', 0, 'B', 0});
        // No byte order mark here: the text is still read low byte first.
        Bytes t = frame3("TIT2", Bytes{1, 'A', 0, 'B', 0});
        c.push_back({"utf16_mark", tag_header(3, 0, 60) + pad_to(a + t, 60) + audio_bytes(), "AB",
                     "AB", 70});
        // A big-endian mark is read as one; a mark with nothing after it is an empty text.
        Bytes a2 = frame3("TPE1", Bytes{1, 0xFE, 0xFF, 0, 'A', 0, 'B'});
        Bytes t2 = frame3("TIT2", Bytes{1, 0xFF, 0xFE});
        c.push_back({"utf16_other", tag_header(3, 0, 60) + pad_to(a2 + t2, 60) + audio_bytes(),
                     "AB", "", 70});
    }
    {
        // The second artist replaces the first, and the title behind it is not picked up: two text
        // frames end the walk, even when both are of one kind.
        Bytes two = frame3("TPE1", Bytes{0} + text("One")) +
                    frame3("TPE1", Bytes{0} + text("Two")) + t_title;
        c.push_back(
            {"two_artists", tag_header(3, 0, 80) + pad_to(two, 80) + audio_bytes(), "Two", "", 90});
    }
    {
        // Flag 0x40 announces an extended header. Its size counts its own four bytes, 4 + 6 = 10,
        // so the first frame starts at offset 20; 10 + 50 fills the 60 bytes of the tag.
        Bytes ext10 = tag_header(4, 0x40, 60) + synchsafe(10) + zeros(6) +
                      pad_to(frame4("TPE1", Bytes{0} + text("X")), 50);
        c.push_back({"ext_header_10", ext10 + audio_bytes(), "X", "", 70});
        Bytes ext6 = tag_header(3, 0x40, 60) + synchsafe(6) + zeros(2) + pad_to(t_artist, 54);
        c.push_back({"ext_header_6", ext6 + audio_bytes(), "Artist", "", 70});
    }
    {
        Bytes v2 = tag_header(2, 0, 40) + text("TT2") + Bytes{0, 0, 0, 9, 0, 0} + zeros(30);
        c.push_back({"version_2", v2 + audio_bytes(), "", "", 50});
    }
    // The tag claims 100 bytes, but the file ends six bytes into the second frame's header, at 10
    // + 16 + 6 = 32. The title read before that is kept.
    c.push_back({"cut_short", tag_header(3, 0, 100) + t_title + text("TPE1") + zeros(2), "",
                 "Title", uint32_t(10 + t_title.size() + 6)});
    // Skips that would not fit 32 bits end the walk as a failed seek does.
    c.push_back({"huge_skip",
                 tag_header(3, 0, 40) + text("TXXX") + be32(0xFFFFFFF0u) + zeros(2) + zeros(30) +
                     audio_bytes(),
                 "", "", 20});
    // A frame of size 0 ends the walk, so the title behind it is not read, and the position goes
    // to the tag's end at 50.
    c.push_back({"size_0_text",
                 tag_header(3, 0, 40) + pad_to(text("TPE1") + be32(0) + zeros(2) + t_title, 40) +
                     audio_bytes(),
                 "", "", 50});
    // UTF-8 comes out as ISO-8859-1 too.
    c.push_back({"encoding_3",
                 tag_header(3, 0, 60) +
                     pad_to(frame3("TPE1", Bytes{3} + text("utf8")) + t_title, 60) + audio_bytes(),
                 "utf8", "Title", 70});
    // A text in an encoding that does not exist leaves an empty, terminated buffer; the
    // frame counts.
    c.push_back({"encoding_4",
                 tag_header(3, 0, 60) +
                     pad_to(frame3("TPE1", Bytes{4} + text("what")) + t_title, 60) + audio_bytes(),
                 "", "Title", 70});
    return c;
}

class TagReader : public ::testing::Test {
  protected:
    // Builds one image for the whole suite: each case becomes a file, and all of them go to the
    // image tool in a single command.
    static void SetUpTestSuite() {
        const std::string dir = work_dir() + "/tags";
        std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::string list;
        for (const auto& c : tag_cases()) {
            const std::string path = dir + "/" + c.name;
            // The stream is a temporary, closed at the end of this statement, so the bytes are on
            // disk before the image tool reads the file.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(c.bytes.data()),
                       std::streamsize(c.bytes.size()));
            list += " '" + path + "'";
        }
        image_ = work_dir() + "/tags.img";
        cmd = std::string("'") + STICK_MKSTICK_PATH + "' -o '" + image_ + "' -s 1024" + list;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void SetUp() override {
        ASSERT_TRUE(disk_.open_file(image_));
        ASSERT_EQ(fat::mount(disk_), FR_OK);
    }
    // Runs before disk_ is destroyed, so the file system does not stay mounted on a disk that is
    // gone.
    void TearDown() override { fat::unmount(); }

    // Static because the suite's setup runs before there is a fixture object.
    static std::string image_;
    sim::ImageDisk disk_;
};
std::string TagReader::image_;

TEST_F(TagReader, TextsAndPositionAfterTheTag) {
    for (const auto& c : tag_cases()) {
        SCOPED_TRACE(c.name);
        FIL fil;
        const std::string path = std::string("/") + c.name;
        ASSERT_EQ(f_open(&fil, path.c_str(), FA_READ), FR_OK);
        char artist[kTagTextSize];
        char title[kTagTextSize];
        // The filler makes a missing terminator show up as extra characters. The first byte is
        // then cleared, so a file without texts compares as empty even if the reader writes
        // nothing.
        std::memset(artist, 0x7E, sizeof artist);
        std::memset(title, 0x7E, sizeof title);
        artist[0] = '\0';
        title[0] = '\0';
        Mp3ReadId3V2Tag(&fil, artist, kTagTextSize, title, kTagTextSize);
        EXPECT_EQ(std::string(artist), c.artist);
        EXPECT_EQ(std::string(title), c.title);
        EXPECT_EQ(fil.fptr, c.position);
        f_close(&fil);
    }
}

TEST(FilenameExt, Cases) {
    struct Case {
        const char* name;
        const char* ext;
    };
    // The last dot decides, a dot in first place does not start an extension, and the case of the
    // letters is kept.
    for (const Case& c : {Case{".mp3", ""}, Case{"a.b.mp3", "mp3"}, Case{"/SONG.MP3", "MP3"},
                          Case{"name.", ""}, Case{"README", ""}, Case{"/Track 01.mp3", "mp3"}}) {
        EXPECT_STREQ(get_filename_ext(c.name), c.ext) << c.name;
    }
    const char* name = "README";
    const char* ext = get_filename_ext(name);
    // name + 6 is the terminator of README, so even a pointer to that empty end counts as pointing
    // into the name.
    EXPECT_TRUE(ext < name || ext > name + 6)
        << "no extension: a constant, not a pointer into the name";
}

// ---- the decode callback -------------------------------------------------------

Bytes read_file(const std::string& path) {
    // A file that cannot be opened gives an empty result, which callers catch with their check for
    // an empty stream.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Encodes one second of two plucked notes with the given lame arguments. The result is empty when
// a command fails.
Bytes lame_stream(const std::string& name, const std::string& args) {
    // Per process: ctest runs the cases of this file side by side.
    const std::string dir = work_dir() + "/" + std::to_string(getpid());
    const std::string wav = dir + "/" + name + ".wav";
    const std::string mp3 = dir + "/" + name + ".mp3";
    std::string cmd = "mkdir -p '" + dir + "' && sox -n -r 44100 -c 2 '" + wav +
                      "' synth 1 pluck 220 pluck 330 2>/dev/null && lame --quiet " + args + " '" +
                      wav + "' '" + mp3 + "'";
    if (std::system(cmd.c_str()) != 0) {
        return {};
    }
    return read_file(mp3);
}

class Callback : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        sim::usb().reset();
        sim::audio::reset();
        // A new decoder holds no main data from an earlier test's frames.
        hMP3Decoder = MP3InitDecoder();
        // The LED pins as main sets them up.
        RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOD, ENABLE);
        GPIO_InitTypeDef leds{};
        // Bits 12 to 15: the four pins that led() is asked about.
        leds.GPIO_Pin = 0xF000;
        leds.GPIO_Mode = GPIO_Mode_OUT;
        leds.GPIO_Speed = GPIO_Speed_100MHz;
        GPIO_Init(GPIOD, &leds);
    }
    // Puts the stream where the callback looks for it, cut to the buffer's size. The subtraction
    // is unsigned, so from must not exceed the stream's size.
    void load(const Bytes& stream, size_t from = 0) {
        const size_t n = std::min<size_t>(stream.size() - from, kStreamBufferSize);
        std::memcpy(file_read_buffer, stream.data() + from, n);
        read_ptr = file_read_buffer;
        bytes_left = int32_t(n);
    }
    static bool led(int pin) { return sim::pin_level(sim::Port::D, pin); }
};

TEST_F(Callback, SlotChoosesArrayAndLeds) {
    // With -t lame writes no information frame, so the first frame is already sound.
    const Bytes stream = lame_stream("stereo", "-t -b 128");
    ASSERT_FALSE(stream.empty());
    load(stream);
    const int16_t* nonzero_array = nullptr;
    // The three calls decode successive frames of one load; the first sets the array that the
    // others must match.
    for (int slot : {1, 2, -1}) {
        AudioCallback(nullptr, slot);
        EXPECT_TRUE(led(13)) << slot;
        EXPECT_FALSE(led(14)) << slot;
        const auto h = sim::audio::last_handover();
        ASSERT_GT(h.count, 0);
        if (nonzero_array == nullptr)
            nonzero_array = h.samples;
        EXPECT_EQ(h.samples, nonzero_array) << "every nonzero slot uses one array";
    }
    AudioCallback(nullptr, 0);
    EXPECT_TRUE(led(14));
    EXPECT_FALSE(led(13));
    EXPECT_NE(sim::audio::last_handover().samples, nonzero_array);
    EXPECT_FALSE(led(12));
    EXPECT_FALSE(led(15));
}

// The decoder's own output for the frame at the start of `stream`, in its channels.
std::vector<short> native_first_frame(const Bytes& stream, MP3FrameInfo& info) {
    std::vector<short> out(4096);
    // MP3Decode takes a pointer to writable bytes and moves it along, so it works on a copy.
    std::vector<uint8_t> copy(stream);
    unsigned char* p = copy.data();
    int left = int(copy.size());
    HMP3Decoder d = MP3InitDecoder();
    const int off = MP3FindSyncWord(p, left);
    p += off;
    left -= off;
    EXPECT_EQ(MP3Decode(d, &p, &left, out.data(), 0), ERR_MP3_NONE);
    MP3GetLastFrameInfo(d, &info);
    // 4096 leaves room for the largest frame, 2 * 1152 = 2304 samples; the rest is cut off here.
    out.resize(size_t(info.outputSamps));
    return out;
}

TEST_F(Callback, MonoIsWidenedInPlace) {
    const Bytes stereo = lame_stream("stereo", "-t -b 128");
    const Bytes mono = lame_stream("mono22", "-t -m m --resample 22.05 -b 32");
    ASSERT_FALSE(stereo.empty());
    ASSERT_FALSE(mono.empty());
    MP3FrameInfo info{};
    const std::vector<short> native = native_first_frame(mono, info);
    ASSERT_EQ(info.nChans, 1);
    const int n = info.outputSamps;  // 576 for an MPEG-2 frame

    // A stereo frame first, into the same array, so that positions past the block hold its values.
    hMP3Decoder = MP3InitDecoder();
    load(stereo);
    AudioCallback(nullptr, 1);
    const auto before = sim::audio::last_handover();
    ASSERT_EQ(before.count, 2304);
    // Copied now, because the next call with this slot writes to the same array. With n = 576 it
    // holds samples 1152 to 2303.
    const std::vector<int16_t> tail(before.samples + 2 * n, before.samples + 2304);

    hMP3Decoder = MP3InitDecoder();
    load(mono);
    AudioCallback(nullptr, 1);
    const auto h = sim::audio::last_handover();
    ASSERT_EQ(h.samples, before.samples);
    ASSERT_EQ(h.count, 2 * n);
    EXPECT_EQ(mp3FrameInfo.outputSamps, 2 * n);
    // Sample k must appear at 2k and 2k + 1. Widening in place from the front would overwrite
    // sample 1 while doubling sample 0, and this comparison would show it.
    for (int k = 0; k < n; ++k) {
        ASSERT_EQ(h.samples[2 * k], native[size_t(k)]) << k;
        ASSERT_EQ(h.samples[2 * k + 1], native[size_t(k)]) << k;
    }
    EXPECT_EQ(std::vector<int16_t>(h.samples + 2 * n, h.samples + 2304), tail)
        << "nothing written past 2n";
}

TEST_F(Callback, MainDataUnderflowHandsOverSilence) {
    const Bytes stream = lame_stream("stereo", "-t -b 128");
    ASSERT_FALSE(stream.empty());
    load(stream);
    AudioCallback(nullptr, 0);
    AudioCallback(nullptr, 0);  // the same array again, now holding sound
    const auto sound = sim::audio::last_handover();
    ASSERT_EQ(sound.count, 2304);
    bool any = false;
    for (int i = 0; i < sound.count; ++i)
        any = any || sound.samples[i] != 0;
    // Without sound in the array beforehand, zeros found later would not prove that the callback
    // wrote them.
    ASSERT_TRUE(any);

    // A frame that needs the bit reservoir, given to a fresh decoder.
    bool found = false;
    // Tries offsets 97 bytes apart, since which frames borrow from earlier ones depends on the
    // encoder. The bounds need a stream of more than 4000 bytes; one second at 128 kbit/s gives
    // about 16000.
    for (size_t from = 2000; from < stream.size() - 2000 && !found; from += 97) {
        // A fresh decoder lacks the earlier frames' data, so a frame that borrows from them
        // underflows.
        hMP3Decoder = MP3InitDecoder();
        load(stream, from);
        // Clears the last handover, so a round without a block shows a negative count and not the
        // previous round's block.
        sim::audio::reset();
        const MP3FrameInfo kept = mp3FrameInfo;
        AudioCallback(nullptr, 0);
        const auto h = sim::audio::last_handover();
        if (h.count < 0 || mp3FrameInfo.outputSamps != kept.outputSamps ||
            h.samples != sound.samples) {
            continue;
        }
        // Either a decoded frame (not what we look for) or the underflow's block.
        bool silent = true;
        for (int i = 0; i < h.count; ++i)
            silent = silent && h.samples[i] == 0;
        // The silence has to be a full stereo block, 2 * 1152 samples.
        if (silent && h.count == 2304)
            found = true;
    }
    EXPECT_TRUE(found) << "no frame gave a main-data underflow, or its block was not silent";
}

TEST_F(Callback, OtherFailureHandsOverNothing) {
    // A plausible header followed by side information that claims more bits than the frame has.
    Bytes frame = Bytes{0xFF, 0xFB, 0x90, 0x64} + Bytes{0x00, 0x3F} + Bytes(30, 0xFF);
    // 4 header bytes and 32 of side information are set; 144 * 128000 / 44100 gives 417 bytes for
    // the whole frame.
    frame.resize(417, 0);
    // Further headers follow where each frame ends, so the sync word is backed up by the next one.
    const Bytes stream = frame + frame + frame;
    load(stream);
    AudioCallback(nullptr, 1);
    // The count is still -1 from the audio reset in SetUp, as nothing has been handed over since.
    EXPECT_EQ(sim::audio::last_handover().count, -1) << "no block";
    EXPECT_TRUE(led(13));
    AudioCallback(nullptr, 0);
    EXPECT_EQ(sim::audio::last_handover().count, -1);
    EXPECT_TRUE(led(14));
    EXPECT_FALSE(led(13)) << "the LEDs switch all the same";
    EXPECT_LT(bytes_left, int32_t(stream.size())) << "the bad frame was consumed";
}

TEST_F(Callback, NoSyncWordKeepsTheLastThreeBytes) {
    const Bytes junk(5000, 0x20);
    load(junk);
    stream_starved = 0;
    AudioCallback(nullptr, 1);
    // A frame header has four bytes, so the last three could be the start of one that the next
    // fill completes: 5000 - 3 = 4997 bytes are dropped.
    EXPECT_EQ(bytes_left, 3);
    EXPECT_EQ(read_ptr, file_read_buffer + 4997);
    EXPECT_EQ(stream_starved, 1);
}

// ---- the time base --------------------------------------------------------------

TEST(TimeBase, TickCountsAndWraps) {
    // One counter runs down and stops at 0, the other runs up and wraps: three ticks take them
    // from 2 to 0 and from UINT32_MAX over 0 and 1 to 2.
    time_var1 = 2;
    time_var2 = UINT32_MAX;
    TimingDelay_Decrement();
    EXPECT_EQ(time_var1, 1u);
    EXPECT_EQ(time_var2, 0u);
    TimingDelay_Decrement();
    TimingDelay_Decrement();
    EXPECT_EQ(time_var1, 0u) << "stops at 0";
    EXPECT_EQ(time_var2, 2u);
}

TEST(TimeBase, DelayWaitsForTicks) {
    Delay(0);  // returns at once
    // Delay waits in this thread, so the ticks have to come from another one; five are sent for
    // the three it needs.
    std::thread tick([] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            TimingDelay_Decrement();
        }
    });
    const uint32_t start = time_var2;
    Delay(3);
    // Read before the join, so ticks that arrive after Delay has returned are not credited to it.
    const uint32_t after = time_var2;
    tick.join();
    // The unsigned difference stays right even if the counter wraps in between.
    EXPECT_GE(after - start, 3u);
}

}  // namespace
