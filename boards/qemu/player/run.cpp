// The QEMU player run: options, the stick and the output opened before main, the walk watched,
// and the figures reported at the end.
//
// The player firmware is linked as it is built for the board; the linker sends its
// calls of play_directory and f_open here first (-Wl,--wrap), and its clock query,
// since QEMU's RCC is a placeholder that reads 0. The run ends when the walks asked
// for have returned, or at the time-out, with QEMU's exit code: 0 when it ran to its
// end, 2 for bad options or host files, 3 at the time-out, 4 when no walk began
// within 10 s, 5 when the stick's volume did not mount and no plug event is left.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Audio.h"
#include "board.h"
#include "fat/mount.h"
#include "ff.h"
#include "now_playing.h"
#include "semihost.h"
#include "stm32f4/board.h"
#include "stm32f4xx_rcc.h"

extern volatile uint32_t time_var2;  // the player's millisecond count (its tick handler)
extern "C" uint32_t _sstack;  // lowest address of the stack (linker script)
extern "C" uint32_t _estack;

namespace qemu_board {
namespace {

constexpr uint32_t kPaint = 0xC0FFEE11u;
// The constructor's own frame and what lies above it stay unpainted.
constexpr uint32_t kPaintClearance = 64;

Options opts;
Books the_books;
uint32_t walks = 0;
bool walk_started = false;
bool mount_failed = false;  // the last mount, with no walk since
// A stick that never gets mounted (no FAT, a refused device) ends the run early: the
// main loop would spin on the host stack until the time-out.
constexpr uint64_t kReadySeconds = 10;
char command_line[3 * kPathChars];

bool parse_number(const char* text, uint32_t& out) {
    if (*text == '\0')
        return false;
    uint64_t v = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(*text - '0');
        if (v > 0xFFFFFFFFu)
            return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

bool take_path(char* to, const char* value) {
    if (std::strlen(value) >= kPathChars)
        return false;
    std::strcpy(to, value);
    return true;
}

// NAME or NAME=N, as stickplayer-sim's --quirk.
bool parse_quirk(const char* q) {
    struct Flag {
        const char* name;
        bool StickFaults::*member;
    };
    static constexpr Flag kFlags[] = {
        {"maxlun-stall", &StickFaults::maxlun_stall},
        {"csw-bad-tag-once", &StickFaults::csw_bad_tag_once},
        {"bogus-residue", &StickFaults::bogus_residue},
        {"capacity-plus-one", &StickFaults::capacity_plus_one},
        {"bulk-in-stall-once", &StickFaults::bulk_in_stall_once},
    };
    StickFaults& f = opts.faults;
    for (const Flag& flag : kFlags) {
        if (std::strcmp(q, flag.name) == 0) {
            f.*flag.member = true;
            return true;
        }
    }
    const char* eq = std::strchr(q, '=');
    if (eq == nullptr)
        return false;
    const size_t name_length = static_cast<size_t>(eq - q);
    uint32_t n = 0;
    if (!parse_number(eq + 1, n))
        return false;
    if (name_length == 13 && std::strncmp(q, "tur-not-ready", name_length) == 0) {
        f.tur_not_ready = n;
    } else if (name_length == 10 && std::strncmp(q, "read-error", name_length) == 0) {
        f.read_error = true;
        f.read_error_lba = n;
    } else if (name_length == 12 && std::strncmp(q, "unplug-after", name_length) == 0) {
        f.unplug_after = true;
        f.unplug_after_blocks = n;
    } else {
        return false;
    }
    return true;
}

// An unplug or replug at MS milliseconds of virtual time, kept in time order.
bool add_plug_event(const char* value, bool plug) {
    uint32_t ms = 0;
    if (!parse_number(value, ms) || opts.plug_event_count >= kPlugEvents)
        return false;
    uint32_t i = opts.plug_event_count++;
    const PlugEvent e{uint64_t{ms} * 1'000'000u, plug};
    for (; i > 0 && opts.plug_events[i - 1].at_ns > e.at_ns; --i)
        opts.plug_events[i] = opts.plug_events[i - 1];
    opts.plug_events[i] = e;
    return true;
}

// N or N:H, a sample frame and the hold in milliseconds.
bool parse_press(char* value) {
    char* colon = std::strchr(value, ':');
    if (colon != nullptr) {
        *colon = '\0';
        if (!parse_number(colon + 1, opts.press_hold_ms))
            return false;
    }
    uint32_t frame = 0;
    if (!parse_number(value, frame))
        return false;
    opts.press = true;
    opts.press_frame = frame;
    return true;
}

// Words of the form key=value, split at spaces; the first word is the image's name.
bool parse_options(char* text) {
    bool first = true;
    for (char* word = std::strtok(text, " "); word != nullptr; word = std::strtok(nullptr, " ")) {
        if (first) {
            first = false;
            if (std::strchr(word, '=') == nullptr)
                continue;
        }
        char* eq = std::strchr(word, '=');
        if (eq == nullptr)
            return false;
        *eq = '\0';
        const char* key = word;
        char* value = eq + 1;
        bool ok;
        if (std::strcmp(key, "stick") == 0) {
            ok = take_path(opts.stick, value);
        } else if (std::strcmp(key, "pcm") == 0) {
            ok = take_path(opts.pcm, value);
        } else if (std::strcmp(key, "quirk") == 0) {
            ok = parse_quirk(value);
        } else if (std::strcmp(key, "press") == 0) {
            ok = parse_press(value);
        } else if (std::strcmp(key, "unplug") == 0 || std::strcmp(key, "replug") == 0) {
            ok = add_plug_event(value, std::strcmp(key, "replug") == 0);
        } else if (std::strcmp(key, "stacks") == 0) {
            opts.split_stacks = std::strcmp(value, "split") == 0;
            ok = opts.split_stacks || std::strcmp(value, "one") == 0;
        } else if (std::strcmp(key, "walks") == 0) {
            ok = parse_number(value, opts.walks) && opts.walks > 0;
        } else if (std::strcmp(key, "timeout") == 0) {
            ok = parse_number(value, opts.timeout_s) && opts.timeout_s > 0;
        } else if (std::strcmp(key, "display") == 0) {
            // off: the player as it was before it had a display, for the figures beside it.
            now_playing_off = std::strcmp(value, "off") == 0;
            ok = now_playing_off || std::strcmp(value, "on") == 0;
        } else {
            ok = false;
        }
        if (!ok) {
            Line() << "stickplayer-qemu: bad option " << key << "=" << value;
            return false;
        }
    }
    return opts.stick[0] != '\0';
}

[[gnu::noinline]] uint32_t* stack_pointer() {
    uint32_t* sp;
    asm volatile("mov %0, sp" : "=r"(sp));
    return sp;
}

// Bytes used of the stack that grows down from `top`, judged by the paint left above `bottom`.
uint32_t painted_depth(const uint32_t* bottom, const uint32_t* top) {
    const uint32_t* p = bottom;
    while (p < top && *p == kPaint)
        ++p;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(top) - reinterpret_cast<uintptr_t>(p));
}

// With split stacks the main context runs on the process stack in the region's lower
// half and the handlers keep the main stack above it, so each half's paint shows one
// side alone; their sum bounds what a single stack needs.
uint32_t* split_line() {
    return &_sstack + (&_estack - &_sstack) / 2;
}
uint32_t* handler_top = nullptr;  // the main stack pointer when the main context left it
// Before main: the stack painted below this frame, the clock started, the host files open.
[[gnu::constructor]] void set_up_run() {
    uint32_t* const top = stack_pointer() - kPaintClearance / 4;
    for (uint32_t* p = &_sstack; p < top; ++p)
        *p = kPaint;
    clock_start();
    if (!semihost::command_line(command_line, sizeof command_line) ||
        !parse_options(command_line)) {
        semihost::write0(
            "usage: stickplayer-qemu stick=IMAGE [pcm=OUT.pcm] [quirk=NAME=N]... "
            "[press=FRAME[:MS]] [unplug=MS] [replug=MS]... [stacks=one|split] [walks=N] "
            "[timeout=S] [display=on|off]\n");
        semihost::exit(2);
    }
    if (!stick_insert(opts.stick)) {
        Line() << "stickplayer-qemu: cannot open the stick image " << opts.stick;
        semihost::exit(2);
    }
    if (opts.pcm[0] != '\0' && !audio_open_output(opts.pcm)) {
        Line() << "stickplayer-qemu: cannot write " << opts.pcm;
        semihost::exit(2);
    }
    button_start();
}

// One line of the report, through the same semihosting call as the run's log lines,
// so that the host sees them in order.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...) {
    char text[200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    semihost::write0(text);
}

// newlib-nano's printf has no 64-bit integers; the run's counts fit in 32 bits.
unsigned long count(uint64_t n) {
    return static_cast<unsigned long>(n);
}

double per_second_of_audio(uint64_t ns, double audio_s) {
    return audio_s > 0 ? static_cast<double>(ns) / ns_per_instruction() / audio_s : 0;
}

}  // namespace

const Options& options() {
    return opts;
}

Books& books() {
    return the_books;
}

Line& Line::operator<<(const char* text) {
    while (*text != '\0' && length_ + 1 < sizeof text_)
        text_[length_++] = *text++;
    text_[length_] = '\0';
    return *this;
}

Line& Line::operator<<(uint64_t value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && length_ + 1 < sizeof text_)
        text_[length_++] = digits[--n];
    text_[length_] = '\0';
    return *this;
}

