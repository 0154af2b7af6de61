// Patch rules per family, the access class of a patch code and the patch arithmetic of both writers.
#include <initializer_list>

#include "orrin/core.h"
#include "orrin/parts.h"

namespace {

// Holds the patch rules of eight families as 256-row tables and computes the words that patching
// writes. A rule's type picks the arithmetic and its mask marks the bits that may change; the rest
// comes from the template word. The 32-bit and 64-bit writers share PlainType and differ in how
// they shift an address, while ulOrrinPatchPair writes two words with a carry between them. Each
// writer returns 1 on success and 0 for a rule it cannot handle.
struct Row {
  ULONG first, last, type, mask, shift;
};

struct Table {
  OrrinPatchRule rows[256] = {};
  // Ranges include both ends, and a later row replaces an earlier one. Rows that are not set keep
  // type 0, which all the writers refuse.
  void Set(std::initializer_list<Row> list) {
    for (const Row& r : list) {
      for (ULONG i = r.first; i <= r.last; ++i) rows[i] = OrrinPatchRule{r.mask, r.shift, 0, r.type};
    }
  }
  void Clear(ULONG first, ULONG last) {
    for (ULONG i = first; i <= last; ++i) rows[i] = OrrinPatchRule{};
  }
};

struct Tables {
  Table f1, f2, f3, f4, f5, f6, f7, f8;
  // Order matters: tables are copied from finished ones and then adjusted, f2 from f1, f4 and f5
  // from f3, f7 from f6, f8 from f7. A change to a base table therefore reaches its copies unless
  // they override the row.
  Tables() {
    // Type 1 with mask 0 is still a valid rule: it succeeds and gives back the template word
    // unchanged, unlike an unset row.
    f1.Set({{0, 0, 1, 0, 0}, {1, 1, 1, 0xFFFFFFF0, 4}, {2, 2, 1, 0, 0}, {3, 3, 1, 0xFFFFFFF0, 4},
            {4, 4, 2, 0x7FFFFFF, 0}, {5, 10, 1, 0xFFFFFFE0, 5}, {11, 12, 1, 0xFFFFFFFF, 0},
            {13, 14, 3, 0x3FFFFF, 0}, {15, 16, 1, 0xFFFFFFFC, 2}});
    f2 = f1;
    f2.Set({{3, 3, 1, 0xFFFFF000, 12}, {17, 17, 4, 0xFFFFFFFF, 0}, {18, 18, 1, 0xFFFFFFFC, 2},
            {19, 20, 1, 0xFFFFFFFF, 0}});
    f3.Set({{0, 0, 1, 0, 0}, {1, 3, 1, 0xFFFFFFE0, 5}, {4, 4, 2, 0xFFFFFFF, 0}, {5, 5, 1, 0xFFFFFFE0, 5},
            {6, 10, 1, 0, 0}, {11, 12, 1, 0xFFFFFFFF, 0}, {13, 14, 3, 0x3FFFFF, 0}, {15, 16, 1, 0xFFFFFFFC, 2},
            {17, 17, 4, 0xFFFFFFFF, 0}, {18, 18, 1, 0xFFFFFFFC, 2}, {19, 20, 1, 0xFFFFFFFF, 0}});
    f4 = f3;
    f4.Set({{22, 24, 5, 0xFFFFFFE0, 5}});
    f5 = f3;
    // Rule 4 changes from type 2, an offset from the base, to type 1, the address itself.
    f5.Set({{4, 4, 1, 0xFFFFFFFF, 0}, {21, 21, 7, 0, 0}, {22, 24, 6, 0xFFFFFFE0, 5}, {64, 64, 1, 0xFFFFFFFF, 0}});
    f6.Set({{1, 3, 14, 0xFFFFFFFF, 0}, {4, 4, 1, 0xFFFFFF00, 8}, {5, 5, 14, 0xFFFFFFFF, 0},
            {17, 17, 9, 0xFFFFFFFC, 0}, {18, 18, 8, 0xFFFFFFFF, 0}, {19, 20, 9, 0xFFFFFFFF, 0}, {21, 21, 7, 0, 0},
            {32, 47, 14, 0xFFFFFFFF, 0}, {48, 48, 15, 0xFFFFFFFF, 0}, {49, 59, 14, 0xFFFFFFFF, 0},
            {60, 60, 9, 0xFFFFFFFC, 0}, {61, 61, 10, 0xFFFFFFFC, 0}, {62, 62, 11, 0xFFFFFFF8, 0},
            {63, 63, 9, 0xFFFFFFFC, 0}, {64, 64, 11, 0xFFFFFFF8, 0}, {65, 65, 12, 0xFFFFFFF8, 0},
            {66, 67, 10, 0xFFFFFFFC, 0}, {68, 68, 13, 0xFFFFFFF0, 0}, {69, 69, 10, 0xFFFFFFFC, 0},
            {71, 71, 11, 0xFFFFFFF8, 0}, {82, 82, 10, 0xFFFFFFFC, 0}, {83, 83, 14, 0xFFFFFFFF, 0},
            {84, 85, 12, 0xFFFFFFFC, 0}, {86, 86, 14, 0xFFFFFFFF, 0}, {87, 87, 12, 0xFFFFFFFC, 0},
            {95, 95, 10, 0xFFFFFFFC, 0}, {123, 123, 14, 0xFFFFFFFF, 0}});
    f7 = f6;
    // Drops inherited rules that would otherwise still be accepted for this family.
    f7.Clear(56, 59);
    // Types 16 to 24 are handled only by ulOrrinPatchPair; the single-word writers return 0 for
    // them.
    f7.Set({{96, 96, 17, 0xFF, 0}, {97, 97, 16, 0xFF, 0}, {98, 98, 23, 0xFF, 0}, {99, 100, 18, 0xFF, 0},
            {101, 101, 19, 0xFF, 0}, {102, 102, 20, 0xFF, 0}, {103, 103, 18, 0xFF, 0}, {104, 104, 20, 0xFF, 0},
            {105, 105, 21, 0xFF, 0}, {106, 107, 19, 0xFF, 0}, {108, 108, 22, 0xFF, 0}, {109, 109, 19, 0xFF, 0},
            {110, 111, 18, 0xFF, 0}, {114, 114, 19, 0xFF, 0}, {115, 117, 21, 0xFF, 0}, {118, 118, 20, 0xFF, 0},
            {119, 119, 19, 0xFF, 0}, {120, 120, 12, 0xFFFFFFFC, 0}, {121, 121, 24, 0xFF0000, 16}});
    f8 = f7;
    f8.Clear(49, 50);
    // Rules 19 and 20 go from type 9 to type 1, so the two low bits are no longer cleared.
    f8.Set({{19, 20, 1, 0xFFFFFFFF, 0}, {84, 85, 10, 0xFFFFFFFC, 0}, {87, 87, 10, 0xFFFFFFFC, 0},
            {110, 111, 16, 0xFF, 0}, {115, 117, 19, 0xFF, 0}, {122, 122, 14, 0xFFFFFE00, 0},
            {123, 133, 14, 0xFFFFFFFF, 0}, {134, 134, 1, 0xFFFFFFFF, 0}, {135, 135, 16, 0xFF, 0},
            {136, 136, 1, 0xFFFFFFFF, 0}, {137, 137, 16, 0xFF, 0}, {138, 139, 14, 0xFFFFFFFF, 0},
            {140, 140, 25, 0xFFFFFFF, 0}, {141, 141, 11, 0xFFFFFFF8, 0}, {142, 142, 20, 0xFF, 0}});
  }
};

const Tables& AllTables() {
  static const Tables tables;
  return tables;
}

// Adds the value to the addend already in the template's masked bits and keeps the others. With
// mask 0xFFFFFFE0, template 0x47 and value 0x1234, the sum is 0x1220 + 0x40 and the result 0x1267.
ULONG Merge(const OrrinPatchRule* rule, ULONG templateWord, ULONG value) {
  const ULONG m = rule->mask;
  return (templateWord & ~m) | ((value & m) + (templateWord & m));
}

// Indexed by pool: the bit in the patch code that has to be set for type 7 to give 0x80000000.
// Pools 0 and 6 have none and so give 0xC0001000.
constexpr ULONG kLocality[9] = {0, 0x100, 0x200, 0x80, 0x80, 0x80, 0, 0x80, 0x80};

// The common types; shifted types take the shift amount from the caller's writer.
bool PlainType(const OrrinPatchRule* rule, ULONG* out, ULONG templateWord, const OrrinAllocation* a, ULONG code,
               ULONGLONG base, ULONG low) {
  // Low bits to clear, indexed by rule type: type 9 clears two bits, type 11 three, type 13 four,
  // and type 12 only bit 2.
  static const ULONG kClear[14] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 0, 7, 4, 0xF};
  switch (rule->type) {
    case 1: case 10: case 15: *out = Merge(rule, templateWord, low); return true;
    // The distance from the base, taken modulo 2^32: low 0x10400 with base 0x10000 adds 0x400.
    case 2: *out = Merge(rule, templateWord, low - static_cast<ULONG>(base)); return true;
    case 4: *out = 0; return true;
    case 7: {
      const ULONG pool = a && a->pool < 9 ? a->pool : 0;
      *out = (code & kLocality[pool]) ? 0x80000000u : 0xC0001000u;
      return true;
    }
    case 8: case 9: case 11: case 12: case 13:
      *out = Merge(rule, templateWord, low) & ~kClear[rule->type];
      return true;
    default: return false;
  }
}

