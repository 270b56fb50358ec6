// textpanel on the simulated board with the HD44780 model: initialisation, modes, addressing,
// timing figures.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/display.h"
#include "sim/peripheral.h"
#include "sim/sim.h"
#include "stm32f4/board.h"
#include "textpanel.h"

namespace {

using sim::lcd::StartState;

// body_main takes no arguments, so the test's closure reaches it through this pointer. It points
// at the parameter of Board::run and is valid only while that call is active.
std::function<void()>* g_body = nullptr;

int body_main() {
    (*g_body)();
    return 0;
}

// The board with its display, running a test body as the firmware's main.
class Board {
  public:
    explicit Board(StartState start = StartState::EightBit)
        : display_(sim::lcd::profile_3v3(), start) {
        // The simulator is driven through free functions, not an object, so a new Board starts
        // with a reset rather than with the state an earlier test left.
        sim::reset();
        sim::set_crystal_startup_ns(200'000);  // ready within SystemInit's polls: 168 MHz
        display_.attach();
    }

    // Firmware calls belong inside `body`, which runs as the simulated main. The limit is 20 s of
    // simulated time; a body that has not returned by then does not end as MainReturned and fails
    // the assertion. ASSERT_EQ leaves only this method, so the test's own checks still run
    // afterwards.
    void run(std::function<void()> body) {
        g_body = &body;
        sim::RunOptions options;
        options.run_for_ns = 20'000'000'000ull;
        ASSERT_EQ(sim::run(body_main, options), sim::RunEnd::MainReturned);
    }

    sim::lcd::Hd44780& lcd() { return display_.model(); }

    // Instruction and data bytes the controller took, from transfer `from` on.
    std::vector<std::pair<bool, uint8_t>> bytes(std::size_t from = 0) {
        // Tests note transfers().size() before the call of interest and pass it as `from`, which
        // leaves out the initialisation traffic.
        std::vector<std::pair<bool, uint8_t>> out;
        const auto& t = lcd().transfers();
        for (std::size_t i = from; i < t.size(); ++i)
            out.emplace_back(t[i].rs, t[i].value);
        return out;
    }

    // Checks both sides: what the display model objected to and what the simulator noted about the
    // board.
    void expect_clean() {
        EXPECT_TRUE(lcd().violations().empty());
        EXPECT_TRUE(sim::anomalies().empty());
    }

  private:
    sim::Display display_;
};

// SystemInit comes first because the driver's delays are counted in loop passes, whose length
// depends on the core clock.
void init_at_168_mhz() {
    SystemInit();
    WJ_LCD_2x16_Init();
}

TEST(Textpanel, InitialisationSequencePinsAndTiming) {
    Board board;
    uint64_t init_ns = 0;
    uint64_t line_ns = 0;
    board.run([&] {
        RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOE, ENABLE);
        // MODER holds two bits per pin and 01 means output. The driver has to keep this pin's mode
        // and level while it sets up its own pins, which is checked below.
        GPIOE->MODER = 1u << (2 * 0);  // PE0: someone else's output
        GPIOE->BSRRL = GPIO_Pin_0;
        SystemInit();
        // Taken after SystemInit, so the clock start-up does not count towards the initialisation
        // time.
        const uint64_t t0 = sim::now_ns();
        WJ_LCD_2x16_Init();
        init_ns = sim::now_ns() - t0;
        const uint64_t t1 = sim::now_ns();
        WJ_LCD_2x16_String(0, 0, "0123456789ABCDEF");
        line_ns = sim::now_ns() - t1;
    });
    board.expect_clean();
    // The first four entries are single strobes: the controller still reads eight bits, but only
    // D7..D4 are wired, so the low half shows as 0. After 0x20 it is in 4-bit mode, and each later
    // entry took two nibbles.
    const std::vector<std::pair<bool, uint8_t>> expected = {
        {false, 0x30}, {false, 0x30}, {false, 0x30}, {false, 0x20},
        {false, 0x28}, {false, 0x06}, {false, 0x0C}, {false, 0x01},
    };
    auto got = board.bytes();
    // Drops the text line that followed. Had fewer than eight bytes arrived, resize would pad with
    // {false, 0}, which still differs from the expected list.
    got.resize(expected.size());
    EXPECT_EQ(got, expected);

    const auto s = board.lcd().state();
    EXPECT_FALSE(s.eight_bit);
    EXPECT_TRUE(s.two_lines);
    EXPECT_TRUE(s.display_on);
    EXPECT_FALSE(s.cursor_on);
    EXPECT_FALSE(s.blink_on);
    EXPECT_TRUE(s.increment);
    EXPECT_FALSE(s.shift_on_write);

