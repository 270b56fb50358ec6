// lcdlog: shows what charshow's pin writes do to an HD44780, from QEMU's log or from a QEMU run it
// starts.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "decoder.h"
#include "sim/vcd.h"
#include "stick_cli/cli.h"

namespace {

// Reads a QEMU log from a file, stdin or a child process, feeds it line by line to a Decoder and
// reports what the modelled display shows. main checks the options and installs the pin listener
// before the first line is fed, since events and the VCD come from that callback. The loop ends
// with the log, at an endless loop, at the time limit or once the expected text has settled. Only
// then is the source shut down, the summary printed and the exit status worked out. The child's
// pid is also kept in a global, where the alarm handler can reach it.
struct Options {
    std::string log_path;
    std::string image;
    std::string port = "E";
    double core_mhz = 168.0;
    std::string profile = "3v3";
    std::vector<std::string> expect;
    double run_for_ms = 100.0;
    double settle_ms = 2.0;
    double qemu_timeout_s = 60.0;
    bool events = false;
    bool per_instruction = false;
    bool transfers = false;
    bool changes = false;
    std::string vcd_path;
};

// A QEMU child whose log (stderr) we read through a pipe.
struct Qemu {
    // Nothing releases the child or the stream by itself: whoever holds a started Qemu must pass
    // it to stop_qemu.
    pid_t pid = -1;
    std::FILE* log = nullptr;
};

// Forks a child whose stderr is the write end of a pipe and returns the read end as a stream. QEMU
// writes its -d log to stderr when no -D file is given, so the log arrives as it is made. Returns
// nullopt when the pipe or the fork fails.
std::optional<Qemu> start_qemu(const std::string& image) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("lcdlog: pipe");
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("lcdlog: fork");
        return std::nullopt;
    }
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        // QEMU gets no terminal input, and its stdout is dropped so that it cannot mix with the
        // report.
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        close(null_fd);
        // shift=0: one instruction per ns of QEMU time, and every run the same.
        const char* argv[] = {"qemu-system-arm",
                              "-M",
                              "netduinoplus2",
                              "-nographic",
                              "-monitor",
                              "none",
                              "-serial",
                              "none",
                              "-icount",
                              "shift=0,align=off,sleep=off",
                              "-d",
                              "in_asm,exec,nochain,unimp",
                              "-kernel",
                              image.c_str(),
                              nullptr};
        execvp(argv[0], const_cast<char* const*>(argv));
        std::fprintf(stderr, "lcdlog: cannot run qemu-system-arm: %s\n", std::strerror(errno));
        // _exit rather than exit: the child holds copies of the parent's stdio buffers, which must
        // not be flushed a second time.
        _exit(127);
    }
    // The parent must drop its own write end, or getline would never see the end of the log after
    // QEMU exits.
    close(fds[1]);
    Qemu q;
    q.pid = pid;
    q.log = fdopen(fds[0], "r");
    return q;
}

// The wall-clock limit: QEMU must not outlive us, whatever happens to the log.
volatile sig_atomic_t g_qemu_pid = -1;

// Runs as a signal handler, so it keeps to kill, write and _exit, which are async-signal-safe;
// stdio is not. The normal cleanup and the summary are skipped.
extern "C" void on_timeout(int) {
    // The test matters: kill with a pid of -1 would signal every process the user is allowed to
    // signal.
    if (g_qemu_pid > 0)
        kill(g_qemu_pid, SIGKILL);
    const char message[] = "lcdlog: QEMU run took too long\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    _exit(124);
}

// The kill comes first, because waitpid would otherwise block for as long as QEMU runs. If QEMU
// has already exited, its pid stays reserved until waitpid collects it, so the kill cannot hit
// another process.
void stop_qemu(Qemu& q) {
    kill(q.pid, SIGKILL);
    std::fclose(q.log);
    int status = 0;
    waitpid(q.pid, &status, 0);
}

// Names must match exactly; main turns nullopt into a usage error.
std::optional<sim::lcd::Profile> profile_named(const std::string& name) {
    if (name == "3v3")
        return sim::lcd::profile_3v3();
    if (name == "slow")
        return sim::lcd::profile_slow_oscillator();
    if (name == "5v")
        return sim::lcd::profile_5v();
    return std::nullopt;
}

