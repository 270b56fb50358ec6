// Instruction and cycle counting over QEMU's in_asm/exec/unimp log (see qemu_log.h).
#include "qemu_log.h"

#include <array>
#include <cctype>
#include <charconv>
#include <initializer_list>

namespace lcdlog {
namespace {

// Replays a QEMU log line by line to count executed instructions and minimum cycles, and stamps
// each unimplemented-device access with both totals. Lines go through feed, which collects the
// instructions of a translated block or passes a record to its handler. A block's run stays
// pending after its Trace line, because later lines may still shorten it; the next Trace commits
// it to the totals and supplies the address that tells whether its last branch was taken. The
// parsing helpers classify each instruction once, at translation, so replay only adds up stored
// costs. Lines must therefore arrive in log order.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Parses a hexadecimal number at the start of `s` (an optional 0x is skipped).
bool parse_hex(std::string_view s, uint64_t* out, std::size_t* used = nullptr) {
    // std::from_chars does not accept a 0x prefix in base 16, so it would stop after the zero; the
    // prefix is stepped over by hand.
    std::size_t skip = 0;
    if (starts_with(s, "0x") || starts_with(s, "0X")) {
        skip = 2;
    }
    const char* first = s.data() + skip;
    const char* last = s.data() + s.size();
    const auto result = std::from_chars(first, last, *out, 16);
    // A number too large for 64 bits is rejected as well, since from_chars reports it through ec.
    // Text after the digits is accepted, so "080002aa/00000010" yields 0x080002aa.
    if (result.ec != std::errc{} || result.ptr == first) {
        return false;
    }
    // Counted from the start of `s`, prefix included: for "0x08000204:" it is 10, the index of the
    // colon.
    if (used != nullptr) {
        *used = static_cast<std::size_t>(result.ptr - s.data());
    }
    return true;
}

bool parse_dec(std::string_view s, uint64_t* out) {
    const auto result = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
    return result.ec == std::errc{} && result.ptr != s.data();
}

// The value after `key` in `line` ("size 2", "offset 0x018", "value 0x0020").
bool field(std::string_view line, std::string_view key, bool hex, uint64_t* out) {
    // The key has to carry its trailing space, because the number is parsed right behind it and
    // from_chars does not skip blanks.
    const auto at = line.find(key);
    if (at == std::string_view::npos) {
        return false;
    }
    const auto rest = line.substr(at + key.size());
    return hex ? parse_hex(rest, out) : parse_dec(rest, out);
}

// Cuts the next blank-separated word off the front of `*s`, leaving the remainder there for the
// following call. The result is empty once only blanks are left.
std::string_view next_token(std::string_view* s) {
    std::size_t i = 0;
    while (i < s->size() && ((*s)[i] == ' ' || (*s)[i] == '\t'))
        ++i;
    std::size_t j = i;
    while (j < s->size() && (*s)[j] != ' ' && (*s)[j] != '\t')
        ++j;
    const auto token = s->substr(i, j - i);
    *s = s->substr(j);
    return token;
}

bool is_encoding_group(std::string_view t) {
    if (t.size() != 4)
        return false;
    // The cast matters: isxdigit is undefined for negative values, which a plain char may hold.
    for (char c : t) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

bool is_condition(std::string_view c) {
    static constexpr std::array<std::string_view, 16> kConditions = {
        "eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl",
        "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"};
    for (auto k : kConditions) {
        if (c == k)
            return true;
    }
    return false;
}

// Registers in a list operand "{r4, r5-r7, lr}"; 0 if there is none.
int register_count(std::string_view operands, bool* has_pc) {
    const auto open = operands.find('{');
    const auto close = operands.find('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return 0;
    const auto list = operands.substr(open + 1, close - open - 1);
    int count = 0;
    std::size_t start = 0;
    // With `<=` an empty list still gets one pass, whose empty item adds nothing. After the last
    // item, start becomes size + 1 and the loop ends.
    while (start <= list.size()) {
        auto end = list.find(',', start);
        if (end == std::string_view::npos)
            end = list.size();
        auto item = list.substr(start, end - start);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (item == "pc")
            *has_pc = true;
        const auto dash = item.find('-');
        uint64_t from = 0;
        uint64_t to = 0;
        // Tries the item as a range by skipping one letter on each side of the dash: "r4-r7" gives
        // 4 and 7, so 4 registers. The size checks keep substr from throwing on a cut-off item,
        // and anything that is not a numeric range counts as one register.
        if (dash != std::string_view::npos && item.size() > 1 &&
            parse_dec(item.substr(1, dash - 1), &from) && dash + 2 <= item.size() &&
            parse_dec(item.substr(dash + 2), &to) && to >= from) {
            count += static_cast<int>(to - from + 1);  // "r4-r7", "s16-s31", "d8-d15"
        } else if (!item.empty()) {
            ++count;
        }
        start = end + 1;
    }
    return count;
}

bool one_of(std::string_view m, std::initializer_list<std::string_view> names) {
    for (auto n : names) {
        if (m == n)
            return true;
    }
    return false;
}

// Unconditional spellings. Anything else starting like a load or a load/store
// multiple carries a condition (it sits in an IT block) and may be skipped, which
// takes one cycle: it is then counted as one.
bool plain_load(std::string_view m) {
    return one_of(m, {"ldr", "ldrb", "ldrh", "ldrsb", "ldrsh", "ldrd", "ldrex", "ldrexb", "ldrexh",
                      "ldrt", "ldrbt", "ldrht", "ldrsbt", "ldrsht", "vldr"});
}

bool plain_multiple(std::string_view m) {
    return one_of(m, {"push", "pop", "ldm", "ldmia", "ldmdb", "ldmfd", "stm", "stmia", "stmdb",
                      "stmea", "stmfd", "vpush", "vpop", "vldmia", "vldmdb", "vstmia", "vstmdb"});
}

// Fills in kind, cycles and jumps_to_itself from the text of the instruction. insn->pc must
// already be set, as it is compared with the branch target. Mnemonics that no test recognises keep
// the default of one cycle and Kind::Other.
void classify(std::string_view mnemonic, std::string_view operands, Instruction* insn) {
    std::string_view m = mnemonic;
    // The width suffix does not affect the cost, and the exact comparisons below would miss "b.w"
    // or "ldr.w" with it.
    if (m.size() > 2 && (m.substr(m.size() - 2) == ".w" || m.substr(m.size() - 2) == ".n")) {
        m.remove_suffix(2);
    }
    using Kind = Instruction::Kind;
    insn->cycles = 1;
    insn->kind = Kind::Other;
    if (m == "b" || m == "bl" || m == "blx" || m == "bx") {
        insn->kind = Kind::Branch;
        uint64_t target = 0;
        const auto hash = operands.find("#0x");
        insn->jumps_to_itself = m == "b" && hash != std::string_view::npos &&
                                parse_hex(operands.substr(hash + 1), &target) && target == insn->pc;
        return;
    }
    // The length and condition tests keep other mnemonics in b, such as "bic" or "bfi", from being
    // taken for branches.
    if ((m.size() == 3 && m[0] == 'b' && is_condition(m.substr(1))) || m == "cbz" || m == "cbnz") {
        insn->kind = Kind::ConditionalBranch;
        return;
    }
    if (m.size() >= 2 && m.substr(0, 2) == "it" &&
        m.find_first_not_of("te", 2) == std::string_view::npos) {
        insn->kind = Kind::Folded;  // IT can fold into the instruction before it
        insn->cycles = 0;
        return;
    }
    bool has_pc = false;
    if (starts_with(m, "push") || starts_with(m, "pop") || starts_with(m, "ldm") ||
        starts_with(m, "stm") || starts_with(m, "vpush") || starts_with(m, "vpop") ||
        starts_with(m, "vldm") || starts_with(m, "vstm")) {
        const int n = register_count(operands, &has_pc);
        // "push {r4, r5-r7, lr}" lists 5 registers and costs 6 cycles; a conditional "popne" costs
        // 1 whatever its list.
        insn->cycles = static_cast<uint8_t>(plain_multiple(m) ? 1 + n : 1);
        // Marked as a branch so that run_pending adds the refill only if execution really went
        // elsewhere; a skipped conditional pop gets none.
        if (has_pc) {
            insn->kind = Kind::Branch;  // pop {.., pc}: 1 + N + a pipeline refill
        }
        return;
    }
    if (starts_with(m, "ldr") || starts_with(m, "vldr")) {
        insn->kind = Kind::Load;
        insn->cycles = plain_load(m) ? 2 : 1;
        return;
    }
    if (starts_with(m, "str") || starts_with(m, "vstr")) {
        insn->kind = Kind::Store;  // the store's data phase overlaps the next instruction
        return;
    }
}

}  // namespace

bool parse_instruction(std::string_view line, Instruction* out) {
    uint64_t pc = 0;
    std::size_t used = 0;
    // The colon right after the address sets a listing line apart from other text; `used` is
    // checked against the length before it serves as an index.
    if (!starts_with(line, "0x") || !parse_hex(line, &pc, &used) || used >= line.size() ||
        line[used] != ':') {
        return false;
    }
    std::string_view rest = line.substr(used + 1);
    Instruction insn;
    insn.pc = static_cast<uint32_t>(pc);
    const std::string_view first_group = next_token(&rest);
    uint64_t first = 0;
    if (!is_encoding_group(first_group) || !parse_hex(first_group, &first)) {
        return false;
    }
    // A 32-bit Thumb instruction says so in its first halfword's top five bits
    // (0b11101, 0b11110, 0b11111); QEMU then shows the second halfword after it.
    int groups = 1;
    // For example 0xb082 >> 11 is 0x16, a 2-byte instruction, while 0xf000 >> 11 is 0x1E, a 4-byte
    // one.
    if ((first >> 11) >= 0x1D) {
        if (!is_encoding_group(next_token(&rest))) {
            return false;
        }
        groups = 2;
    }
    const std::string_view token = next_token(&rest);
    if (token.empty()) {
        return false;
    }
    insn.size = static_cast<uint8_t>(2 * groups);
    classify(token, rest, &insn);  // needs insn.pc
    *out = insn;
    return true;
}

// Adds up the least cycles of the first `count` instructions of the pending TB without changing
// any state, so on_unimp can ask before the TB is committed. Whether the previous TB ended in a
// load or store carries over: ldr, ldr, str, ldr after an add costs 2 + 1 + 1 + 1 = 5.
uint64_t QemuLogReader::prefix_cycles(std::size_t count) const {
    uint64_t cycles = 0;
    bool after_memory = after_memory_access_;
    for (std::size_t i = 0; i < count && pending_ != nullptr && i < pending_->code.size(); ++i) {
        const Instruction& insn = pending_->code[i];
        uint64_t c = insn.cycles;
        if (insn.kind == Instruction::Kind::Load && after_memory) {
            c = 1;  // pipelined behind the load/store before it
        }
        cycles += c;
        after_memory =
            insn.kind == Instruction::Kind::Load || insn.kind == Instruction::Kind::Store;
    }
    return cycles;
}

void QemuLogReader::run_pending(std::size_t count, uint64_t next_pc) {
    if (pending_ == nullptr) {
        return;
    }
    const auto& code = pending_->code;
    count = count < code.size() ? count : code.size();
    // Has to come before after_memory_access_ is updated below, as it reads the value left by the
    // previous TB.
    uint64_t cycles = prefix_cycles(count);
    // A TB that ran nothing leaves after_memory_access_ alone, so the next TB still sees the
    // instruction that really ran last.
    if (count > 0) {
        const Instruction& last = code[count - 1];
        const bool branch = last.kind == Instruction::Kind::Branch ||
                            last.kind == Instruction::Kind::ConditionalBranch;
        // A 2-byte branch at 0x08000204 followed by a TB at 0x08000206 fell through and costs
        // nothing extra; any other next address means it was taken.
        if (branch && next_pc != last.pc + last.size) {
            cycles += 1;  // taken: at least one cycle of pipeline refill
        }
        after_memory_access_ =
            last.kind == Instruction::Kind::Load || last.kind == Instruction::Kind::Store;
    }
    executed_ += count;
    cycles_ += cycles;
    pending_ = nullptr;
}

void QemuLogReader::feed(std::string_view line) {
    if (reading_block_) {
        Instruction insn;
        if (parse_instruction(line, &insn)) {
            translating_.code.push_back(insn);
            return;
        }
        // The first line that is not an instruction closes the block. Unless it is empty, it goes
        // on to the tests below, since it may be a record itself.
        reading_block_ = false;
        translated_pending_ = !translating_.code.empty();
        if (line.empty()) {
            return;
        }
    }
    if (starts_with(line, "IN:")) {
        reading_block_ = true;
        translating_.code.clear();
        return;
    }
    if (starts_with(line, "Trace ")) {
        on_trace(line);
        return;
    }
    if (starts_with(line, "cpu_io_recompile:")) {
        on_rewind(line);
        return;
    }
    if (starts_with(line, "Stopped execution of TB chain")) {
        // The TB whose Trace came last returned at its start without running.
        pending_ran_ = 0;
        return;
    }
    if (line.find(": unimplemented device ") != std::string_view::npos) {
        on_unimp(line);
        return;
    }
}

// "Trace 0: 0x7f2cc8006c00 [00800408/080002aa/00000010/ff020200] symbol"
void QemuLogReader::on_trace(std::string_view line) {
    const auto colon = line.find(": ");
    const auto bracket = line.find('[');
    // The search starts at the bracket, so the slash found is the one in front of the second
    // field, the guest pc.
    const auto slash = line.find('/', bracket == std::string_view::npos ? 0 : bracket);
    uint64_t host = 0;
    uint64_t pc = 0;
    if (colon == std::string_view::npos || bracket == std::string_view::npos ||
        slash == std::string_view::npos || !parse_hex(line.substr(colon + 2), &host) ||
        !parse_hex(line.substr(slash + 1), &pc)) {
        ++malformed_;
        return;
    }
    // Counts repeats of a one-instruction TB that branches to itself. This must precede
    // run_pending, which clears pending_. The first run of the loop only makes it pending, so
    // stuck() turns true at its fourth Trace in a row.
    if (pending_ != nullptr && pending_ran_ == 1 && pending_->code.size() == 1 &&
        pending_->code[0].jumps_to_itself && pc == pending_->code[0].pc) {
        ++self_loop_runs_;
        stuck_pc_ = pending_->code[0].pc;
    } else {
        self_loop_runs_ = 0;
    }
    // Must come before the blocks_ assignment: a new translation at the same host address
    // overwrites the entry that pending_ may point to.
    run_pending(pending_ran_, pc);
    ++traces_;
    if (translated_pending_) {
        blocks_[host] = translating_;
        translated_pending_ = false;
    }
    const auto it = blocks_.find(host);
    if (it == blocks_.end()) {
        ++malformed_;  // a TB run without its translation in the log: cannot count it
        return;
    }
    // The pointer stays valid while more blocks are added, because unordered_map does not move its
    // elements when it grows.
    pending_ = &it->second;
    // Assumes a full run until a rewind or stop line says otherwise.
    pending_ran_ = pending_->code.size();
}

// "cpu_io_recompile: rewound execution of TB to 0800022e"
void QemuLogReader::on_rewind(std::string_view line) {
    const auto at = line.rfind(' ');
    uint64_t pc = 0;
    if (at == std::string_view::npos || !parse_hex(line.substr(at + 1), &pc) ||
        pending_ == nullptr) {
        ++malformed_;
        return;
    }
    const auto& code = pending_->code;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i].pc == pc) {
            // The instruction at `pc` did not run, so its index equals the number that did: a
            // match at index 3 means three ran.
            pending_ran_ = i;
            return;
        }
    }
    ++malformed_;
}

