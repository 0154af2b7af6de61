// The blit programs' IL: each stream is read back by a walker of its own, checked against the
// family-6 program table's registers and against the constants each kind stages, and the plain
// roles are run on a few pixels by a small interpreter against a reference of the kind.
#include <gtest/gtest.h>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>
#include "blt_il_programs.h"
#include "family6/blt_device6.h"
#include "family8/blt_device8.h"
#include "il/il_tokens.h"
#include "eng/eng.h"
#include "src/blt_kind_consts.h"
#include "src/blt_views.h"

namespace {

// One decoded operand. How the modifier word is read depends on the side: Machine::Read takes it
// as channel selectors, negation and absolute value for a source, Machine::Write as per-channel
// write modes for a destination.
struct Opnd {
    DWORD type = 0;
    LONG number = 0;
    // Holds a real word only when hasModifier is set. The 0 left here otherwise is not the
    // identity selection, so readers test the flag and substitute a default.
    DWORD modifier = 0;
    bool hasModifier = false;
    bool relative = false;
};
// The lengths of dests, sources and trailing come from the opcode's table entry, so code that
// knows the opcode may index them without a size check, provided the instruction was read whole.
struct Instr {
    DWORD opcode = 0, control = 0;
    std::vector<Opnd> dests, sources;
    std::vector<DWORD> trailing;
};
// The instructions read before a failure stay in code, so a filled list does not mean a good
// stream; ok tells that.
struct Program {
    DWORD language = 0, version = 0;
    std::vector<Instr> code;
    bool ok = false;
};

// Reads a stream by the opcode table alone; any word it cannot place fails the read.
Program Read(const IlTokenBuffer& b) {
    // ok starts false and is set in one place, at the end token, so the early returns below all
    // report a failed read.
    Program p;
    const DWORD* w = b.pBegin;
    const size_t n = b.cUsed;
    // Two header words and one instruction token are the least a stream can hold; this also guards
    // the two header reads that follow.
    if (n < 3) return p;
    p.language = w[0];
    p.version = w[1];
    size_t i = 2;
    // Consumes one to three words: the operand, then its modifier if flagged, then its relative
    // token if flagged. The order is that of the stream; swapping the two tests would read one
    // word as the other. Returns false when the stream ends inside the operand.
    auto operand = [&](Opnd& o) {
        if (i >= n) return false;
        const DWORD t = w[i++];
        o.type = il::OperandRegType(t);
        // The register field is widened through a signed 16-bit value, so a field of 0xFFFF gives
        // -1 rather than 65535.
        o.number = (LONG)(int16_t)il::OperandRegNumber(t);
        if (t & il::kOpndModifier) {
            if (i >= n) return false;
            o.modifier = w[i++];
            o.hasModifier = true;
        }
        // The index token is stepped over and only the fact is kept: a test can tell that an
        // operand is indexed, not by what.
        if (t & il::kOpndRelToken) {
            if (i >= n) return false;
            ++i;
            o.relative = true;
        }
        return true;
    };
    while (i < n) {
        const DWORD token = w[i++];
        Instr in;
        in.opcode = il::Opcode(token);
        in.control = il::Control(token);
        // Without a table entry the operand counts are unknown, and so is the start of the next
        // instruction; the read cannot resume after an unknown opcode.
        const il::OpInfo* info = il::FindOp(in.opcode);
        if (info == nullptr) return p;
        // Not bounds-checked here: if this steps past the end, the next operand or trailing read
        // fails, or the end token's own test finds i different from n.
        if (token & il::kInstrModeToken) ++i;
        for (uint32_t k = 0; k < info->dests; ++k) {
            Opnd o;
            if (!operand(o)) return p;
            in.dests.push_back(o);
        }
        for (uint32_t k = 0; k < info->sources; ++k) {
            Opnd o;
            if (!operand(o)) return p;
            in.sources.push_back(o);
        }
        for (uint32_t k = 0; k < info->trailing; ++k) {
            if (i >= n) return p;
            in.trailing.push_back(w[i++]);
        }
        p.code.push_back(in);
        if (in.opcode == il::kOpEnd) {
            // The end token must be the last word used. A stream with words left after it stops
            // here too, but with ok false.
            p.ok = i == n;
            return p;
        }
    }
    // Reached when the words run out with no end token; ok is still false.
    return p;
}

// Owns one stream's storage for a scope. The constructor does the initialisation that the writers
// leave to their caller, and the destructor frees whatever pBegin holds by then, so tokens must be
// copied out (as Read does) before the scope ends.
struct Buffer {
    IlTokenBuffer b = {};
    Buffer() { EXPECT_TRUE(bIlBufferInit(&b)); }
    ~Buffer() {
        if (b.pBegin) EngFreeMem(b.pBegin);
    }
};

// The family-6 program table as the device builds it, for the register lists.
class BltIlPrograms : public ::testing::Test {
protected:
    // Looks in the entry's first list alone, where Value8 goes through all of them. A missing
    // register records a failure and yields 0, so the test goes on and may report further
    // mismatches that follow from that 0.
    static uint32_t Value(const BltProgramEntry& e, uint32_t reg) {
        for (uint32_t i = 0; i < e.Lists[0].Count; ++i)
            if (e.Lists[0].Pairs[i].Reg == reg) return e.Lists[0].Pairs[i].Value;
        ADD_FAILURE() << "register " << std::hex << reg << " not in the list";
        return 0;
    }
    // The fixture object is made anew for each test, so the table is built again each time and no
    // test sees another's device.
    void SetUp() override { device.BuildPrograms(); }
    BltDevice6 device;
};

// The pixel constants each program reads: where the kinds that bind it stage them.
std::set<LONG> Staged(uint32_t p) {
    // Gives first up to first + count - 1: range(0, 3) is {0, 1, 2}.
    auto range = [](LONG first, LONG count) {
        std::set<LONG> s;
        for (LONG k = 0; k < count; ++k) s.insert(first + k);
        return s;
    };
    switch (p) {
        // The unpacked source key and its tolerance; program 2 leaves the key to the sampler and
        // reads neither.
        case 3: return range(0, 2);
        case 4: case 23: case 24: case 25: return range(0, 1);  // the fill words
        case 5: case 34: return range(0, 1);       // the alpha; the dither scale
        case 6: case 7: case 8: return range(0, 3);  // text colours and the selection
        case 14: case 15: case 16: case 17: return range(0, 3);
        // Filter taps; constant 1 holds own-sample weights only past 4 samples (below, neighbours'
        // weights that constants 2-3 hold too).
        case 28: case 29: case 30: case 31: return {0, 2, 3, 4, 5, 6, 7, 8};
        case 32: case 33: return range(0, 9);
        case 39: return range(0, 16);              // composition
        case 40: case 41: case 42: return range(0, 1);
        case 45: case 46: return range(0, 7);      // kind 18, A and B at 5 and 6
        case 47: case 48: return range(0, 9);      // kind 18, A and B at 7 and 8
        case 49: case 50: case 51: case 52: return range(0, 4);  // kind 19's filter offsets
        case 53: case 56: return range(0, 2);
        case 54: case 55: return range(0, 5);      // encode
        // A program without a row must read no constants. The test compares whole sets, so a
        // constant read without being listed fails just as a listed one that is not read; a change
        // to a program's constants needs its row here changed too.
        default: return {};
    }
}

// One pass over the stream gathers what the program declares, reads and exports into sets, which
// are then held against three register values of its table entry and against Staged. Sets fold
// repeats: a constant read five times counts once.
TEST_F(BltIlPrograms, PixelProgramsDeclareAndExportWhatTheirRegistersSay) {
    for (uint32_t p = 0; p < BLT_IL_PIXEL_PROGRAMS; ++p) {
        SCOPED_TRACE(testing::Message() << "pixel program " << p << " (" << pBltIlPixelRole6(p)->Name << ")");
        Buffer buf;
        ASSERT_EQ(ulBltWritePixelIl6(p, &buf.b), 1u);
        const Program prog = Read(buf.b);
        ASSERT_TRUE(prog.ok) << "the stream reads through to its end token";
        EXPECT_EQ(prog.version, il::kVersionPixel);
        // The table puts the vertex programs first, so pixel program p sits BLT6_VERTEX_PROGRAMS
        // entries further on.
        const BltProgramEntry& e = device.ProgramSet.Entries[BLT6_VERTEX_PROGRAMS + p];
        const uint32_t interp = Value(e, 0xA1B3), mask = Value(e, 0xA08F), exports = Value(e, 0xA215);

        std::set<LONG> coords, samplersDeclared, samplersUsed, colors, constants;
        bool position = false, depth = false;
        for (const Instr& in : prog.code) {
            if (in.opcode == il::kOpDclPsInput) {
                if (in.dests[0].type == il::kRegTexCoord) coords.insert(in.dests[0].number);
                if (in.dests[0].type == il::kRegWinCoord) position = true;
            }

            // The low byte of the control field carries the sampler number, both in the
            // declaration and in the sample instruction.
            if (in.opcode == il::kOpDclSampler) samplersDeclared.insert(in.control & 0xFF);
            if (in.opcode == il::kOpSample) samplersUsed.insert(in.control & 0xFF);
            for (const Opnd& d : in.dests) {
                if (d.type == il::kRegPColor) colors.insert(d.number);
                if (d.type == il::kRegDepth) depth = true;
            }
            for (const Opnd& s : in.sources) {
                if (s.type == il::kRegConstFloat) constants.insert(s.number);
                // The check runs in stream order, so a coordinate set must be declared before its
                // first use, not merely somewhere in the program.
                if (s.type == il::kRegTexCoord) {
                    EXPECT_TRUE(coords.count(s.number)) << "an undeclared coordinate set";
                }
            }
        }
        EXPECT_EQ(coords.size(), interp & 0xFF) << "interpolated inputs of 0xA1B3";
        EXPECT_EQ(position, (interp & 0x100) != 0) << "the position input of 0xA1B3";
        uint32_t targets = 0;
        // Four mask bits belong to one target, and a group with one or more bits set counts as
        // one: 0xF gives 1 target, 0xFF gives 2.
        for (uint32_t m = mask; m; m >>= 4) targets += (m & 0xF) ? 1 : 0;
        EXPECT_EQ(colors.size(), targets) << "one colour export per target of 0xA08F";
        // Together with the count above this pins the exports to 0 .. targets - 1 with no gap: two
        // targets must be colours 0 and 1, not 0 and 2.
        for (uint32_t c = 0; c < targets; ++c) EXPECT_TRUE(colors.count((LONG)c));
        EXPECT_EQ(depth, (exports & 1) != 0) << "a depth export where 0xA215 counts one";
        // Equality works both ways: sampling an undeclared sampler fails, and so does declaring
        // one that is not sampled.
        EXPECT_EQ(samplersUsed, samplersDeclared);
        for (LONG s : samplersDeclared) EXPECT_LT(s, (LONG)BLT6_SAMPLERS);
        EXPECT_EQ(constants, Staged(p)) << "the constants the kind stages, all of them";
    }
}

TEST_F(BltIlPrograms, VertexProgramsPlaceTheCornersFromTheirConstants) {
    for (uint32_t v = 0; v < BLT_IL_VERTEX_PROGRAMS; ++v) {
        SCOPED_TRACE(testing::Message() << "vertex program " << v);
        Buffer buf;
        ASSERT_EQ(ulBltWriteVertexIl6(v, &buf.b), 1u);
        const Program prog = Read(buf.b);
        ASSERT_TRUE(prog.ok);
        EXPECT_EQ(prog.version, il::kVersionVertex);
        const BltProgramEntry& e = device.ProgramSet.Entries[v];
        std::set<LONG> outputs, constants;
        // The corner is the vertex index the hardware hands the program (index register 0), not
        // a vertex input: an input would be placed from register 1 on, past the index.
        bool readsIndex = false;
        for (const Instr& in : prog.code) {
            EXPECT_NE(in.opcode, il::kOpDclv);
            for (const auto& src : in.sources) readsIndex |= src.type == il::kRegIndex && src.number == 0;
            if (in.opcode == il::kOpDclVOutput) outputs.insert(in.dests[0].number);
            // From here on the loop looks at moves into output registers alone; their declarations
            // were counted just above.
            if (in.opcode != il::kOpMov || in.dests[0].type != il::kRegVOutput) continue;
            ASSERT_EQ(in.sources[0].type, il::kRegConstFloat);
            EXPECT_TRUE(in.sources[0].relative) << "the corner selects the constant";
            // The operand holds the base of the four corners' constants, and the index adds the
            // corner: at base 4, corner 2 takes constant 6.
            constants.insert(in.sources[0].number);
        }
        EXPECT_EQ(outputs.size(), Value(e, 0xA21A)) << "the exports of 0xA21A";
        std::set<LONG> expected = {0};
        // The first output starts at constant 0 and each further one four later, one constant per
        // corner: three outputs expect the bases {0, 4, 8}.
        for (uint32_t k = 1; k < outputs.size(); ++k) expected.insert(4 * (LONG)k);
        EXPECT_EQ(constants, expected) << "positions at 0-3, coordinates at 4-7 and 8-11";
        EXPECT_TRUE(readsIndex);
    }
}


// ---- family 8 ----

class BltIlPrograms8 : public ::testing::Test {
protected:
    void SetUp() override { device.BuildPrograms(); }
    BltDevice8 device;
};

// Where family 8's kinds stage the pixel constants of each program.
std::set<LONG> Staged8(uint32_t p) {
    auto range = [](LONG first, LONG count) {
        std::set<LONG> s;
        for (LONG k = 0; k < count; ++k) s.insert(first + k);
        return s;
    };
    switch (p) {
        case 1: case 5: case 18: return range(0, 1);  // fill colour, constant alpha, dither scale
        case 6: return range(0, 6);                   // both keys, tolerances and alpha masks
        case 11: case 12: case 13: case 14: return range(0, 3);
        case 15: case 16: case 17: return range(0, 3);  // text colours and level
        case 25: case 26: case 27: case 28: case 34: case 35: case 36: case 37: return {0, 2, 3, 4, 5, 6, 7, 8};
        // Eight own samples need eight weights, which fill constants 0 and 1, so these programs
        // read constant 1 while the row above leaves it out.
        case 29: case 30: case 38: case 39: return range(0, 9);
        case 40: return range(0, 16);
        case 42: case 43: case 44: case 51: case 52: return range(0, 1);
        case 47: return range(0, 7);
        case 48: return range(0, 9);
        case 49: case 50: case 53: case 54: return range(0, 4);
        case 55: case 56: return range(0, 5);
        case 57: return range(0, 2);
        // As in Staged, a program with no row here must read no constants at all.
        default: return {};
    }
}

// Walks the entry's lists in order and returns the first match, so the caller need not know which
// list holds a register. A missing one records a failure and yields 0.
uint32_t Value8(const BltProgramEntry& e, uint32_t reg) {
    for (const BltRegList& l : e.Lists)
        for (uint32_t i = 0; i < l.Count; ++i)
            if (l.Pairs[i].Reg == reg) return l.Pairs[i].Value;
    ADD_FAILURE() << "register " << std::hex << reg << " not in the lists";
    return 0;
}

TEST_F(BltIlPrograms8, PixelProgramsDeclareAndExportWhatTheirRegistersSay) {
    for (uint32_t p = 0; p < BLT_IL_PIXEL_PROGRAMS8; ++p) {
        Buffer buf;
        // Has to come before the trace line below, which reads the role's name: this program's
        // role is null.
        if (p == 45) {
            EXPECT_EQ(pBltIlPixelRole8(p), nullptr) << "never selected";
            EXPECT_EQ(ulBltWritePixelIl8(p, &buf.b), 0u);
            continue;
        }
        SCOPED_TRACE(testing::Message() << "pixel program " << p << " (" << pBltIlPixelRole8(p)->Name << ")");
        ASSERT_EQ(ulBltWritePixelIl8(p, &buf.b), 1u);
        const Program prog = Read(buf.b);
        ASSERT_TRUE(prog.ok);
        EXPECT_EQ(prog.version, il::kVersionPixel);
        const BltProgramEntry& e = device.ProgramSet.Entries[BLT8_VERTEX_PROGRAMS + p];
        // The depth export is taken from bit 0 of 0xA203 here, where the family-6 test takes it
        // from bit 0 of 0xA215.
        const uint32_t inputs = Value8(e, 0xA1B3), mask = Value8(e, 0xA08F), control = Value8(e, 0xA203);
        std::set<LONG> coords, samplersDeclared, samplersUsed, colors, constants;
        bool position = false, depth = false;
        for (const Instr& in : prog.code) {
            if (in.opcode == il::kOpDclPsInput) {
                if (in.dests[0].type == il::kRegTexCoord) coords.insert(in.dests[0].number);
                if (in.dests[0].type == il::kRegWinCoord) position = true;
            }
            if (in.opcode == il::kOpDclSampler) samplersDeclared.insert(in.control & 0xFF);
            if (in.opcode == il::kOpSample) samplersUsed.insert(in.control & 0xFF);
            for (const Opnd& d : in.dests) {
                if (d.type == il::kRegPColor) colors.insert(d.number);
                if (d.type == il::kRegDepth) depth = true;
            }
            for (const Opnd& s : in.sources)
                if (s.type == il::kRegConstFloat) constants.insert(s.number);
        }
        EXPECT_EQ(coords.size(), inputs & 0xFF) << "interpolated inputs of 0xA1B3";
        EXPECT_EQ(position, (inputs & 0x100) != 0) << "the position input of 0xA1B3";
        uint32_t targets = 0;
        for (uint32_t m = mask; m; m >>= 4) targets += (m & 0xF) ? 1 : 0;
        EXPECT_EQ(colors.size(), targets) << "one colour export per target of 0xA08F";
        EXPECT_EQ(depth, (control & 1) != 0) << "a depth export where 0xA203 asks one";
        EXPECT_EQ(samplersUsed, samplersDeclared);
        for (LONG s : samplersDeclared) EXPECT_LT(s, (LONG)BLT8_SAMPLERS);
        EXPECT_EQ(constants, Staged8(p)) << "the constants the kind stages, all of them";
    }
}

// Compares the number of declared outputs with the register. A set is used, so an output declared
// twice would count once.
TEST_F(BltIlPrograms8, VertexProgramsExportWhatTheirRegistersSay) {
    for (uint32_t v = 0; v < BLT_IL_VERTEX_PROGRAMS8; ++v) {
        SCOPED_TRACE(v);
        Buffer buf;
        ASSERT_EQ(ulBltWriteVertexIl8(v, &buf.b), 1u);
        const Program prog = Read(buf.b);
        ASSERT_TRUE(prog.ok);
        std::set<LONG> outputs;
        for (const Instr& in : prog.code)
            if (in.opcode == il::kOpDclVOutput) outputs.insert(in.dests[0].number);
        EXPECT_EQ(outputs.size(), Value8(device.ProgramSet.Entries[v], 0xA218)) << "the exports of 0xA218";
    }
}

// The two families number their programs differently, so a shared role has a different index in
// each: pixel program 24 here is 21 in family 6. The comparisons are of addresses, and equal
// contents at another address would fail.
TEST(BltIlPrograms8Roles, SharedRolesAreFamilySixRecords) {
    // The same record, not a copy: a role both families use is written once.
    EXPECT_EQ(pBltIlPixelRole8(3), pBltIlPixelRole6(0));
    EXPECT_EQ(pBltIlPixelRole8(24), pBltIlPixelRole6(21));
    EXPECT_EQ(pBltIlVertexRole8(3), pBltIlVertexRole6(2));
    {
        // The shared eight-sample resolve reads as many samples in both families: one stream.
        Buffer six, eight;
        ASSERT_EQ(ulBltWritePixelIl6(21, &six.b), 1u);
        ASSERT_EQ(ulBltWritePixelIl8(24, &eight.b), 1u);
        // Copies just the cUsed words, leaving out spare capacity; comparing the vectors checks
        // the length as well as the words.
        EXPECT_EQ(std::vector<DWORD>(eight.b.pBegin, eight.b.pBegin + eight.b.cUsed),
                  std::vector<DWORD>(six.b.pBegin, six.b.pBegin + six.b.cUsed));
    }
    // Both families stage the encode and palette constants alike.
    EXPECT_EQ(pBltIlPixelRole8(55), pBltIlPixelRole6(54));
    EXPECT_EQ(pBltIlPixelRole8(57), pBltIlPixelRole6(56));
}

// ---- running the plain roles ----

using Vec = std::array<float, 4>;

// A texture whose texel tells where it was read: (10 u + sampler, 10 v, sample + 1, 1).
Vec Texel(DWORD sampler, const Vec& c) { return {10 * c[0] + (float)sampler, 10 * c[1], std::round(c[3]) + 1, 1}; }

// A small interpreter for one pixel. A test puts coordinates and constants into regs, calls Run,
// then reads the output registers and discarded. The key is register type and number. A new
// Machine is used for each run, since neither the registers nor the discard flag are reset.
struct Machine {
    std::map<std::pair<DWORD, LONG>, Vec> regs;
    bool discarded = false;

