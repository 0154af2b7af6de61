// Test services: allocation callbacks over executable memory with live-block accounting, operand
// shorthands, and the disassembler as the encoder's independent reference.
#pragma once
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "swvertex/swv_x86.h"

namespace swvtest {

// Blocks come from mmap so that generated code in them can be called.
struct Pool {
  // Maps each block's start address to its size in bytes. FreeIn unmaps with this recorded size,
  // not with the size its caller passes.
  std::map<void*, DWORD> live;
  // AllocIn lowers a positive count before it calls mmap, so an attempt that mmap refuses uses one
  // up too. With 2, two attempts go through and later ones return null until the field is set
  // again.
  int failAfter = -1;  // allocations that still succeed; -1 = all
  int allocs[2] = {0, 0};
  int frees[2] = {0, 0};
  bool badFree = false;
};
inline Pool& pool() {
  static Pool p;
  return p;
}

// The index which tells the two callback pairs apart in the counters. Both pairs draw on the same
// live map, so a block from Alloc0 may be released by Free1 and is then counted under index 1.
inline void* AllocIn(int which, DWORD cj) {
  Pool& p = pool();
  if (p.failAfter == 0) return nullptr;
  if (p.failAfter > 0) --p.failAfter;
  void* pv = mmap(nullptr, cj, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pv == MAP_FAILED) return nullptr;
  p.live[pv] = cj;
  ++p.allocs[which];
  return pv;
}
// A pointer missing from live, for example one already released, sets badFree and changes neither
// the map nor the counters. Tests can therefore detect a double free without the process crashing.
inline void FreeIn(int which, void* pv, DWORD) {
  Pool& p = pool();
  auto it = p.live.find(pv);
  if (it == p.live.end()) {
    p.badFree = true;
    return;
  }
  munmap(pv, it->second);
  p.live.erase(it);
  ++p.frees[which];
}
inline void* Alloc0(DWORD cj) { return AllocIn(0, cj); }
inline void* Alloc1(DWORD cj) { return AllocIn(1, cj); }
inline void Free0(void* pv, DWORD cj) { FreeIn(0, pv, cj); }
inline void Free1(void* pv, DWORD cj) { FreeIn(1, pv, cj); }

inline SwvCallbacks Callbacks() {
  SwvCallbacks cb{};
  cb.pfnAlloc = Alloc0;
  cb.pfnAlloc2 = Alloc1;
  cb.pfnFree = Free0;
  cb.pfnFree2 = Free1;
  return cb;
}
// Leaves live alone, so blocks held across a reset can still be released. Such a release counts in
// frees with no matching entry in allocs.
inline void ResetPool() {
  Pool& p = pool();
  p.failAfter = -1;
  p.allocs[0] = p.allocs[1] = p.frees[0] = p.frees[1] = 0;
  p.badFree = false;
}

// Operand shorthands.
inline SwvOperand R32(DWORD n) { return SwvRegOperand(SWV_REG_GP32 | n); }
inline SwvOperand Ptr(DWORD n) { return SwvRegOperand(SWV_REG_PTR | n); }
inline SwvOperand Xmm(DWORD n) { return SwvRegOperand(SWV_REG_XMM | n); }
inline SwvOperand Mmx(DWORD n) { return SwvRegOperand(SWV_REG_MMX | n); }
inline SwvOperand Mem(DWORD base, LONG disp) { return SwvMemOperand(SWV_REG_PTR | base, disp); }
// The parameter order differs from that of vSwvSetOperand, which takes the index before the mode.
inline SwvOperand MemMode(DWORD value, DWORD mode, LONG disp, DWORD index = SWV_NO_INDEX) {
  SwvOperand op;
  vSwvSetOperand(&op, value, index, mode, disp);
  return op;
}
inline SwvOperand None() { return SwvNoOperand(); }
inline SwvIrInstr Instr(DWORD opcode, SwvOperand dst, SwvOperand src = None(), DWORD imm = 0, DWORD extra = 0) {
  SwvIrInstr i{};
  i.usOpcode = static_cast<WORD>(opcode);
  i.usIndex = SWV_IR_NO_INDEX;
  i.dst = dst;
  i.src = src;
  i.ulImm = imm;
  i.ulExtra = extra;
  return i;
}

// Each byte needs two digits, a blank and the terminator, which fills buf exactly. The last blank
// is dropped, so 0x0F, 0x58 gives "0f 58".
inline std::string Hex(const std::vector<BYTE>& bytes) {
  std::string s;
  char buf[4];
  for (BYTE b : bytes) {
    snprintf(buf, sizeof buf, "%02x ", b);
    s += buf;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// What the disassembler reads in the bytes: one line per instruction, "mnemonic operands" in Intel syntax
// with runs of blanks folded.
struct Reading {
  DWORD ulOffset;
  std::string text;
};
inline std::vector<Reading> DisassembleAt(const std::vector<BYTE>& bytes, bool b64) {
  // mkstemp writes the chosen name over the six X characters, so path has to be a writable array.
  char path[] = "/tmp/swv_encXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {{0, "<no temp file>"}};
  FILE* f = fdopen(fd, "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  // A raw binary has no section marked as code, hence -D and an explicit machine.
  std::string cmd = std::string(SWV_OBJDUMP) + " -D -b binary -M intel -m " + (b64 ? "i386:x86-64" : "i386") +
                    " " + path + " 2>&1";
  std::vector<Reading> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {{0, "<objdump did not start>"}};
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    // "   0:\t0f 58 c1             \taddps  xmm0,xmm1"; continuation lines carry bytes only.
    size_t t1 = s.find(":\t");
    // Title lines have no colon followed by a tab. The second search starts behind that tab, so it
    // finds the one between the bytes and the mnemonic.
    if (t1 == std::string::npos) continue;
    size_t t2 = s.find('\t', t1 + 2);
    if (t2 == std::string::npos) continue;
    std::string text = s.substr(t2 + 1);
    std::string folded;
    for (char c : text) {
      if (c == '\n') break;
      if (c == ' ' || c == '\t') {
        if (!folded.empty() && folded.back() != ' ') folded += ' ';
      } else {
        folded += c;
      }
    }
    while (!folded.empty() && folded.back() == ' ') folded.pop_back();
    // strtoul skips leading blanks and stops at the colon, so "  1c:" yields offset 28.
    out.push_back({static_cast<DWORD>(strtoul(s.c_str(), nullptr, 16)), folded});
  }
  pclose(p);
  remove(path);
  return out;
}

inline std::vector<std::string> Disassemble(const std::vector<BYTE>& bytes, bool b64) {
  std::vector<std::string> texts;
  for (const Reading& r : DisassembleAt(bytes, b64)) texts.push_back(r.text);
  return texts;
}

// The encoder's return value sets the length of the result. One encoded instruction has to fit in
// the 128 bytes of buf.
inline std::vector<BYTE> Encode(const SwvIrInstr& instr, DWORD level, SwvEmitter* pEmitter = nullptr) {
  alignas(64) BYTE buf[128] = {};
  DWORD n = dSwvEncodeInstr(pEmitter, buf, &instr, level);
  return std::vector<BYTE>(buf, buf + n);
}

}  // namespace swvtest
