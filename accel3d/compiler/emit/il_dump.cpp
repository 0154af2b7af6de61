/*
 * Turns the fixed-size IL records that the emitter writes into text by undoing their bit packing.
 * IlProgramText cuts the word stream into records and hands them one by one to IlRecordText, which
 * picks out opcode, modifiers, destination and sources; Register and Source spell the operands.
 * Names come from an IlRecordNames, whose constructor builds both tables, so one object can serve
 * many calls. The bit positions mirror those the emitter encodes, so a change to the layout has to
 * be made on both sides.
 */
#include "il_dump.h"

#include <cstdio>
#include <cstring>

#include "il_emitter.h"

namespace {

constexpr uint32_t kLiteralDecl = 121;
constexpr uint32_t kConstantDecl = 28;
constexpr uint32_t kIntConstType = 2;
constexpr uint32_t kConstType = 4;

// The four select fields are three bits wide and sit four bits apart from bit 2; the bit above
// each is that component's negation. For k = 1 the select is in bits 6-8 and the negation in bit
// 9.
uint32_t Select(uint32_t word, uint32_t k) { return (word >> (2 + 4 * k)) & 7u; }
bool Negated(uint32_t word, uint32_t k) { return (word >> (5 + 4 * k)) & 1u; }

std::string Join(const std::string& a, const char* b) {
  if (a.find(b) != std::string::npos) return a;
  return a.empty() ? b : a + "|" + b;
}

std::string Register(const uint32_t* w, const IlRecordNames& names) {
  return names.Type((w[0] >> 16) & 0x3Fu) + std::to_string(w[0] & 0xFFFFu);
}

std::string Source(const uint32_t* s, const IlRecordNames& names) {
  const uint32_t type = (s[0] >> 16) & 0x3Fu;
  // Temporaries share this register type, so number 0 alone does not make a constant: the four
  // selects must also agree on a code of 4 or more.
  bool constant = type == kConstType && (s[0] & 0xFFFFu) == 0;
  for (uint32_t k = 0; k < 4 && constant; ++k) constant = Select(s[1], k) == Select(s[1], 0) && Select(s[1], k) >= 4;
  const bool allNegated = Negated(s[1], 0) && Negated(s[1], 1) && Negated(s[1], 2) && Negated(s[1], 3);
  std::string text = allNegated ? "-" : "";
  if (constant) return text + (Select(s[1], 0) == 4 ? "0.0" : "1.0");
  text += Register(s, names);
  const uint32_t mode = s[2] & 3u, position = (s[2] >> 2) & 0xFFFu;
  if (mode == 1) text += (s[3] & (1u << 10)) ? "[loop]" : std::string("[a.") + "xyzw01"[(s[3] >> 7) & 7u] + "]";
  if (mode == 2) text += "[" + names.Type(4) + std::to_string(s[3] & 0xFFFFu) + "." + "xyzw01"[(s[3] >> 16) & 7u] + "]";
  if (position) text += "[" + std::to_string(position) + "]";
  text += ".";
  for (uint32_t k = 0; k < 4; ++k) {
    if (!allNegated && Negated(s[1], k)) text += "-";
    text += "xyzw01??"[Select(s[1], k)];
  }
  if (s[1] & (1u << 20)) text = "|" + text + "|";
  return text;
}

}  // namespace

IlRecordNames::IlRecordNames() {
  opcodes.Build();
  types.Build();
}

std::string IlRecordNames::Opcode(uint32_t ilOpcode) const {
  std::string label;
  for (const IrToIlRow& row : opcodes.rows)
    if (row.ilOpcode == int32_t(ilOpcode)) label = Join(label, row.label);
  return label.empty() ? "il" + std::to_string(ilOpcode) : label;
}

std::string IlRecordNames::Type(uint32_t ilType) const {
  const char* label = nullptr;
  // The search does not stop at a match, so the last row with this number gives the name, while
  // Opcode joins the labels.
  for (const RegTypeIlRow& row : types.rows)
    if (row.ilType == int32_t(ilType)) label = row.label;
  return label ? label : "type" + std::to_string(ilType);
}

std::string IlRecordText(const uint32_t* r, const IlRecordNames& names) {
  const uint32_t op = (r[1] >> 10) & 0x3FFFu;
  if (op == kLiteralDecl || op == kConstantDecl) {
    // An integer constant's declaration holds integers; every other one floats.
    const bool integers = op == kConstantDecl && ((r[0] >> 16) & 0x3Fu) == kIntConstType;
    std::string text = names.Opcode(op) + " " + Register(r, names) + " =";
    for (uint32_t k = 0; k < 4; ++k) {
      float f;
      std::memcpy(&f, &r[7 + k], sizeof f);
      char value[32];
      if (integers) std::snprintf(value, sizeof value, " %d", int(r[7 + k]));
      else std::snprintf(value, sizeof value, " %g", double(f));
      text += value;
    }
    return text;
  }
  std::string text = names.Opcode(op);
  if (const uint32_t control = r[2] & 0x3FFFu) text += "_" + std::to_string(control);
  static const char* const kShift[7] = {"", "_x2", "_x4", "_x8", "_d2", "_d4", "_d8"};
  const uint32_t shift = (r[2] >> 14) & 0xFu;
  text += shift < 7 ? kShift[shift] : "_shift?";
  if (r[1] & (1u << 8)) text += "_sat";
  const uint32_t mask = r[1] & 0xFFu;
  // A record such as an endif has neither mask nor register, so no destination is printed.
  if (mask || (r[0] & 0x3FFFFFu)) {
    text += " " + Register(r, names);
    if (r[5] & 3u) text += (r[6] & (1u << 10)) ? "[loop]" : std::string("[a.") + "xyzw01"[(r[6] >> 7) & 7u] + "]";
    text += ".";
    // The mask has two bits per component: 0x05 prints as "xy__".
    for (uint32_t k = 0; k < 4; ++k) text += ((mask >> (2 * k)) & 3u) == 1 ? "xyzw"[k] : '_';
  }
  const char* separator = mask || (r[0] & 0x3FFFFFu) ? ", " : " ";
  for (uint32_t slot = 0; slot < 3; ++slot) {
    const uint32_t* s = r + 7 + 4 * slot;
    if (!(s[0] | s[1] | s[2] | s[3])) continue;
    text += separator + Source(s, names);
    separator = ", ";
  }
  return text;
}

std::vector<std::string> IlProgramText(const uint32_t* words, uint32_t count, const IlRecordNames& names) {
  std::vector<std::string> lines;
  uint32_t k = 0;
  for (; words && k + kIlRecordWords <= count; k += kIlRecordWords) lines.push_back(IlRecordText(words + k, names));
  // With 40 words, two records use 38 and the note reports the 2 left over. A null pointer reads
  // nothing and reports the whole count.
  if (k < count) lines.push_back("(" + std::to_string(count - k) + " words short of a record)");
  return lines;
}