    // Gives the operand's value after selection, negation and absolute value, in that order. It
    // returns a copy, so an instruction may write the register it reads from.
    Vec Read(const Opnd& o) {
        // Indexing the map adds a missing register as four zeros, so an input the test did not set
        // reads as 0 and from then on exists in the map.
        const Vec v = regs[{o.type, o.number}];
        const DWORD sel = o.hasModifier ? o.modifier : il::kSelIdentity;
        Vec r;
        for (uint32_t k = 0; k < 4; ++k) {
            // Each result channel has a four-bit group, lowest first. Its low three bits select: 0
            // to 3 take that component, kSelOne gives 1 and other values give 0. The negate flag
            // applies after that.
            const DWORD s = (sel >> (4 * k)) & 0xF, c = s & 7;
            float x = c < 4 ? v[c] : c == il::kSelOne ? 1.0f : 0.0f;
            if (s & il::kSelNegate) x = -x;
            r[k] = x;
        }
        // Runs after the per-channel negation and so cancels it: a channel of 3 selected with
        // negation becomes -3 and comes out as 3.
        if (o.hasModifier && (o.modifier & il::kSrcAbs))
            for (float& x : r) x = std::fabs(x);
        return r;
    }
    // Treats each channel by its own mode: take the value, set 0, set 1, or, for a mode not tested
    // here, keep what the register held. Keeping it lets a program build one register over several
    // instructions.
    void Write(const Opnd& o, const Vec& v) {
        Vec& d = regs[{o.type, o.number}];
        const DWORD modes = o.hasModifier ? o.modifier & 0xFF : il::kModesAll;
        for (uint32_t k = 0; k < 4; ++k) {
            const DWORD m = il::ModeOf(modes, k);
            if (m == il::kModeWrite) d[k] = v[k];
            if (m == il::kModeZero) d[k] = 0;
            if (m == il::kModeOne) d[k] = 1;
        }
    }
    // Runs the instructions once, in order, with no branches. A discard does not stop the run, so
    // outputs are still written after one and a test must look at discarded before judging the
    // colour.
    void Run(const Program& p) {
        for (const Instr& in : p.code) {
            auto src = [&](size_t k) { return Read(in.sources[k]); };
            // Computes the four channels into a temporary and writes them together, so write modes
            // are honoured in one place.
            auto each = [&](auto f) {
                Vec r;
                for (uint32_t k = 0; k < 4; ++k) r[k] = f(k);
                Write(in.dests[0], r);
            };
            switch (in.opcode) {
                case il::kOpLiteral: {
                    Vec v;
                    // The trailing words are the bit patterns of floats; a numeric conversion
                    // would turn the word 0x3F800000 into about 1.07e9 instead of 1.0.
                    for (uint32_t k = 0; k < 4; ++k) v[k] = std::bit_cast<float>(in.trailing[k]);
                    regs[{il::kRegLiteral, in.dests[0].number}] = v;
                    break;
                }
                case il::kOpMov: Write(in.dests[0], src(0)); break;
                case il::kOpAdd: { const Vec a = src(0), b = src(1); each([&](uint32_t k) { return a[k] + b[k]; }); break; }
                case il::kOpSub: { const Vec a = src(0), b = src(1); each([&](uint32_t k) { return a[k] - b[k]; }); break; }
                case il::kOpMul: { const Vec a = src(0), b = src(1); each([&](uint32_t k) { return a[k] * b[k]; }); break; }
                case il::kOpMax: { const Vec a = src(0), b = src(1); each([&](uint32_t k) { return std::max(a[k], b[k]); }); break; }
                case il::kOpAbs: { const Vec a = src(0); each([&](uint32_t k) { return std::fabs(a[k]); }); break; }
                case il::kOpMad: {
                    const Vec a = src(0), b = src(1), c = src(2);
                    each([&](uint32_t k) { return a[k] * b[k] + c[k]; });
                    break;
                }
                // The texel is computed from the sampler number and the coordinate instead of
                // being fetched. The coordinate's fourth channel picks the sample, so a program
                // that leaves it at 0 reads sample 0.
                case il::kOpSample: Write(in.dests[0], Texel(in.control & 0xFF, src(0))); break;
                // The sum goes to all four channels, and the destination's modes choose which of
                // them keep it.
                case il::kOpDp4: {
                    const Vec a = src(0), b = src(1);
                    const float d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
                    Write(in.dests[0], {d, d, d, d});
                    break;
                }
                // A negative base with a fractional exponent gives NaN, which the sRGB test looks
                // for.
                case il::kOpPow: { const Vec a = src(0), b = src(1); each([&](uint32_t k) { return std::pow(a[k], b[k]); }); break; }
                // The first source is the weight: 1 gives the second source, 0 gives the third.
                case il::kOpLrp: {
                    const Vec a = src(0), b = src(1), c = src(2);
                    each([&](uint32_t k) { return a[k] * b[k] + (1 - a[k]) * c[k]; });
                    break;
                }
                case il::kOpSet: {
                    const Vec a = src(0), b = src(1);
                    EXPECT_EQ(in.control, (DWORD)il::kRelGt) << "only the greater-than relation is run here";
                    each([&](uint32_t k) { return a[k] > b[k] ? 1.0f : 0.0f; });
                    break;
                }
                // Registers hold floats, so an integer lives here as its bit pattern: the bits of
                // the integer 3 become 3.0. The tap tables' sample indices are staged in that
                // form.
                case il::kOpUtof: {
                    const Vec a = src(0);
                    each([&](uint32_t k) { return (float)std::bit_cast<uint32_t>(a[k]); });
                    break;
                }
                // One channel below zero is enough to discard; zero itself is kept. The flag is
                // only ever set, so a later discard that passes does not undo an earlier one.
                case il::kOpDiscard: {
                    const Vec a = src(0);
                    for (float x : a) discarded |= x < 0;
                    break;
                }
                case il::kOpDclPsInput: case il::kOpDclSampler: case il::kOpEnd: break;
                // Stops the run, since values computed after a skipped instruction would mean
                // nothing.
                default: ADD_FAILURE() << "opcode " << in.opcode << " is not run here"; return;
            }
        }
    }
};

// Read copies the tokens into the Program's own vectors, so the result stays valid after the
// buffer is freed on return.
Program PixelProgram(uint32_t p) {
    Buffer buf;
    EXPECT_EQ(ulBltWritePixelIl6(p, &buf.b), 1u);
    return Read(buf.b);
}

TEST(BltIlRun, PlainRolesDoWhatTheirKindSays) {
    // The fourth channel is 0, so a plain read takes sample 0 and the texel's third channel is 1.
    const Vec coords[] = {{0.25f, 0.5f, 0, 0}, {0.0f, 0.875f, 0, 0}, {0.6f, 0.1f, 0, 0}};
    for (const Vec& at : coords) {
        // A copy returns the texel.
        for (uint32_t p : {0u, 1u, 13u, 26u, 27u}) {
            SCOPED_TRACE(p);
            Machine m;
            m.regs[{il::kRegTexCoord, 0}] = at;
            m.Run(PixelProgram(p));
            EXPECT_EQ(m.regs[std::make_pair(il::kRegPColor, 0)], Texel(0, at));
        }
        // A fill returns its constant.
        for (uint32_t p : {4u, 23u, 24u, 25u}) {
            Machine m;
            m.regs[{il::kRegConstFloat, 0}] = {0.1f, 0.2f, 0.3f, 0.4f};
            m.Run(PixelProgram(p));
            EXPECT_EQ(m.regs[std::make_pair(il::kRegPColor, 0)], (Vec{0.1f, 0.2f, 0.3f, 0.4f}));
        }
        // A box resolve returns the mean of the pixel's samples: sample k reads as k + 1.
        const std::pair<uint32_t, uint32_t> resolves[] = {{19, 2}, {20, 4}, {21, 8}};
        for (auto [p, n] : resolves) {
            SCOPED_TRACE(p);
            Machine m;
            m.regs[{il::kRegTexCoord, 0}] = at;
            m.Run(PixelProgram(p));
            const Vec out = m.regs[{il::kRegPColor, 0}];
            EXPECT_FLOAT_EQ(out[0], 10 * at[0]);
            // The third channel tells the samples apart: for four samples (1 + 2 + 3 + 4) / 4 =
            // 2.5, which is (4 + 1) / 2. A program that read sample 0 four times would give 1.
            EXPECT_FLOAT_EQ(out[2], (n + 1) / 2.0f);
            EXPECT_FLOAT_EQ(out[3], 1.0f);
        }
        // A dithered copy adds the dither texel read at the coordinate scaled by constant 0.
        {
            Machine m;
            m.regs[{il::kRegTexCoord, 0}] = at;
            m.regs[{il::kRegConstFloat, 0}] = {4.0f, 2.0f, 1.0f, 1.0f};
            m.Run(PixelProgram(34));
            // At (0.25, 0.5) the scaled coordinate is (1, 1), so the copy reads (2.5, 5, 1, 1),
            // the dither texel is (11, 10, 1, 1), and the sum is (13.5, 15, 2, 2).
            const Vec a = Texel(0, at), b = Texel(1, {at[0] * 4, at[1] * 2, 0, 0});
            EXPECT_EQ(m.regs[std::make_pair(il::kRegPColor, 0)], (Vec{a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]}));
        }
        // A copy into depth, single- or multisampled, writes the texel's first channel as depth
        // and no colour.
        for (auto [family, p] : {std::pair{6u, 9u}, std::pair{6u, 10u}, std::pair{8u, 9u}, std::pair{8u, 10u}}) {
            SCOPED_TRACE(testing::Message() << "family " << family << " program " << p);
            Machine m;
            m.regs[{il::kRegTexCoord, 0}] = at;
            Buffer buf;
            ASSERT_EQ(family == 6 ? ulBltWritePixelIl6(p, &buf.b) : ulBltWritePixelIl8(p, &buf.b), 1u);
            m.Run(Read(buf.b));
            EXPECT_FLOAT_EQ(m.regs[std::make_pair(il::kRegDepth, 0)][0], Texel(0, at)[0]);
            // Asks with count, as indexing the map would create the register and hide whether the
            // program wrote it.
            EXPECT_EQ(m.regs.count(std::make_pair(il::kRegPColor, 0)), 0u);
        }
        // The constant alpha scales the texel.
        Machine m;
        m.regs[{il::kRegTexCoord, 0}] = at;
        m.regs[{il::kRegConstFloat, 0}] = {0.5f, 0.5f, 0.5f, 0.5f};
        m.Run(PixelProgram(5));
        const Vec t = Texel(0, at);
        EXPECT_EQ(m.regs[std::make_pair(il::kRegPColor, 0)], (Vec{t[0] / 2, t[1] / 2, t[2] / 2, t[3] / 2}));
    }
}

