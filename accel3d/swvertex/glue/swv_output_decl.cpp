// The output declaration of a program link: a front-end declaration object describing the vertices the
// engine writes, so that the chip layer can draw them, with one fetch word per element.
#include <cstring>
#include <utility>

#include "core/cmdbuf.h"
#include "core/device_record.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_shaders.h"
#include "eng/eng.h"
#include "hwl/dispatch.h"
#include "swvertex/swv_compile_state.h"
#include "swvertex/swv_glue.h"

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr DWORD USAGE_POSITION = 0, USAGE_PSIZE = 4, USAGE_TEXCOORD = 5, USAGE_POSITIONT = 9, USAGE_COLOR = 10,
                USAGE_FOG = 11;
constexpr DWORD TYPE_FLOAT1 = 0, TYPE_FLOAT4 = 3, TYPE_COLOR = 4;
constexpr DWORD DECL_FLAGS = 0x410000;
constexpr DWORD MAX_OUTPUT_ELEMENTS = 16;  // the link's register list

using DeclOp = HRESULT(APIENTRY*)(D3dContext*, VsDeclObject*);

struct Element {
  DWORD ulUsage, ulIndex, ulType, ulRegister, ulCode;  // code: the code-word bits it adds
};

DWORD Words(DWORD type) { return type == TYPE_COLOR ? 1 : type + 1; }
DWORD Components(DWORD type) { return type == TYPE_COLOR ? 4 : type + 1; }

// Legacy outputs name their kind in the usage byte.
DWORD LegacyUsage(DWORD kind) {
  static constexpr DWORD kUsage[5] = {USAGE_POSITION, USAGE_PSIZE, USAGE_COLOR, USAGE_TEXCOORD, USAGE_FOG};
  return kind < 5 ? kUsage[kind] : USAGE_TEXCOORD;
}

// The highest component written over the run of entries of one pair gives the float type.
DWORD SizeType(const SwvOutputDecl* map, DWORD count, DWORD k, DWORD usage, DWORD index, bool bV3) {
  DWORD mask = 0;
  for (DWORD i = k; i < count; ++i) {
    const DWORD u = bV3 ? map[i].ucUsage : LegacyUsage(map[i].ucUsage);
    if (u != usage || map[i].ucUsageIndex != index) break;
    mask |= 1u << ((map[i].ulReg >> 22) & 3);
  }
  return mask & 8 ? 3 : mask & 4 ? 2 : mask & 2 ? 1 : 0;
}
DWORD SizeCode(DWORD type) { return type == 3 ? 2 : type == 2 ? 1 : type == 1 ? 0 : 3; }

// Legacy declarations list their elements in the fixed order the chip layer reads them.
DWORD LegacyRank(const Element& e) {
  if (e.ulUsage == USAGE_POSITIONT) return 0;
  if (e.ulUsage == USAGE_PSIZE) return 1;
  if (e.ulUsage == USAGE_COLOR) return 2 + e.ulIndex;
  if (e.ulUsage == USAGE_FOG) return 4;
  return 5 + e.ulIndex;
}

}  // namespace

void vSwvFreeOutputDecl(VsDeclObject* decl, D3dContext* ctx) {
  if (!decl) return;
  // A context still naming the object would draw from freed memory; a submitted draw may still read it.
  if (ctx && ctx->Vs.pCurrentDecl == decl) ctx->Vs.pCurrentDecl = nullptr;
  if (ctx && ctx->pDevice && (decl->ulFlags & VS_FLAG_BUSY) && decl->ulFence)
    ulFenceWait(decl->ulFence, ctx->pDevice, TRUE, 2);
  if (ctx && ctx->pDevice) {
    if (auto destroy = reinterpret_cast<DeclOp>(ctx->pDevice->Hwl.pfnVertexDeclDestroy)) destroy(ctx, decl);
  }
  EngFreeMem(decl);
}

