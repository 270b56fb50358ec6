// The board's codec driver over the I2C1 + CS43L22 model: the datasheet's bring-up, power-up and
// power-down, the volume scale, files one after the other, and a codec that does not answer.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "audio_test_support.h"
#include "cs43l22.h"
#include "i2c1.h"
#include "player_clock.h"
#include "sim/cs43l22.h"
#include "stm32f4xx.h"

namespace {

using namespace audio_test;
namespace codec = discovery::cs43l22;

std::vector<std::pair<uint8_t, uint8_t>> writes;
int reset_releases = 0;
int reset_asserts = 0;

struct Seen {
    bool powered_while_playing = false;
    uint8_t regs_while_playing[0x30] = {};
    bool powered_after_stop = true;
    uint64_t init_ns = 0;
    bool codec_ready = true;
};
Seen seen;

void attach_codec(bool answers) {
    reset_board();
    writes.clear();
    writes.reserve(4096);
    reset_releases = 0;
    reset_asserts = 0;
    seen = Seen{};
    script = {2304};
    sim::cs43l22::reset();
    sim::cs43l22::set_answers(answers);
    sim::cs43l22::set_register_sink(
        [](uint8_t reg, uint8_t value) { writes.emplace_back(reg, value); });
    sim::add_pin_listener([](uint64_t, sim::Port port, int pin, bool level) {
        if (port == sim::Port::D && pin == 4) {
            (level ? reset_releases : reset_asserts) += 1;
        }
    });
}

void look_while_playing() {
    seen.powered_while_playing = sim::cs43l22::powered_up();
    for (uint8_t reg = 0; reg < 0x30; ++reg) {
        seen.regs_while_playing[reg] = sim::cs43l22::register_value(reg);
    }
}

int one_file() {
    discovery::start_player_board();
    const uint64_t before = sim::now_ns();
    audio::initialize(271, 2, 6, 0);
    seen.init_ns = sim::now_ns() - before;
    seen.codec_ready = audio::codec_ready();
    audio::set_volume(175);
    audio::play(&callback, nullptr);
    sim::advance_ns(100'000'000);
    look_while_playing();
    audio::stop();
    requests_at_stop = requests_seen;
    seen.powered_after_stop = sim::cs43l22::powered_up();
    sim::advance_ns(10'000'000);
    return 0;
}

// The player's sequence for two files: stop, set up again, silence; then the next file.
int two_files() {
    discovery::start_player_board();
    for (int file = 0; file < 2; ++file) {
        audio::initialize(271, 2, 6, 0);
        audio::set_volume(175);
        audio::play(&callback, nullptr);
        sim::advance_ns(60'000'000);
        if (file == 1) {
            audio::set_volume(0);
            look_while_playing();
            audio::set_volume(175);
        }
        audio::stop();
        audio::initialize(271, 2, 6, 0);
        audio::set_volume(0);
    }
    return 0;
}

size_t index_of(std::pair<uint8_t, uint8_t> write) {
    for (size_t i = 0; i < writes.size(); ++i) {
        if (writes[i] == write) {
            return i;
        }
    }
    return SIZE_MAX;
}

TEST(Codec, BroughtUpPoweredAndPoweredDownAsTheDatasheetSays) {
    attach_codec(true);
    ASSERT_EQ(run(&one_file), sim::RunEnd::MainReturned);
    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
    EXPECT_TRUE(seen.codec_ready);
    EXPECT_EQ(reset_releases, 1);
    EXPECT_TRUE(seen.powered_while_playing);
    EXPECT_EQ(seen.regs_while_playing[codec::kRegPowerCtl2], 0xAF);
    EXPECT_EQ(seen.regs_while_playing[codec::kRegClockingCtl], 0x80);
    EXPECT_EQ(seen.regs_while_playing[codec::kRegInterfaceCtl1], 0x04);
    EXPECT_EQ(seen.regs_while_playing[codec::kRegPlaybackCtl2], 0x00);
    EXPECT_EQ(seen.regs_while_playing[codec::kRegMasterVolA], codec::master_volume(175));
    EXPECT_EQ(seen.regs_while_playing[codec::kRegMasterVolB], codec::master_volume(175));
    // The required writes, in order, before the power-up; the power-down after a mute.
    const size_t r0 = index_of({0x00, 0x99});
    const size_t r1 = index_of({0x47, 0x80});
    const size_t r4 = index_of({0x00, 0x00});
    const size_t up = index_of({codec::kRegPowerCtl1, codec::kPowerUp});
    const size_t down = index_of({codec::kRegPowerCtl1, codec::kPowerDownNow});
    ASSERT_NE(r0, SIZE_MAX);
    EXPECT_LT(r0, r1);
    EXPECT_LT(r1, r4);
    EXPECT_LT(r4, up);
    EXPECT_LT(up, down);
    EXPECT_EQ(writes[down - 1], std::make_pair(codec::kRegPlaybackCtl2, codec::kMuteAll));
    EXPECT_FALSE(seen.powered_after_stop);
    EXPECT_FALSE(sim::i2s3::mclk_running());
    EXPECT_EQ(requests_seen, requests_at_stop);
}

TEST(Codec, NextFileKeepsTheCodecUpAndVolumeZeroMutes) {
    attach_codec(true);
    ASSERT_EQ(run(&two_files), sim::RunEnd::MainReturned);
    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
    // One reset and one bring-up for both files; each file powers up and down.
    EXPECT_EQ(reset_releases, 1);
    size_t bring_ups = 0, ups = 0, downs = 0;
    for (const auto& w : writes) {
        bring_ups += w == std::make_pair(uint8_t{0x00}, uint8_t{0x99});
        ups += w == std::make_pair(codec::kRegPowerCtl1, codec::kPowerUp);
        downs += w == std::make_pair(codec::kRegPowerCtl1, codec::kPowerDownNow);
    }
    EXPECT_EQ(bring_ups, 1u);
    EXPECT_EQ(ups, 2u);
    EXPECT_EQ(downs, 2u);
    EXPECT_EQ(seen.regs_while_playing[codec::kRegPlaybackCtl2], codec::kMuteAll);
    EXPECT_EQ(seen.regs_while_playing[codec::kRegMasterVolA], codec::master_volume(0));
    EXPECT_EQ(sim::cs43l22::register_value(codec::kRegMasterVolA), codec::master_volume(0));
    // Both files played whole blocks.
    EXPECT_EQ(out.size() % 2304, 0u);
    EXPECT_GE(out.size(), 2u * 3 * 2304);
}

TEST(Codec, ThatDoesNotAnswerLeavesThePlayerPlayingSilentlyWithTheBlueLedOn) {
    attach_codec(false);
    ASSERT_EQ(run(&one_file), sim::RunEnd::MainReturned);
    EXPECT_FALSE(seen.codec_ready);
    EXPECT_TRUE(sim::pin_level(sim::Port::D, 15));
    EXPECT_FALSE(sim::pin_level(sim::Port::D, 4)) << "left in reset";
    EXPECT_TRUE(writes.empty());
    // Bounded: the bring-up gives up within a few milliseconds.
    EXPECT_LT(seen.init_ns, 20'000'000u);
    // The stream runs all the same: the blocks go out, the callback runs, and stops.
    EXPECT_EQ(blocks_in_output(), 4) << out.size();
    EXPECT_TRUE(out == expected(4));
    EXPECT_EQ(requests_seen, requests_at_stop);
    EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
}

// A codec that holds SDA low: it lost its place in a transfer after the bring-up, and lets
// go at its n-th SCL pulse (never: kForever).
int g_hold_pulses = 0;
int g_scl_pulses = 0;
bool g_volume_landed = false;
bool g_ready_after_hold = false;
bool g_ready_next_file = false;

int held_sda() {
    discovery::start_player_board();
    audio::initialize(271, 2, 6, 0);
    audio::set_volume(175);
    sim::cs43l22::hold_sda_low(g_hold_pulses);
    g_scl_pulses = 0;
    audio::set_volume(100);  // finds the bus held
    g_volume_landed =
        sim::cs43l22::register_value(codec::kRegMasterVolA) == codec::master_volume(100);
    g_ready_after_hold = audio::codec_ready();
    audio::initialize(271, 2, 6, 0);  // the next file
    audio::set_volume(175);
    g_ready_next_file =
        audio::codec_ready() &&
        sim::cs43l22::register_value(codec::kRegMasterVolA) == codec::master_volume(175);
    return 0;
}

TEST(Codec, HoldingSdaLowIsClearedByNineClockPulsesAtMost) {
    for (const int pulses : {1, 4, 9, sim::cs43l22::kForever}) {
        SCOPED_TRACE(pulses);
        attach_codec(true);
        sim::add_pin_listener([](uint64_t, sim::Port port, int pin, bool level) {
            if (port == sim::Port::B && pin == 6 && !level) {
                g_scl_pulses += 1;
            }
        });
        g_hold_pulses = pulses;
        ASSERT_EQ(run(&held_sda), sim::RunEnd::MainReturned);
        EXPECT_TRUE(sim::violations().empty()) << sim::violations().front();
        if (pulses == sim::cs43l22::kForever) {
            // Nine pulses, a STOP's clock, and again for the write's last try; then the
            // codec counts as gone, until its reset at the next file lets SDA go.
            EXPECT_FALSE(g_volume_landed);
            EXPECT_FALSE(g_ready_after_hold);
            EXPECT_LE(g_scl_pulses, 2 * 10);
        } else {
            // The pulses up to the release, and the STOP's.
            EXPECT_TRUE(g_volume_landed);
            EXPECT_TRUE(g_ready_after_hold);
            EXPECT_EQ(g_scl_pulses, pulses + 1);
        }
        EXPECT_TRUE(g_ready_next_file);
        EXPECT_TRUE(sim::pin_level(sim::Port::B, 9)) << "SDA let go";
    }
}

// Bus clears made by hand, each with one thing wrong, and what the model says of it.
enum class Clear { kPushPull, kFastClock, kNoSwrst };
Clear g_clear = Clear::kNoSwrst;
bool g_busy_after = false;

int hand_made_clear() {
    discovery::start_player_board();
    discovery::i2c1::init();
    sim::cs43l22::hold_sda_low(3);
    constexpr uint16_t scl = 1u << 6;
    constexpr uint16_t sda = 1u << 9;
    const uint32_t half_us = g_clear == Clear::kFastClock ? 0 : 5;
    I2C1->CR1 = 0;
    if (g_clear == Clear::kPushPull) {
        GPIOB->OTYPER = GPIOB->OTYPER & ~uint32_t{scl | sda};
    }
    GPIOB->BSRRL = scl | sda;
    GPIOB->MODER = (GPIOB->MODER & ~((3u << 12) | (3u << 18))) | (1u << 12) | (1u << 18);
    for (int pulse = 0; pulse < 9; ++pulse) {
        GPIOB->BSRRH = scl;
        discovery::clock::wait_us(half_us);
        GPIOB->BSRRL = scl;
        discovery::clock::wait_us(half_us);
    }
    GPIOB->BSRRH = scl;
    discovery::clock::wait_us(half_us);
    GPIOB->BSRRH = sda;
    discovery::clock::wait_us(half_us);
    GPIOB->BSRRL = scl;
    discovery::clock::wait_us(half_us);
    GPIOB->BSRRL = sda;
    discovery::clock::wait_us(half_us);
    GPIOB->OTYPER = GPIOB->OTYPER | scl | sda;
    GPIOB->MODER = (GPIOB->MODER & ~((3u << 12) | (3u << 18))) | (2u << 12) | (2u << 18);
    I2C1->CR1 = I2C_CR1_PE;  // no SWRST
    g_busy_after = (I2C1->SR2 & I2C_SR2_BUSY) != 0;
    return 0;
}

TEST(Codec, BusClearRulesOfTheModel) {
    struct Row {
        const char* name;
        Clear clear;
        const char* rule;  // the violation expected, nullptr for none
    };
    const Row rows[] = {
        {"push-pull", Clear::kPushPull, "I2C1: lines driven push-pull"},  // UM10204 3.1.1
        {"fast clock", Clear::kFastClock, "I2C1: SCL low for"},           // UM10204 table 10
        {"no SWRST", Clear::kNoSwrst, nullptr},                           // ES0182 2.14.7
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        attach_codec(true);
        g_clear = row.clear;
        ASSERT_EQ(run(&hand_made_clear), sim::RunEnd::MainReturned);
        const auto v = sim::violations();
        if (row.rule == nullptr) {
            EXPECT_TRUE(v.empty()) << v.front();
            // The lines are free, but the BUSY they set stays until SWRST.
            EXPECT_TRUE(sim::pin_level(sim::Port::B, 9));
            EXPECT_TRUE(g_busy_after);
        } else {
            ASSERT_FALSE(v.empty());
            EXPECT_EQ(v.front().rfind(row.rule, 0), 0u) << v.front();
        }
    }
}

}  // namespace