Line::~Line() {
    *this << "\n";
    semihost::write0(text_);
}

[[noreturn]] void finish_run(uint32_t code) {
    // Measured before anything of the report's own (printf is deep) touches the stack.
    const uint32_t stack = opts.split_stacks ? 0 : painted_depth(&_sstack, &_estack);
    const uint32_t main_stack = opts.split_stacks ? painted_depth(&_sstack, split_line()) : 0;
    const uint32_t handler_stack = opts.split_stacks ? painted_depth(split_line(), handler_top) : 0;
    asm volatile("cpsid i" ::: "memory");
    audio_close_output();
    const AudioStats& a = audio_stats();
    const Books& b = books();
    const Books& p = playback_books();
    const double audio_s =
        a.rate_millihz > 0 ? static_cast<double>(a.frames) * 1000.0 / a.rate_millihz : 0;
    const double play_s = static_cast<double>(a.play_ns) / 1e9;
    const uint64_t busy = p.audio_ns + p.tick_ns + p.model_ns + p.idle_ns;
    const uint64_t main_ns = a.play_ns > busy ? a.play_ns - busy : 0;
    const double per_instruction = ns_per_instruction();
    report("walks %lu\n", static_cast<unsigned long>(walks));
    report("ticks %lu\n", static_cast<unsigned long>(time_var2));
    report("blocks %lu underruns %lu frames %lu requests %lu\n", count(a.blocks),
           count(a.underruns), count(a.frames), count(a.requests));
    report("stick_blocks_read %lu\n", count(stick_blocks_read()));
    report("ns_per_instruction %.4f\n", per_instruction);
    report("audio_seconds %.3f playing_seconds %.3f virtual_seconds %.3f\n", audio_s, play_s,
           static_cast<double>(now_ns()) / 1e9);
    report("callbacks %lu callback_max_instructions %.0f callback_max_us %.1f\n",
           count(b.audio_runs), static_cast<double>(b.audio_max_ns) / per_instruction,
           static_cast<double>(b.audio_max_ns) / 1e3);
    report(
        "per_audio_second_instructions interrupt %.0f main %.0f tick %.0f model %.0f idle %.0f\n",
        per_second_of_audio(p.audio_ns, audio_s), per_second_of_audio(main_ns, audio_s),
        per_second_of_audio(p.tick_ns, audio_s), per_second_of_audio(p.model_ns, audio_s),
        per_second_of_audio(p.idle_ns, audio_s));
    if (a.play_ns > 0) {
        const double span = static_cast<double>(a.play_ns);
        report("playing_share interrupt %.4f main %.4f tick %.4f model %.4f idle %.4f\n",
               static_cast<double>(p.audio_ns) / span, static_cast<double>(main_ns) / span,
               static_cast<double>(p.tick_ns) / span, static_cast<double>(p.model_ns) / span,
               static_cast<double>(p.idle_ns) / span);
    }
    // The main context spins on the controller while a transfer holds the bus.
    report(
        "bus_while_playing transactions %lu bus_instructions_per_audio_second %.0f wait_polls "
        "%lu\n",
        count(p.transactions), per_second_of_audio(p.transactions * 62'500u, audio_s),
        count(p.bus_wait_polls));
    report("display_steps %lu display_step_max_instructions %.0f display_step_max_us %.1f\n",
           count(b.display_steps), static_cast<double>(b.display_step_max_ns) / per_instruction,
           static_cast<double>(b.display_step_max_ns) / 1e3);
    report("masks %lu mask_max_instructions %.0f mask_max_us %.2f\n", count(b.masks),
           static_cast<double>(b.mask_max_ns) / per_instruction,
           static_cast<double>(b.mask_max_ns) / 1e3);
    if (opts.split_stacks) {
        report("stack_split main %lu handlers %lu\n", static_cast<unsigned long>(main_stack),
               static_cast<unsigned long>(handler_stack));
    } else {
        report("stack_bytes %lu of %lu\n", static_cast<unsigned long>(stack),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&_estack) -
                                          reinterpret_cast<uintptr_t>(&_sstack)));
    }
    if (!opts.split_stacks && lowest_request_sp() != UINT32_MAX) {
        report("stack_below_decode_bytes %lu\n",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&_estack) -
                                          lowest_request_sp()));
    }
    report("end %s\n", code == 0   ? "walks done"
                       : code == 4 ? "no walk"
                       : code == 5 ? "no volume"
                                   : "time-out");
    semihost::exit(code);
}