// QEMU would start anything and log nothing useful: an image must be a 32-bit little-endian
// ELF file for ARM (EM_ARM, 40).
bool is_arm_elf(const std::string& path, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot read " + stick_cli::file_error(path, errno);
        return false;
    }
    // Twenty bytes reach just past the machine field at offsets 18 and 19. A shorter file fails
    // the size test below, so its missing bytes are not judged.
    unsigned char header[20] = {};
    const size_t got = std::fread(header, 1, sizeof header, f);
    std::fclose(f);
    // The magic is split into two literals because E is a hex digit and would be read as part of
    // the \x7f escape.
    const bool elf = got == sizeof header && std::memcmp(header,
                                                         "\x7f"
                                                         "ELF",
                                                         4) == 0;
    // Byte 4 is the class (1 is 32-bit), byte 5 the data order (1 is little-endian), and bytes 18
    // and 19 the machine number, low byte first.
    if (!elf || header[4] != 1 || header[5] != 1 || header[18] != 40 || header[19] != 0) {
        error = path + " is not an ARM ELF image (build one with 'make firmware': " +
                "build/discovery/charshow/charshow.elf)";
        return false;
    }
    return true;
}

// Pads or cuts to the 16 cells of a line, as the display would show the text.
std::string as_line(const std::string& text) {
    // Expected lines are compared for equality with full display lines, so the padding counts:
    // "HI" becomes HI and 14 spaces. The cut is by bytes, not by characters.
    std::string line = text.substr(0, sim::lcd::Hd44780::kColumns);
    line.resize(sim::lcd::Hd44780::kColumns, ' ');
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    CLI::App app{
        "Decodes the GPIO writes in a QEMU log into HD44780 pin events, runs them through the "
        "display model "
        "with its timing checks and prints what the display shows.\n"
        "Make a log with\n"
        "  qemu-system-arm -M netduinoplus2 -nographic -icount shift=0,align=off,sleep=off \\\n"
        "    -d in_asm,exec,nochain,unimp -D qemu.log -kernel charshow.elf\n"
        "(let it run for ten seconds or so), or let --run start QEMU. Time is recovered from the "
        "executed instructions "
        "as the fewest Cortex-M4 cycles they can take at --core-mhz: a lower bound of the time on "
        "the chip.",
        "lcdlog"};
    app.add_option("log", opt.log_path, "QEMU log to decode ('-' for stdin)");
    app.add_option("--run", opt.image,
                   "Run this ARM image under QEMU and decode its log as it comes");
    app.add_option("--port", opt.port, "GPIO port of the display (RS 5, E 6, D4-D7 7-10)")
        ->default_val("E");
    app.add_option("--core-mhz", opt.core_mhz, "Core clock the instruction count is timed with")
        ->default_val(168.0);
    app.add_option("--profile", opt.profile, "HD44780 timing: 3v3, slow (140 kHz oscillator) or 5v")
        ->default_val("3v3");
    app.add_option("--expect", opt.expect,
                   "Text the display must show, one option per line (padded to 16)")
        ->expected(1, 2);
    app.add_option("--run-for-ms", opt.run_for_ms, "Decode at most this much time of the run")
        ->default_val(100.0);
    app.add_option("--settle-ms", opt.settle_ms,
                   "Once the expected text shows, stop after this long without a pin change")
        ->default_val(2.0);
    app.add_option("--qemu-timeout", opt.qemu_timeout_s, "Wall-clock limit for --run, seconds")
        ->default_val(60.0);
    app.add_flag("--events", opt.events, "Print every change of the display's pins");
    app.add_flag("--transfers", opt.transfers,
                 "Print every byte (or 8-bit nibble) the controller took, with its time");
    app.add_flag("--one-cycle-per-instruction", opt.per_instruction,
                 "Time by instruction count instead of the least Cortex-M4 cycle count");
    app.add_flag("--changes", opt.changes,
                 "Print the two lines each time what the display shows changes, with the time "
                 "(the ROM's characters as UTF-8, a CGRAM cell as #0..#7)");
    app.add_option("--vcd", opt.vcd_path, "Write the display's pins as a VCD file");
    app.footer(stick_cli::exit_status_help(
        "a timing or protocol violation, the expected text not shown, an image stuck in a loop",
        "the log or image cannot be read, the image is not an ARM ELF file, the VCD cannot be "
        "written"));
    // -1 means go on. The test is for >= 0 because --help yields 0, which must end the program
    // too.
    const int parsed = stick_cli::parse(app, argc, argv);
    if (parsed >= 0)
        return parsed;

    // The two are equal when both are missing or both are given; exactly one source is allowed.
    if (opt.log_path.empty() == opt.image.empty()) {
        std::fprintf(stderr, "lcdlog: give either a log file or --run IMAGE\n");
        return stick_cli::kUsage;
    }
    const auto profile = profile_named(opt.profile);
    // A single capital from A to I. The GPIO name and the port index below are built from this
    // letter without further checks.
    if (!profile || opt.port.size() != 1 || opt.port[0] < 'A' || opt.port[0] > 'I' ||
        opt.core_mhz <= 0) {
        std::fprintf(stderr, "lcdlog: bad --profile, --port or --core-mhz\n");
        return stick_cli::kUsage;
    }

    lcdlog::DecoderOptions dopt;
    // This must be the name QEMU logs, since the decoder drops accesses to any other device.
    dopt.port = "GPIO" + opt.port;
    dopt.core_hz = static_cast<uint64_t>(opt.core_mhz * 1e6);
    dopt.profile = *profile;
    dopt.count_cycles = !opt.per_instruction;
    lcdlog::Decoder decoder(dopt);

    // Runs in parallel with name_of: index i means the same signal in both, for the VCD signals
    // and for the listener.
    const int pin_of[6] = {5, 6, 7, 8, 9, 10};
    const char* name_of[6] = {"rs", "e", "d4", "d5", "d6", "d7"};
    sim::VcdWriter vcd;
    // Counts from A, so 'E' gives 4.
    const auto port = static_cast<sim::Port>(opt.port[0] - 'A');
    if (!opt.vcd_path.empty()) {
        std::vector<sim::VcdWriter::Signal> signals;
        for (int i = 0; i < 6; ++i) {
            signals.push_back({port, pin_of[i], std::string("lcd_") + name_of[i]});
        }
        std::string error;
        // check_writable goes first because it can say why a path is unusable. If only vcd.open
        // fails, error is still empty and the general message is used.
        if (!stick_cli::check_writable(opt.vcd_path, error) || !vcd.open(opt.vcd_path, signals)) {
            std::fprintf(stderr, "lcdlog: %s\n",
                         error.empty() ? ("cannot write " + opt.vcd_path).c_str() : error.c_str());
            return stick_cli::kInput;
        }
    }
    // Matches GpioPort's start, where all pins read 0, so the first difference reported is a real
    // change.
    uint16_t last_levels = 0;
    // Called from inside decoder.feed for a change on any pin of the port, so the six display pins
    // are picked out here. It captures by reference: opt, vcd and last_levels must stay alive
    // while lines are fed.
    decoder.on_levels([&](uint64_t t, uint16_t levels) {
        for (int i = 0; i < 6; ++i) {
            const bool was = (last_levels >> pin_of[i]) & 1u;
            const bool now = (levels >> pin_of[i]) & 1u;
            if (was == now)
                continue;
            if (opt.events)
                std::printf("%14.3f us  %-2s %d\n", static_cast<double>(t) / 1000.0, name_of[i],
                            now);
            if (!opt.vcd_path.empty())
                vcd.change(t, port, pin_of[i], now);
        }
        last_levels = levels;
    });

    std::vector<std::string> expected;
    for (const auto& e : opt.expect)
        expected.push_back(as_line(e));
    // True when each expected line equals the display line at the same index. With no expected
    // text it is false, so that an empty list does not count as shown.
    const auto shows_expected = [&] {
        const auto shown = decoder.lcd().shown();
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (shown[i] != expected[i])
                return false;
        }
        return !expected.empty();
    };

    std::optional<Qemu> qemu;
    std::FILE* in = stdin;
    if (!opt.image.empty()) {
        std::string error;
        // Checked before the fork, so a wrong file is refused without starting QEMU.
        if (!is_arm_elf(opt.image, error)) {
            std::fprintf(stderr, "lcdlog: %s\n", error.c_str());
            return stick_cli::kInput;
        }
        qemu = start_qemu(opt.image);
        if (!qemu)
            return stick_cli::kInput;
        in = qemu->log;
        // Set before the alarm is armed, so that the handler has a child to kill whenever it
        // fires.
        g_qemu_pid = qemu->pid;
        signal(SIGALRM, on_timeout);
        // alarm counts whole seconds, so a fraction is dropped: 2.9 arms 2.
        alarm(static_cast<unsigned>(opt.qemu_timeout_s));
    } else if (opt.log_path != "-") {
        in = std::fopen(opt.log_path.c_str(), "r");
        if (in == nullptr) {
            std::fprintf(stderr, "lcdlog: cannot read %s\n",
                         stick_cli::file_error(opt.log_path, errno).c_str());
            return stick_cli::kInput;
        }
    }

    const auto run_for_ns = static_cast<uint64_t>(opt.run_for_ms * 1e6);
    const auto settle_ns = static_cast<uint64_t>(opt.settle_ms * 1e6);
    // Stop conditions in cycles (or instructions), so that the loop over millions of
    // lines compares integers; whether the text is shown is looked at once per pin change.
    const uint64_t run_for_ticks =
        static_cast<uint64_t>(static_cast<double>(run_for_ns) * opt.core_mhz / 1e3);
    // Nanoseconds times MHz over 1000 gives cycles: 2 ms at 168 MHz is 2,000,000 * 168 / 1000 =
    // 336,000. With one cycle per instruction the same number counts instructions.
    const uint64_t settle_ticks =
        static_cast<uint64_t>(static_cast<double>(settle_ns) * opt.core_mhz / 1e3);
    // What the display shows, as the ROM draws it, for --changes.
    const auto shown_text = [&] {
        // Each line is put between bars. A display that is off gives blanks, whatever its memory
        // holds. A code without ROM text is printed by its low three bits, so code 9 would be #1.
        std::string text;
        const auto& m = decoder.lcd();
        for (int line = 0; line < 2; ++line) {
            text += '|';
            for (uint8_t code : m.visible_codes(line)) {
                const char* rom = sim::lcd::a00_text(code);
                text += !m.state().display_on ? std::string(" ")
                        : rom != nullptr      ? std::string(rom)
                                              : "#" + std::to_string(code & 7);
            }
        }
        return text + '|';
    };
    // Empty, which shown_text never returns, so the first text built is printed.
    std::string last_shown;
    size_t transfers_seen = 0;
    // A value the count of pin changes does not reach, so the first comparison is made even when
    // that count is still 0.
    uint64_t checked_change = ~0ull;
    bool expected_shown = false;
    const char* stop_reason = "end of log";
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length = 0;
    // getline reuses and grows one buffer across all lines; it is freed once, after the loop. A
    // negative length means the end of the input or a read error.
    while ((length = getline(&line, &capacity, in)) >= 0) {
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
            --length;
        decoder.feed(std::string_view(line, static_cast<std::size_t>(length)));
        // The number of transfers is a cheap gate: the text is rebuilt only after the controller
        // took something, not for every log line.
        if (opt.changes && decoder.lcd().transfers().size() != transfers_seen) {
            transfers_seen = decoder.lcd().transfers().size();
            std::string text = shown_text();
            // Many transfers leave the picture as it was, such as a cursor move, and print
            // nothing.
            if (text != last_shown) {
                std::printf("%12.3f ms  %s\n", static_cast<double>(decoder.now_ns()) / 1e6,
                            text.c_str());
                last_shown = std::move(text);
            }
        }
        // Looked at before the time limit, so that a line meeting both conditions is reported as
        // stuck.
        if (decoder.stuck()) {
            stop_reason = "stuck in an endless loop";
            break;
        }
        const uint64_t now = decoder.ticks();
        // Without timing the tick count says nothing about elapsed time, so the limit is not
        // applied.
        if (now >= run_for_ticks && decoder.has_timing()) {
            stop_reason = "time limit";
            break;
        }
        // Each pin change restarts the wait: after a change at tick 1,000,000, the defaults allow
        // no look at the text before tick 1,336,000. This also keeps a half-written text from
        // being judged.
        if (expected.empty() || now < decoder.last_change_ticks() + settle_ticks)
            continue;
        // The display is driven only by pin changes, so the result stands until their count moves.
        // Wrong text is thus compared once, not again for every later line.
        if (checked_change != decoder.pin_changes()) {
            checked_change = decoder.pin_changes();
            expected_shown = shows_expected();
        }
        if (expected_shown) {
            stop_reason = "expected text shown";
            break;
        }
    }
    std::free(line);
    if (qemu) {
        // The alarm is cancelled before the child is reaped. Otherwise the handler could still
        // fire with a pid that is no longer ours.
        alarm(0);
        stop_qemu(*qemu);
        g_qemu_pid = -1;
    } else if (in != stdin) {
        std::fclose(in);
    }
    // Closed at the time decoding reached, which may be later than the last pin change.
    if (!opt.vcd_path.empty())
        vcd.close(decoder.now_ns());

    const auto& lcd = decoder.lcd();
    const auto shown = lcd.shown();
    std::printf("|%s|\n|%s|\n", shown[0].c_str(), shown[1].c_str());
    if (decoder.has_timing()) {
        std::printf(
            "lcdlog: stopped (%s) after %llu instructions, at least %llu cycles = %.3f ms at %.1f "
            "MHz\n",
            stop_reason, static_cast<unsigned long long>(decoder.instructions()),
            static_cast<unsigned long long>(decoder.cycles()),
            static_cast<double>(decoder.now_ns()) / 1e6, opt.core_mhz);
    } else {
        std::printf(
            "lcdlog: the log has no exec/in_asm lines: pin order only, timing not checked\n");
    }
    const auto& transfers = lcd.transfers();
    if (opt.transfers) {
        for (const auto& t : transfers) {
            // Only data bytes in the ASCII range are shown as characters: 0x41 with RS high prints
            // A, while the same byte as an instruction prints a blank. Control codes stay off the
            // terminal.
            const bool printable = t.rs && t.value >= 0x20 && t.value < 0x7F;
            std::printf("%12.3f us  %s 0x%02X %c\n", static_cast<double>(t.t_ns) / 1000.0,
                        t.rs ? "data" : "instr", t.value,
                        printable ? static_cast<char>(t.value) : ' ');
        }
    }
    std::printf("lcdlog: %llu port writes, %llu strobes, %zu bytes taken, %llu dropped",
                static_cast<unsigned long long>(decoder.port_writes()),
                static_cast<unsigned long long>(lcd.strobes()), transfers.size(),
                static_cast<unsigned long long>(lcd.dropped()));
    // front and back need at least one transfer, and without timing the times would be invented
    // ones.
    if (!transfers.empty() && decoder.has_timing()) {
        std::printf(", first at %.3f ms, last at %.3f ms",
                    static_cast<double>(transfers.front().t_ns) / 1e6,
                    static_cast<double>(transfers.back().t_ns) / 1e6);
    }
    std::printf("\n");
    if (decoder.malformed_lines() > 0) {
        std::printf("lcdlog: %llu log lines not understood\n",
                    static_cast<unsigned long long>(decoder.malformed_lines()));
    }

    // The checks below can only raise this to kFault, so one run may report several faults and
    // still return a single status.
    int rc = stick_cli::kOk;
    // A log without timing is replayed at made-up 5 ms steps, so its violations are not counted.
    if (decoder.has_timing() && !lcd.violations().empty()) {
        std::printf("lcdlog: %zu timing or protocol violations\n", lcd.violations().size());
        rc = stick_cli::kFault;
    }
    // Compared afresh rather than taken from expected_shown, because the loop may have ended
    // before the text was looked at or after it changed again. The test for an empty list is
    // needed, as shows_expected is false then too.
    if (!expected.empty() && !shows_expected()) {
        std::printf("lcdlog: the display does not show the expected text:\n");
        for (const auto& e : expected)
            std::printf("|%s|\n", e.c_str());
        rc = stick_cli::kFault;
    }
    if (decoder.stuck()) {
        std::printf(
            "lcdlog: the image is stuck in a branch to itself at 0x%08X (an unhandled "
            "exception?)\n",
            decoder.stuck_pc());
        rc = stick_cli::kFault;
    }
    // Without timing, lines that were not understood are only mentioned above and do not change
    // the status.
    if (decoder.has_timing() && decoder.malformed_lines() > 0) {
        rc = stick_cli::kFault;  // the instruction count cannot be trusted
    }
    return rc;
}