TEST(BltIlRun, AKeyedCopyDiscardsTheKeyWithinItsTolerance) {
    const Vec at = {0.25f, 0.5f, 0, 0};
    const Vec texel = Texel(0, at);  // (2.5, 5, 1, 1)
    // In order: an exact match is discarded even at tolerance 0; a difference of 0.004 in one
    // channel is kept at tolerance 0 and discarded at 0.01; a difference of 0.5 is kept at 0.01.
    // The keys' fourth channel is 0 while the texel's is 1, so the matches expected here also
    // require that alpha takes no part.
    struct Case {
        Vec key;
        float tolerance;
        bool discarded;
    } cases[] = {
        {{texel[0], texel[1], texel[2], 0}, 0.0f, true},
        {{texel[0] + 0.004f, texel[1], texel[2], 0}, 0.0f, false},
        {{texel[0] + 0.004f, texel[1], texel[2], 0}, 0.01f, true},
        {{texel[0], texel[1], texel[2] - 0.5f, 0}, 0.01f, false},
    };
    for (const Case& c : cases) {
        // Program 2 compares nothing itself: the sampler's chroma key drops the key's texels, so
        // it copies whatever its constants hold (black among them, as the key constant does).
        for (uint32_t p : {2u, 3u}) {
            Machine m;
            m.regs[{il::kRegTexCoord, 0}] = at;
            m.regs[{il::kRegConstFloat, 0}] = c.key;
            m.regs[{il::kRegConstFloat, 1}] = {c.tolerance, 0, 0, 0};
            m.Run(PixelProgram(p));
            const bool discarded = p == 3 && c.discarded;
            EXPECT_EQ(m.discarded, discarded) << "program " << p << ", tolerance " << c.tolerance;
            // The colour is compared for kept pixels only, because the interpreter goes on writing
            // it after a discard.
            if (!discarded) {
                EXPECT_EQ(m.regs[std::make_pair(il::kRegPColor, 0)], texel);
            }
        }
    }
}