// "GPIOE: unimplemented device write (size 2, offset 0x018, value 0x0020)"
// "GPIOA: unimplemented device read  (size 4, offset 0x010)"
void QemuLogReader::on_unimp(std::string_view line) {
    const auto colon = line.find(':');
    DeviceAccess access{};
    access.device = std::string(line.substr(0, colon));
    access.write = line.find("device write") != std::string_view::npos;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint64_t value = 0;
    // A value is required for writes only; a read keeps the 0 from the initialisation above. If a
    // field is missing, the sink is not called.
    if (!field(line, "size ", false, &size) || !field(line, "offset ", true, &offset) ||
        (access.write && !field(line, "value ", true, &value))) {
        ++malformed_;
        return;
    }
    access.size = static_cast<uint8_t>(size);
    access.offset = static_cast<uint32_t>(offset);
    access.value = static_cast<uint32_t>(value);
    // Under -icount the accessing instruction ends its TB: the others ran before it.
    const std::size_t before =
        pending_ != nullptr && !pending_->code.empty() ? pending_->code.size() - 1 : 0;
    // With 100 instructions committed and a pending TB of 5, the access is stamped 104. The totals
    // themselves stay as they are, as the TB is added to them at the next Trace.
    access.instructions = executed_ + before;
    access.cycles = cycles_ + prefix_cycles(before);
    // The access is a local object passed by reference, so the sink has to copy whatever it wants
    // to keep.
    sink_(access);
}

}  // namespace lcdlog
