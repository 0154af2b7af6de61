// The program tables against a fresh compile of every program's IL: an entry whose IL compiles
// whole and fits its table carries exactly that code, every other entry the placeholder; and the
// check that keeps images which lost part of their program out of the tables.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include "blt_il_compile.h"
#include "blt_il_programs.h"
#include "family6/blt_device6.h"
#include "family8/blt_device8.h"

namespace {

bool IsPlaceholder(const BltProgramEntry& e) { return e.Code == pBltPlaceholderCode() && e.CodeBytes == e.CodeSize; }

struct Tally {
    uint32_t compiled = 0, placeholders = 0;
};

// One entry of one table variant. `limit` is the smallest size any variant gives the entry.
void ExpectEntry(const BltProgramEntry& e, const BltIlCompiled& c, uint32_t limit, Tally& tally) {
    ASSERT_NE(e.CodeSize, 0u);
    ASSERT_LE(e.CodeBytes, e.CodeSize) << "the upload never reads past the code";
    if (!c.Image.empty() && c.Image.size() <= limit) {
        ++tally.compiled;
        EXPECT_FALSE(IsPlaceholder(e)) << "a program that compiles whole and fits carries its code";
        ASSERT_EQ(e.CodeBytes, c.Image.size());
        EXPECT_EQ(std::memcmp(e.Code, c.Image.data(), c.Image.size()), 0) << "the words the compile gives";
    } else {
        ++tally.placeholders;
        EXPECT_TRUE(IsPlaceholder(e)) << (c.Image.empty() ? "the compile stopped with code " : "compiled larger than ")
                                      << (c.Image.empty() ? c.Stop : limit);
    }
}

TEST(BltCompiledPrograms, Family6EntriesCarryTheCodeTheirIlCompilesTo) {
    BltDevice6 plain, c15;
    c15.ChipCaps[15] = 1;
    plain.BuildPrograms();
    c15.BuildPrograms();
    Tally tally;
    for (uint32_t i = 0; i < BLT6_PROGRAMS; ++i) {
        char label[16];
        SCOPED_TRACE(pBltIlEntryLabel(6, i, label));
        const BltIlCompiled c = BltIlCompileEntry(6, i);
        const uint32_t limit = std::min(plain.ProgramSet.Entries[i].CodeSize, c15.ProgramSet.Entries[i].CodeSize);
        ExpectEntry(plain.ProgramSet.Entries[i], c, limit, tally);
        ExpectEntry(c15.ProgramSet.Entries[i], c, limit, tally);
        // Both tables share the code; only the sizes (PS39, PS42, PS55) differ.
        EXPECT_EQ(plain.ProgramSet.Entries[i].Code, c15.ProgramSet.Entries[i].Code);
    }
    EXPECT_GT(tally.compiled, 0u) << "no family-6 program carries compiled code";
    EXPECT_GT(tally.placeholders, 0u);
}

TEST(BltCompiledPrograms, Family8EntriesCarryTheCodeTheirIlCompilesTo) {
    BltDevice8 plain, layoutB;
    layoutB.ChipClass = 0x80;
    plain.BuildPrograms();
    layoutB.BuildPrograms();
    Tally tally;
    for (uint32_t i = 0; i < BLT8_PROGRAMS; ++i) {
        char label[16];
        SCOPED_TRACE(pBltIlEntryLabel(8, i, label));
        const BltIlCompiled c = BltIlCompileEntry(8, i);
        for (const BltDevice8* d : {&plain, &layoutB}) {
            const BltProgramEntry& e = d->ProgramSet.Entries[i];
            if (e.CodeSize == 0) {
                EXPECT_EQ(e.Code, nullptr) << "an absent program has no code";
                continue;
            }
            ExpectEntry(e, c, e.CodeSize, tally);
        }
    }
    EXPECT_GT(tally.compiled, 0u) << "no family-8 program carries compiled code";
    EXPECT_GT(tally.placeholders, 0u);
    EXPECT_EQ(plain.ProgramSet.Entries[BLT8_VERTEX_PROGRAMS + 45].CodeSize, 0u) << "PS45 is never selected";
    EXPECT_FALSE(BltIlCompileEntry(8, BLT8_VERTEX_PROGRAMS + 45).Written);
}

// The check on the compiler's answer, on real images: the family-6 fill (PS4) and copy (PS0).
TEST(BltCompiledPrograms, AnImageMissingWhatItsRoleReadsIsRefused) {
    const BltIlCompiled fill = BltIlCompileEntry(6, BLT6_VERTEX_PROGRAMS + 4);
    const BltIlCompiled copy = BltIlCompileEntry(6, BLT6_VERTEX_PROGRAMS + 0);
    ASSERT_FALSE(fill.Image.empty());
    ASSERT_FALSE(copy.Image.empty());
    const BltIlRole& fillRole = *pBltIlPixelRole6(4);
    const BltIlRole& copyRole = *pBltIlPixelRole6(0);
    EXPECT_TRUE(bBltIlImageDoesTheRole(BLT_IL_TARGET_KIND6, fill, fillRole));
    EXPECT_TRUE(bBltIlImageDoesTheRole(BLT_IL_TARGET_KIND6, copy, copyRole));
    // The keyed copy reads its key and tolerance only negated (texel - key, then - tolerance).
    const BltIlCompiled keyed = BltIlCompileEntry(6, BLT6_VERTEX_PROGRAMS + 3);
    ASSERT_FALSE(keyed.Image.empty()) << "stopped with " << keyed.Stop;
    EXPECT_TRUE(bBltIlImageDoesTheRole(BLT_IL_TARGET_KIND6, keyed, *pBltIlPixelRole6(3)));

    BltIlRole sampling = fillRole;
    sampling.Samplers = 1;
    EXPECT_FALSE(bBltIlImageDoesTheRole(BLT_IL_TARGET_KIND6, fill, sampling)) << "no fetch where the IL samples";
    BltIlRole reading = copyRole;
    reading.ConstCount = 1;
    EXPECT_FALSE(bBltIlImageDoesTheRole(BLT_IL_TARGET_KIND6, copy, reading)) << "no constant read where the IL reads one";
    BltIlRole perSample = copyRole;
    perSample.Body = BLT_IL_BOX_RESOLVE;
    EXPECT_FALSE(bBltIlImageDoesTheRole(BLT_IL_TARGET_KIND6, copy, perSample))
        << "fetches that never read the sample component read one sample for every tap";
    for (uint32_t family : {6u, 8u})
        for (uint32_t p : {family == 6 ? 20u : 23u, family == 6 ? 28u : 25u}) {
            const uint32_t vertex = family == 6 ? BLT6_VERTEX_PROGRAMS : BLT8_VERTEX_PROGRAMS;
            EXPECT_EQ(BltIlCompileEntry(family, vertex + p).Stop, BLT_IL_WRONG_IMAGE) << family << " PS" << p;
        }
    BltIlCompiled cut = copy;
    cut.Image.resize(8);
    EXPECT_FALSE(bBltIlImageDoesTheRole(BLT_IL_TARGET_KIND6, cut, copyRole)) << "a clause outside the image";
    BltIlCompiled silent = copy;
    std::fill(silent.Image.begin(), silent.Image.end(), 0);
    EXPECT_FALSE(bBltIlImageDoesTheRole(BLT_IL_TARGET_KIND6, silent, copyRole)) << "no export, no end";
}

}  // namespace
