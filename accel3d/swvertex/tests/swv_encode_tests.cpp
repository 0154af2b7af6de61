// The encoder against the disassembler: each row in the operand forms it accepts, then the addressing and
// padding rules, then sequences that run.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "swv_test_support.h"

using namespace swvtest;

namespace {

constexpr DWORD kLevel32 = SWV_ISA_SSE | SWV_ISA_SSE2 | SWV_ISA_CHOSEN;
// The extra bit does two jobs: it makes the encoder produce 64-bit forms, and CheckStream passes
// it on to choose the disassembler's mode.
constexpr DWORD kLevel64 = kLevel32 | SWV_ISA_TARGET64;

// One table row to encode, with the text it must read back as. Unused operands are None(), and an
// empty reading means that the row must produce no bytes.
struct Case {
  DWORD row;
  SwvOperand dst, src;
  // What the immediate means depends on the row: a plain value or shift count, the condition for
  // cmov and setcc, the predicate for the SSE compares (1 reads as cmpltps, 2 as cmpless), or the
  // lane selector for shuffles.
  DWORD imm;
  // Compared as a whole string, so operand order, size words and the hex spelling of displacements
  // all count.
  const char* reading;  // what the disassembler must show
};

// These operands must stand above kRows. Objects in one source file are initialised in order of
// definition, so a table placed earlier could copy operands that are still zero.
const SwvOperand eax = R32(0), ecx = R32(1), edx = R32(2), ebx = R32(3), ebp = R32(5);
const SwvOperand x0 = Xmm(0), x1 = Xmm(1), x2 = Xmm(2), x3 = Xmm(3);
const SwvOperand mm0 = Mmx(0), mm1 = Mmx(1);
// The displacements are multiples of 16, as the aligned moves require. Row 66 chooses its
// instruction by displacement: 0x30 reads back as movaps, 0x38 as movups, so its base register has
// to be 16-byte aligned at run time.
const SwvOperand esi0 = Mem(6, 0), esi16 = Mem(6, 0x10);

// Every row but the branches, the prefix-only rows and alignment, which read differently in a stream.
const Case kRows[] = {
    {0, eax, ecx, 0, "mov eax,ecx"},
    {0, esi16, eax, 0, "mov DWORD PTR [esi+0x10],eax"},
    {0, edx, Mem(3, -8), 0, "mov edx,DWORD PTR [ebx-0x8]"},
    {1, ebx, None(), 0x12345678, "mov ebx,0x12345678"},
    {1, Mem(6, 4), None(), 7, "mov DWORD PTR [esi+0x4],0x7"},
    {2, ecx, None(), 0x1234, "mov ecx,0x1234"},
    {3, eax, ecx, 0, "movzx eax,cx"},
    {3, eax, esi0, 0, "movzx eax,WORD PTR [esi]"},
    {4, eax, esi16, 0, "lea eax,[esi+0x10]"},
    {5, eax, ecx, 0, "add eax,ecx"},
    {5, esi16, edx, 0, "add DWORD PTR [esi+0x10],edx"},
    {6, eax, ecx, 0, "or eax,ecx"},
    {7, eax, ecx, 0, "xor eax,ecx"},
    {8, eax, ecx, 0, "and eax,ecx"},
    {9, eax, ecx, 0, "sub eax,ecx"},
    {10, eax, ecx, 0, "sbb eax,ecx"},
    {11, ecx, None(), 0, "neg ecx"},
    {12, ecx, None(), 0, "not ecx"},
    {13, eax, ecx, 0, "cmp eax,ecx"},
    {13, esi0, ecx, 0, "cmp DWORD PTR [esi],ecx"},
    {14, eax, ecx, 0, "test ecx,eax"},
    {15, eax, None(), 0, "call eax"},
    {15, Mem(6, 8), None(), 0, "call DWORD PTR [esi+0x8]"},
    {16, None(), None(), 0, "ret"},
    {17, ebp, None(), 0, "push ebp"},
    {18, ebx, None(), 0, "pop ebx"},
    {20, eax, ecx, SWV_CC_E, "cmove eax,ecx"},
    {20, eax, ecx, SWV_CC_GE, "cmovge eax,ecx"},
    {21, eax, None(), SWV_CC_L, "setl al"},
    {22, ecx, None(), 3, "shl ecx,0x3"},
    {23, ecx, None(), 3, "shr ecx,0x3"},
    {24, ecx, None(), 3, "rcl ecx,0x3"},
    {25, ecx, None(), 3, "sar ecx,0x3"},
    {26, edx, None(), 0, "shl edx,cl"},
    {27, edx, None(), 0, "shr edx,cl"},
    {28, edx, None(), 0, "rcl edx,cl"},
    {29, edx, None(), 0, "sar edx,cl"},
    {30, ecx, None(), 0, "mul ecx"},
    {31, ecx, None(), 0x10, "test ecx,0x10"},
    {32, eax, ecx, 0, "imul eax,ecx"},
    {33, eax, ecx, 100, "imul eax,ecx,0x64"},
    {34, ecx, None(), 0xFF, "and ecx,0xff"},
    {35, ecx, None(), 0xFF, "or ecx,0xff"},
    {36, ecx, None(), 0xFF, "xor ecx,0xff"},
    {37, ecx, None(), 0xFF, "add ecx,0xff"},
    {38, ecx, None(), 0xFF, "sub ecx,0xff"},
    {39, ecx, None(), 0, "inc ecx"},
    {40, ecx, None(), 0, "dec ecx"},
    {41, Mem(6, 4), None(), 9, "cmp DWORD PTR [esi+0x4],0x9"},
    {43, None(), None(), 4, "ret 0x4"},
    {45, None(), None(), 0, "int3"},
    {46, None(), None(), 0, "rep movs DWORD PTR es:[edi],DWORD PTR ds:[esi]"},
    {47, None(), None(), 0, ""},  // empty row: nothing encoded, so no reading of its own
    {48, None(), None(), 0, "rdtsc"},
    {49, None(), None(), 0, "mfence"},
    {50, ecx, None(), 0, "div ecx"},
    {53, x0, x1, 0, "addps xmm0,xmm1"},
    {53, x2, esi16, 0, "addps xmm2,XMMWORD PTR [esi+0x10]"},
    {54, x0, x1, 0, "subps xmm0,xmm1"},
    {55, x0, x1, 0, "mulps xmm0,xmm1"},
    {56, x0, x1, 0, "divps xmm0,xmm1"},
    {57, x0, x1, 0, "maxps xmm0,xmm1"},
    {58, x0, x1, 0, "minps xmm0,xmm1"},
    {59, x0, x1, 0x1B, "shufps xmm0,xmm1,0x1b"},
    {60, x0, x1, 0, "rsqrtps xmm0,xmm1"},
    {61, x0, x1, 0, "rcpps xmm0,xmm1"},
    {62, x0, x1, 0, "andps xmm0,xmm1"},
    {63, x0, x1, 0, "andnps xmm0,xmm1"},
    {64, x0, x1, 0, "orps xmm0,xmm1"},
    {65, x0, x1, 0, "xorps xmm0,xmm1"},
    {66, x0, x1, 0, "movaps xmm0,xmm1"},
    {66, x0, Mem(3, 0x30), 0, "movaps xmm0,XMMWORD PTR [ebx+0x30]"},
    {66, x0, Mem(3, 0x38), 0, "movups xmm0,XMMWORD PTR [ebx+0x38]"},
    {66, Mem(3, 0x30), x2, 0, "movaps XMMWORD PTR [ebx+0x30],xmm2"},
    {66, Mem(3, 0x38), x2, 0, "movups XMMWORD PTR [ebx+0x38],xmm2"},
    {67, x0, x1, 0, "movaps xmm0,xmm1"},
    {67, Mem(3, 0x40), x3, 0, "movaps XMMWORD PTR [ebx+0x40],xmm3"},
    {68, x2, x3, 0, "movups xmm2,xmm3"},
    {68, esi0, x1, 0, "movups XMMWORD PTR [esi],xmm1"},
    {69, Mem(6, 0x20), x1, 0, "movntps XMMWORD PTR [esi+0x20],xmm1"},
    {70, x0, x1, 1, "cmpltps xmm0,xmm1"},
    {71, x0, esi0, 0, "movlps xmm0,QWORD PTR [esi]"},
    {71, esi0, x0, 0, "movlps QWORD PTR [esi],xmm0"},
    {72, x0, esi0, 0, "movhps xmm0,QWORD PTR [esi]"},
    {72, esi0, x0, 0, "movhps QWORD PTR [esi],xmm0"},
    {73, x0, mm1, 0, "cvtpi2ps xmm0,mm1"},
    {74, mm0, x1, 0, "cvtps2pi mm0,xmm1"},
    {75, x0, eax, 0, "cvtsi2ss xmm0,eax"},
    {76, mm0, x1, 0, "cvttps2pi mm0,xmm1"},
    {77, x0, x1, 0, "movhlps xmm0,xmm1"},
    {78, x0, x1, 0, "movlhps xmm0,xmm1"},
    {79, x0, x1, 0, "unpckhps xmm0,xmm1"},
    {80, x0, x1, 0, "unpcklps xmm0,xmm1"},
    {81, eax, x1, 0, "movmskps eax,xmm1"},
    {82, x0, x1, 0, "addss xmm0,xmm1"},
    {83, x0, x1, 0, "subss xmm0,xmm1"},
    {84, x0, x1, 0, "mulss xmm0,xmm1"},
    {85, x0, x1, 0, "divss xmm0,xmm1"},
    {86, x0, x1, 0, "movss xmm0,xmm1"},
    {86, esi0, x0, 0, "movss DWORD PTR [esi],xmm0"},
    {87, x0, x1, 2, "cmpless xmm0,xmm1"},
    {88, esi0, None(), 0, "stmxcsr DWORD PTR [esi]"},
    {89, esi0, None(), 0, "ldmxcsr DWORD PTR [esi]"},
    {90, esi0, None(), 0, "fxsave [esi]"},
    {91, None(), None(), 0, "emms"},
    {92, mm0, eax, 0, "movd mm0,eax"},
    {92, eax, mm0, 0, "movd eax,mm0"},
    {93, mm0, mm1, 0, "movq mm0,mm1"},
    {93, esi0, mm1, 0, "movq QWORD PTR [esi],mm1"},
    {94, mm0, mm1, 0, "punpcklbw mm0,mm1"},
    {95, mm0, mm1, 0, "punpcklwd mm0,mm1"},
    {96, mm0, mm1, 0, "punpckldq mm0,mm1"},
    {97, mm0, mm1, 0, "packsswb mm0,mm1"},
    {98, mm0, mm1, 0, "pcmpgtb mm0,mm1"},
    {99, mm0, mm1, 0, "pcmpgtw mm0,mm1"},
    {100, mm0, mm1, 0, "pcmpgtd mm0,mm1"},
    {101, mm0, mm1, 0, "pcmpeqd mm0,mm1"},
    {102, mm0, mm1, 0, "packuswb mm0,mm1"},
    {103, mm0, mm1, 0, "punpckhbw mm0,mm1"},
    {104, mm0, mm1, 0, "punpckhwd mm0,mm1"},
    {105, mm0, mm1, 0, "punpckhdq mm0,mm1"},
    {106, mm0, mm1, 0, "packssdw mm0,mm1"},
    {107, mm0, mm1, 0, "pand mm0,mm1"},
    {108, mm0, mm1, 0, "pandn mm0,mm1"},
    {109, mm0, mm1, 0, "por mm0,mm1"},
    {110, mm0, mm1, 0, "pxor mm0,mm1"},
    {111, mm0, mm1, 0, "psubd mm0,mm1"},
    {112, mm0, mm1, 0, "paddd mm0,mm1"},
    {112, mm0, esi16, 0, "paddd mm0,QWORD PTR [esi+0x10]"},
    {113, mm0, None(), 4, "psrad mm0,0x4"},
    {114, mm0, None(), 4, "pslld mm0,0x4"},
    {115, mm0, None(), 4, "psrld mm0,0x4"},
    {116, x0, eax, 0, "movd xmm0,eax"},
    {116, eax, x0, 0, "movd eax,xmm0"},
    {117, esi0, x0, 0, "movq QWORD PTR [esi],xmm0"},
    {117, x1, x2, 0, "movq xmm1,xmm2"},
    {117, x1, esi0, 0, "movq xmm1,QWORD PTR [esi]"},
    {118, x0, esi0, 0, "movq xmm0,QWORD PTR [esi]"},
    {118, x1, x2, 0, "movq xmm1,xmm2"},
    {118, esi16, x3, 0, "movq QWORD PTR [esi+0x10],xmm3"},
    {119, x0, x1, 0, "movsd xmm0,xmm1"},
    {119, esi0, x1, 0, "movsd QWORD PTR [esi],xmm1"},
    {120, x0, x1, 0, "punpcklbw xmm0,xmm1"},
    {121, x0, x1, 0, "punpcklwd xmm0,xmm1"},
    {122, x0, x1, 0, "punpckldq xmm0,xmm1"},
    {123, x0, x1, 0, "punpcklqdq xmm0,xmm1"},
    {124, x0, x1, 0, "packsswb xmm0,xmm1"},
    {125, x0, x1, 0, "pcmpgtw xmm0,xmm1"},
    {126, x0, x1, 0, "pcmpgtd xmm0,xmm1"},
    {127, x0, x1, 0, "pcmpeqd xmm0,xmm1"},
    {128, x0, x1, 0, "pmuludq xmm0,xmm1"},
    {129, x0, x1, 0, "packuswb xmm0,xmm1"},
    {130, x0, x1, 0, "punpckhbw xmm0,xmm1"},
    {131, x0, x1, 0, "punpckhwd xmm0,xmm1"},
    {132, x0, x1, 0, "punpckhdq xmm0,xmm1"},
    {133, x0, x1, 0, "punpckhqdq xmm0,xmm1"},
    {134, x0, x1, 0, "packssdw xmm0,xmm1"},
    {135, x0, x1, 0, "pand xmm0,xmm1"},
    {136, x0, x1, 0, "pandn xmm0,xmm1"},
    {137, x0, x1, 0, "por xmm0,xmm1"},
    {138, x0, x1, 0, "pxor xmm0,xmm1"},
    {139, x0, x1, 0, "psubd xmm0,xmm1"},
    {140, x0, x1, 0, "psubq xmm0,xmm1"},
    {141, x0, x1, 0, "paddd xmm0,xmm1"},
    {141, x0, esi16, 0, "paddd xmm0,XMMWORD PTR [esi+0x10]"},
    {142, x1, None(), 4, "psrad xmm1,0x4"},
    {143, x1, None(), 4, "pslld xmm1,0x4"},
    {144, x1, None(), 4, "pslldq xmm1,0x4"},
    {145, x1, None(), 4, "psrld xmm1,0x4"},
    {146, x1, None(), 4, "psrldq xmm1,0x4"},
    {147, x0, x1, 0x1B, "pshufd xmm0,xmm1,0x1b"},
    {148, x0, x1, 0x1B, "pshuflw xmm0,xmm1,0x1b"},
    {149, x0, x1, 0x1B, "pshufhw xmm0,xmm1,0x1b"},
    {150, mm0, x1, 0, "movdq2q mm0,xmm1"},
    {151, x0, x1, 0, "movdqa xmm0,xmm1"},
    {151, esi16, x1, 0, "movdqa XMMWORD PTR [esi+0x10],xmm1"},
    {152, x0, esi0, 0, "movdqu xmm0,XMMWORD PTR [esi]"},
    {152, esi0, x0, 0, "movdqu XMMWORD PTR [esi],xmm0"},
    {153, esi16, x1, 0, "movntpd XMMWORD PTR [esi+0x10],xmm1"},
    {154, esi16, x1, 0, "movntdq XMMWORD PTR [esi+0x10],xmm1"},
    {155, esi0, eax, 0, "movnti DWORD PTR [esi],eax"},
    {156, x0, x1, 0, "cvtps2dq xmm0,xmm1"},
    {157, x0, x1, 0, "cvttps2dq xmm0,xmm1"},
    {158, x0, x1, 0, "cvtdq2ps xmm0,xmm1"},
    {159, x0, x1, 0, "sqrtps xmm0,xmm1"},
    {160, x0, x1, 0, "pminsw xmm0,xmm1"},
    {161, x0, x1, 0, "pmaxsw xmm0,xmm1"},
    {162, eax, x1, 2, "pextrw eax,xmm1,0x2"},
    {163, x0, x1, 0, "paddw xmm0,xmm1"},
    {164, x0, x1, 0, "psubw xmm0,xmm1"},
    {165, x0, x1, 0, "pmullw xmm0,xmm1"},
    {166, x0, x1, 0, "pmulhw xmm0,xmm1"},
    {167, x0, x1, 0, "cvtdq2pd xmm0,xmm1"},
    {168, x0, x1, 0, "cvtpd2dq xmm0,xmm1"},
    {169, x0, x1, 0, "cvtpd2ps xmm0,xmm1"},
    {170, x0, x1, 0, "cvtps2pd xmm0,xmm1"},
    {171, x0, x1, 0, "addpd xmm0,xmm1"},
    {172, x0, x1, 0, "subpd xmm0,xmm1"},
    {173, x0, x1, 0, "mulpd xmm0,xmm1"},
    {174, x0, x1, 0, "divpd xmm0,xmm1"},
    {175, x0, x1, 0, "minpd xmm0,xmm1"},
    {176, x0, x1, 0, "maxpd xmm0,xmm1"},
    {177, x0, x1, 0, "cmpeqpd xmm0,xmm1"},
    {178, x0, x1, 0, "andpd xmm0,xmm1"},
    {179, x0, x1, 0, "andnpd xmm0,xmm1"},
    {180, x0, x1, 0, "orpd xmm0,xmm1"},
    {181, esi0, None(), 0, "prefetchnta BYTE PTR [esi]"},
    {182, esi0, None(), 0, "prefetcht0 BYTE PTR [esi]"},
    {183, esi0, None(), 0, "prefetcht1 BYTE PTR [esi]"},
    {184, esi0, None(), 0, "prefetcht2 BYTE PTR [esi]"},
    {185, esi0, None(), 0, "prefetch BYTE PTR [esi]"},
};

// Encodes the cases back to back and checks that the disassembler finds each one where it was put.
void CheckStream(const Case* cases, size_t count, DWORD level) {
  // The cases are joined into one stream so that a wrong length shows up: the disassembler would
  // then find the following instruction at another offset.
  std::vector<BYTE> stream;
  // The case number is stored beside the offset because rows without bytes have no entry, so the
  // k-th reading need not belong to the k-th case.
  std::vector<std::pair<DWORD, size_t>> starts;  // offset, case
  for (size_t i = 0; i < count; ++i) {
    std::vector<BYTE> bytes = Encode(Instr(cases[i].row, cases[i].dst, cases[i].src, cases[i].imm), level);
    // An empty row is checked here and left out of the starts. With an entry it would make the
    // number of readings differ from the number of starts.
    if (*cases[i].reading == '\0') {
      EXPECT_TRUE(bytes.empty()) << "row " << cases[i].row << ": " << Hex(bytes);
      continue;
    }
    // The offset is taken before the bytes are added. The first case is a two-byte register move,
    // so the second starts at 2; that one takes three bytes, so the third starts at 5.
    starts.push_back({static_cast<DWORD>(stream.size()), i});
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  // The mode has to match the level: bytes 0x40 to 0x4F are REX prefixes in 64-bit code but inc
  // and dec instructions in 32-bit code.
  std::vector<Reading> readings = DisassembleAt(stream, level & SWV_ISA_TARGET64);
  // Guards the loop below, which indexes the readings by the starts. A failure returns from
  // CheckStream and leaves the calling test running.
  ASSERT_EQ(readings.size(), starts.size()) << "instruction boundaries differ from the disassembler's";
  for (size_t k = 0; k < starts.size(); ++k) {
    const Case& c = cases[starts[k].second];
    EXPECT_EQ(readings[k].ulOffset, starts[k].first) << "row " << c.row << " (" << c.reading << ")";
    EXPECT_EQ(readings[k].text, c.reading) << "row " << c.row;
    if (readings[k].ulOffset != starts[k].first) return;  // later rows would only repeat the shift
  }
}

}  // namespace

TEST(SwvEncoder, EveryRowReadsBackAsItsInstruction) {
  CheckStream(kRows, std::size(kRows), kLevel32);
  // Seeded with the rows that the next test reads alone, so that the count below can cover the
  // whole table.
  std::set<DWORD> covered{19, 42, 44, 51, 52};  // read one at a time below
  for (const Case& c : kRows) covered.insert(c.row);
  // A set counts a row once however many operand forms it has. A row added to the encoder without
  // a case makes this comparison fail.
  EXPECT_EQ(covered.size(), SWV_X86_ROW_COUNT);
}

// Rows whose reading depends on where they stand: relative targets, and bare prefixes.
TEST(SwvEncoder, BranchAndPrefixRowsReadAlone) {
  // The displacement is still zero, so a branch points at the byte after itself. A conditional
  // jump has two opcode bytes and four of displacement and reads as 0x6; call and jmp have one
  // opcode byte and read as 0x5.
  const struct {
    SwvIrInstr instr;
    const char* reading;
  } kAlone[] = {
      {Instr(19, SwvOperand{SWV_CC_NE, SWV_AM_NONE, 0}), "jne 0x6"},
      {Instr(19, SwvOperand{SWV_CC_B, SWV_AM_NONE, 0}), "jb 0x6"},
      {Instr(42, None()), "call 0x5"},
      {Instr(44, None()), "jmp 0x5"},
      {Instr(51, None()), "data16"},
      {Instr(52, None()), "addr16"},
  };
  for (const auto& a : kAlone) {
    // Encoding one row by itself puts it at offset 0, which fixes the branch targets. It also
    // keeps a bare prefix from joining an instruction behind it.
    std::vector<std::string> r = Disassemble(Encode(a.instr, kLevel32), false);
    ASSERT_EQ(r.size(), 1u) << a.reading;
    EXPECT_EQ(r[0], a.reading);
  }
}

TEST(SwvEncoder, RexFormsOfThe64BitTarget) {
  const SwvOperand r9 = SwvMemOperand(SWV_REG_PTR | 9, 0);
  // Ptr operands ask for the 64-bit size and R32 operands for the 32-bit one, hence add rax,rcx
  // beside add eax,ecx. Registers 8 to 15 need REX bits as base, index or operand. r12 and r13
  // share their low three bits with esp and ebp, so as a base r12 needs a SIB byte and r13 a
  // displacement even when it is zero.
  const Case k64[] = {
      {5, Ptr(0), Ptr(1), 0, "add rax,rcx"},
      {5, R32(0), R32(1), 0, "add eax,ecx"},
      {0, R32(8), ecx, 0, "mov r8d,ecx"},
      {0, Ptr(10), Mem(3, 0x40), 0, "mov r10,QWORD PTR [rbx+0x40]"},
      {53, Xmm(8), Xmm(9), 0, "addps xmm8,xmm9"},
      {67, Xmm(10), Mem(11, 0x40), 0, "movaps xmm10,XMMWORD PTR [r11+0x40]"},
      {67, Mem(12, 0), Xmm(15), 0, "movaps XMMWORD PTR [r12],xmm15"},
      {67, Xmm(1), Mem(13, 0), 0, "movaps xmm1,XMMWORD PTR [r13+0x0]"},
      {66, Xmm(9), r9, 0, "movaps xmm9,XMMWORD PTR [r9]"},
      {17, Ptr(12), None(), 0, "push r12"},
      {17, Ptr(3), None(), 0, "push rbx"},
      {18, Ptr(13), None(), 0, "pop r13"},
      {116, Ptr(0), Xmm(1), 0, "movq rax,xmm1"},
      {116, Xmm(9), R32(2), 0, "movd xmm9,edx"},
      {147, Xmm(8), Xmm(0), 0x55, "pshufd xmm8,xmm0,0x55"},
      {0, eax, MemMode(SWV_REG_PTR | 9, SWV_AM_INDEX4_DISP32, 0x10), 0, "mov eax,DWORD PTR [r9*4+0x10]"},
      {0, eax, MemMode(SWV_REG_PTR | 3, 22, 0x10, 9), 0, "mov eax,DWORD PTR [rbx+r9*4+0x10]"},
      {0, eax, MemMode(SWV_REG_PTR | 10, 17, 0, 1), 0, "mov eax,DWORD PTR [r10+rcx*2]"},
      {0, eax, MemMode(0, SWV_AM_ABS, 0x1000), 0, "mov eax,DWORD PTR ds:0x1000"},
      {11, Ptr(9), None(), 0, "neg r9"},
  };
  // The absolute address in this table must read as ds:0x1000. In 64-bit code the short form that
  // serves the 32-bit target would mean an address relative to the instruction pointer.
  CheckStream(k64, std::size(k64), kLevel64);
  // Row 2 takes a 64-bit immediate behind REX.W.
  std::vector<std::string> r = Disassemble(Encode(Instr(2, Ptr(9), None(), 0x55667788, 0x11223344), kLevel64), true);
  ASSERT_EQ(r.size(), 1u);
  // The two immediate words join with the second on top: 0x11223344 above 0x55667788.
  EXPECT_EQ(r[0], "movabs r9,0x1122334455667788");
  // The same operands on the 32-bit target carry no REX at all.
  EXPECT_EQ(Hex(Encode(Instr(5, Ptr(0), Ptr(1)), kLevel32)), "03 c1");
}

TEST(SwvEncoder, AddressingPicksTheShortestCorrectForm) {
  // A displacement from -128 to 127 takes one byte and anything beyond takes four, so 127 and 128
  // stand side by side, as do -128 and -129. esp as base needs the SIB byte 24, and ebp as base
  // needs a displacement byte even for zero. A scaled index without a base takes four displacement
  // bytes, even for the value 4.
  const struct {
    // The SIB byte is scale, index and base packed as 2, 3 and 3 bits. For [esi+ecx*4] that is 2
    // << 6 | 1 << 3 | 6 = 0x8e, and for [ebx+edi*8+0x8] it is 3 << 6 | 7 << 3 | 3 = 0xfb.
    SwvIrInstr instr;
    // The bytes are checked as well as the reading, because a longer encoding can read the same:
    // 0x7f stored in four bytes would still show as [esi+0x7f].
    const char* bytes;
    const char* reading;
  } kForms[] = {
      {Instr(0, eax, Mem(4, 8)), "8b 44 24 08", "mov eax,DWORD PTR [esp+0x8]"},
      {Instr(0, eax, Mem(4, 0)), "8b 04 24", "mov eax,DWORD PTR [esp]"},
      {Instr(0, eax, MemMode(SWV_REG_PTR | 4, SWV_AM_BASE, 0)), "8b 04 24", "mov eax,DWORD PTR [esp]"},
      {Instr(0, eax, Mem(5, 0)), "8b 45 00", "mov eax,DWORD PTR [ebp+0x0]"},
      {Instr(0, eax, MemMode(SWV_REG_PTR | 5, SWV_AM_BASE, 0)), "8b 45 00", "mov eax,DWORD PTR [ebp+0x0]"},
      {Instr(0, eax, Mem(6, 0)), "8b 06", "mov eax,DWORD PTR [esi]"},
      {Instr(0, eax, Mem(6, 127)), "8b 46 7f", "mov eax,DWORD PTR [esi+0x7f]"},
      {Instr(0, eax, Mem(6, 128)), "8b 86 80 00 00 00", "mov eax,DWORD PTR [esi+0x80]"},
      {Instr(0, eax, Mem(6, -128)), "8b 46 80", "mov eax,DWORD PTR [esi-0x80]"},
      {Instr(0, eax, Mem(6, -129)), "8b 86 7f ff ff ff", "mov eax,DWORD PTR [esi-0x81]"},
      {Instr(0, eax, MemMode(SWV_REG_PTR | 6, 1, 0)), "8b 06", "mov eax,DWORD PTR [esi]"},
      {Instr(0, eax, MemMode(SWV_REG_PTR | 6, 20, 0, 1)), "8b 04 8e", "mov eax,DWORD PTR [esi+ecx*4]"},
      {Instr(0, eax, MemMode(SWV_REG_PTR | 6, 22, 0x10, 1)), "8b 44 8e 10", "mov eax,DWORD PTR [esi+ecx*4+0x10]"},
      {Instr(0, eax, MemMode(SWV_REG_PTR | 6, 16, 0x200, 2)), "8b 84 16 00 02 00 00",
       "mov eax,DWORD PTR [esi+edx*1+0x200]"},
      {Instr(0, eax, MemMode(SWV_REG_PTR | 3, 24, 8, 7)), "8b 44 fb 08", "mov eax,DWORD PTR [ebx+edi*8+0x8]"},
      {Instr(0, eax, MemMode(SWV_REG_PTR | 3, 17, 0, 1)), "8b 04 4b", "mov eax,DWORD PTR [ebx+ecx*2]"},
      {Instr(0, eax, MemMode(SWV_REG_PTR | 5, 20, 0, 1)), "8b 44 8d 00", "mov eax,DWORD PTR [ebp+ecx*4+0x0]"},
      {Instr(0, eax, MemMode(1, SWV_AM_INDEX8_DISP32, 0x100)), "8b 04 cd 00 01 00 00",
       "mov eax,DWORD PTR [ecx*8+0x100]"},
      {Instr(0, eax, MemMode(2, SWV_AM_INDEX2_DISP32, 4)), "8b 04 55 04 00 00 00", "mov eax,DWORD PTR [edx*2+0x4]"},
      {Instr(0, eax, MemMode(0, SWV_AM_ABS, 0x1234)), "8b 05 34 12 00 00", "mov eax,DWORD PTR ds:0x1234"},
      // The level move with a memory destination is the movaps store; with a memory source the load.
      {Instr(67, Mem(3, 0x40), x1), "0f 29 4b 40", "movaps XMMWORD PTR [ebx+0x40],xmm1"},
      {Instr(67, x1, Mem(3, 0x40)), "0f 28 4b 40", "movaps xmm1,XMMWORD PTR [ebx+0x40]"},
      // movd from an XMM register into a general register is the store form with the XMM in reg.
      {Instr(116, R32(2), Xmm(5)), "66 0f 7e ea", "movd edx,xmm5"},
  };
  for (const auto& f : kForms) {
    std::vector<BYTE> bytes = Encode(f.instr, kLevel32);
    EXPECT_EQ(Hex(bytes), f.bytes) << f.reading;
    std::vector<std::string> r = Disassemble(bytes, false);
    // Exactly one reading shows that the form leaves no surplus bytes behind the instruction.
    ASSERT_EQ(r.size(), 1u) << f.reading;
    EXPECT_EQ(r[0], f.reading);
  }
}

// The padding length is align - offset % align: 16 - 5 = 11, 16 - 15 = 1, 4 - 1 = 3. It is never
// 0, so code already on a boundary still grows by a full step.
TEST(SwvEncoder, AlignmentRowPadsToTheBoundary) {
  SwvEmitter emitter{};
  // The padding is worked out from the address written to. With the buffer itself on a 64-byte
  // boundary, offsets into it behave like addresses for the alignments used here.
  alignas(64) BYTE buf[96];
  const struct {
    DWORD offset, align, tuning;
    // Eleven bytes come out as 8 + 3 with the prefixed one-byte nops, and as 10 + 1 when the
    // tuning allows the long 0f 1f form.
    const char* bytes;
  } kPads[] = {
      {5, 16, 0, "66 66 66 66 66 66 66 90 66 66 90"},
      {5, 16, SWV_TUNE_LONG_NOPS, "66 66 0f 1f 84 00 00 00 00 00 90"},
      {15, 16, 0, "90"},
      {15, 16, SWV_TUNE_LONG_NOPS, "90"},
      {1, 4, 0, "66 66 90"},
      {2, 4, SWV_TUNE_LONG_NOPS, "90 90"},
  };
  for (const auto& p : kPads) {
    emitter.ulTuning = p.tuning;
    // Row 47 has two uses: with immediate 0 it encodes nothing, and with a non-zero immediate it
    // pads to that boundary.
    SwvIrInstr row = Instr(47, None(), None(), p.align);
    DWORD n = dSwvEncodeInstr(&emitter, buf + p.offset, &row, kLevel32);
    EXPECT_EQ(Hex(std::vector<BYTE>(buf + p.offset, buf + p.offset + n)), p.bytes) << p.offset << "/" << p.align;
    // Checks the purpose apart from the exact bytes: whatever follows the padding starts on the
    // boundary.
    EXPECT_EQ((p.offset + n) % p.align, 0u);
  }
  // An already aligned address gets a whole alignment's worth, read back as nops only.
  for (DWORD tuning : {0u, SWV_TUNE_LONG_NOPS}) {
    // The encoder takes the nop style from the emitter, so the tuning is set before the call. The
    // result has to be 32 bytes in both styles.
    emitter.ulTuning = tuning;
    SwvIrInstr row = Instr(47, None(), None(), 32);
    DWORD n = dSwvEncodeInstr(&emitter, buf, &row, kLevel32);
    ASSERT_EQ(n, 32u);
    // The padding can be executed on the way into the aligned code, so it may contain nothing but
    // nops. The disassembler shows surplus 66 prefixes as data16, and 66 90 as xchg ax,ax.
    for (const std::string& r : Disassemble(std::vector<BYTE>(buf, buf + n), false))
      EXPECT_TRUE(r.rfind("nop", 0) == 0 || r.rfind("data16", 0) == 0 || r.rfind("xchg ax,ax", 0) == 0) << r;
  }
}

TEST(SwvEncoder, EveryNopFormReadsAsOneNop) {
  // The table is indexed by length: entry n holds n bytes. Up to 11 bytes the entry has to be a
  // single instruction, so that a gap of that size costs one decode.
  for (DWORD n = 1; n <= 11; ++n) {
    ASSERT_EQ(SwvNopTable[n].ucLength, n);
    std::vector<std::string> r = Disassemble(std::vector<BYTE>(SwvNopTable[n].aucBytes, SwvNopTable[n].aucBytes + n), false);
    ASSERT_EQ(r.size(), 1u) << n;
    EXPECT_TRUE(r[0].find("nop") != std::string::npos || r[0] == "xchg ax,ax") << n << ": " << r[0];
  }
  // Entries 12 to 15 are made of two instructions. Both must read as nop here, so a 66 90 piece,
  // which reads as xchg ax,ax, would fail.
  for (DWORD n = 12; n <= 15; ++n) {
    ASSERT_EQ(SwvNopTable[n].ucLength, n);
    std::vector<std::string> r = Disassemble(std::vector<BYTE>(SwvNopTable[n].aucBytes, SwvNopTable[n].aucBytes + n), false);
    EXPECT_EQ(r.size(), 2u) << n;
    for (const std::string& s : r) EXPECT_NE(s.find("nop"), std::string::npos) << n << ": " << s;
  }
}