    // The six lines after a character: RS high, E low, D7..D4 = low nibble of 'F' (0x6).
    EXPECT_TRUE(sim::pin_level(sim::Port::E, 5));
    EXPECT_FALSE(sim::pin_level(sim::Port::E, 6));
    EXPECT_TRUE(sim::pin_level(sim::Port::E, 0)) << "the driver touches no other pin";
    // Outputs, 50 MHz, pull-up on PE5..PE10; PE0 as it was.
    const uint32_t moder = GPIOE->MODER;
    const uint32_t ospeedr = GPIOE->OSPEEDR;
    const uint32_t pupdr = GPIOE->PUPDR;
    // Two bits per pin put PE5..PE10 in bits 10 to 21. 01 for each of them gives 0x00155400, and
    // PE0's own 01 adds the final 1. The speed register has 10 in the same places, hence
    // 0x002AA800.
    EXPECT_EQ(moder, 0x00155401u);
    EXPECT_EQ(ospeedr, 0x002AA800u);
    EXPECT_EQ(pupdr, 0x00155400u);

    // The goals at 168 MHz (the pass time is the least a pass takes on the chip).
    std::printf("textpanel at 168 MHz: initialisation %.2f ms, a 16-character line %.2f ms\n",
                init_ns / 1e6, line_ns / 1e6);
    EXPECT_LE(init_ns, 60'000'000u);
    EXPECT_LE(line_ns, 5'000'000u);
}

TEST(Textpanel, PinsAfterInitialisation) {
    Board board;
    board.run(init_at_168_mhz);
    board.expect_clean();
    // RS low, E low, D4 high, D5..D7 low: the lower nibble of the clear, 0x01.
    const bool expected[] = {false, false, true, false, false, false};
    // PE5 to PE10 are RS, E, D4, D5, D6 and D7 in that order, so index 2 is D4.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(sim::pin_level(sim::Port::E, 5 + i), expected[i]) << "PE" << 5 + i;
    EXPECT_EQ(board.lcd().shown()[0], std::string(16, ' '));
    EXPECT_EQ(board.lcd().state().address_counter, 0);
}

TEST(Textpanel, InitialisesFromEveryControllerState) {
    for (StartState start :
         {StartState::EightBit, StartState::FourBitInSync, StartState::FourBitMidByte}) {
        Board board(start);
        board.run([] {
            init_at_168_mhz();
            WJ_LCD_2x16_String(0, 1, "ok");
        });
        board.expect_clean();
        EXPECT_EQ(board.lcd().shown()[0], std::string(16, ' '));
        EXPECT_EQ(board.lcd().shown()[1], "ok              ");
        EXPECT_TRUE(board.lcd().state().display_on);
    }
}

TEST(Textpanel, DisplayModes) {
    struct Case {
        uint8_t mode;
        bool on, cursor, blink;
    };
    const Case cases[] = {
        {TLCD_OFF, false, false, false},
        {TLCD_ON, true, false, false},
        {TLCD_CURSOR, true, true, false},
        {TLCD_BLINK, true, true, true},
    };
    for (const Case& c : cases) {
        // A new board for each mode, so that no mode can pass on what the previous one left
        // switched on.
        Board board;
        board.run([&] {
            init_at_168_mhz();
            WJ_LCD_2x16_SetMode(static_cast<TLCD_MODE_t>(c.mode));
        });
        board.expect_clean();
        const auto s = board.lcd().state();
        // The mode is a uint8_t, which would print as a character without the cast.
        EXPECT_EQ(s.display_on, c.on) << int(c.mode);
        EXPECT_EQ(s.cursor_on, c.cursor) << int(c.mode);
        EXPECT_EQ(s.blink_on, c.blink) << int(c.mode);
    }
}

TEST(Textpanel, InvalidModeSendsNothing) {
    Board board;
    std::size_t before = 0;
    board.run([&] {
        init_at_168_mhz();
        // Blink differs from the state after initialisation, so a fallback to the default would
        // show. The transfer count also catches a driver that merely sends the current mode again,
        // which the blink check alone would miss.
        WJ_LCD_2x16_SetMode(TLCD_BLINK);
        before = board.lcd().transfers().size();
        WJ_LCD_2x16_SetMode(static_cast<TLCD_MODE_t>(4));
        WJ_LCD_2x16_SetMode(static_cast<TLCD_MODE_t>(255));
    });
    board.expect_clean();
    EXPECT_EQ(board.lcd().transfers().size(), before);
    EXPECT_TRUE(board.lcd().state().blink_on);
}

TEST(Textpanel, TextWrittenWhileOffShowsWhenSwitchedOn) {
    Board board;
    std::string while_off;
    board.run([&] {
        init_at_168_mhz();
        WJ_LCD_2x16_SetMode(TLCD_OFF);
        WJ_LCD_2x16_String(0, 0, "hidden");
        // Read inside the body, while the display is still off; after the run only the final state
        // could be seen. The text has to be in the controller's memory already, as nothing is
        // written again after TLCD_ON.
        while_off = board.lcd().shown()[0];
        WJ_LCD_2x16_SetMode(TLCD_ON);
    });
    board.expect_clean();
    EXPECT_EQ(while_off, std::string(16, ' '));
    EXPECT_EQ(board.lcd().shown()[0], "hidden          ");
}

TEST(Textpanel, CursorClamping) {
    struct Case {
        uint8_t x, y, address;
    };
    const Case cases[] = {{16, 0, 0x00}, {255, 0, 0x00}, {15, 1, 0x4F},
                          {3, 2, 0x03},  {200, 7, 0x00}, {0, 1, 0x40}};
    for (const Case& c : cases) {
        Board board;
        std::size_t from = 0;
        board.run([&] {
            init_at_168_mhz();
            from = board.lcd().transfers().size();
            WJ_LCD_2x16_String(c.x, c.y, "A");
        });
        board.expect_clean();
        const auto sent = board.bytes(from);
        const std::vector<std::pair<bool, uint8_t>> expected = {{false, uint8_t(0x80 | c.address)},
                                                                {true, 'A'}};
        EXPECT_EQ(sent, expected) << int(c.x) << "," << int(c.y);
        EXPECT_EQ(board.lcd().ddram(c.address), 'A');
    }
}

TEST(Textpanel, EmptyTextOnlyMovesTheAddress) {
    Board board;
    std::size_t from = 0;
    board.run([&] {
        init_at_168_mhz();
        WJ_LCD_2x16_String(0, 0, "abc");
        from = board.lcd().transfers().size();
        WJ_LCD_2x16_String(5, 1, "");
    });
    board.expect_clean();
    const std::vector<std::pair<bool, uint8_t>> expected = {{false, 0xC5}};
    EXPECT_EQ(board.bytes(from), expected);
    EXPECT_EQ(board.lcd().state().address_counter, 0x45);
    EXPECT_EQ(board.lcd().shown()[0], "abc             ");
}

TEST(Textpanel, LongTextRunsOnThroughTheHiddenCellsToTheOtherLine) {
    Board board;
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";  // 50 characters
    board.run([&] {
        init_at_168_mhz();
        WJ_LCD_2x16_String(10, 0, text.c_str());
    });
    board.expect_clean();
    // Cells 10..15 get the first 6, the 24 hidden cells 0x10..0x27 the next 24, line 2 the rest.
    EXPECT_EQ(board.lcd().shown()[0], "          012345");
    EXPECT_EQ(board.lcd().ddram(0x27), text[29]);
    EXPECT_EQ(board.lcd().shown()[1], text.substr(30, 16));
}

TEST(Textpanel, ControlByteIsSentAsACharacterCode) {
    Board board;
    board.run([] {
        init_at_168_mhz();
        WJ_LCD_2x16_String(0, 0, "a\nb");
    });
    board.expect_clean();
    EXPECT_EQ(board.lcd().ddram(0x00), 'a');
    EXPECT_EQ(board.lcd().ddram(0x01), 0x0A);
    EXPECT_EQ(board.lcd().ddram(0x02), 'b');
}

TEST(Textpanel, ClearAndReinitialisation) {
    Board board;
    std::string after_clear;
    board.run([&] {
        init_at_168_mhz();
        WJ_LCD_2x16_String(0, 0, "first");
        WJ_LCD_2x16_Clear();
        after_clear = board.lcd().shown()[0];
        WJ_LCD_2x16_String(4, 1, "second");
        WJ_LCD_2x16_SetMode(TLCD_BLINK);
        WJ_LCD_2x16_Init();
    });
    board.expect_clean();
    EXPECT_EQ(after_clear, std::string(16, ' '));
    const auto s = board.lcd().state();
    EXPECT_TRUE(s.display_on);
    EXPECT_FALSE(s.cursor_on);
    EXPECT_FALSE(s.blink_on);
    EXPECT_EQ(s.address_counter, 0);
    EXPECT_EQ(board.lcd().shown()[1], std::string(16, ' '));
}

// The counts, as the driver's interface states them, reach the board unchanged
// (give or take the pin writes, a few cycles each).
TEST(Textpanel, TransferCostsInPasses) {
    Board board;
    uint64_t byte_ns = 0, clear_ns = 0;
    board.run([&] {
        init_at_168_mhz();
        uint64_t t = sim::now_ns();
        P_LCD_2x16_Data('x');
        byte_ns = sim::now_ns() - t;
        t = sim::now_ns();
        WJ_LCD_2x16_Clear();
        clear_ns = sim::now_ns() - t;
    });
    board.expect_clean();
    // Worked out in picoseconds because the integer division drops up to one unit per pass: over
    // 54000 passes that is at most 54 ns, well inside the 1000 ns tolerance. In whole nanoseconds
    // it could reach 54000 ns. With 4 cycles per pass, for example, the result would be 23809 ps.
    const uint64_t pass_ps =
        1'000'000'000'000ull * stm32f4::board::kLcdDelayCyclesPerPass / 168'000'000;
    EXPECT_NEAR(static_cast<double>(byte_ns), 4000.0 * pass_ps / 1000, 1000.0);
    EXPECT_NEAR(static_cast<double>(clear_ns), 54000.0 * pass_ps / 1000, 1000.0);
}

}  // namespace