Program PixelProgram8(uint32_t p) {
    Buffer buf;
    EXPECT_EQ(ulBltWritePixelIl8(p, &buf.b), 1u);
    return Read(buf.b);
}

// With these inputs the texel is (2.5, 5, 1, 1), its luma 3.7965 and the curve position 3.7965 *
// 0.75 + 0.125 = 2.972375. The two rows differ in the second channel, 2.5 and 7.5. The mask is
// read at u = (0.25 - 0.125) * 2 - 0.0625 = 0.1875 and gives 3.875, so that channel must be 2.5 +
// 5 * 3.875 = 21.875.
TEST(BltIlRun8, EncodeTakesTheLumaThroughTheCurveBlendedByTheMask) {
    const Vec at = {0.25f, 0.5f, 0, 0};
    // Constant 0 holds the sub-rectangle's origin. Constant 2 holds the v of the two curve rows,
    // then the scale and offset that turn luma into u. Constants 3 and 4 hold the scale and offset
    // of the mask coordinate.
    const Vec c0 = {0.125f, 0.0625f, 0, 0}, c2 = {0.25f, 0.75f, 0.75f, 0.125f}, c3 = {2, 0.5f, 0, 0},
              c4 = {-0.0625f, 0.03125f, 0, 0};
    for (auto [family, p] : {std::pair{8u, 55u}, std::pair{8u, 56u}, std::pair{6u, 54u}, std::pair{6u, 55u}}) {
        Machine m;
        m.regs[{il::kRegTexCoord, 0}] = at;
        m.regs[{il::kRegConstFloat, 0}] = c0;
        m.regs[{il::kRegConstFloat, 1}] = {0.299f, 0.587f, 0.114f, 0};
        m.regs[{il::kRegConstFloat, 2}] = c2;
        m.regs[{il::kRegConstFloat, 3}] = c3;
        m.regs[{il::kRegConstFloat, 4}] = c4;
        m.Run(family == 6 ? PixelProgram(p) : PixelProgram8(p));
        // The plain reference: luma of the texel at the coordinate, looked up in both rows, the
        // mask read at the coordinate less the sub-rectangle's origin.
        const Vec t = Texel(0, at);
        const float luma = 0.299f * t[0] + 0.587f * t[1] + 0.114f * t[2];
        const float u = luma * c2[2] + c2[3];
        const Vec a = Texel(1, {u, c2[0], 0, 0}), b = Texel(1, {u, c2[1], 0, 0});
        // The origin is subtracted before scaling; scaling first would shift the mask by the
        // origin times (scale - 1).
        const float mask = Texel(2, {(at[0] - c0[0]) * c3[0] + c4[0], (at[1] - c0[1]) * c3[1] + c4[1], 0, 0})[0];
        const Vec out = m.regs[{il::kRegPColor, 0}];
        for (uint32_t k = 0; k < 4; ++k) EXPECT_NEAR(out[k], a[k] + (b[k] - a[k]) * mask, 1e-4f) << "family " << family << " program " << p << " channel " << k;
    }
}