void check_time_out(uint64_t now) {
    const uint64_t seconds = now / 1'000'000'000u;
    if (seconds >= opts.timeout_s)
        finish_run(3);
    // A volume that did not mount stays so until a replug: nothing is left to wait for.
    if (!walk_started && mount_failed && !plug_events_pending())
        finish_run(5);
    if (!walk_started && seconds >= kReadySeconds)
        finish_run(4);
}

}  // namespace qemu_board

extern "C" {

FRESULT __real__Z14play_directoryPKch(const char* path, unsigned char seek);
FRESULT __real__ZN3fat5mountERNS_11BlockDeviceE(fat::BlockDevice& device);
FRESULT __real__Z6f_openP3FILPKch(FIL* fp, const char* path, BYTE mode);

// The log lines are written out of line, so that their buffers are not on the stack
// below the player's calls and the painted depth stays the player's.
[[gnu::noinline]] static void log_walk(const char* path) {
    qemu_board::Line() << "walk \"" << path << "\"";
}

[[gnu::noinline]] static void log_mount_failed(FRESULT res) {
    qemu_board::Line() << "mount_failed " << static_cast<uint64_t>(res);
}

[[gnu::noinline]] static void log_walk_end(FRESULT res) {
    qemu_board::Line() << "walk_end " << static_cast<uint64_t>(res);
}

[[gnu::noinline]] static void log_open(const char* path, FRESULT res) {
    qemu_board::Line() << "open " << path << " " << static_cast<uint64_t>(res) << " at "
                       << qemu_board::audio_stats().frames;
}

int __real_main();

// The player's main, on the process stack when the stacks are split. It never
// returns: the run ends in finish_run.
int __wrap_main() {
    if (!qemu_board::opts.split_stacks)
        return __real_main();
    uint32_t* msp;
    asm volatile("mov %0, sp" : "=r"(msp));
    qemu_board::handler_top = msp;
    asm volatile(
        "msr psp, %0\n"
        "mrs r0, control\n"
        "orr r0, r0, #2\n"
        "msr control, r0\n"
        "isb\n"
        "bl __real_main\n"
        :
        : "r"(qemu_board::split_line())
        : "r0", "r1", "r2", "r3", "r12", "lr", "memory", "cc");
    return 0;
}

FRESULT __wrap__Z14play_directoryPKch(const char* path, unsigned char seek) {
    qemu_board::walk_started = true;
    log_walk(path);
    const FRESULT res = __real__Z14play_directoryPKch(path, seek);
    log_walk_end(res);
    if (++qemu_board::walks >= qemu_board::opts.walks && !qemu_board::plug_events_pending())
        qemu_board::finish_run(0);
    return res;
}

// The user callbacks' mount of the stick's volume: a failure is logged, and ends the run
// once no plug event is left (check_time_out).
FRESULT __wrap__ZN3fat5mountERNS_11BlockDeviceE(fat::BlockDevice& device) {
    const FRESULT res = __real__ZN3fat5mountERNS_11BlockDeviceE(device);
    qemu_board::mount_failed = res != FR_OK;
    if (res != FR_OK)
        log_mount_failed(res);
    return res;
}

void __real__Z16now_playing_stepv();

// The display's share of the main context: each step, with the interrupts that came in
// it taken out. The clock and the interrupts' sum are read together, masked, so that no
// interrupt falls between the two readings.
void __wrap__Z16now_playing_stepv() {
    const auto stamp = [](uint64_t& now, uint64_t& interrupts) {
        uint32_t primask;
        asm volatile("mrs %0, primask\n cpsid i" : "=r"(primask)::"memory");
        now = qemu_board::now_ns();
        interrupts = qemu_board::interrupt_ns();
        asm volatile("msr primask, %0" ::"r"(primask) : "memory");
    };
    uint64_t start = 0, start_interrupts = 0, end = 0, end_interrupts = 0;
    stamp(start, start_interrupts);
    __real__Z16now_playing_stepv();
    stamp(end, end_interrupts);
    const uint64_t spent = (end - start) - (end_interrupts - start_interrupts);
    qemu_board::Books& b = qemu_board::books();
    ++b.display_steps;
    if (spent > b.display_step_max_ns)
        b.display_step_max_ns = spent;
}

FRESULT __wrap__Z6f_openP3FILPKch(FIL* fp, const char* path, BYTE mode) {
    const FRESULT res = __real__Z6f_openP3FILPKch(fp, path, mode);
    log_open(path, res);
    return res;
}

// The core runs at the board's 168 MHz here as on the board once SystemInit has set
// the PLL (QEMU clocks SysTick at 168 MHz of virtual time), but QEMU's RCC reads 0,
// which the library would take for the 16 MHz reset clock.
void __wrap__Z17RCC_GetClocksFreqP17RCC_ClocksTypeDef(RCC_ClocksTypeDef* clocks) {
    clocks->SYSCLK_Frequency = stm32f4::board::kSysclkHz;
    clocks->HCLK_Frequency = stm32f4::board::kHclkHz;
    clocks->PCLK1_Frequency = stm32f4::board::kPclk1Hz;
    clocks->PCLK2_Frequency = stm32f4::board::kPclk2Hz;
}

}  // extern "C"
