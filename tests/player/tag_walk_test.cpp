// The tag reader over an in-memory file: where the walk ends, how many reads it takes, and the text
// buffers it leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "id3_bytes.h"
#include "mem_file.h"
#include "player.h"

// The button as the tag walk sees it: pressed from the f_read with this number on.
uint64_t g_press_from_read = UINT64_MAX;

bool button_pressed() {
    return mem_file::counters().reads >= g_press_from_read;
}

namespace {

using namespace id3_bytes;

Bytes repeat(const Bytes& b, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}
Bytes tag_header(uint8_t version, uint32_t size) {
    return text("ID3") + Bytes{version, 0, 0} + synchsafe(size);
}
// The start of a 128 kbps MPEG-1 Layer III stream: what follows a tag.
Bytes audio(size_t n) {
    return Bytes{0xFF, 0xFB, 0x90, 0x64} + Bytes(n - 4, 0x55);
}
Bytes hex(const char* s) {
    Bytes out;
    for (; s[0] != '\0' && s[1] != '\0'; s += 2)
        out.push_back(uint8_t(std::stoi(std::string(s, 2), nullptr, 16)));
    return out;
}

struct Case {
    const char* name;
    Bytes bytes;
    std::string artist;
    std::string title;
    uint32_t position;
    uint64_t max_reads;
};

std::vector<Case> cases() {
    const Bytes title = frame3("TIT2", Bytes{0} + text("Title"));
    const Bytes empty3 = text("XXXX") + be32(0) + Bytes(2, 0);
    std::vector<Case> c;
    // Every frame size of a version-2 tag is 0: the first frame ends the walk.
    c.push_back({"version_2_claims_4_mib",
                 tag_header(2, 4 << 20) + repeat(text("TT2") + Bytes(7, 1), 6553), "", "",
                 10 + 65530, 2});
    c.push_back({"version_2_claims_256_mib",
                 Bytes{'I', 'D', '3', 2, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F} + audio(1024), "", "", 1034,
                 2});
    c.push_back({"empty_frames_v3", tag_header(3, 1000) + repeat(empty3, 100) + audio(400), "", "",
                 1010, 2});
    c.push_back(
        {"empty_frames_v4",
         tag_header(4, 1000) + repeat(text("XXXX") + synchsafe(0) + Bytes(2, 0), 100) + audio(400),
         "", "", 1010, 2});
    // One text frame and no padding: the walk ends at the tag's end, not in the audio.
    c.push_back({"one_text_no_padding", tag_header(3, uint32_t(title.size())) + title + audio(600),
                 "", "Title", uint32_t(10 + title.size()), 4});
    // A frame that claims more than the tag holds: the walk ends past the tag's end and
    // the final seek comes back to it.
    c.push_back(
        {"frame_past_tag_end",
         tag_header(3, 40) + text("TXXX") + be32(200) + Bytes(2, 0) + Bytes(30, 7) + audio(600), "",
         "", 50, 2});
    // A text cut short by the end of the file.
    c.push_back(
        {"text_cut_short", hex("49443303000000000060545045310000002f000000544954"), "", "", 24, 4});
    c.push_back({"encoding_byte_missing", tag_header(3, 96) + text("TPE1") + be32(47) + Bytes(2, 0),
                 "", "", 20, 3});
    // Well-formed tags end where they always did.
    c.push_back({"both_texts_then_padding",
                 tag_header(3, 257) + title + frame3("TPE1", Bytes{0} + text("Artist")) +
                     Bytes(257 - title.size() - 17, 0) + audio(100),
                 "Artist", "Title", 267, 7});
    c.push_back({"padding_first", tag_header(4, 20) + Bytes(20, 0) + audio(100), "", "", 30, 2});
    return c;
}

TEST(TagWalk, EndsAtTheTagOrAnEmptyFrameAndLeavesTerminatedTexts) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        mem_file::load(c.bytes.data(), c.bytes.size());
        FIL f;
        ASSERT_EQ(f_open(&f, "/T.MP3", FA_READ), FR_OK);
        char artist[kTagTextSize];
        char title[kTagTextSize];
        std::memset(artist, 0x7E, sizeof artist);
        std::memset(title, 0x7E, sizeof title);
        artist[0] = '\0';
        title[0] = '\0';
        Mp3ReadId3V2Tag(&f, artist, kTagTextSize, title, kTagTextSize);
        ASSERT_NE(std::memchr(artist, 0, sizeof artist), nullptr);
        ASSERT_NE(std::memchr(title, 0, sizeof title), nullptr);
        EXPECT_EQ(std::string(artist), c.artist);
        EXPECT_EQ(std::string(title), c.title);
        EXPECT_EQ(f.fptr, c.position);
        EXPECT_LE(mem_file::counters().reads, c.max_reads);
    }
}

// A 4 MiB tag of small frames takes seconds of reads on a stick: a press ends the walk
// at the next frame, where it is, with the status that says so.
TEST(TagWalk, PressStopsAWalkOfManySmallFrames) {
    const Bytes small = frame3("TXXX", Bytes{0});
    const size_t count = (4u << 20) / small.size();
    const Bytes tag =
        tag_header(3, uint32_t(count * small.size())) + repeat(small, count) + audio(100);
    for (const uint64_t press : {uint64_t{1}, uint64_t{1000}, UINT64_MAX}) {
        SCOPED_TRACE(press);
        g_press_from_read = press;
        mem_file::load(tag.data(), tag.size());
        FIL f;
        ASSERT_EQ(f_open(&f, "/T.MP3", FA_READ), FR_OK);
        char artist[kTagTextSize] = "";
        char title[kTagTextSize] = "";
        const uint32_t status = Mp3ReadId3V2Tag(&f, artist, kTagTextSize, title, kTagTextSize);
        if (press == UINT64_MAX) {
            EXPECT_EQ(status, 0u);
            EXPECT_EQ(f.fptr, 10 + count * small.size());
            EXPECT_EQ(mem_file::counters().reads, 1 + count);
        } else {
            EXPECT_EQ(status, kTagStoppedByButton);
            EXPECT_EQ(mem_file::counters().reads, press);
        }
    }
    g_press_from_read = UINT64_MAX;
}

TEST(TagWalk, TextReaderLeavesAnEmptyStringWhenItsReadFails) {
    // The encoding byte and three of the five text bytes, then the end of the file.
    const Bytes body = Bytes{0} + text("abc");
    for (uint32_t size : {6u, 2u}) {
        SCOPED_TRACE(size);
        mem_file::load(body.data(), size == 6 ? body.size() : 0);
        FIL f;
        ASSERT_EQ(f_open(&f, "/T.MP3", FA_READ), FR_OK);
        char buffer[8];
        std::memcpy(buffer, "earlier", 8);
        EXPECT_EQ(Mp3ReadId3V2Text(&f, size, buffer, sizeof buffer), 1u);
        EXPECT_EQ(buffer[0], '\0');
    }
}

}  // namespace