TEST(BltIlRun8, PaletteReadsTheEntryCentreTheIndexNames) {
    for (auto [index, family] : {std::pair{0.0f, 8u}, std::pair{0.5f, 8u}, std::pair{1.0f, 8u}, std::pair{1.0f, 6u}}) {
        Machine m;
        const Vec at = {index / 10, 0.5f, 0, 0};  // the texture reads 10 u: the index
        m.regs[{il::kRegTexCoord, 0}] = at;
        m.regs[{il::kRegConstFloat, 0}] = {std::bit_cast<float>(0x3F7F0000u), 0, 0, 0};
        m.regs[{il::kRegConstFloat, 1}] = {std::bit_cast<float>(0x3B000000u), 0.5f, 0, 0};
        m.Run(family == 6 ? PixelProgram(56) : PixelProgram8(57));
        // The index runs from 0 to 1 over 256 entries. Index 0 gives 1/512, the centre of the
        // first entry, and index 1 gives 255/256 + 1/512 = 511/512, the centre of the last.
        // Without the half-entry offset the reads would fall on entry edges.
        const float u = index * 255.0f / 256.0f + 1.0f / 512.0f;
        const Vec out = m.regs[{il::kRegPColor, 0}];
        // The added 1 is the sampler number that Texel puts into the first channel, so this also
        // proves that the palette comes from sampler 1.
        EXPECT_FLOAT_EQ(out[0], 10 * u + 1) << "family " << family << ": the palette sampler read at the entry's centre";
        EXPECT_FLOAT_EQ(out[1], 10 * 0.5f);
    }
}