DWORD dSwvBuildVertexFetch(D3dContext* ctx, SwvProgramLink* link, DWORD ulVersionToken, DWORD flExtra) {
  if (!ctx || !link || !link->pRecord) return SWV_ERR_MISSING;
  const SwvProgramRecord* rec = link->pRecord;
  const SwvOutputDecl* map = rec->pOutputMap;
  const DWORD count = map ? rec->ulOutputMapCount : 0;
  const bool bV3 = ((ulVersionToken >> 8) & 0xFF) >= 3;
  // The chip layer keeps its part of the object behind the front end's record, as in the declarations
  // the front end makes.
  const DeviceRecord* device = ctx->pDevice;
  const DWORD cjObject = device && device->Hwl.cjVertexDeclHw > sizeof(VsDeclObject) ? device->Hwl.cjVertexDeclHw
                                                                                      : sizeof(VsDeclObject);
  auto* decl = static_cast<VsDeclObject*>(pSwvAllocRetry(static_cast<SwvPipeline*>(ctx->pSwvPipeline), cjObject));
  if (!decl) return SWV_ERR_NOMEMORY;
  decl->ulFlags = DECL_FLAGS;

  Element el[MAX_OUTPUT_ELEMENTS];
  DWORD n = 0, code = 0, coords = 0, prevUsage = ~0u, prevIndex = ~0u;
  link->flOutputs = 0;
  for (DWORD k = 0; k < count; ++k) {
    const DWORD usage = bV3 ? map[k].ucUsage : LegacyUsage(map[k].ucUsage), index = map[k].ucUsageIndex;
    if (usage == prevUsage && index == prevIndex) continue;
    prevUsage = usage;
    prevIndex = index;
    if (n == MAX_OUTPUT_ELEMENTS) {
      EngFreeMem(decl);
      return SWV_ERR_INVALID;
    }
    Element& e = el[n++];
    e = {usage, index, TYPE_FLOAT1, map[k].ucRegister, 0};
    if (usage == USAGE_POSITION || usage == USAGE_POSITIONT) {
      e = {USAGE_POSITIONT, 0, TYPE_FLOAT4, map[k].ucRegister, 0x004};
    } else if (usage == USAGE_PSIZE) {
      e = {USAGE_PSIZE, 0, TYPE_FLOAT1, map[k].ucRegister, 0x020};
      link->flOutputs |= 3;
    } else {
      link->flOutputs |= 2;
      if (bV3) {
        e.ulType = SizeType(map, count, k, usage, index, true);
        if (usage == USAGE_TEXCOORD && coords < 8) e.ulCode = SizeCode(e.ulType) << (16 + 2 * coords++);
      } else if (usage == USAGE_FOG) {
        e = {USAGE_FOG, 0, TYPE_FLOAT1, map[k].ucRegister, 0x2000};
      } else if (usage == USAGE_COLOR) {
        e = {USAGE_COLOR, index ? 1u : 0u, TYPE_COLOR, map[k].ucRegister, index ? 0x080u : 0x040u};
      } else {
        e.ulUsage = USAGE_TEXCOORD;
        e.ulIndex = index < 7 ? index : 7;
        e.ulType = SizeType(map, count, k, usage, index, false);
      }
    }
  }
  if (!bV3) {
    code |= 0x004;
    // Insertion sort: at most sixteen elements.
    for (DWORD i = 1; i < n; ++i)
      for (DWORD j = i; j > 0 && LegacyRank(el[j]) < LegacyRank(el[j - 1]); --j) std::swap(el[j], el[j - 1]);
    // Outputs folded onto one slot (two colours past index 0, coordinates past 7) give one element, the
    // first; the coordinates then take their slots in order.
    DWORD kept = 0;
    for (DWORD i = 0; i < n; ++i)
      if (kept == 0 || LegacyRank(el[i]) != LegacyRank(el[kept - 1])) el[kept++] = el[i];
    n = kept;
    for (DWORD i = 0; i < n; ++i)
      if (el[i].ulUsage == USAGE_TEXCOORD) el[i].ulCode = SizeCode(el[i].ulType) << (16 + 2 * coords++);
  }
  DWORD words = 0;
  for (DWORD i = 0; i < n; ++i) {
    const Element& e = el[i];
    decl->aElements[i] = {0, static_cast<USHORT>(4 * words), static_cast<BYTE>(e.ulType), 0,
                          static_cast<BYTE>(e.ulUsage), static_cast<BYTE>(e.ulIndex)};
    decl->aulFetch[i] = Words(e.ulType) << 26 | Components(e.ulType) << 21 | (words & 0xFFFF);
    link->abOutputRegs[i] = static_cast<BYTE>(e.ulRegister);
    code |= e.ulCode;
    words += Words(e.ulType);
  }
  decl->ulElementCount = n;
  link->cjOutputStride = 4 * words;
  link->ulTexCoords = coords;
  decl->ulFlags |= flExtra;
  decl->ulFvf = code | coords << 8;
  if (auto create = reinterpret_cast<DeclOp>(ctx->pDevice ? ctx->pDevice->Hwl.pfnVertexDeclCreate : nullptr)) {
    if (create(ctx, decl) != 0) {
      EngFreeMem(decl);
      return SWV_ERR_NOMEMORY;
    }
  }
  link->pOutputDecl = decl;
  return SWV_OK;
}
