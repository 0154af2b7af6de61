// Each blit program's IL through ScCompilerCompile, the way the driver's layers ask for a compile,
// with the image checked against the program's role.
#include "blt_il_compile.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "blt_il_programs.h"
#include "compile_context.h"
#include "compiler/sc_interface.h"
#include "eng/eng.h"
#include "inst_word_codec.h"
#include "isa_disasm.h"
#include "sc_compiler_internal.h"

namespace {

// Large enough for every generation's vertex and pixel information.
constexpr uint32_t kInfoBytes = sizeof(ScVertexInfo1);

// Memory for one compile. Blocks handed out through Allocate are tracked in live, while the
// finished code goes into program, which this object owns. It must outlive the compiler handle,
// since the compiler holds its address as userData and calls back into it.
struct Allocator {
    std::set<void*> live;
    std::vector<uint8_t> program;
    uint32_t programs = 0;

    static void* Allocate(void* self, uint32_t bytes) {
        void* p = std::calloc(1, bytes ? bytes : 1);
        if (p) static_cast<Allocator*>(self)->live.insert(p);
        return p;
    }
    static uint32_t Free(void* self, void* block) {
        // erase returns 0 for a block that isn't in live, so a null, foreign or already released
        // pointer is ignored and not freed twice.
        if (block && static_cast<Allocator*>(self)->live.erase(block)) std::free(block);
        return 0;
    }
    static void* AllocateProgram(void* self, uint32_t bytes, void*) {
        auto* a = static_cast<Allocator*>(self);
        // Each call overwrites program, so a second request would discard the first image. The
        // count lets Compile refuse any run that didn't ask exactly once.
        ++a->programs;
        a->program.assign(bytes, 0);
        return a->program.data();
    }
    // Releases whatever the compiler did not give back. In Compile this runs after
    // ScCompilerDestroy on every path.
    ~Allocator() {
        for (void* p : live) std::free(p);
    }
};

uint32_t NoSetting(void*, const char*, uint32_t*) { return 1; }
uint32_t NoService(void*, ...) { return 0; }

using Result = BltIlCompiled;

std::vector<std::string> Disasm(uint32_t kind, const Result& r) {
    InstWordCodecA a;
    InstWordCodecB b;
    InstWordCodecC c;
    InstWordCodecD d;
    // The order of the tests matters: 13 has to be picked out before the >= 11 case takes it. Kind
    // 11 gets codec C, 8 and 10 get B, and the rest below 11, such as 6 and 9, get A.
    const InstWordCodec& codec = kind == 13 ? static_cast<const InstWordCodec&>(d)
                                 : kind >= 11 ? static_cast<const InstWordCodec&>(c)
                                 : kind == 8 || kind == 10 ? static_cast<const InstWordCodec&>(b)
                                                           : static_cast<const InstWordCodec&>(a);
    return DisasmImage(codec, reinterpret_cast<const uint32_t*>(r.Image.data()), r.Image.size() / 4, r.CfBytes);
}

// Runs one compile with a new compiler and a new Allocator, so two calls share no state set up
// here. The token buffer is only borrowed and stays the caller's to free.
Result Compile(uint32_t kind, bool pixel, const IlTokenBuffer& il) {
    Result r;
    r.Written = true;
    Allocator alloc;
    ScCreateInfo info{};
    info.callerWord0 = info.callerWord1 = 0xFFFFFFFFu;
    info.targetKind = kind;
    info.unread10 = 1;
    info.userData = &alloc;
    info.allocate = &Allocator::Allocate;
    info.free = &Allocator::Free;
    info.service0 = &NoSetting;
    info.service1 = info.service2 = info.service3 = info.service4 = info.service5 = &NoService;
    // The program allocator travels in a plain 32-bit word, so its address has to fit in 32 bits.
    info.callerWord2 = uint32_t(reinterpret_cast<uintptr_t>(&Allocator::AllocateProgram));
    static const uint32_t request[3] = {1, 0, 0};
    ScCompiler* h = ScCompilerCreate(&info, request, 0);
    if (h == nullptr || h->context == nullptr) {
        if (h != nullptr) ScCompilerDestroy(h);
        r.Stop = BLT_IL_NO_COMPILE;
        return r;
    }
    ScShaderState state{};
    state.hwParamA = pixel ? 192 : 64;
    state.wavefrontSize = 64;
    ScCompileInput in{};
    in.ilTokens = il.pBegin;
    in.ilByteSize = il.cUsed * 4;
    in.ilTokenCount = il.cUsed;
    in.shaderState = &state;
    std::vector<uint32_t> record(kInfoBytes / 4);
    auto* prefix = reinterpret_cast<ScProgramInfoPrefix*>(record.data());
    prefix->head.recordSize = kInfoBytes;
    const ScResult result = ScCompilerCompile(h, &in, &prefix->head);
    // Must be read before ScCompilerDestroy, because the context belongs to the handle.
    const uint32_t internal = h->context->resultCode;
    ScCompilerDestroy(h);
    // A successful result alone is not enough: there must be one program request, not empty and
    // made of whole 32-bit words, because Disasm reads the image word by word. If the internal
    // code is 0, BLT_IL_NO_COMPILE stands in so that a failure never carries Stop 0.
    if (result != kScOk || alloc.programs != 1 || alloc.program.empty() || alloc.program.size() % 4) {
        r.Stop = internal ? internal : BLT_IL_NO_COMPILE;
        return r;
    }
    r.Image = alloc.program;
    // cfSize counts 8-byte units: a value of 3 gives 24 bytes.
    r.CfBytes = prefix->cfSize * 8;
    return r;
}

// What the compiler answered is checked against the role before it becomes code (vertex programs'
// indexed constant reads have no hardware form yet and vanished without a failure).
bool Has(const std::vector<std::string>& lines, const char* text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// A constant operand: Cn on the first generation, KCn[..] through the constant cache on the others,
// also negated or absolute (-C0.x, |C1.x|: a keyed copy reads its key only that way).
bool ReadsConstant(const std::vector<std::string>& lines) {
    for (const std::string& l : lines)
        for (const char* form : {"C", "KC"})
            for (size_t at = l.find(form); at != std::string::npos; at = l.find(form, at + 1)) {
                const size_t digit = at + std::strlen(form);
                // The character before the match separates operands from other text. In " KC0[3]"
                // the form "C" matches after a K and is refused, then "KC" matches after the space
                // with digit 0 behind it and is accepted. The at > 0 test guards the read of l[at
                // - 1].
                const bool operandStart = at > 0 && std::strchr(" -|", l[at - 1]) != nullptr;
                if (operandStart && digit < l.size() && l[digit] >= '0' && l[digit] <= '9') return true;
            }
    return false;
}

bool ReadsSamples(const BltIlRole& role) {
    return role.Body == BLT_IL_BOX_RESOLVE || role.Body == BLT_IL_WEIGHTED || role.Body == BLT_IL_FILTERED;
}

using Writer = uint32_t (*)(uint32_t, IlTokenBuffer*);
using RoleOf = const BltIlRole* (*)(uint32_t);

struct Family {
    uint32_t number;
    uint32_t kind;
    uint32_t vertexPrograms, pixelPrograms;
    Writer vertex, pixel;
    RoleOf vertexRole, pixelRole;
};

// Writes the IL of program n, compiles it twice and checks the image against its role. If the
// writer returns 0, the result keeps Written false, Stop 0 and an empty Image, which marks an
// entry without IL. Callers should judge success by Image, since CfBytes keeps its value when a
// later check clears the image.
Result CompileEntry(uint32_t kind, bool pixel, Writer write, RoleOf roleOf, uint32_t n) {
    IlTokenBuffer b{};
    Result r;
    if (!bIlBufferInit(&b)) {
        r.Stop = BLT_IL_NO_COMPILE;
        return r;
    }
    if (write(n, &b)) {
        r = Compile(kind, pixel, b);
        // The build's output must not depend on what the process compiled before.
        if (!r.Image.empty() && Compile(kind, pixel, b).Image != r.Image) {
            r.Image.clear();
            r.Stop = BLT_IL_UNSTABLE;
        }
    }
    // Freed only here because both compiles read the tokens.
    EngFreeMem(b.pBegin);
    const BltIlRole* role = roleOf(n);
    // An image with no role to check it against is rejected as well.
    if (!r.Image.empty() && (role == nullptr || !bBltIlImageDoesTheRole(kind, r, *role))) {
        r.Image.clear();
        r.Stop = BLT_IL_WRONG_IMAGE;
    }
    return r;
}

const Family kFamilies[2] = {
    {6, BLT_IL_TARGET_KIND6, BLT_IL_VERTEX_PROGRAMS, BLT_IL_PIXEL_PROGRAMS, &ulBltWriteVertexIl6, &ulBltWritePixelIl6,
     &pBltIlVertexRole6, &pBltIlPixelRole6},
    {8, BLT_IL_TARGET_KIND8, BLT_IL_VERTEX_PROGRAMS8, BLT_IL_PIXEL_PROGRAMS8, &ulBltWriteVertexIl8, &ulBltWritePixelIl8,
     &pBltIlVertexRole8, &pBltIlPixelRole8},
};

const Family* FamilyOf(uint32_t family) {
    for (const Family& f : kFamilies)
        if (f.number == family) return &f;
    return nullptr;
}

}  // namespace

// Searches the disassembly for text that the role implies, so it detects lost parts but doesn't
// prove the program correct. The strings must match the disassembler's spelling; a change there
// would turn good images into BLT_IL_WRONG_IMAGE.
bool bBltIlImageDoesTheRole(uint32_t kind, const BltIlCompiled& r, const BltIlRole& role) {
    const std::vector<std::string> lines = Disasm(kind, r);
    if (!Has(lines, "EXPORT") || Has(lines, "outside")) return false;
    if (!Has(lines, kind == 13 ? "END" : "eop=1")) return false;
    if (role.ConstCount && !ReadsConstant(lines)) return false;
    if (role.Samplers && !Has(lines, "TFETCH")) return false;
    // A role that reads the pixel's samples passes the sample in the coordinate's fourth
    // component: an image whose fetches never read it reads one sample for every tap.
    if (ReadsSamples(role) && !Has(lines, "sselw=3")) return false;
    return true;
}

// An unknown family has 0 entries, so a loop over them does nothing.
uint32_t BltIlEntries(uint32_t family) {
    const Family* f = FamilyOf(family);
    return f ? f->vertexPrograms + f->pixelPrograms : 0;
}

const char* pBltIlEntryLabel(uint32_t family, uint32_t i, char (&buffer)[16]) {
    const Family* f = FamilyOf(family);
    const bool pixel = f && i >= f->vertexPrograms;
    // Pixel numbering restarts at 0: with 5 vertex programs, entry 7 is "PS2". The longest label,
    // two letters and ten digits, fits the 16 characters with its terminator.
    std::snprintf(buffer, sizeof buffer, "%s%u", pixel ? "PS" : "VS", pixel ? i - f->vertexPrograms : i);
    return buffer;
}

BltIlCompiled BltIlCompileEntry(uint32_t family, uint32_t i) {
    const Family* f = FamilyOf(family);
    // An unknown family or an index past the end gives the same default result as an entry without
    // IL.
    if (f == nullptr || i >= f->vertexPrograms + f->pixelPrograms) return {};
    const bool pixel = i >= f->vertexPrograms;
    const uint32_t n = pixel ? i - f->vertexPrograms : i;
    return CompileEntry(f->kind, pixel, pixel ? f->pixel : f->vertex, pixel ? f->pixelRole : f->vertexRole, n);
}