TEST(BltIlRun8, KeyedCopyTestsEachKeyItsStagedMaskTurnsOn) {
    const Vec at = {0.25f, 0.5f, 0, 0}, dstAt = {0.5f, 0.25f, 0, 0};
    const Vec src = Texel(0, at), dst = Texel(1, dstAt);
    const Vec on = {1, 1, 1, 1}, off = {0, 0, 0, 0};
    // Off by 1 in the first channel, far beyond the 0.001 tolerance. It is (3.5, 5, 1, 1) against
    // a destination texel of (6, 2.5, 1, 1), so it misses both texels and serves as a miss for
    // either key.
    const Vec miss = {src[0] + 1, src[1], src[2], src[3]};
    // The keys act in opposite directions: a match with the source key discards, and so does a
    // miss of the destination key. In the first row both keys match but both masks are 0, so the
    // pixel stays. In the last row alpha is off by 5, but its mask channel is 0 and the source
    // still counts as matching.
    struct Case {
        const char* what;
        Vec srcKey, dstKey, srcMask, dstMask;
        bool discarded;
    } cases[] = {
        {"no key", src, dst, off, off, false},
        {"source matches its key", src, miss, on, off, true},
        {"source misses its key", miss, miss, on, off, false},
        {"destination matches its key", miss, dst, off, on, false},
        {"destination misses its key", miss, miss, off, on, true},
        {"alpha left out of the source key", {src[0], src[1], src[2], src[3] + 5}, miss, {1, 1, 1, 0}, off, true},
    };
    for (const Case& c : cases) {
        Machine m;
        m.regs[{il::kRegTexCoord, 0}] = at;
        m.regs[{il::kRegTexCoord, 1}] = dstAt;
        m.regs[{il::kRegConstFloat, 0}] = c.srcKey;
        m.regs[{il::kRegConstFloat, 1}] = {0.001f, 0, 0, 0};
        m.regs[{il::kRegConstFloat, 2}] = c.dstKey;
        m.regs[{il::kRegConstFloat, 3}] = {0.001f, 0, 0, 0};
        m.regs[{il::kRegConstFloat, 4}] = c.srcMask;
        m.regs[{il::kRegConstFloat, 5}] = c.dstMask;
        m.Run(PixelProgram8(6));
        EXPECT_EQ(m.discarded, c.discarded) << c.what;
        if (!c.discarded) {
            // The destination texel decides whether the pixel stays but must not reach the colour,
            // which is the source texel unchanged.
            EXPECT_EQ(m.regs[std::make_pair(il::kRegPColor, 0)], src) << c.what;
        }
    }
}

// A tap of a filtered resolve: offset in samples' units, sample index, weight.
struct Tap {
    float dx, dy;
    uint32_t k;
    // Weights need not add up to 1; the reciprocal of their sum is staged beside them.
    float w;
};

