// Each family's register file as the register-setting packets lay it out: config and context
// registers by their absolute numbers, and the constant banks (ALU, boolean, loop, resources,
// samplers, control constants) by the dword offset the packets carry. A bank is also one kind of
// state that shadowing copies to memory and LOAD packets read back.
#pragma once
#include <array>
#include <vector>

#include "win/types.h"

namespace sim::gpu {

enum class Bank { config, context, alu, boolean, loop, resource, sampler, control };
constexpr int kBankCount = 8;

struct BankLayout {
  Bank bank;
  const char* name;
  ULONG first;       // absolute number of entry 0: 0x2000 config, 0xA000 context, 0 for the constants
  ULONG entries;     // dwords
  int shadowKind;    // bit of the CONTEXT_CONTROL words, -1 when the family never shadows the bank
};

// The layout of family 6 or 8; null for another family.
const BankLayout* FamilyBanks(ULONG family);

class RegisterFile {
 public:
  explicit RegisterFile(ULONG family);
  ULONG Family() const { return family_; }
  const BankLayout& Layout(Bank bank) const { return layout_[static_cast<int>(bank)]; }

  // Entry `index` of a bank (index relative to the bank's first number); false when outside it.
  bool Set(Bank bank, ULONG index, ULONG value);
  bool Get(Bank bank, ULONG index, ULONG& value) const;
  ULONG Get(Bank bank, ULONG index) const;  // 0 outside the bank
  // Config and context registers by absolute number.
  ULONG Reg(ULONG absolute) const;
  // The bank that holds the absolute register number (config or context); false for neither.
  bool Locate(ULONG absolute, Bank& bank, ULONG& index) const;
  const std::vector<ULONG>& Words(Bank bank) const { return words_[static_cast<int>(bank)]; }
  // When entry `index` was last set, in writes since the file was made (0: never, or outside the
  // bank): tells which of two places that describe one thing the driver wrote last.
  ULONGLONG Stamp(Bank bank, ULONG index) const;

 private:
  ULONG family_;
  const BankLayout* layout_;
  std::array<std::vector<ULONG>, kBankCount> words_;
  std::array<std::vector<ULONGLONG>, kBankCount> stamps_;
  ULONGLONG writes_ = 0;
};

}  // namespace sim::gpu
