// The CPU thread, interrupts as real-time signals, the virtual clock with its scheduled inputs (the
// SysTick tick among them), and the spin mover.
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <thread>
#include <vector>

#include "core_internal.h"
#include "sim/peripheral.h"
#include "sim/sim.h"

namespace sim {
namespace {

using namespace sim::detail;

constexpr int kFirstIrq = -1;  // SysTick
constexpr int kLastIrq = 81;
constexpr int kLineCount = kLastIrq - kFirstIrq + 1;

struct Line {
    Handler handler = nullptr;
    int signo = 0;
    std::atomic<bool> pending{false};
    std::atomic<bool> enabled{false};
    std::atomic<bool> masked{false};
    std::atomic<uint64_t> taken{0};
};

std::array<Line, kLineCount>& lines() {
    static std::array<Line, kLineCount> l;
    return l;
}

Line* line(int irq) {
    if (irq < kFirstIrq || irq > kLastIrq)
        return nullptr;
    return &lines()[static_cast<std::size_t>(irq - kFirstIrq)];
}

// Signal numbers: the first one after SIGRTMIN ends the run, the next ones are
// handed to interrupt lines as handlers are attached.
int end_signal() {
    return SIGRTMIN + 1;
}
int first_irq_signal() {
    return SIGRTMIN + 2;
}
std::array<int, 128> g_irq_of_signal{};  // signo -> irq + 2 (0: none)
int g_next_signal = 0;

std::atomic<bool> g_running{false};
std::atomic<void (*)(int)> g_interrupt_sink{nullptr};
pthread_t g_cpu_thread{};
std::atomic<bool> g_end_requested{false};
std::atomic<bool> g_end_by_time{false};
sigjmp_buf g_cpu_jump;

thread_local int t_block_depth = 0;
thread_local bool t_in_handler = false;
thread_local bool t_is_cpu = false;

// The glues' hooks for the main context (see peripheral.h), in the order they were added, and
// their guard: a hook may itself move the clock or touch registers. Added before the run, so
// the CPU thread only reads them.
constexpr int kMaxMainContextHooks = 4;
std::array<void (*)(), kMaxMainContextHooks> g_main_context_hooks{};
std::atomic<int> g_main_context_hook_count{0};
thread_local bool t_in_main_context_hook = false;

void run_main_context_hook() {
    const int count = g_main_context_hook_count.load(std::memory_order_acquire);
    if (count == 0 || !t_is_cpu || t_in_handler || t_in_main_context_hook || t_block_depth > 0)
        return;
    t_in_main_context_hook = true;
    for (int i = 0; i < count; ++i) {
        g_main_context_hooks[i]();
    }
    t_in_main_context_hook = false;
}

// The whole range, whether handed out yet or not, so that a handler's mask covers
// lines attached after it was installed. Made once: every board access blocks it.
const sigset_t& all_sim_signals() {
    static const sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        for (int n = end_signal(); n <= SIGRTMAX; ++n) {
            sigaddset(&s, n);
        }
        return s;
    }();
    return set;
}

// Changes of the lines' enables, masks and signals, so that a thread can tell that the mask
// it had before a board access is still the one it should have after it.
std::atomic<uint64_t> g_line_generation{0};
thread_local uint64_t t_mask_generation = ~0ull;  // of the CPU thread's main-context mask
thread_local sigset_t t_mask_before_block;

void block_enter() {
    if (t_block_depth++ == 0) {
        pthread_sigmask(SIG_BLOCK, &all_sim_signals(), &t_mask_before_block);
    }
}

void block_leave() {
    if (--t_block_depth == 0) {
        // Nothing changed the lines since the main context's mask was made: it is still right.
        if (t_is_cpu && !t_in_handler && t_mask_generation == g_line_generation.load()) {
            pthread_sigmask(SIG_SETMASK, &t_mask_before_block, nullptr);
        } else {
            refresh_cpu_mask();
        }
    }
}

// The mask the CPU thread runs with outside the board: lines that are disabled or
// masked are blocked; inside a handler every line is (no nesting).
sigset_t cpu_mask(const sigset_t& base, bool in_handler) {
    sigset_t set = base;
    sigdelset(&set, end_signal());
    for (auto& l : lines()) {
        if (l.signo == 0)
            continue;
        if (in_handler || !l.enabled || l.masked) {
            sigaddset(&set, l.signo);
        } else {
            sigdelset(&set, l.signo);
        }
    }
    return set;
}

void on_interrupt_signal(int signo, siginfo_t*, void* context) {
    const int irq = g_irq_of_signal[static_cast<std::size_t>(signo)] - 2;
    Line* l = line(irq);
    t_in_handler = true;
    if (l != nullptr && l->pending.exchange(false)) {
        l->taken.fetch_add(1);
        if (l->handler != nullptr)
            l->handler();
    }
    t_in_handler = false;
    // The kernel restores this mask on return: make it reflect enables changed by
    // the handler rather than the ones in force when it was entered.
    auto* uc = static_cast<ucontext_t*>(context);
    const uint64_t generation = g_line_generation.load();
    uc->uc_sigmask = cpu_mask(uc->uc_sigmask, false);
    t_mask_generation = generation;
}

void on_end_signal(int, siginfo_t*, void*) {
    siglongjmp(g_cpu_jump, 1);
}

void install(int signo, void (*fn)(int, siginfo_t*, void*)) {
    struct sigaction sa {};
    sa.sa_sigaction = fn;
    sa.sa_flags = SA_SIGINFO;
    sa.sa_mask = all_sim_signals();
    sigaction(signo, &sa, nullptr);
}

// ---- Clock and scheduled inputs ---------------------------------------------------

struct Event {
    uint64_t t_ns;
    uint64_t seq;
    std::function<void()> action;
};
struct Later {
    bool operator()(const Event& a, const Event& b) const {
        return a.t_ns != b.t_ns ? a.t_ns > b.t_ns : a.seq > b.seq;
    }
};

std::atomic<uint64_t> g_now{0};
uint64_t g_limit = ~0ull;
uint64_t g_seq = 0;
std::priority_queue<Event, std::vector<Event>, Later>& events() {
    static std::priority_queue<Event, std::vector<Event>, Later> q;
    return q;
}

// ---- SysTick -------------------------------------------------------------------------

// The tick is a scheduled action that raises SysTick and schedules the next one, so it
// falls due at exact instants of the clock, in whichever thread moves the clock past
// them. A change of the configuration starts a new series; the generation tells the
// actions of an old series to do nothing.
struct Ticker {
    bool on = false;
    uint64_t cycles = 0;    // per tick
    uint64_t clock_hz = 1;  // of the counter
    uint64_t base_ns = 0;   // time of the enable
    uint64_t count = 0;     // ticks raised since
    uint64_t generation = 0;
};
Ticker g_ticker;

uint64_t next_tick_ns_locked() {
    return g_ticker.base_ns +
           cycles_to_ns((g_ticker.count + 1) * g_ticker.cycles, g_ticker.clock_hz);
}

void schedule_tick_locked() {
    const uint64_t generation = g_ticker.generation;
    events().push(Event{next_tick_ns_locked(), g_seq++, [generation] {
                            if (!g_ticker.on || generation != g_ticker.generation)
                                return;
                            ++g_ticker.count;
                            raise_locked(-1);
                            schedule_tick_locked();
                        }});
}

// The spin mover: a board thread that moves the clock when the main context spins
// without touching the board (a busy wait on a tick counter), which would otherwise
// stop the clock for good. It moves only after the clock has stood still for a while
// of real time, and then to the next tick; where that lands in the main context's
// work depends on real time, so it is off in runs that must be deterministic.
struct SpinMover {
    std::thread thread;
    std::atomic<bool> stop{false};
    bool enabled = true;
    ~SpinMover() {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};
SpinMover g_mover;

constexpr int kStillLooks = 8;                 // looks at the clock before it moves
constexpr long kLookPauseNs = 50'000;          // real time between two looks
// Off, the mover only watches for a clock that stands still, to warn: it looks seldom, so
// that its wake-ups and its taking of the board lock cost the run nothing.
constexpr long kWatchPauseNs = 5'000'000;
constexpr uint64_t kStillWarnNs = 5'000'000'000;  // of real time

void spin_mover_loop() {
    uint64_t seen = ~0ull;
    uint64_t still = 0;
    bool warned = false;
    while (!g_mover.stop) {
        const long pause_ns = g_mover.enabled ? kLookPauseNs : kWatchPauseNs;
        timespec pause{0, pause_ns};
        nanosleep(&pause, nullptr);
        uint64_t due = 0;
        {
            BoardLock lock;
            if (!g_running || g_end_requested || !g_ticker.on || line(-1)->pending) {
                still = 0;
                continue;
            }
            if (g_now != seen) {
                seen = g_now;
                still = 0;
                continue;
            }
            ++still;
            if (!g_mover.enabled) {
                if (still == kStillWarnNs / kWatchPauseNs && !warned) {
                    warned = true;
                    std::fprintf(stderr,
                                 "sim: the clock has stood still at %llu ns for seconds of real "
                                 "time while SysTick runs: the main context spins without a "
                                 "modelled wait, and nothing moves the clock in this run\n",
                                 static_cast<unsigned long long>(g_now.load()));
                }
                continue;
            }
            if (still < kStillLooks)
                continue;
            due = next_tick_ns_locked();
        }
        advance_to(due);
        still = 0;
    }
}

void start_spin_mover() {
    g_mover.stop = false;
    g_mover.thread = std::thread(spin_mover_loop);
}

void stop_spin_mover() {
    if (g_mover.thread.joinable()) {
        g_mover.stop = true;
        g_mover.thread.join();
    }
}

}  // namespace

// ---- Internals shared with the register models -------------------------------------------

namespace detail {

std::recursive_mutex& board_mutex() {
    static std::recursive_mutex m;
    return m;
}

SignalGuard::SignalGuard() {
    block_enter();
}

SignalGuard::~SignalGuard() {
    block_leave();
}

void refresh_cpu_mask() {
    if (t_block_depth > 0)
        return;
    sigset_t current;
    pthread_sigmask(SIG_SETMASK, nullptr, &current);
    sigset_t next;
    const uint64_t generation = g_line_generation.load();
    if (t_is_cpu) {
        next = cpu_mask(current, t_in_handler);
        t_mask_generation = t_in_handler ? ~0ull : generation;
    } else {
        next = current;
        for (int s = end_signal(); s <= SIGRTMAX; ++s) {
            sigdelset(&next, s);
        }
    }
    pthread_sigmask(SIG_SETMASK, &next, nullptr);
}

bool advance_step_locked(uint64_t t_ns) {
    // Between runs the clock still moves (models driven by a test on its own thread);
    // only a run has an end and a limit.
    const bool in_run = g_running;
    if (in_run && g_end_requested)
        return true;
    if (in_run)
        t_ns = std::min(t_ns, g_limit);
    auto& q = events();
    if (!q.empty() && q.top().t_ns <= t_ns) {
        const uint64_t at = q.top().t_ns;
        if (at > g_now)
            g_now = at;
        while (!q.empty() && q.top().t_ns <= at) {
            Event ev = q.top();
            q.pop();
            ev.action();
            if (in_run && g_end_requested)
                return true;
        }
        return false;
    }
    if (t_ns > g_now)
        g_now = t_ns;
    if (in_run && g_now >= g_limit) {
        g_end_by_time = true;
        request_end_locked();
    }
    return true;
}

void advance_to(uint64_t t_ns) {
    for (;;) {
        BoardLock lock;
        if (advance_step_locked(t_ns))
            return;
    }
}

void reset_clock_locked() {
    g_now = 0;
    g_limit = ~0ull;
    g_seq = 0;
    events() = {};
}

void set_run_limit_locked(uint64_t limit_ns) {
    g_limit = limit_ns;
}

void request_end_locked() {
    if (g_end_requested.exchange(true))
        return;
    if (g_running)
        pthread_kill(g_cpu_thread, end_signal());
}

bool end_requested_locked() {
    return g_end_requested;
}

void raise_locked(int irq) {
    if (void (*sink)(int) = g_interrupt_sink) {
        if (g_running)
            sink(irq);
        return;
    }
    Line* l = line(irq);
    if (l == nullptr || l->signo == 0 || !g_running)
        return;
    if (!l->pending.exchange(true))
        pthread_kill(g_cpu_thread, l->signo);
}

void set_enabled_locked(int irq, bool enabled) {
    if (Line* l = line(irq)) {
        l->enabled = enabled;
        ++g_line_generation;
    }
}

void clear_pending_locked(int irq) {
    if (Line* l = line(irq))
        l->pending = false;
}

void reset_interrupts_locked() {
    for (auto& l : lines()) {
        l.handler = nullptr;
        l.pending = false;
        l.enabled = false;
        l.masked = false;
        l.taken = 0;
    }
    g_end_requested = false;
    g_end_by_time = false;
    g_ticker.on = false;
    ++g_ticker.generation;
    g_main_context_hook_count = 0;
    ++g_line_generation;
    g_interrupt_sink = nullptr;
}

void systick_configured_locked(uint32_t ctrl, uint32_t load) {
    const bool on = (ctrl & 1u) && (ctrl & 2u);
    set_enabled_locked(-1, on);
    const uint64_t cycles = uint64_t{load & 0x00FFFFFFu} + 1u;
    const uint64_t clock_hz = (ctrl & 4u) ? core_clock_hz() : core_clock_hz() / 8u;
    const bool changed =
        on != g_ticker.on || cycles != g_ticker.cycles || clock_hz != g_ticker.clock_hz;
    g_ticker.on = on;
    g_ticker.cycles = cycles;
    g_ticker.clock_hz = clock_hz;
    if (changed) {
        ++g_ticker.generation;
        if (on) {
            g_ticker.base_ns = g_now;
            g_ticker.count = 0;
            schedule_tick_locked();
        }
    }
}

}  // namespace detail

// ---- Public API ------------------------------------------------------------------------

uint64_t now_ns() {
    return g_now;
}

void advance_ns(uint64_t ns) {
    const uint64_t before = g_now;
    advance_to(g_now + ns);
    if (g_now != before)
        run_main_context_hook();
}

void add_main_context_hook(void (*hook)()) {
    const int count = g_main_context_hook_count.load();
    if (count == kMaxMainContextHooks) {
        std::fprintf(stderr, "sim: more than %d main-context hooks\n", kMaxMainContextHooks);
        std::abort();
    }
    g_main_context_hooks[count] = hook;
    g_main_context_hook_count.store(count + 1, std::memory_order_release);
}

void at_ns(uint64_t t_ns, std::function<void()> action) {
    BoardLock lock;
    events().push(Event{t_ns, g_seq++, std::move(action)});
}

void schedule_button(uint64_t press_ns, uint64_t hold_ns) {
    at_ns(press_ns, [] { set_input(Port::A, 0, true); });
    at_ns(press_ns + hold_ns, [] { set_input(Port::A, 0, false); });
}

void attach_interrupt(int irq, Handler handler) {
    BoardLock lock;
    Line* l = line(irq);
    if (l == nullptr)
        return;
    l->handler = handler;
    if (l->signo == 0) {
        if (first_irq_signal() + g_next_signal > SIGRTMAX) {
            std::fprintf(stderr, "sim: out of real-time signals for interrupt %d\n", irq);
            std::abort();
        }
        l->signo = first_irq_signal() + g_next_signal++;
        g_irq_of_signal[static_cast<std::size_t>(l->signo)] = irq + 2;
        install(l->signo, on_interrupt_signal);
        ++g_line_generation;
    }
}

void raise_interrupt(int irq) {
    BoardLock lock;
    raise_locked(irq);
}

uint64_t interrupts_taken(int irq) {
    Line* l = line(irq);
    return l != nullptr ? l->taken.load() : 0;
}

bool interrupt_enabled(int irq) {
    Line* l = line(irq);
    return l != nullptr && l->enabled;
}

void mask_interrupt(int irq, bool masked) {
    {
        BoardLock lock;
        if (Line* l = line(irq)) {
            l->masked = masked;
            ++g_line_generation;
        }
    }
}

// PRIMASK on the CPU thread: every interrupt signal blocked, as the board's "all masked";
// not nesting, as on the core (a second CPSID does nothing, one CPSIE ends it).
thread_local bool t_primask = false;

void set_primask(bool on) {
    if (on == t_primask)
        return;
    t_primask = on;
    if (on) {
        block_enter();
    } else {
        block_leave();
    }
}

// WFI: the clock runs to the next scheduled instant, again and again, until an interrupt
// has been taken or waits (pending, enabled, unmasked: under PRIMASK it wakes the core
// without being taken), or the run is over. Nothing scheduled and nothing pending: the
// core sleeps until the run's end, as it would for ever on the chip.
void wait_for_interrupt() {
    auto taken_total = [] {
        uint64_t n = 0;
        for (auto& l : lines())
            n += l.taken;
        return n;
    };
    auto waiting = [] {
        for (auto& l : lines()) {
            if (l.signo != 0 && l.pending && l.enabled && !l.masked)
                return true;
        }
        return false;
    };
    const uint64_t before = taken_total();
    for (;;) {
        if (taken_total() != before || waiting())
            return;
        const uint64_t was = g_now;
        {
            BoardLock lock;
            if (end_requested_locked())
                return;
            const uint64_t next = events().empty() ? g_limit : std::max<uint64_t>(events().top().t_ns, g_now);
            advance_step_locked(next);
        }
        if (g_now != was)
            run_main_context_hook();
    }
}

InterruptsBlocked::InterruptsBlocked() {
    block_enter();
}

InterruptsBlocked::~InterruptsBlocked() {
    block_leave();
}

bool on_cpu_thread() {
    return t_is_cpu;
}

void set_interrupt_sink(void (*sink)(int irq)) {
    g_interrupt_sink = sink;
}

uint64_t next_scheduled_ns() {
    BoardLock lock;
    return events().empty() ? ~0ull : events().top().t_ns;
}

bool run_ending() {
    return g_end_requested;
}

void end_run() {
    BoardLock lock;
    request_end_locked();
}

void reset() {
    stop_spin_mover();
    BoardLock lock;
    reset_clock_locked();
    reset_interrupts_locked();
    reset_registers_locked();
    reset_pins_locked();
}

RunEnd run(int (*main_fn)(), const RunOptions& options) {
    {
        BoardLock lock;
        set_run_limit_locked(options.run_for_ns);
        g_mover.enabled = options.spin_mover;
        g_end_requested = false;
        g_end_by_time = false;
        install(end_signal(), on_end_signal);
    }
    bool main_returned = false;
    // The CPU thread starts with every simulator signal blocked (inherited from here)
    // and opens its mask only once the jump target for the end of the run is set.
    sigset_t ours = all_sim_signals();
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &ours, &saved);
    std::thread cpu([&] {
        t_is_cpu = true;
        {
            std::lock_guard<std::recursive_mutex> lock(board_mutex());
            g_cpu_thread = pthread_self();
            g_running = true;
        }
        if (sigsetjmp(g_cpu_jump, 1) == 0) {
            refresh_cpu_mask();
            if (!g_end_requested) {
                main_fn();
                main_returned = true;
            }
        }
        t_in_handler = false;
        t_block_depth = 0;
        const sigset_t all = all_sim_signals();
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::lock_guard<std::recursive_mutex> lock(board_mutex());
        g_running = false;
    });
    start_spin_mover();
    cpu.join();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    stop_spin_mover();
    if (main_returned)
        return RunEnd::MainReturned;
    return g_end_by_time ? RunEnd::TimeReached : RunEnd::Requested;
}

}  // namespace sim

// The register description's hooks for CPSID/CPSIE and WFI (stm32f4/core.h).
void sim_set_primask(bool on) {
    sim::set_primask(on);
}
void sim_wait_for_interrupt() {
    sim::wait_for_interrupt();
}