// The nine constants as the kinds stage a tap table of `count` entries for n samples (entries
// past it read as 0; a second tap of neighbour j lies at neighbour j's offset).
std::array<std::array<uint32_t, 4>, 9> PackTaps(const std::vector<Tap>& taps, uint32_t n) {
    // Entries past the table weigh 0 and so add nothing. With two samples and four taps, w(n + 2)
    // asks for entry 4 and gets 0.
    auto w = [&](uint32_t j) { return j < taps.size() ? std::bit_cast<uint32_t>(taps[j].w) : 0u; };
    auto x = [&](uint32_t j) { return j < taps.size() ? std::bit_cast<uint32_t>(taps[j].dx) : 0u; };
    auto y = [&](uint32_t j) { return j < taps.size() ? std::bit_cast<uint32_t>(taps[j].dy) : 0u; };
    // Sample indices are staged as plain integers, unlike the float bits of weights and offsets,
    // and so need converting before they can serve as a sample coordinate.
    auto k = [&](uint32_t j) { return j < taps.size() ? taps[j].k : 0u; };
    float sum = 0;
    for (const Tap& t : taps) sum += t.w;
    // Neighbour taps are stored in pairs j and j + 4, since both lie at the same neighbour; four
    // offsets in constants 4 and 5 therefore serve up to eight taps. Constants 2 and 3 hold the
    // weights and 6 and 7 the sample indices in the same paired order. The sum must not be 0.
    return {{{w(0), w(1), w(2), w(3)},
             {w(4), w(5), w(6), w(7)},
             {w(n), w(n + 4), w(n + 1), w(n + 5)},
             {w(n + 2), w(n + 6), w(n + 3), w(n + 7)},
             {x(n), y(n), x(n + 1), y(n + 1)},
             {x(n + 2), y(n + 2), x(n + 3), y(n + 3)},
             {k(n), k(n + 4), k(n + 1), k(n + 5)},
             {k(n + 2), k(n + 6), k(n + 3), k(n + 7)},
             {std::bit_cast<uint32_t>(1.0f / sum), 0, 0, 0}}};
}

// For two samples and four taps the weights are 0.5, 0.75, 0.125 and 0.25, summing to 1.625. The
// taps' first channels are 30, 30, 20 and 40, so the result's first channel is 50 / 1.625, about
// 30.77.
TEST(BltIlRun, FilteredResolvesWeighTheStagedTaps) {
    // Family, program, samples, taps (sub-mode 1: 4, 6, 12; sub-mode 2: 6, 8, 16).
    struct Case {
        uint32_t family, p, n, count;
    } cases[] = {
        {6, 28, 2, 4}, {6, 29, 2, 6}, {6, 30, 4, 6}, {6, 31, 4, 8}, {6, 32, 8, 12}, {6, 33, 8, 16},
        {8, 25, 2, 4}, {8, 26, 2, 6}, {8, 27, 4, 6}, {8, 28, 4, 8}, {8, 29, 8, 12}, {8, 30, 8, 16},
        {8, 34, 2, 4}, {8, 39, 8, 16},
    };
    const Vec at = {3.0f, 5.0f, 0, 0};  // a multisampled source is read in samples' units
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " program " << c.p);
        std::vector<Tap> taps;
        // The pixel's own samples come first, at offset 0, with a different weight each, so that
        // exchanged weights change the result.
        for (uint32_t m = 0; m < c.n; ++m) taps.push_back({0, 0, m, 0.5f + 0.25f * (float)m});
        const float offsets[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
        for (uint32_t j = c.n; j < c.count; ++j) {
            // The fifth neighbour tap returns to the first neighbour's offset. PackTaps relies on
            // this, as it stages offsets for the first four alone.
            const uint32_t neighbour = (j - c.n) % 4;
            taps.push_back({offsets[neighbour][0], offsets[neighbour][1], (j * 3) % c.n, 0.125f * (float)(j - c.n + 1)});
        }
        const auto consts = PackTaps(taps, c.n);
        Machine m;
        m.regs[{il::kRegTexCoord, 0}] = at;
        for (LONG i = 0; i < 9; ++i) {
            Vec v;
            // Keeps the bits of every word, so the integer indices pass through the float
            // registers intact until the program converts them.
            for (uint32_t k = 0; k < 4; ++k) v[k] = std::bit_cast<float>(consts[i][k]);
            m.regs[{il::kRegConstFloat, i}] = v;
        }
        Buffer buf;
        ASSERT_EQ(c.family == 6 ? ulBltWritePixelIl6(c.p, &buf.b) : ulBltWritePixelIl8(c.p, &buf.b), 1u);
        m.Run(Read(buf.b));
        // The plain reference: the weighted mean of the taps' texels.
        Vec want = {0, 0, 0, 0};
        float sum = 0;
        for (const Tap& t : taps) {
            const Vec texel = Texel(0, {at[0] + t.dx, at[1] + t.dy, 0, (float)t.k});
            for (uint32_t k = 0; k < 4; ++k) want[k] += t.w * texel[k];
            sum += t.w;
        }
        const Vec out = m.regs[{il::kRegPColor, 0}];
        for (uint32_t k = 0; k < 4; ++k) EXPECT_NEAR(out[k], want[k] / sum, 1e-4f) << "channel " << k;
    }
}

TEST(BltIlRun, SrgbCopyEncodesTheColourChannels) {
    // The curve has a straight part up to 0.0031308 and a power part above: 0.002 becomes 0.02584.
    // Negative values fall in the straight part, so -0.1 becomes -1.292.
    auto encode = [](float x) { return x <= 0.0031308f ? x * 12.92f : 1.055f * std::pow(x, 0.41666666f) - 0.055f; };
    // The texel's first channel is 10 u, its second 10 v, its third 1: the linear part, the
    // curve (0.01 just past the joint), the curve's top, and a negative channel kept linear.
    const Vec coords[] = {{0.0002f, 0.03f, 0, 0}, {0.05f, 0.0003f, 0, 0}, {0.001f, 0.1f, 0, 0}, {-0.01f, 0.1f, 0, 0}};
    for (const Vec& at : coords) {
        for (auto [family, p] : {std::pair{6u, 35u}, std::pair{8u, 19u}}) {
            Machine m;
            m.regs[{il::kRegTexCoord, 0}] = at;
            Buffer buf;
            ASSERT_EQ(family == 6 ? ulBltWritePixelIl6(p, &buf.b) : ulBltWritePixelIl8(p, &buf.b), 1u);
            m.Run(Read(buf.b));
            const Vec t = Texel(0, at), out = m.regs[{il::kRegPColor, 0}];
            for (uint32_t k = 0; k < 3; ++k) {
                // The interpreter has no branches, so a program that computes both parts and
                // blends them also takes the power of a negative channel. A zero weight does not
                // remove a NaN, so the input has to be limited before the power.
                EXPECT_FALSE(std::isnan(out[k]));
                EXPECT_NEAR(out[k], encode(t[k]), 1e-5f) << "channel " << k << " of " << t[k];
            }
            EXPECT_EQ(out[3], t[3]) << "alpha unchanged";
        }
    }
}

TEST(BltIlRun, ColourMatrixConvertsTheTexelWithItsOffsets) {
    // The video-range rows; the fourth word of each is the row applied to the offsets.
    const float off[3] = {-0.0627451f, -0.5019608f, -0.5019608f};
    const float rows[3][3] = {{1.1643835f, 0, 1.5960271f}, {1.1643835f, -0.3917616f, -0.8129681f}, {1.1643835f, 2.017231f, 0}};
    const Vec at = {0.05f, 0.04f, 0, 0};  // the texel (Y, U, V) = (0.5, 0.4, 1)
    for (auto [family, p] : {std::pair{6u, 14u}, std::pair{8u, 11u}}) {
        Machine m;
        m.regs[{il::kRegTexCoord, 0}] = at;
        // Row * (texel + offset) equals row * texel plus row * offset, so the second term can be
        // staged ahead as the fourth word. For the first row it is about -0.8742; with the texel
        // (0.5, 0.4, 1) the product is 2.1782 and the channel comes to about 1.3040, with no
        // clamping to 1.
        for (LONG i = 0; i < 3; ++i)
            m.regs[{il::kRegConstFloat, i}] = {rows[i][0], rows[i][1], rows[i][2],
                                               rows[i][0] * off[0] + rows[i][1] * off[1] + rows[i][2] * off[2]};
        Buffer buf;
        ASSERT_EQ(family == 6 ? ulBltWritePixelIl6(p, &buf.b) : ulBltWritePixelIl8(p, &buf.b), 1u);
        m.Run(Read(buf.b));
        const Vec t = Texel(0, at), out = m.regs[{il::kRegPColor, 0}];
        for (uint32_t i = 0; i < 3; ++i) {
            float want = 0;
            for (uint32_t k = 0; k < 3; ++k) want += rows[i][k] * (t[k] + off[k]);
            EXPECT_NEAR(out[i], want, 1e-5f) << "channel " << i;
        }
        EXPECT_EQ(out[3], 1.0f);
    }
}

