/*
 * Compiles a vertex program's IL with one option set, runs the result on the GPU model and sorts
 * the exported values into named outputs. RunOnModel builds an input map from the elements, and
 * the compiled record's input rows then tell it which registers take each lane's values. After the
 * run, the record's output rows tell it which parameter export belongs to which output. A refused
 * compile and a failed run both return early, told apart by `compiled`.
 */
#include "ff_vertex_model_run.h"

#include <cstring>

#include "differential.h"

namespace ffrun {

unsigned OptionSetCount() { return 1 + unsigned(std::size(difftest::kOptionSets)); }
const char* OptionSetName(unsigned set) {
  return set == 0 ? difftest::kDefault.name : difftest::kOptionSets[set - 1].name;
}

// The `set > 0` test comes first because set 0 has no entry in the table.
bool OptionSetLimitsRegisters(unsigned set) { return set > 0 && difftest::kOptionSets[set - 1].gprBudget != 0; }

Result RunOnModel(const std::vector<uint32_t>& il, const float (*constants)[4], unsigned constantCount,
                  const std::vector<Element>& elements, const std::vector<std::vector<std::array<double, 4>>>& values,
                  unsigned kind, unsigned optionSet) {
  Result out;
  // The input map as the layers fill it for a program without tokens: input n is element n.
  ScExportRow8 map[32];
  // Rows past the last element stay all ones, so they cannot pass for usage 0, index 0.
  std::memset(map, 0xFF, sizeof map);
  for (size_t e = 0; e < elements.size() && e < 32; ++e) map[e].kind = elements[e].usage, map[e].reg = elements[e].index;
  const difftest::Options& options = optionSet == 0 ? difftest::kDefault : difftest::kOptionSets[optionSet - 1];
  const difftest::Compiled c = difftest::CompileIl(il, {}, false, kind, options, map);
  if (c.result != kScOk || c.image.empty()) {
    out.code = c.internalCode;
    return out;
  }
  out.compiled = true;
  difftest::Inputs inputs(0x5EEDFF00u + kind);
  for (unsigned n = 0; n < constantCount && n < 256; ++n) {
    std::memcpy(&inputs.alu[n * 4], constants[n], 16);
    for (auto& b : inputs.buffers) std::memcpy(&b[n * 4], constants[n], 16);
  }
  inputs.Upload({}, c);
  // Runs before the lane values are written, so that nothing placed here can replace them.
  inputs.PlaceInputs({}, false, c);
  for (unsigned l = 0; l < kLanes && l < values.size(); ++l)
    for (size_t e = 0; e < elements.size() && e < values[l].size(); ++e)
      for (const ScExportRow8& row : c.inputRows) {
        // Lane 1, row register 2, component 3 lands at (kInputRegisters + 2) * 4 + 3; the range
        // test keeps a write out of the next lane's block.
        if (row.kind != elements[e].usage || row.reg != elements[e].index || row.secondIndex >= difftest::kInputRegisters)
          continue;
        for (unsigned k = 0; k < 4; ++k) {
          const float f = float(values[l][e][k]);
          std::memcpy(&inputs.gprs[(l * difftest::kInputRegisters + row.secondIndex) * 4 + k], &f, 4);
        }
      }
  difftest::Texture texture;
  sim::gpu::ShaderResult r;
  if (!sim::gpu::RunShader(inputs.Run(c, kind, false, &texture), &r)) {
    out.fault = r.fault.text;
    return out;
  }
  auto take = [&](sim::gpu::ExportKind kindOf, ULONG index, Output* o) {
    for (const sim::gpu::ShaderExport& e : r.exports) {
      if (e.kind != kindOf || e.index != index) continue;
      o->present = true;
      for (unsigned l = 0; l < kLanes; ++l) std::memcpy(o->values[l], &e.values[l * 4], 16);
    }
  };
  take(sim::gpu::ExportKind::kPosition, 0, &out.position);
  // The record's output rows name what each parameter carries: a colour (row kind 2), a texture
  // coordinate (6) or the fog.
  for (const ScOutputRow20& row : c.outputRows) {
    out.outputs += " " + std::to_string(row.kind) + ":" + std::to_string(row.reg) + ":" + std::to_string(row.semanticIndex);
    Output* o = row.kind == 2 ? (row.reg == 0 ? &out.diffuse : &out.specular)
                : row.kind == 6 ? (row.reg < 8 ? &out.tex[row.reg] : nullptr)
                                : &out.fog;
    // The export is found by semanticIndex, not by reg: a row 6:1:3 copies parameter 3 into
    // tex[1]. Without a matching export `present` stays false.
    if (o) take(sim::gpu::ExportKind::kParameter, row.semanticIndex, o);
  }
  return out;
}

}  // namespace ffrun
