// Build-time step: every blit program's IL compiled on its family's target, the code of each entry
// written as a source the family's program table includes. An entry whose compile stops keeps its
// placeholder and the generated table says with which code; the sizes stay the tables' own, so the
// table files check the fit themselves. Prints one line per entry.
//   blt_il_compile <family-6 output> <family-8 output>
#include <cstdio>
#include <cstring>
#include <string>

#include "blt_il_compile.h"

namespace {

const char* Reason(uint32_t stop) {
    switch (stop) {
        case BLT_IL_WRONG_IMAGE: return "the image lost part of the program";
        case BLT_IL_UNSTABLE: return "two compiles gave different images";
        case BLT_IL_NO_COMPILE: return "no compile";
        default: return "the compile stopped";
    }
}

bool WriteFamily(uint32_t family, uint32_t kind, const char* path) {
    std::string text, rows;
    char line[160];
    std::snprintf(line, sizeof line,
                  "// Generated at build time by blt_il_compile: family %u's blit programs compiled on target "
                  "kind %u.\n// Do not edit.\n",
                  family, kind);
    text += line;
    const uint32_t total = BltIlEntries(family);
    uint32_t whole = 0;
    for (uint32_t i = 0; i < total; ++i) {
        const BltIlCompiled r = BltIlCompileEntry(family, i);
        char label[16];
        pBltIlEntryLabel(family, i, label);
        if (!r.Image.empty()) {
            ++whole;
            std::snprintf(line, sizeof line, "constexpr uint32_t kBltCompiledWords%u_%u[] = {", family, i);
            text += line;
            for (size_t k = 0; k < r.Image.size(); k += 4) {
                uint32_t w;
                std::memcpy(&w, r.Image.data() + k, 4);
                std::snprintf(line, sizeof line, "%s0x%08X", k == 0 ? "\n    " : k % 32 ? ", " : ",\n    ", w);
                text += line;
            }
            text += "};\n";
            std::snprintf(line, sizeof line, "    {kBltCompiledWords%u_%u, %zu, 0},  // %s\n", family, i,
                          r.Image.size(), label);
            std::printf("family %u %s: compiled, %zu bytes\n", family, label, r.Image.size());
        } else if (r.Written) {
            std::snprintf(line, sizeof line, "    {nullptr, 0, 0x%X},  // %s: %s\n", r.Stop, label, Reason(r.Stop));
            std::printf("family %u %s: placeholder, code 0x%X (%s)\n", family, label, r.Stop, Reason(r.Stop));
        } else {
            std::snprintf(line, sizeof line, "    {nullptr, 0, 0},  // %s: no IL\n", label);
            std::printf("family %u %s: placeholder, no IL\n", family, label);
        }
        rows += line;
    }
    std::snprintf(line, sizeof line, "constexpr BltCompiledProgram kBltCompiled%u[%u] = {\n", family, total);
    text += line;
    text += rows;
    text += "};\n";
    std::printf("family %u: %u of %u programs compiled on kind %u\n", family, whole, total, kind);

    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "blt_il_compile: cannot write %s\n", path);
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: blt_il_compile <family-6 output> <family-8 output>\n");
        return 2;
    }
    return WriteFamily(6, BLT_IL_TARGET_KIND6, argv[1]) && WriteFamily(8, BLT_IL_TARGET_KIND8, argv[2]) ? 0 : 1;
}