TEST(BltIlRun, GradientsAndSingleSampleReadsPassTheirInputs) {
    // The third channel is set here because a gradient must hand through the whole coordinate set;
    // the texture reads ignore it.
    const Vec at = {0.25f, 0.5f, 0.125f, 0};
    // A gradient returns the interpolated corner colours of its coordinate set.
    for (auto [family, p] : {std::pair{6u, 12u}, std::pair{8u, 2u}}) {
        Machine m;
        m.regs[{il::kRegTexCoord, 0}] = at;
        Buffer buf;
        ASSERT_EQ(family == 6 ? ulBltWritePixelIl6(p, &buf.b) : ulBltWritePixelIl8(p, &buf.b), 1u);
        m.Run(Read(buf.b));
        EXPECT_EQ(m.regs[std::make_pair(il::kRegPColor, 0)], at) << "family " << family;
    }
    // A resolve of one sample and a depth-stencil resolve read sample 0.
    for (auto [family, p] : {std::pair{6u, 18u}, std::pair{6u, 22u}, std::pair{8u, 20u}}) {
        Machine m;
        m.regs[{il::kRegTexCoord, 0}] = at;
        Buffer buf;
        ASSERT_EQ(family == 6 ? ulBltWritePixelIl6(p, &buf.b) : ulBltWritePixelIl8(p, &buf.b), 1u);
        m.Run(Read(buf.b));
        EXPECT_EQ(m.regs[std::make_pair(il::kRegPColor, 0)], Texel(0, at)) << "family " << family << " program " << p;
    }
    // A depth-stencil copy puts the stencil plane's value (sampler 1) in the second channel.
    for (auto [family, p] : {std::pair{6u, 11u}, std::pair{8u, 8u}}) {
        Machine m;
        m.regs[{il::kRegTexCoord, 0}] = at;
        Buffer buf;
        ASSERT_EQ(family == 6 ? ulBltWritePixelIl6(p, &buf.b) : ulBltWritePixelIl8(p, &buf.b), 1u);
        m.Run(Read(buf.b));
        // Sampler 0 reads (2.5, 5, 1, 1) and sampler 1 reads 3.5 in its first channel, so the
        // expected colour is (2.5, 3.5, 1, 1): the second channel is replaced and the others stay.
        const Vec depth = Texel(0, at), stencil = Texel(1, at);
        EXPECT_EQ(m.regs[std::make_pair(il::kRegPColor, 0)], (Vec{depth[0], stencil[0], depth[2], depth[3]}));
    }
}

TEST_F(BltIlPrograms8, FilteredResolvesReadTheTapsWhereTheKindStagesThem) {
    // The library's own tap choice and staging for a sample set, then the program on one pixel
    // against the taps' weighted mean.
    // Samples near the centre weigh; those near an edge give the neighbours' taps their weight.
    static const BltPoint kSet[8] = {{-1, 0}, {3, 1}, {0, -3}, {-5, -5}, {-6, -1}, {6, 2}, {2, -6}, {-3, 6}};
    struct Case {
        uint32_t n, subMode, program, taps;
    } cases[] = {{2, 1, 25, 4}, {2, 2, 26, 6}, {4, 1, 27, 6}, {4, 2, 28, 8}, {8, 1, 29, 12}, {8, 2, 30, 16}};
    BltContext context;
    // The operation state is built from a context that points at the fixture's device, so the
    // pointer has to be set before the loop uses it.
    context.Device = &device;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " samples, sub-mode " << c.subMode);
        BltOpState op;
        vBltInitOpState(&op, &context);
        op.SampleCount = c.n;
        op.ResolveSubMode = c.subMode;
        op.SampleCode = 4;  // h = 9
        op.SampleWords[0] = (uint32_t)reinterpret_cast<uintptr_t>(kSet);
        BltConstStage stage;
        StageFilterWeights(stage, op);
        // One row per tap: x and y offsets as signed integers, the sample index, then the weight's
        // float bits. PackTaps differs in holding its offsets as floats.
        uint32_t taps[16][4] = {};
        // The third argument depends on sample count and sub-mode: 4 * 1.4375 = 5.75 and 4 * 1.55
        // = 6.2 for two samples, 6 and 8 for more. It has to agree with what StageFilterWeights
        // uses, or the reference would weigh other taps than the constants hold.
        OrderFilterTaps(op, c.taps, op.SampleCode * (c.subMode == 1 ? (c.n == 2 ? 1.4375f : 1.5f) : (c.n == 2 ? 1.55f : 2.0f)),
                        taps[0], 0);

        Machine m;
        const Vec at = {6.0f, 9.0f, 0, 0};
        m.regs[{il::kRegTexCoord, 0}] = at;
        for (LONG i = 0; i < 9; ++i) {
            Vec v;
            for (uint32_t k = 0; k < 4; ++k) v[k] = std::bit_cast<float>(stage.PsConsts[0][i][k]);
            m.regs[{il::kRegConstFloat, i}] = v;
        }
        Buffer buf;
        ASSERT_EQ(ulBltWritePixelIl8(c.program, &buf.b), 1u);
        m.Run(Read(buf.b));

        Vec want = {0, 0, 0, 0};
        float sum = 0;
        for (uint32_t j = 0; j < c.taps; ++j) {
            const float w = std::bit_cast<float>(taps[j][3]);
            // The offsets sit in unsigned words, so they pass through int32_t first; converting
            // the word for -1 directly would give about 4.29e9.
            const Vec texel = Texel(0, {at[0] + (float)(int32_t)taps[j][0], at[1] + (float)(int32_t)taps[j][1], 0, (float)taps[j][2]});
            for (uint32_t k = 0; k < 4; ++k) want[k] += w * texel[k];
            sum += w;
        }
        // Guards the division below: with a sum of 0 the expected values would be NaN or infinite,
        // and the comparison would say nothing about the program.
        ASSERT_GT(sum, 0.0f);
        const Vec out = m.regs[{il::kRegPColor, 0}];
        for (uint32_t k = 0; k < 4; ++k) EXPECT_NEAR(out[k], want[k] / sum, 1e-3f) << "channel " << k;
    }
}

}  // namespace