// The shift depends on the type, not on the rule's shift field, which only the type 24 pair uses.
// A result of 0 makes the writers refuse the rule.
ULONG ShiftOf(ULONG type) {
  switch (type) {
    case 3: return 10;
    case 5: return 11;
    case 6: return 6;
    case 14: return 8;
    case 25: return 12;
    default: return 0;
  }
}

}  // namespace

const OrrinPatchRule* pOrrinPatchRules(ULONG family) {
  const Tables& t = AllTables();
  switch (family) {
    case 1: return t.f1.rows;
    case 2: return t.f2.rows;
    case 4: return t.f4.rows;
    case 5: return t.f5.rows;
    case 6: return t.f6.rows;
    case 7: return t.f7.rows;
    case 8: return t.f8.rows;
    default: return t.f3.rows;
  }
}

// Bits 10 and 11, when set, give the class directly: 0x800 gives 2. Otherwise the top byte
// decides, so 0x0C000000 is rule 12 and also gives 2. Codes outside rules 1 to 55 get 3.
ULONG ulOrrinPatchAccessClass(ULONG code) {
  if (code & 0xC00) return (code >> 10) & 3;
  if (code < 0x1000000 || code > 0x37FFFFFF) return 3;
  const ULONG rule = code >> 24;
  if ((rule >= 4 && rule <= 11) || rule == 13 || rule == 15 || (rule >= 17 && rule <= 19) ||
      (rule >= 32 && rule <= 37) || rule == 48 || rule == 52) {
    return 1;
  }
  if (rule == 12 || rule == 14 || rule == 16 || rule == 20) return 2;
  return 3;
}

