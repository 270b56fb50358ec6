// The board's audio stream over the SPI3/I2S3 + DMA1 register model: blocks as handed over,
// in order, lengths that change, slots without a block, and stops in the middle of a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "audio_test_support.h"
#include "stm32f4xx.h"

namespace {

using namespace audio_test;

uint64_t g_play_ns = 0;
uint64_t g_rate_millihz = 0;
uint32_t g_pll_i2s = 0;
uint32_t g_i2spr = 0;
uint32_t g_i2scfgr = 0;
uint64_t g_frames_at_stop = 0;
bool g_mclk_after_stop = true;

int play_then_stop() {
    discovery::start_player_board();
    audio::initialize(271, 2, 6, 0);
    audio::set_volume(175);
    audio::play(&callback, nullptr);
    sim::advance_ns(g_play_ns / 2);
    g_rate_millihz = sim::i2s3::rate_millihz();
    g_pll_i2s = RCC->PLLI2SCFGR;
    g_i2spr = SPI3->I2SPR;
    g_i2scfgr = SPI3->I2SCFGR;
    sim::advance_ns(g_play_ns - g_play_ns / 2);
    audio::stop();
    requests_at_stop = requests_seen;
    g_frames_at_stop = sim::i2s3::frames_out();
    g_mclk_after_stop = sim::i2s3::mclk_running();
    sim::advance_ns(100'000'000);
    return 0;
}

struct Case {
    const char* name;
    std::vector<int> script;
    double stop_in_block;  // StopAudio at this many blocks' time after PlayAudioWithCallback
    uint32_t underruns;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class AudioStream : public ::testing::TestWithParam<Case> {};

TEST_P(AudioStream, PlaysEveryBlockInOrderAndEndsWithTheBlockInFlight) {
    const Case& c = GetParam();
    reset_board();
    script = c.script;
    const int whole = static_cast<int>(c.stop_in_block);
    g_play_ns = duration_ns(whole) + (duration_ns(whole + 1) - duration_ns(whole)) *
                                         static_cast<uint64_t>((c.stop_in_block - whole) * 100) /
                                         100;
    const uint32_t underruns_before = audio::stats().underruns;
    ASSERT_EQ(run(&play_then_stop), sim::RunEnd::MainReturned);

    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
    // The block in flight at the stop plays to its end; nothing after it.
    const int blocks = blocks_in_output();
    EXPECT_EQ(blocks, whole + 1) << out.size() << " values out";
    EXPECT_TRUE(out == expected(whole + 1)) << "the output is not the blocks in order";
    EXPECT_EQ(audio::stats().underruns - underruns_before, c.underruns);
    // The slots alternate, starting with 0.
    for (int k = 0; k < requests_seen; ++k) {
        EXPECT_EQ(request_slots[k], k % 2) << "request " << k;
    }
    // No callback once StopAudio has returned, and nothing more goes out.
    EXPECT_EQ(requests_seen, requests_at_stop);
    EXPECT_EQ(sim::i2s3::frames_out(), g_frames_at_stop);
    EXPECT_FALSE(g_mclk_after_stop);
    // The clock as the registers give it: 271, 2, 6, 0.
    EXPECT_EQ(g_rate_millihz, 44'108'072u);
    EXPECT_EQ(g_pll_i2s & 0x7FFFFFFFu, 0x200043C0u);
    EXPECT_EQ(g_i2spr, 0x206u);
    EXPECT_EQ(g_i2scfgr, 0x0E00u);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, AudioStream,
    ::testing::Values(Case{"Mpeg1Blocks", {2304}, 3.5, 0},
                      Case{"Mpeg1ThenMpeg2", {2304, 2304, 2304, 1152}, 6.5, 0},
                      Case{"Mpeg2ThenMpeg1", {1152, 1152, 1152, 2304}, 5.5, 0},
                      Case{"SlotWithoutBlock", {2304, 2304, -1, 2304}, 4.5, 1},
                      Case{"FirstSlotWithoutBlock", {-1, 1152}, 3.5, 1},
                      Case{"EmptyBlock", {2304, 0, 2304}, 3.5, 0},
                      Case{"OddCountDropsItsLastValue", {2304, 1151, 2304}, 3.5, 0},
                      Case{"StopEarlyInABlock", {2304}, 2.05, 0},
                      Case{"StopLateInABlock", {2304}, 2.95, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A block the DMA cannot reach (CCM is not on its bus): a transfer error, counted, and
// the stream goes on at once.
STM32F4_CCM int16_t unreachable[2304];

void callback_with_unreachable_block(void* context, int slot) {
    if (requests_seen == 1) {
        request_slots[requests_seen] = slot;
        requests_seen = requests_seen + 1;
        audio::provide(unreachable, 2304);
        return;
    }
    callback(context, slot);
}

int play_with_unreachable_block() {
    discovery::start_player_board();
    audio::initialize(271, 2, 6, 0);
    audio::play(&callback_with_unreachable_block, nullptr);
    sim::advance_ns(120'000'000);
    audio::stop();
    return 0;
}

TEST(AudioStreamErrors, TransferErrorIsCountedAndTheNextBlockPlays) {
    reset_board();
    script = {2304};
    const uint32_t errors_before = audio::stats().dma_errors;
    ASSERT_EQ(run(&play_with_unreachable_block), sim::RunEnd::MainReturned);
    // The one rule broken is the block's place; left and right stay where they belong.
    ASSERT_EQ(sim::violations().size(), 1u);
    EXPECT_NE(sim::violations().front().find("CCM"), std::string::npos);
    EXPECT_EQ(audio::stats().dma_errors - errors_before, 1u);
    // Block 0 plays whole; the stream moves on at once, with silence where the next block
    // is not ready yet, and then block after block as before.
    const std::vector<int16_t> all = expected(12);  // more than 120 ms of blocks
    ASSERT_GE(out.size(), 4u * 2304);
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + 2304, out.begin()));
    const auto block3 =
        std::search(out.begin() + 2304, out.end(), all.begin() + 3 * 2304, all.begin() + 4 * 2304);
    ASSERT_TRUE(block3 != out.end()) << "block 3 plays whole";
    EXPECT_EQ((block3 - out.begin()) % 2304, 0);
    EXPECT_TRUE(std::equal(block3 + 2304, out.end(), all.begin() + 4 * 2304))
        << "the blocks after it follow in order";
}

}  // namespace

namespace stm32f4::board {
void PrintTo(const AudioClock& c, std::ostream* os) {
    *os << c.nominal_hz << " Hz: " << c.plln << ", " << c.pllr << ", " << c.i2sdiv << ", " << c.odd;
}
}  // namespace stm32f4::board

namespace {

// Every row of the board's audio clock table through the driver: the registers it writes, and
// the frame rate (LRCK) the I2S model shifts out at, measured on the board's clock.
const stm32f4::board::AudioClock* g_clock = nullptr;
uint64_t g_measured_frames = 0;
uint64_t g_measured_ns = 0;
uint64_t g_model_rate_millihz = 0;
uint32_t g_written_pll_i2s = 0;
uint32_t g_written_i2spr = 0;

constexpr uint64_t kSettleNs = 50'000'000;
constexpr uint64_t kMeasureNs = 1'000'000'000;

uint64_t wire_frames() {
    sim::i2s3::sync();
    const sim::i2s3::Stats st = sim::i2s3::stats();
    return st.frames_out + st.silent_frames;
}

int play_at_rate() {
    discovery::start_player_board();
    audio::initialize(g_clock->plln, g_clock->pllr, g_clock->i2sdiv, g_clock->odd);
    audio::set_volume(175);
    audio::play(&callback, nullptr);
    sim::advance_ns(kSettleNs);
    g_model_rate_millihz = sim::i2s3::rate_millihz();
    g_written_pll_i2s = RCC->PLLI2SCFGR;
    g_written_i2spr = SPI3->I2SPR;
    const uint64_t f0 = wire_frames();
    const uint64_t t0 = sim::now_ns();
    sim::advance_ns(kMeasureNs);
    g_measured_frames = wire_frames() - f0;
    g_measured_ns = sim::now_ns() - t0;
    audio::stop();
    return 0;
}

class AudioRate : public ::testing::TestWithParam<stm32f4::board::AudioClock> {};

TEST_P(AudioRate, LrckWithinTheGoalOfTheNominalRate) {
    const stm32f4::board::AudioClock& c = GetParam();
    reset_board();
    script = {2304};
    g_clock = &c;
    ASSERT_EQ(run(&play_at_rate), sim::RunEnd::MainReturned);
    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
    EXPECT_EQ(audio::stats().underruns, 0u);
    // What the driver wrote is the row's values, MCLK on.
    EXPECT_EQ((g_written_pll_i2s & RCC_PLLI2SCFGR_PLLI2SN) >> RCC_PLLI2SCFGR_PLLI2SN_Pos,
              static_cast<uint32_t>(c.plln));
    EXPECT_EQ((g_written_pll_i2s & RCC_PLLI2SCFGR_PLLI2SR) >> RCC_PLLI2SCFGR_PLLI2SR_Pos,
              static_cast<uint32_t>(c.pllr));
    EXPECT_EQ(g_written_i2spr, SPI_I2SPR_MCKOE | (c.odd != 0 ? SPI_I2SPR_ODD : 0u) |
                                   static_cast<uint32_t>(c.i2sdiv));
    // The model's rate from those registers is the row's exact rate...
    EXPECT_NEAR(static_cast<double>(g_model_rate_millihz), static_cast<double>(c.exact_millihz),
                1.0);
    // ...and the frames it shifts out in a second of the board's clock come at it, within
    // 0.05 % of the nominal rate (one frame of the count is 0.0125 % at 8 kHz).
    const double measured =
        static_cast<double>(g_measured_frames) * 1e9 / static_cast<double>(g_measured_ns);
    EXPECT_LT(std::abs(measured - c.nominal_hz) / c.nominal_hz, 0.0005)
        << measured << " Hz measured for " << c.nominal_hz;
    // A count over one second is good to a frame either way of the registers' rate.
    EXPECT_NEAR(measured, static_cast<double>(c.exact_millihz) / 1000.0, 1.5);
}

INSTANTIATE_TEST_SUITE_P(NineRates, AudioRate, ::testing::ValuesIn(stm32f4::board::kAudioClocks),
                         [](const ::testing::TestParamInfo<stm32f4::board::AudioClock>& info) {
                             return "Hz" + std::to_string(info.param.nominal_hz);
                         });

}  // namespace

namespace {

// The set-up check: PLLI2S's VCO must be 100 to 432 MHz (RM0090 7.3.23), N 100 to 432 at the
// 1 MHz input. A refused set-up plays nothing; an accepted one at the edge plays without a
// violation of the model's rules.
int g_plln = 0;
int g_pllr = 0;
uint64_t g_frames_played = 0;

int play_with_plln() {
    discovery::start_player_board();
    audio::initialize(g_plln, g_pllr, 6, 0);
    audio::play(&callback, nullptr);
    sim::advance_ns(50'000'000);
    sim::i2s3::sync();
    g_frames_played = sim::i2s3::frames_out();
    audio::stop();
    return 0;
}

TEST(AudioSetupCheck, PllI2sVcoOf100MHzAtLeast) {
    struct Case {
        int plln, pllr;
        bool plays;
    } const cases[] = {{99, 2, false}, {100, 2, true}, {432, 3, true}, {433, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plln);
        reset_board();
        script = {2304};
        g_plln = c.plln;
        g_pllr = c.pllr;
        ASSERT_EQ(run(&play_with_plln), sim::RunEnd::MainReturned);
        EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
        EXPECT_EQ(g_frames_played > 0, c.plays) << g_frames_played << " frames";
        EXPECT_EQ(requests_seen > 0, c.plays);
    }
}

}  // namespace
