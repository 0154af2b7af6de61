/*
 * Holds the register and constant banks of one simulated GPU as arrays of dwords, sized by its
 * family's layout table. Beside each dword sits a stamp from one write counter shared by all
 * banks, so stamps order writes across banks. Accesses outside a bank are refused or read as zero.
 */
#include "sim/gpu/register_file.h"

namespace sim::gpu {
namespace {

// Sizes from the shadow areas the layers reserve for each kind (bytes / 4) and the offsets their
// writers reach: family 8 has no ALU-constant shadow, family 6 keeps its sampler blocks in
// control-constant space.
constexpr BankLayout kFamily8[kBankCount] = {
    {Bank::config, "config register", 0x2000, 0x2C00 / 4, 0},
    {Bank::context, "context register", 0xA000, 4096 / 4, 1},
    {Bank::alu, "ALU constant", 0, 2048, -1},
    {Bank::boolean, "boolean constant", 0, 8 / 4, 3},
    {Bank::loop, "loop constant", 0, 256 / 4, 4},
    {Bank::resource, "resource", 0, 0x8000 / 4, 5},
    {Bank::sampler, "sampler", 0, 432 / 4, 6},
    {Bank::control, "control constant", 0xF3FC, 16 / 4, 7},
};
// As in the table above, rows must follow the numeric order of Bank, because the arrays are sized
// by row number and indexed by the enum's value.
constexpr BankLayout kFamily6[kBankCount] = {
    {Bank::config, "config register", 0x2000, 0x2C00 / 4, 0},
    {Bank::context, "context register", 0xA000, 4096 / 4, 1},
    {Bank::alu, "ALU constant", 0, 8192 / 4, 2},
    {Bank::boolean, "boolean constant", 0, 8 / 4, 3},
    {Bank::loop, "loop constant", 0, 256 / 4, 4},
    {Bank::resource, "resource", 0, 9408 / 4, 5},
    {Bank::sampler, "sampler", 0, 432 / 4, 6},
    {Bank::control, "control constant", 0xF3FC, 2320 / 4, 7},
};

}  // namespace

const BankLayout* FamilyBanks(ULONG family) {
  if (family == 8) return kFamily8;
  if (family == 6) return kFamily6;
  return nullptr;
}

RegisterFile::RegisterFile(ULONG family) : family_(family), layout_(FamilyBanks(family)) {
  // An unknown family gets family 8's layout, so layout_ is never null, while family_ keeps the
  // number given.
  if (!layout_) layout_ = kFamily8;
  for (int b = 0; b < kBankCount; ++b) {
    words_[b].assign(layout_[b].entries, 0);
    stamps_[b].assign(layout_[b].entries, 0);
  }
}

bool RegisterFile::Set(Bank bank, ULONG index, ULONG value) {
  std::vector<ULONG>& w = words_[static_cast<int>(bank)];
  if (index >= w.size()) return false;
  w[index] = value;
  // The counter is raised before it is stored, so the first write gets 1 and 0 means never
  // written. Rewriting the same value still gives a new stamp.
  stamps_[static_cast<int>(bank)][index] = ++writes_;
  return true;
}

ULONGLONG RegisterFile::Stamp(Bank bank, ULONG index) const {
  const std::vector<ULONGLONG>& s = stamps_[static_cast<int>(bank)];
  return index < s.size() ? s[index] : 0;
}

bool RegisterFile::Get(Bank bank, ULONG index, ULONG& value) const {
  const std::vector<ULONG>& w = words_[static_cast<int>(bank)];
  if (index >= w.size()) return false;
  value = w[index];
  return true;
}

ULONG RegisterFile::Get(Bank bank, ULONG index) const {
  ULONG v = 0;
  return Get(bank, index, v) ? v : 0;
}

bool RegisterFile::Locate(ULONG absolute, Bank& bank, ULONG& index) const {
  // Only these two banks are searched by absolute address. 0xA010 lies 0x8010 past the config
  // bank's start, beyond its 0xB00 entries, so it resolves to context index 0x10.
  for (Bank b : {Bank::config, Bank::context}) {
    const BankLayout& l = Layout(b);
    if (absolute >= l.first && absolute - l.first < l.entries) {
      bank = b, index = absolute - l.first;
      return true;
    }
  }
  return false;
}

ULONG RegisterFile::Reg(ULONG absolute) const {
  Bank b;
  ULONG i;
  return Locate(absolute, b, i) ? Get(b, i) : 0;
}

}  // namespace sim::gpu