ULONG ulOrrinPatchWord32(const OrrinPatchRule* rule, ULONG* out, ULONG templateWord, const OrrinAllocation* a,
                         ULONG code, ULONGLONG base, ULONG low, ULONG) {
  if (!rule || !out) return 0;
  if (PlainType(rule, out, templateWord, a, code, base, low)) return 1;
  // Type 25 is refused here and left to the 64-bit writer.
  const ULONG shift = rule->type == 25 ? 0 : ShiftOf(rule->type);
  if (shift) {
    *out = Merge(rule, templateWord, low >> shift);
    return 1;
  }
  *out = 0;
  return 0;
}

ULONG ulOrrinPatchWord64(const OrrinPatchRule* rule, ULONG* out, ULONG templateWord, const OrrinAllocation* a,
                         ULONG code, ULONGLONG base, ULONG low, ULONG high) {
  if (!rule || !out) return 0;
  if (PlainType(rule, out, templateWord, a, code, base, low)) return 1;
  if (const ULONG shift = ShiftOf(rule->type)) {
    // Joining the halves before the shift lets high bits move into the word: high 1 and low 0
    // under type 14 give 0x01000000.
    const ULONGLONG address = low | static_cast<ULONGLONG>(high) << 32;
    *out = Merge(rule, templateWord, static_cast<ULONG>(address >> shift));
    return 1;
  }
  *out = 0;
  return 0;
}

// Mind the argument order: the second word's output comes before the first word's, and the
// compiler cannot tell the two pointers apart.
ULONG ulOrrinPatchPair(const OrrinPatchRule* first, ULONG t1, const OrrinPatchRule* second, ULONG* outSecond,
                       ULONG t2, ULONG* outFirst, ULONG low, ULONG high) {
  if (!first || !second || !outSecond || !outFirst) return 0;
  const ULONG m1 = first->mask, m2 = second->mask;
  ULONG lowWord, highWord;
  if (second->type == 24) {
    const ULONG l = (t1 & ~7u) + (low & ~7u);
    lowWord = l | (t1 & ~m1);
    // A sum smaller than one of its terms has wrapped: 0x10 + 0xFFFFFFF8 gives 8, so 1 is carried
    // into the high word.
    const ULONG carry = l < (t1 & ~7u) ? 1 : 0;
    // High 1, template 0x00020005, shift 16 and a carry of 1 give 1 + 2 + 1 = 4, hence 0x00040005.
    highWord = (((high + (t2 >> second->shift) + carry) & 0xFF) << second->shift) | (t2 & ~m2);
  } else {
    static const ULONG kClear[8] = {0, 1, 3, 0, 7, 4, 0xF, 0};  // types 16..23
    if (second->type < 16 || second->type > 23) return 0;
    const ULONG g = (low & m1) + (t1 & m1);
    lowWord = ((t1 & ~m1) | (g & m1)) & ~kClear[second->type - 16];
    const ULONG carry = g < (low & m1) ? 1 : 0;
    // The final mask cuts the sum to the field, so an overflow cannot disturb the template's other
    // bits.
    highWord = (t2 & ~m2) | (m2 & ((t2 & m2) + (high & m2) + carry));
  }
  *outFirst = lowWord;
  *outSecond = highWord;
  return 1;
}
