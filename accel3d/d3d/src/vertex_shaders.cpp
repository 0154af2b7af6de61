// Vertex shader and declaration objects: the two handle tables, declarations from elements, from the
// older token generation and from FVF codes, shader functions with their token scan and constant
// definitions, setting and linking, and the constant store shared with the pixel shaders.
#include <algorithm>
#include <cstring>

#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "core/hash_cache.h"
#include "core/surf_record.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "d3d_shader_scan.h"
#include "ddi/d3d_shader_tokens.h"
#include "il/il_fixed_vertex.h"
#include "swvertex/swv_glue.h"

namespace {

// Width of the content cache's key in dwords: the element array at full length, so short
// declarations are padded with zeros. At 8 bytes an element, 128 dwords hold 64 elements.
constexpr ULONG kDeclKeyDwords = VS_MAX_ELEMENTS * sizeof(VsElement) / 4;  // 128
constexpr ULONG kDeclCacheLog2 = 9;
// Largest hole, in dwords, between two linked elements of one stream that shader linking still
// leaves inside a single fetch group.
constexpr ULONG kDefaultFetchGap = 15;
constexpr ULONG kDirtyAProgram = 0x8000;
constexpr ULONG kDirtyADecl = 0x10000;
constexpr ULONG kDirtyALink = 0x10000000;
constexpr ULONG kDirtyAFloatConst = 0x400000;
constexpr ULONG kDirtyAProgramChanged = 0x14763B;
// Indexed by constant class: 0 float, 1 int, 2 bool. While a class's bit is set its range list
// accumulates; once the bit has been cleared, the next set starts the list afresh.
constexpr ULONG kDirtyAClassBit[3] = {0x400000, 0x800000, 0x1000000};
constexpr ULONG kDirtyBPixelShader = 0x40000;
constexpr ULONG kViShaderChanged = 0x400;
// Upper half of the handle given to register buffers in kernel memory; the low 16 bits come from
// the buffer's address.
constexpr ULONG kPvsPseudoHandle = 0x4D560000;
constexpr ULONG kPvsAlignment = 4096;

// Declaration types: size in dwords, component count.
constexpr BYTE kTypeDwords[18] = {1, 2, 3, 4, 1, 1, 1, 2, 1, 1, 2, 1, 2, 1, 1, 1, 2, 0};
// Both type tables end with a zero entry, so an unused element takes no room and supplies no
// components. Callers map type codes of 18 and above to the unused type before indexing.
constexpr BYTE kTypeComponents[18] = {1, 2, 3, 4, 4, 4, 2, 4, 4, 2, 4, 2, 4, 3, 3, 2, 4, 0};

D3dVsState& Vs(D3dContext* ctx) { return ctx->Vs; }

// Yields the address of a handle's slot for writing. Creation paths call it before they free
// anything and report a null answer as E_OUTOFMEMORY.
PVOID* ppSlot(GrowArray* table, ULONG handle) { return static_cast<PVOID*>(pD3dHandleSlot(handle, table)); }
// Read-only lookup that leaves the table's size alone. Handle 0 and handles past the capacity read
// as empty, so callers need a single null test.
PVOID pEntry(const GrowArray& table, ULONG handle) {
  if (handle == 0 || handle >= table.ulCapacity) return nullptr;
  return static_cast<PVOID*>(table.pData)[handle];
}
void vClearEntry(GrowArray* table, ULONG handle) {
  if (handle < table->ulCapacity) static_cast<PVOID*>(table->pData)[handle] = nullptr;
}

// Copies through memcpy because records in the command stream need not start on a dword boundary.
ULONG ulRead(const BYTE* p, ULONG offset = 0) {
  ULONG v;
  std::memcpy(&v, p + offset, 4);
  return v;
}

ULONG ulSupportedVsVersion(const D3dContext* ctx) { return ctx->pDevice->D3d.Caps.VertexShaderVersion; }

// Blocks until the hardware has passed the object's fence, so that its memory can go. Objects
// without the busy flag skip the wait.
void vWaitIdle(D3dContext* ctx, ULONG flags, ULONG fence) {
  if (flags & VS_FLAG_BUSY) ulFenceWait(fence, ctx->pDevice, TRUE, 2);  // flag 2: wait for the stamp
}

// ---- the hardware layer's shader slots (62-65), each tested for presence ----

using PFN_VS_OP = HRESULT(APIENTRY*)(D3dContext* context, VsObject* shader);
using PFN_DECL_OP = HRESULT(APIENTRY*)(D3dContext* context, VsDeclObject* declaration);

// A layer without this slot counts as success, so creation goes on with the front end's object
// alone.
HRESULT dLayerShaderCreate(D3dContext* ctx, VsObject* vs) {
  auto create = pfnHwlSlot<PFN_VS_OP>(ctx->pDevice, HWL_SLOT_VERTEX_SHADER_CREATE);
  return create ? create(ctx, vs) : S_OK;
}
HRESULT dLayerShaderDestroy(D3dContext* ctx, VsObject* vs) {
  auto destroy = pfnHwlSlot<PFN_VS_OP>(ctx->pDevice, HWL_SLOT_VERTEX_SHADER_DESTROY);
  return destroy ? destroy(ctx, vs) : S_OK;
}
HRESULT dLayerDeclCreate(D3dContext* ctx, VsDeclObject* d) {
  auto create = pfnHwlSlot<PFN_DECL_OP>(ctx->pDevice, HWL_SLOT_VERTEX_DECL_CREATE);
  return create ? create(ctx, d) : S_OK;
}
// The layer's declaration destruction drops the declaration's fixed-function programs; without the
// slot the front end drops them itself, so no program outlives its declaration.
HRESULT dLayerDeclDestroy(D3dContext* ctx, VsDeclObject* d) {
  auto destroy = pfnHwlSlot<PFN_DECL_OP>(ctx->pDevice, HWL_SLOT_VERTEX_DECL_DESTROY);
  if (destroy) return destroy(ctx, d);
  vFfClearShaderCache(ctx, d);
  return S_OK;
}

// ---- declarations ----

void vDeclKey(const VsDeclObject* decl, ULONG* key) {
  // Unused tail elements must be zero: creation builds its key from a zeroed buffer too, and
  // removal finds the entry only if both keys match byte for byte.
  std::memset(key, 0, kDeclKeyDwords * 4);
  std::memcpy(key, decl->aElements, decl->ulElementCount * sizeof(VsElement));
}

// Derives flags, fetch words and the usage map from the finished element array. It must run after
// ulElementCount and aElements are filled and before the engine or the layer sees the declaration.
void vVsDeclFinish(VsDeclObject* d) {
  // A serial no shader normally carries, so the first link always runs. Zero would not do, because
  // it stands for linking without a shader.
  d->ulLinkedSerial = 0xFFFFFFFF;
  std::memset(d->aulPerSet, 0, sizeof(d->aulPerSet));
  for (ULONG i = 0; i < d->ulElementCount; ++i) {
    const VsElement& e = d->aElements[i];
    if (e.bMethod == 5) {
      d->ulFlags |= VSD_FLAG_METHOD5;
    } else if (e.bMethod == 6) {
      d->ulFlags |= VSD_FLAG_METHOD6;
    } else if (e.bMethod == 0) {
      // Type codes outside the 18-entry tables are treated as unused, which keeps the two lookups
      // below in range.
      const ULONG t = e.bType < 18 ? e.bType : VS_TYPE_UNUSED;
      // Packs size in dwords from bit 26, component count from bit 21 and the dword offset in the
      // low 16 bits. Three floats at byte offset 12 give 3 << 26 | 3 << 21 | 3, which is
      // 0x0C600003.
      d->aulFetch[i] = (ULONG{kTypeDwords[t]} << 26) | (ULONG{kTypeComponents[t]} << 21) | ((e.usOffset / 4u) & 0xFFFF);
      if (e.bUsage == VS_USAGE_POSITIONT && e.bUsageIndex == 0) d->ulFlags |= VSD_FLAG_PRETRANSFORMED;
      if (e.bUsage == VS_USAGE_TESSFACTOR) d->ulFlags |= VSD_FLAG_TESSFACTOR;
    }
  }
  vIlMapDeclUsages(d->aulPerSet, d->aulUsageMap, d);
}

// The hardware layer may ask for a larger object than the front end's own structure; the larger
// size wins. The memory is zeroed, so flags, links and fetch words start empty.
VsDeclObject* pDeclAlloc(D3dContext* ctx) {
  const ULONG bytes = std::max<ULONG>(Vs(ctx).cjDeclObject, sizeof(VsDeclObject));
  return static_cast<VsDeclObject*>(EngAllocMem(FL_ZERO_MEMORY, bytes, D3D_TAG));
}
PVOID pShaderAlloc(D3dContext* ctx) {
  const ULONG bytes = std::max<ULONG>(Vs(ctx).cjShaderObject, sizeof(VsObject));
  return EngAllocMem(FL_ZERO_MEMORY, bytes, D3D_TAG);
}

// The last reference to a declaration goes: engine copy, layer part, cache entry, memory. Answers
// the layer's result.
HRESULT dDeclFree(D3dContext* ctx, VsDeclObject* d) {
  // The current pointer has to go before the memory does, or the next link or set would read a
  // freed declaration.
  if (Vs(ctx).pCurrentDecl == d) Vs(ctx).pCurrentDecl = nullptr;
  vWaitIdle(ctx, d->ulFlags, d->ulFence);
  dSwvDeleteDeclaration(ctx, d);
  const HRESULT hr = dLayerDeclDestroy(ctx, d);
  // The key is rebuilt from the elements, so the entry must be removed while the object is still
  // intact. This cache has no eviction callback, which is why the memory is freed separately
  // below.
  if ((d->ulFlags & VSD_FLAG_CONTENT_CACHED) && Vs(ctx).pDeclCache) {
    ULONG key[kDeclKeyDwords];
    vDeclKey(d, key);
    vHashCacheRemove(key, Vs(ctx).pDeclCache, ctx->pDevice);
  }
  EngFreeMem(d);
  return hr;
}

// Drops one reference; E_INVALIDARG for an empty slot, else the layer's result when it was the last.
HRESULT dDeclRelease(D3dContext* ctx, ULONG handle) {
  auto* d = static_cast<VsDeclObject*>(pEntry(Vs(ctx).Decls, handle));
  if (!d) return E_INVALIDARG;
  HRESULT hr = S_OK;
  // Handles created with equal elements share one object, and each holds one reference. Deleting
  // one of two such handles takes the count from 2 to 1 and leaves the object to the other.
  if (--d->ulRefCount == 0) hr = dDeclFree(ctx, d);
  // The slot empties even when the object lives on, since this handle's reference is spent.
  vClearEntry(&Vs(ctx).Decls, handle);
  return hr;
}

// Eviction callback of the FVF cache, with the context as its user pointer. It frees the
// declaration, so a caller that removes an entry must not free or touch the object afterwards.
void vFvfCacheEvict(PVOID, PVOID user, PVOID value) {
  auto* ctx = static_cast<D3dContext*>(user);
  auto* d = static_cast<VsDeclObject*>(value);
  if (Vs(ctx).pCurrentDecl == d) Vs(ctx).pCurrentDecl = nullptr;
  dSwvDeleteDeclaration(ctx, d);
  dLayerDeclDestroy(ctx, d);
  EngFreeMem(d);
}

// Older declaration tokens: streams, elements with their input registers, constants.
struct DeclParse {
  ULONG ulElements = 0;
  ULONG ulPrologueBytes = 0;
  ULONG aulRegister[VS_MAX_ELEMENTS] = {};
};

// Walks the tokens by their top three bits until the end token or the count. Besides the elements
// it collects constant definitions in the scratch and adds up the bytes that the same data will
// take as shader instructions, which sizes the combined token copy later.
HRESULT dVsdDeclParse(const ULONG* tokens, ULONG count, VsDeclObject* d, ShaderDefScratch* scratch, DeclParse* out) {
  ULONG stream = 0, offset = 0;
  for (ULONG i = 0; i < count;) {
    const ULONG t = tokens[i];
    if (t == 0xFFFFFFFF) break;
    switch (t >> 29) {
      case 1:
        // Selecting a stream restarts the running offset, so element offsets count from the start
        // of that stream's vertex.
        stream = t & 0xF;
        offset = 0;
        ++i;
        break;
      case 2: {
        ++i;
        // A skip token moves the offset by 0 to 15 dwords without producing an element.
        if (t & 0x10000000) {
          offset += (t >> 16) & 0xF;
          break;
        }
        if (out->ulElements >= VS_MAX_ELEMENTS) return D3DERR_INVALIDCALL;
        VsElement& e = d->aElements[out->ulElements];
        // Bit 19 marks an element without stream data. It keeps its register and usage but takes
        // the unused type and does not advance the offset.
        const ULONG type = (t & 0x80000) ? VS_TYPE_UNUSED : (t >> 16) & 0x7;
        const ULONG reg = t & 0x1F;
        static constexpr BYTE kAdvance[8] = {1, 2, 3, 4, 1, 1, 1, 2};
        e.usStream = static_cast<USHORT>(stream);
        e.usOffset = static_cast<USHORT>(offset * 4);
        e.bMethod = 0;
        e.bType = static_cast<BYTE>(type);
        BYTE usage = 5, index = 8;
        // Older declarations name input registers instead of usages, so the fixed register order
        // is translated here. Registers 7 to 14 become usage 5 with index 0 to 7: register 9, for
        // example, gives usage 5, index 2. Registers above 16 have no counterpart and end up with
        // the unused type.
        if (reg <= 16) {
          static constexpr BYTE kUsage[17] = {0, 1, 2, 3, 4, 10, 10, 5, 5, 5, 5, 5, 5, 5, 5, 0, 3};
          usage = kUsage[reg];
          index = (reg == 6 || reg == 15 || reg == 16) ? 1 : (reg >= 7 && reg <= 14) ? static_cast<BYTE>(reg - 7) : 0;
          // The index of register 1 carries its size: three floats (type 2, 3 dwords) give index
          // 2, one float gives index 0.
          if (reg == 1) index = static_cast<BYTE>(type < 17 ? kTypeDwords[type] - 1 : 0);
        } else {
          e.bType = VS_TYPE_UNUSED;
        }
        e.bUsage = usage;
        e.bUsageIndex = index;
        d->aLink[out->ulElements].ulLink = (reg & 0x1F) << VS_LINK_REGISTER_SHIFT;
        // The register is kept apart from the element because the token copy must declare the same
        // register that the function's instructions read.
        out->aulRegister[out->ulElements] = reg;
        offset += type < 8 ? kAdvance[type] : 0;
        out->ulElements++;
        // Three dwords, the length of the declaration instruction that vVsBuildTokenCopy writes
        // per element.
        out->ulPrologueBytes += 12;
        break;
      }
      case 4: {
        const ULONG run = (t >> 25) & 0xF, first = t & 0x7F;
        ++i;
        // Each constant takes four dwords. The sum is formed in 64 bits and checked before the
        // loop reads any values, so a run that reaches past the token array is refused whole.
        if (ULONGLONG{i} + ULONGLONG{run} * 4 > count) return D3DERR_INVALIDCALL;
        for (ULONG r = 0; r < run; ++r, i += 4) {
          if (first + r >= VS_FLOAT_REGS) return D3DERR_INVALIDCALL;
          // Six dwords per defined register, counted at its first definition. A register defined
          // twice still yields one def instruction in the copy, so counting it again would make
          // the size wrong.
          if (!scratch->Float[first + r].bPresent) out->ulPrologueBytes += 24;
          vScratchEnter(scratch->Float, first + r, &scratch->ulFloat, &tokens[i]);
        }
        break;
      }
      case 5: {
        // The token states how many dwords follow it, and they are stepped over together with it.
        // The bound is tested first so that i cannot pass count.
        const ULONG skip = (t >> 24) & 0x1F;
        if (ULONGLONG{i} + 1 + skip > count) return D3DERR_INVALIDCALL;
        i += 1 + skip;
        break;
      }
      default: ++i;
    }
  }
  // Set once parsing has succeeded; on the error returns above the count stays 0, whatever
  // elements were already written.
  d->ulElementCount = out->ulElements;
  return S_OK;
}

// FVF declarations: elements by the code's rules, all on stream 0.
void vFvfDeclBuildElements(D3dContext* ctx, VsDeclObject* d, ULONG fvf) {
  ULONG n = 0, offset = 0;
  // Appends one element at the running offset and then moves the offset by the type's size. The
  // order of the calls below is therefore the order of the fields in the vertex.
  auto add = [&](BYTE type, BYTE usage, BYTE index) {
    VsElement& e = d->aElements[n++];
    e.usStream = 0;
    e.usOffset = static_cast<USHORT>(offset * 4);
    e.bType = type;
    e.bMethod = 0;
    e.bUsage = usage;
    e.bUsageIndex = index;
    offset += kTypeDwords[type];
  };
  const ULONG position = fvf & 0x400E;
  add(position == 0x4 || position == 0x4002 ? 3 : 2, VS_USAGE_POSITION, 0);  // 0x4002: four floats, not transformed
  if (position == 0x4) d->ulFlags |= VSD_FLAG_PRETRANSFORMED;
  const bool indexed = ulGetRenderState(ctx, 167) == 1;
  ULONG weights = 0;
  switch (position) {
    case 0x6: weights = 1; break;
    case 0x8: weights = 2; break;
    case 0xA: weights = 3; break;
    case 0xC: weights = 4; break;
    case 0xE: weights = indexed ? 5 : 0; break;
    default: break;
  }
  if (weights) {
    // With indexed blending the last weight's dword holds the indices. Position code 0xA has three
    // such dwords: indexed, they become a two-float weight (type 1) and one dword of indices;
    // otherwise one three-float weight (type 2).
    const ULONG plain = indexed ? weights - 1 : weights;
    if (plain) add(static_cast<BYTE>(plain - 1), VS_USAGE_BLENDWEIGHT, 0);
    if (indexed) add(5, VS_USAGE_BLENDINDICES, 0);
  }
  const bool older = ctx->ulInterfaceVersion <= 3;
  if ((fvf & 0x20) && older) offset += 1;  // the point size is skipped, before the normal
  if (fvf & 0x10) add(2, VS_USAGE_NORMAL, 0);
  if ((fvf & 0x20) && !older) add(0, VS_USAGE_PSIZE, 0);
  if (fvf & 0x40) add(4, VS_USAGE_COLOR, 0);
  if (fvf & 0x80) add(4, VS_USAGE_COLOR, 1);
  if (fvf & 0x2000) add(0, VS_USAGE_FOG, 0);
  // Maps the two-bit size code of a texture coordinate set to a float type: code 0 is two floats,
  // 1 three, 2 four and 3 a single float.
  static constexpr BYTE kSetType[4] = {1, 2, 3, 0};
  // The field can say up to 15, but size codes exist for eight sets in bits 16 to 31, so the count
  // is capped at 8.
  const ULONG sets = std::min<ULONG>((fvf >> 8) & 0xF, 8);
  for (ULONG i = 0; i < sets; ++i) add(kSetType[(fvf >> (16 + 2 * i)) & 3], VS_USAGE_TEXCOORD, static_cast<BYTE>(i));
  d->ulElementCount = n;
}

VsDeclObject* pFvfDeclCreate(D3dContext* ctx, ULONG fvf) {
  VsDeclObject* d = pDeclAlloc(ctx);
  if (!d) return nullptr;
  // For these declarations the FVF code is both the handle and the cache key; they have no slot in
  // the declaration table.
  d->ulHandle = d->ulFvf = fvf;
  d->ulFlags = VSD_FLAG_APPLICATION | VSD_FLAG_FVF;
  d->ulRefCount = 1;
  vFvfDeclBuildElements(ctx, d, fvf);
  vVsDeclFinish(d);
  // Until the insertion succeeds the object belongs to this function and is freed directly. From
  // then on the cache owns it, and it has to leave through the cache's removal.
  if (dHashCacheInsert(ctx->pDevice, Vs(ctx).pFvfCache, d, &fvf) != S_OK) {
    EngFreeMem(d);
    return nullptr;
  }
  if (dSwvCreateDeclaration(ctx, d) != S_OK) {
    vHashCacheRemove(&fvf, Vs(ctx).pFvfCache, ctx->pDevice);  // the callback frees it
    return nullptr;
  }
  dLayerDeclCreate(ctx, d);  // its result is not the set operation's
  return d;
}

VsDeclObject* pVsDeclForFvf(D3dContext* ctx, ULONG fvf) {
  VsDeclObject* d = Vs(ctx).pCurrentDecl;
  // Setting the same format again is answered from the current declaration without a cache lookup.
  // The FVF flag is tested as well, since ulFvf has a meaning only on declarations built from a
  // code.
  if (!(d && (d->ulFlags & VSD_FLAG_FVF) && d->ulFvf == fvf)) {
    d = Vs(ctx).pFvfCache ? static_cast<VsDeclObject*>(pHashCacheFind(&fvf, Vs(ctx).pFvfCache, ctx->pDevice)) : nullptr;
    if (!d && Vs(ctx).pFvfCache) d = pFvfDeclCreate(ctx, fvf);
  }
  // Both sizes are refreshed on every path, including a cache hit and a failed creation.
  Vs(ctx).aulFvfVertexSize[0] = Vs(ctx).aulFvfVertexSize[1] = ulFvfVertexSize(fvf);
  return d;
}

// ---- shader functions ----

HRESULT dVsBuildConstDefs(D3dContext* ctx, ShaderDefScratch* s, ConstDefs* defs) {
  const VsConstClass* classes = Vs(ctx).pConsts;
  // A context without constant classes gets limits of 0, as does a class the context did not
  // enable.
  const ULONG limits[3] = {classes ? classes[0].ulRegisters : 0, classes ? classes[1].ulRegisters : 0,
                           classes ? classes[2].ulRegisters : 0};
  return dShaderBuildConstDefs(s, limits, defs);
}

// Frees the object and the two arrays it owns. It tells neither the engine nor the layer, so it
// suits objects they do not know or have already let go.
void vFreeShader(VsObject* vs) {
  if (vs->pulTokens) EngFreeMem(vs->pulTokens);
  if (vs->Defs.pRanges) EngFreeMem(vs->Defs.pRanges);
  EngFreeMem(vs);
}

// Scans a token copy and builds its definition list; the object keeps what the scan found.
HRESULT dVsScanAndDefine(D3dContext* ctx, VsObject* vs, ShaderDefScratch* scratch) {
  // On failure the object is left partly filled for the caller to free; nothing is undone here.
  HRESULT hr = dVsTokenScan(vs, scratch);
  if (hr != S_OK) return hr;
  return dVsBuildConstDefs(ctx, scratch, &vs->Defs);
}

// Token copy of a combined shader: version, per element its declaration, per float definition of the
// declaration its def instruction, then the function tokens after the version.
void vVsBuildTokenCopy(ULONG* out, const ULONG* function, ULONG functionTokens, const VsDeclObject* d,
                       const DeclParse& parse, const ShaderDefScratch& scratch) {
  // The caller must provide funcBytes + ulPrologueBytes. One version dword, three per element, six
  // per definition and the remaining function tokens fill exactly that: with two elements, one
  // definition and 10 function tokens, 1 + 6 + 6 + 9 = 22 dwords.
  ULONG n = 0;
  out[n++] = function[0];
  for (ULONG i = 0; i < d->ulElementCount; ++i) {
    const VsElement& e = d->aElements[i];
    out[n++] = 0x0200001F;
    out[n++] = ((0x0800u | e.bUsageIndex) << 16) | e.bUsage;
    out[n++] = 0x180F0000 | parse.aulRegister[i];
  }
  for (ULONG r = 0; r < VS_FLOAT_REGS; ++r) {
    if (!scratch.Float[r].bPresent) continue;
    out[n++] = 0x05000051;
    out[n++] = 0x280F0000 | r;
    std::memcpy(&out[n], scratch.Float[r].pValues, 16);
    n += 4;
  }
  // Starts at function[1] because the version token already stands at the head of the copy.
  std::memcpy(&out[n], function + 1, (functionTokens - 1) * 4);
}

void vApplyConstDefs(D3dContext* ctx, const ConstDefs& defs) {
  // Definitions go through the ordinary setters, so the shadow, the range lists, the dirty bits
  // and the software engine see them just as they see values the application sets.
  for (ULONG i = 0; i < defs.ulRangeCount; ++i) {
    const ConstRange& r = defs.pRanges[i];
    switch (r.usKind) {
      case CONST_KIND_FLOAT: vVsSetFloatConstants(ctx, r.usFirst, r.usCount, r.pValues); break;
      case CONST_KIND_INT: vVsSetIntConstants(ctx, r.usFirst, r.usCount, r.pValues); break;
      case CONST_KIND_BOOL: vVsSetBoolConstants(ctx, r.usFirst, r.usCount, r.pValues); break;
      default: break;
    }
  }
}

// An announced shader goes: after its fence, the layer's part, the engine's copy, the memory.
HRESULT dShaderRelease(D3dContext* ctx, VsObject* vs) {
  // Dropped first so that program selection cannot compare against, or go on using, a freed
  // object.
  if (Vs(ctx).pCurrentProgram == vs) Vs(ctx).pCurrentProgram = nullptr;
  vWaitIdle(ctx, vs->ulFlags, vs->ulFence);
  const HRESULT layer = dLayerShaderDestroy(ctx, vs);
  const HRESULT swv = dSwvDeleteVertexShader(ctx, vs);
  vFreeShader(vs);
  // Both destructions run whatever the other answers. An engine failure outranks the layer's
  // result.
  return swv == S_OK ? layer : D3DERR_DRIVERINTERNALERROR;
}

HRESULT dVsDeleteFunctionObject(D3dContext* ctx, ULONG handle) {
  D3dVsState& v = Vs(ctx);
  ctx->ulDirtyA |= kDirtyAProgram;
  auto* vs = static_cast<VsObject*>(pEntry(v.Shaders, handle));
  if (!vs) return E_INVALIDARG;
  // Deleting the shader in effect falls back to handle 0, which selects the fixed-function path,
  // and marks the vertex input so that it is built again.
  if (v.ulEffectiveHandle == handle) {
    v.ulEffectiveHandle = 0;
    v.pCurrentProgram = nullptr;
    ctx->ulVertexInputDirty |= kViShaderChanged;
  }
  // The slot is emptied before the object is released, so a lookup during the release does not
  // find it.
  vClearEntry(&v.Shaders, handle);
  return dShaderRelease(ctx, vs);
}

// A create under a live handle frees what the slot held first, as the surface handle table does.
void vFreeOldShader(D3dContext* ctx, ULONG handle) {
  if (pEntry(Vs(ctx).Shaders, handle)) dVsDeleteFunctionObject(ctx, handle);
}
void vFreeOldDecl(D3dContext* ctx, ULONG handle) {
  if (pEntry(Vs(ctx).Decls, handle)) dDeclRelease(ctx, handle);
}

// Bundles one class for the shared store. The count and the highest register are passed as
// pointers into the class record, so the store updates them in place. Floats and ints take 16
// bytes a register, bools 4.
ConstStoreDesc Desc(D3dContext* ctx, ULONG cls) {
  VsConstClass& c = Vs(ctx).pConsts[cls];
  static constexpr ULONG kLimit[3] = {CONST_MAX_FLOAT_RANGES, CONST_MAX_OTHER_RANGES, CONST_MAX_OTHER_RANGES};
  static constexpr ULONG kBytes[3] = {16, 16, 4};
  return {c.aRanges, &c.ulRangeCount, kLimit[cls], static_cast<BYTE*>(ctx->apVsConstShadow[cls]), &c.ulHighest,
          c.ulRegisters, kBytes[cls]};
}

void vVsSetConstants(D3dContext* ctx, ULONG cls, ULONG first, ULONG count, const BYTE* values) {
  vStatsMarkChange(ctx, STATS_MARK_VS_CONSTANTS);
  D3dVsState& v = Vs(ctx);
  // Without the class's shadow there is nowhere to keep the values, so the call is dropped. This
  // is the normal case for ints and bools on older interfaces or shader versions.
  if (!v.pConsts || !ctx->apVsConstShadow[cls]) return;
  const ULONG regs = v.pConsts[cls].ulRegisters;
  if (first > regs) return;
  // Clamps to the register file: with 16 registers, first 14 and count 5, two registers are
  // written. The test above keeps the subtraction from wrapping.
  count = std::min(count, regs - first);
  if (cls == 0 && count == 0) return;
  // A clear dirty bit means that the ranges recorded so far are no longer pending, so the list
  // starts again. It has to happen before the store appends to it.
  if (!(ctx->ulDirtyA & kDirtyAClassBit[cls])) v.pConsts[cls].ulRangeCount = 0;
  static constexpr USHORT kKind[3] = {CONST_KIND_FLOAT, CONST_KIND_INT, CONST_KIND_BOOL};
  ConstStoreDesc desc = Desc(ctx, cls);
  if (cls == 0) {
    // Floats keep a second list for the upload, separate from the class's own ranges; the other
    // classes leave these two pointers unset.
    desc.paulUploadRanges = ctx->Consts.aulVertexRange;
    desc.pulUploadRangeCount = &ctx->Consts.ulVertexRangeCount;
  }
  // S_FALSE says the values equal the shadow. Leaving here spares the engine call and, above all,
  // does not raise the dirty bit.
  if (dConstStoreUpdate(&desc, first, ctx, kKind[cls], count, values) != S_OK) return;
  switch (cls) {
    case 0: vSwvNoteFloatConstants(ctx, first, count); break;
    case 1: dSwvSetIntConstants(first, ctx, count, values); break;
    default: dSwvSetBoolConstants(first, ctx, count, values); break;
  }
  ctx->ulDirtyA |= kDirtyAClassBit[cls];
}

}  // namespace

// ---- the shared constant store ----

namespace {

// The layers upload what this list names and then empty it; a full list uploads the whole class.
void vUploadRangeAdd(ULONG (*ranges)[2], ULONG* count, ULONG first, ULONG end, ULONG registers) {
  ULONG& n = *count;
  for (ULONG i = 0; i < std::min(n, D3D_CONST_RANGES); ++i) {
    const ULONG rEnd = ranges[i][0] + ranges[i][1];
    // Only ranges that lie wholly apart are passed over; touching ones merge. With 4 to 8
    // recorded, a set of 8 to 10 grows it to start 4, count 6. The merged range is not joined with
    // later entries, so entries may overlap.
    if (first > rEnd || end < ranges[i][0]) continue;
    const ULONG lo = std::min(first, ranges[i][0]), hi = std::max(end, rEnd);
    ranges[i][0] = lo, ranges[i][1] = hi - lo;
    return;
  }
  if (n >= D3D_CONST_RANGES) {
    // A full list collapses into one entry that covers the whole register file, which includes
    // whatever the dropped entries named.
    ranges[0][0] = 0, ranges[0][1] = registers;
    n = 1;
  } else {
    ranges[n][0] = first, ranges[n][1] = end - first;
    ++n;
  }
}

}  // namespace

// Copies values into the shadow and records which registers changed. Answers S_OK for a write and
// also for an empty or out-of-range request, and S_FALSE when comparison is on and nothing
// differs.
HRESULT dConstStoreUpdate(ConstStoreDesc* desc, ULONG first, D3dContext* ctx, USHORT kind, ULONG count,
                          const BYTE* values) {
  if (first >= desc->ulRegisters || count == 0) return S_OK;
  count = std::min(count, desc->ulRegisters - first);
  // Raised before the comparison, so it covers registers that were set to the value they already
  // had. It is an end, not an index: registers 4 to 7 give 8.
  if (desc->pulHighest) *desc->pulHighest = std::max(*desc->pulHighest, first + count);
  const ULONG bytes = desc->ulBytesPerRegister;
  BYTE* shadow = desc->pShadow + static_cast<size_t>(first) * bytes;
  // Comparison trims only the leading registers that match. Setting registers 10 to 13 when 10 and
  // 11 are unchanged writes 12 and 13; equal registers after the first difference are still
  // written.
  if (ulD3dSetting(ctx->pDevice, SET_ConstantCompareEnable)) {
    ULONG same = 0;
    while (same < count && std::memcmp(shadow + same * bytes, values + same * bytes, bytes) == 0) ++same;
    if (same == count) return S_FALSE;
    first += same;
    count -= same;
    shadow += same * bytes;
    values += same * bytes;
  }
  std::memcpy(shadow, values, static_cast<size_t>(count) * bytes);
  // Taken after the trimming, so the lists below name just the part that was copied.
  const ULONG end = first + count;
  if (desc->paulUploadRanges)
    vUploadRangeAdd(desc->paulUploadRanges, desc->pulUploadRangeCount, first, end, desc->ulRegisters);
  ULONG& n = *desc->pulRangeCount;
  for (ULONG i = 0; i < n; ++i) {
    ConstRange& r = desc->pRanges[i];
    const ULONG rEnd = ULONG{r.usFirst} + r.usCount;
    if (first > rEnd || end < r.usFirst) continue;
    const ULONG lo = std::min<ULONG>(first, r.usFirst), hi = std::max(end, rEnd);
    r.usFirst = static_cast<USHORT>(lo);
    r.usCount = static_cast<USHORT>(hi - lo);
    return S_OK;
  }
  if (n >= desc->ulLimit) {
    // One range from 0 to the highest register ever set replaces the full list. It covers the
    // dropped ranges, because each of them raised that mark; without a mark the whole class is
    // taken.
    const ULONG top = desc->pulHighest ? *desc->pulHighest : desc->ulRegisters;
    desc->pRanges[0] = {kind, 0, 0, static_cast<USHORT>(top), nullptr};
    n = 1;
  } else {
    // The value pointer stays null because the values live in the shadow; the range only says
    // where.
    desc->pRanges[n++] = {kind, 0, static_cast<USHORT>(first), static_cast<USHORT>(count), nullptr};
  }
  return S_OK;
}

// ---- register buffers ----

PVOID pPvsBufferAlloc(ULONG registers, D3dContext* ctx, AllocRecord* record, ULONG flags) {
  // Sixteen bytes per register, multiplied in 64 bits so that a huge count fails the limit below
  // instead of wrapping to a small size.
  const ULONGLONG bytes = ULONGLONG{registers} * 16;
  if (bytes == 0 || bytes > 0x10000000) return nullptr;
  const auto size = static_cast<ULONG>(bytes);
  // Video memory is tried only when the caller passes a context, a record to describe the
  // allocation and at least one placement flag. Otherwise the buffer comes from kernel memory.
  if (ctx && record && (flags & (PVS_BUFFER_NONLOCAL | PVS_BUFFER_LOCAL))) {
    DeviceRecord* device = ctx->pDevice;
    D3dDeviceData& d = device->D3d;
    // Summed in 64 bits: a counter near the top must not wrap under its cap.
    const bool nonLocal = (flags & PVS_BUFFER_NONLOCAL) && ULONGLONG{d.ulPvsNonLocalBytes} + size < ulD3dSetting(device, SET_MaxAgpPVS);
    const bool local = (flags & PVS_BUFFER_LOCAL) && ULONGLONG{d.ulPvsLocalBytes} + size < ulD3dSetting(device, SET_MaxLocalPVS);
    if (nonLocal || local) {
      AllocRequest a{};
      // The order of the kinds is the order of preference: non-local first, then local. A kind
      // whose budget would be reached is left out.
      if (nonLocal) a.aulKind[a.ulKindCount++] = PLACEMENT_NONLOCAL;
      if (local) a.aulKind[a.ulKindCount++] = PLACEMENT_LOCAL;
      a.ulAlignment = kPvsAlignment;
      a.ulSize = size;
      vAllocCreate(record, device, &a);
      // The bytes are charged to the placement the allocator really chose, which may be the second
      // one offered.
      if (record->pvDriver) {
        (record->ulPlacement == PLACEMENT_NONLOCAL ? d.ulPvsNonLocalBytes : d.ulPvsLocalBytes) += size;
        return record->pvDriver;
      }
      // No video memory after all: kernel memory still serves, described as such below.
    }
  }
  PVOID p = EngAllocMem(FL_ZERO_MEMORY, size, D3D_TAG);
  if (p && record) {
    // Kernel memory, described as placement 5 under a pseudo handle.
    *record = {};
    record->pvDriver = p;
    record->ulPlacement = 5;
    record->ulSize = size;
    record->hMem = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(kPvsPseudoHandle | (reinterpret_cast<ULONG_PTR>(p) & 0xFFFF)));
  }
  return p;
}

// ---- context set-up and teardown ----

HRESULT dCtxVsInit(D3dContext* ctx) {
  D3dVsState& v = Vs(ctx);
  const DeviceRecord* device = ctx->pDevice;
  v.Shaders.ulElemSize = v.Decls.ulElemSize = sizeof(PVOID);
  v.cjShaderObject = device->Hwl.cjVertexShaderHw;
  v.cjDeclObject = device->Hwl.cjVertexDeclHw;
  v.pConsts = static_cast<VsConstClass*>(EngAllocMem(FL_ZERO_MEMORY, 3 * sizeof(VsConstClass), D3D_TAG));
  // The failure returns here and below leave what was already built in place. vCtxVsDestroy tests
  // these pointers one by one, so it can clear up a partly built state.
  if (!v.pConsts) return E_OUTOFMEMORY;
  const ULONG version = ulD3dSetting(device, SET_VertexShaderVersion);
  if (version) {
    if (!(ctx->apVsConstShadow[0] = pPvsBufferAlloc(VS_FLOAT_REGS, ctx, nullptr, 0))) return E_OUTOFMEMORY;
    // Stays 0 for a class without storage, and a count of 0 makes the definition builder's limit 0
    // as well.
    v.pConsts[0].ulRegisters = VS_FLOAT_REGS;
    // Gives other code a read-only view of the float shadow. It borrows the memory, so teardown
    // must reset it together with the shadow.
    ctx->Consts.paulVertexFloat = static_cast<const ULONG(*)[4]>(ctx->apVsConstShadow[0]);
    ctx->Consts.ulVertexFloatCount = VS_FLOAT_REGS;
    // Int and bool registers need both an interface above 4 and a shader version setting of at
    // least 20.
    if (ctx->ulInterfaceVersion > 4 && version >= 20) {
      if (!(ctx->apVsConstShadow[1] = EngAllocMem(FL_ZERO_MEMORY, VS_INT_REGS * 16, D3D_TAG))) return E_OUTOFMEMORY;
      if (!(ctx->apVsConstShadow[2] = EngAllocMem(FL_ZERO_MEMORY, VS_BOOL_REGS * 4, D3D_TAG))) return E_OUTOFMEMORY;
      v.pConsts[1].ulRegisters = VS_INT_REGS;
      v.pConsts[2].ulRegisters = VS_BOOL_REGS;
    }
  }
  // Keyed by the one-dword FVF code. This cache owns its declarations, so it is given the callback
  // that destroys them.
  HashCacheCreate fvf{0, HASH_KIND_SIMPLE_MASK, 1, 0, 0, kDeclCacheLog2, vFvfCacheEvict, ctx};
  // Keyed by the padded element array and created without a callback: the handles' reference
  // counts own these declarations, and the cache merely finds them.
  HashCacheCreate content{0, HASH_KIND_JENKINS, kDeclKeyDwords, 0, 0, kDeclCacheLog2, nullptr, ctx};
  if (!(v.pFvfCache = pHashCacheCreate(&fvf, ctx->pDevice))) return E_OUTOFMEMORY;
  if (!(v.pDeclCache = pHashCacheCreate(&content, ctx->pDevice))) return E_OUTOFMEMORY;
  return dFfCacheCreate(ctx) == S_OK ? S_OK : E_OUTOFMEMORY;
}

void vCtxVsDestroy(D3dContext* ctx) {
  D3dVsState& v = Vs(ctx);
  // Handle 0 means no object, so the walk starts at 1. Objects go before the tables, because
  // deletion looks them up by handle.
  for (ULONG h = 1; h < v.Shaders.ulCapacity; ++h) {
    if (pEntry(v.Shaders, h)) dVsDeleteFunctionObject(ctx, h);
  }
  for (ULONG h = 1; h < v.Decls.ulCapacity; ++h) {
    while (pEntry(v.Decls, h)) dDeclRelease(ctx, h);
  }
  if (v.Shaders.pData) EngFreeMem(v.Shaders.pData);
  if (v.Decls.pData) EngFreeMem(v.Decls.pData);
  v.Shaders = v.Decls = {};
  v.pCurrentDecl = nullptr;
  v.pCurrentProgram = nullptr;
  for (PVOID& shadow : ctx->apVsConstShadow) {
    if (shadow) EngFreeMem(shadow);
    shadow = nullptr;
  }
  ctx->Consts.paulVertexFloat = nullptr;
  ctx->Consts.ulVertexFloatCount = 0;
  // The caches must outlast the handle walk above: releasing the last reference to a declaration
  // removes its entry from the content cache.
  if (v.pFvfCache) vHashCacheDestroy(v.pFvfCache, ctx->pDevice);
  if (v.pDeclCache) vHashCacheDestroy(v.pDeclCache, ctx->pDevice);
  v.pFvfCache = v.pDeclCache = nullptr;
  if (v.pConsts) EngFreeMem(v.pConsts);
  v.pConsts = nullptr;
}

// ---- creation ----

// Op 71: {handle, element count, elements}.
HRESULT dVsDeclCreate(D3dContext* ctx, const BYTE* record, ULONG bytes) {
  if (bytes < 8) return E_INVALIDARG;
  const ULONG handle = ulRead(record);
  // Whole elements that the record really holds. The count is checked against this before it is
  // capped, so a record that promises more than it carries is refused, not shortened.
  const ULONG available = (bytes - 8) / sizeof(VsElement);
  ULONG count = ulRead(record, 4);
  if (count > available) return E_INVALIDARG;
  // Keeps the two copies below within the key and aElements; elements beyond the maximum are
  // ignored.
  count = std::min(count, VS_MAX_ELEMENTS);
  D3dVsState& v = Vs(ctx);
  if (handle == 0) return E_INVALIDARG;
  // The slot is secured before the old declaration is released, so running out of memory here
  // leaves the handle as it was.
  if (!ppSlot(&v.Decls, handle)) return E_OUTOFMEMORY;
  // Comes before the cache lookup, so that the lookup cannot return an object this release is
  // about to free.
  vFreeOldDecl(ctx, handle);
  ULONG key[kDeclKeyDwords] = {};
  std::memcpy(key, record + 8, count * sizeof(VsElement));
  PVOID* slot = ppSlot(&v.Decls, handle);
  if (auto* shared = static_cast<VsDeclObject*>(pHashCacheFind(key, v.pDeclCache, ctx->pDevice))) {
    // The new handle takes its own reference, which its deletion gives back. ulHandle still names
    // an earlier user of the object; dVsSetShader rewrites it when the declaration is set.
    shared->ulRefCount++;
    *slot = shared;
    return S_OK;
  }
  VsDeclObject* d = pDeclAlloc(ctx);
  if (!d) return E_OUTOFMEMORY;
  *slot = d;
  d->ulRefCount = 1;
  d->ulElementCount = count;
  d->ulHandle = handle;
  d->ulFlags = VSD_FLAG_CONTENT_CACHED | VSD_FLAG_APPLICATION;
  std::memcpy(d->aElements, record + 8, count * sizeof(VsElement));
  vVsDeclFinish(d);
  // The engine learns of the declaration first, and the layer is asked only if the engine accepts.
  HRESULT hr = dSwvCreateDeclaration(ctx, d) == S_OK ? dLayerDeclCreate(ctx, d) : D3DERR_DRIVERINTERNALERROR;
  // Inserted last, so a declaration that the engine or the layer refused is never offered for
  // sharing.
  if (hr == S_OK && dHashCacheInsert(ctx->pDevice, v.pDeclCache, d, key) != S_OK) hr = E_OUTOFMEMORY;
  if (hr != S_OK) {
    d->ulFlags &= ~VSD_FLAG_CONTENT_CACHED;  // not in the cache
    dDeclRelease(ctx, handle);
  }
  return hr;
}

// Op 74: {handle, byte count, tokens}.
HRESULT dVsCreateFunction(D3dContext* ctx, const BYTE* record, ULONG bytes) {
  if (bytes < 8) return E_INVALIDARG;
  const ULONG handle = ulRead(record), tokenBytes = ulRead(record, 4);
  // Compared with bytes - 8, which cannot wrap after the size test above, and limited to whole
  // dwords because the tokens are scanned as such.
  if (tokenBytes > bytes - 8 || (tokenBytes & 3)) return E_INVALIDARG;
  const BYTE* tokens = record + 8;
  D3dVsState& v = Vs(ctx);
  if (handle == 0) return E_INVALIDARG;
  if (!ppSlot(&v.Shaders, handle)) return E_OUTOFMEMORY;
  // Tested before the old shader is freed: a version above the supported one leaves the handle's
  // present shader in place.
  if (tokenBytes && ulRead(tokens) > ulSupportedVsVersion(ctx)) return D3DERR_NOTAVAILABLE;
  vFreeOldShader(ctx, handle);
  auto* vs = static_cast<VsObject*>(pShaderAlloc(ctx));
  if (!vs) return E_OUTOFMEMORY;
  vs->ulHandle = handle;
  vs->ulFlags = VS_FLAG_APPLICATION;
  // Linking compares serials, not handles, so a new shader under a reused handle is noticed.
  // Counting starts at 1, since 0 stands for no shader.
  vs->ulSerial = ++v.ulSerial;
  HRESULT hr = S_OK;
  ShaderDefScratch* scratch = pShaderScratchAlloc();
  if (!scratch) hr = E_OUTOFMEMORY;
  // An empty token list still creates an object, but without the function flag, so program
  // selection treats it like a fixed-function program.
  if (hr == S_OK && tokenBytes) {
    vs->ulFlags |= VS_FLAG_FUNCTION;
    vs->pulTokens = static_cast<ULONG*>(EngAllocMem(0, tokenBytes, D3D_TAG));
    if (!vs->pulTokens) {
      hr = E_OUTOFMEMORY;
    } else {
      std::memcpy(vs->pulTokens, tokens, tokenBytes);
      vs->ulTokenBytes = tokenBytes;
      hr = dVsScanAndDefine(ctx, vs, scratch);
    }
  }
  if (scratch) EngFreeMem(scratch);
  if (hr == S_OK && dSwvCreateVertexShader(ctx, vs) != S_OK) hr = D3DERR_DRIVERINTERNALERROR;
  if (hr != S_OK) {
    // The slot has not been filled yet and neither the engine nor the layer holds the object, so
    // freeing the memory is enough.
    vFreeShader(vs);
    return hr;
  }
  // The layer translates the tokens and compiles them; a refusal takes the shader away again.
  if ((hr = dLayerShaderCreate(ctx, vs)) != S_OK) {
    // By now the engine has its own copy, so the object goes through the full release instead of a
    // plain free.
    dShaderRelease(ctx, vs);
    return hr;
  }
  *ppSlot(&v.Shaders, handle) = vs;
  return S_OK;
}

// Op 45: {handle, declaration bytes, function bytes, declaration tokens, function tokens}.
HRESULT dVsCreate(D3dContext* ctx, const BYTE* record, ULONG bytes) {
  if (bytes < 12) return E_INVALIDARG;
  const ULONG handle = ulRead(record), declBytes = ulRead(record, 4), funcBytes = ulRead(record, 8);
  // Summed in 64 bits: lengths of 0xFFFFFFF0 and 0x20 would wrap to 0x10 in 32 bits and pass. The
  // declaration length may be odd, the function length may not.
  if (ULONGLONG{declBytes} + funcBytes > bytes - 12 || (funcBytes & 3)) return E_INVALIDARG;
  const ULONG* declTokens = reinterpret_cast<const ULONG*>(record + 12);
  const ULONG* funcTokens = reinterpret_cast<const ULONG*>(record + 12 + declBytes);
  D3dVsState& v = Vs(ctx);
  if (handle == 0) return E_INVALIDARG;
  if (funcBytes && ulRead(record + 12 + declBytes) > ulSupportedVsVersion(ctx)) return D3DERR_NOTAVAILABLE;
  // One handle names an entry in each table. Both slots are secured before the old objects go, so
  // a failure to grow either table changes nothing.
  if ((funcBytes && !ppSlot(&v.Shaders, handle)) || !ppSlot(&v.Decls, handle)) return E_OUTOFMEMORY;
  vFreeOldShader(ctx, handle);
  vFreeOldDecl(ctx, handle);

  // The tokens are read as dwords. A record after odd-length data in the stream, or a declaration of
  // odd length, leaves them off alignment: they are then read from an aligned copy.
  ULONG* aligned = nullptr;
  if ((reinterpret_cast<uintptr_t>(declTokens) | reinterpret_cast<uintptr_t>(funcTokens)) & 3) {
    // Rounds the declaration up to whole dwords so that the function starts aligned behind it: 10
    // bytes take 12, and the function begins at dword 3.
    const ULONG declRoom = (declBytes + 3) & ~3u;
    aligned = static_cast<ULONG*>(EngAllocMem(FL_ZERO_MEMORY, declRoom + funcBytes + 4, D3D_TAG));
    if (!aligned) return E_OUTOFMEMORY;
    std::memcpy(aligned, record + 12, declBytes);
    std::memcpy(aligned + declRoom / 4, record + 12 + declBytes, funcBytes);
    declTokens = aligned;
    funcTokens = aligned + declRoom / 4;
  }
  ShaderDefScratch* scratch = pShaderScratchAlloc();
  if (!scratch) {
    if (aligned) EngFreeMem(aligned);
    return E_OUTOFMEMORY;
  }
  VsObject* vs = nullptr;
  // Without function tokens only a declaration is created, and the shader slot stays empty for
  // this handle.
  if (funcBytes) {
    vs = static_cast<VsObject*>(pShaderAlloc(ctx));
    if (!vs) {
      EngFreeMem(scratch);
      return E_OUTOFMEMORY;
    }
    vs->ulHandle = handle;
    vs->ulFlags = VS_FLAG_APPLICATION;
    vs->ulSerial = ++v.ulSerial;
    *ppSlot(&v.Shaders, handle) = vs;
  }
  HRESULT hr = S_OK;
  bool layerRefused = false;
  VsDeclObject* d = pDeclAlloc(ctx);
  DeclParse parse;
  if (!d) {
    hr = E_OUTOFMEMORY;
  } else {
    d->ulHandle = handle;
    d->ulFlags = VSD_FLAG_APPLICATION;
    // The single reference belongs to this handle. Such declarations carry no content-cache flag,
    // so they are not shared with others and their release leaves the cache alone.
    d->ulRefCount = 1;
    *ppSlot(&v.Decls, handle) = d;
    // Parsing whole tokens: a trailing partial token is not read.
    hr = dVsdDeclParse(declTokens, declBytes / 4, d, scratch, &parse);
    if (hr == S_OK) {
      vVsDeclFinish(d);
      if (dSwvCreateDeclaration(ctx, d) != S_OK) {
        hr = D3DERR_DRIVERINTERNALERROR;
      } else if ((hr = dLayerDeclCreate(ctx, d)) != S_OK) {
        layerRefused = true;
      }
    }
  }
  if (hr == S_OK && vs) {
    vs->ulFlags |= VS_FLAG_FUNCTION;
    // The function's size plus the instructions the declaration turns into: two elements and one
    // constant add 2 * 12 + 24 = 48 bytes.
    const ULONGLONG copyBytes = ULONGLONG{funcBytes} + parse.ulPrologueBytes;
    const ULONG funcCount = funcBytes / 4;
    if (funcCount == 0 || copyBytes > 0x7FFFFFFF) {
      hr = D3DERR_INVALIDCALL;
    } else if (!(vs->pulTokens = static_cast<ULONG*>(EngAllocMem(0, static_cast<ULONG>(copyBytes), D3D_TAG)))) {
      hr = E_OUTOFMEMORY;
    } else {
      vVsBuildTokenCopy(vs->pulTokens, funcTokens, funcCount, d, parse, *scratch);
      vs->ulTokenBytes = static_cast<ULONG>(copyBytes);
      // The scan reads the combined copy, so inputs and constants from the declaration are found
      // just as if the function had declared them itself.
      hr = dVsScanAndDefine(ctx, vs, scratch);
      if (hr == S_OK && dSwvCreateVertexShader(ctx, vs) != S_OK) {
        hr = D3DERR_DRIVERINTERNALERROR;
      } else if (hr == S_OK && (hr = dLayerShaderCreate(ctx, vs)) != S_OK) {
        layerRefused = true;
      }
    }
  }
  EngFreeMem(scratch);
  if (aligned) EngFreeMem(aligned);
  // A malformed shader, or one the layer could not build, leaves nothing behind (a shader without
  // its program must not be set); objects already announced stay in their tables only on an engine
  // refusal.
  if (hr != S_OK && (layerRefused || hr != D3DERR_DRIVERINTERNALERROR)) {
    // Both objects were entered in their tables when they were made, so they are taken away by
    // handle, which also empties the slots.
    if (vs) dVsDeleteFunctionObject(ctx, handle);
    if (d) dDeclRelease(ctx, handle);
  }
  return hr;
}

// ---- deletion ----

HRESULT dVsDeclDelete(D3dContext* ctx, ULONG handle) {
  ctx->ulDirtyA |= kDirtyADecl;
  return dDeclRelease(ctx, handle);
}

HRESULT dVsDeleteFunction(D3dContext* ctx, ULONG handle) { return dVsDeleteFunctionObject(ctx, handle); }

BOOL bVsHandleIsShader(D3dContext* ctx, ULONG handle) { return pEntry(Vs(ctx).Shaders, handle) != nullptr; }

// ---- setting ----

HRESULT dVsSetShaderHandle(D3dContext* ctx, ULONG handle, ULONG apply) {
  vStatsMarkChange(ctx, STATS_MARK_VS);
  D3dVsState& v = Vs(ctx);
  auto* vs = static_cast<VsObject*>(pEntry(v.Shaders, handle));
  const VsDeclObject* d = v.pCurrentDecl;
  ULONG effective = vs ? handle : 0;
  // Vertices that are already transformed bypass the vertex shader, so the effective handle
  // becomes 0 even though the shader exists.
  if (d && (d->ulFlags & (VSD_FLAG_PRETRANSFORMED | VSD_FLAG_AS_PRETRANSFORMED))) effective = 0;
  if (effective != v.ulEffectiveHandle) {
    ctx->ulVertexInputDirty |= kViShaderChanged;
    ctx->ulDirtyA |= kDirtyAProgram;
    v.ulEffectiveHandle = effective;
  }
  // Runs even when the effective handle did not change, so setting the same shader again restores
  // the constants it defines.
  if (apply == 1 && vs && (vs->ulFlags & VS_FLAG_FUNCTION)) vApplyConstDefs(ctx, vs->Defs);
  return S_OK;
}

HRESULT dVsSetShader(D3dContext* ctx, ULONG handle, ULONG apply) {
  vStatsMarkChange(ctx, STATS_MARK_VS);
  D3dVsState& v = Vs(ctx);
  VsDeclObject* d;
  ULONG function;
  // FVF codes leave bit 0 clear, so an odd handle names a table entry and an even one other than 0
  // is a vertex format.
  if (handle == 0 || (handle & 1)) {
    d = static_cast<VsDeclObject*>(pEntry(v.Decls, handle));
    // With apply 1 the handle stands for declaration and function together. Otherwise just the
    // declaration changes, and the function set separately stays in force.
    function = apply == 1 ? handle : ctx->ulVsFunctionHandle;
  } else {
    d = pVsDeclForFvf(ctx, handle);
    function = 0;
  }
  if (d) {
    d->ulHandle = handle;
    if (d != v.pCurrentDecl) {
      ctx->ulVertexInputDirty |= kViShaderChanged;
      // Must be set before dVsSetShaderHandle runs, because that reads the current declaration to
      // decide whether the shader applies at all.
      v.pCurrentDecl = d;
      ctx->ulDirtyA |= kDirtyADecl;
      return dVsSetShaderHandle(ctx, function, apply);
    }
  }
  // The declaration is unchanged or missing. The function is still set if it differs from the one
  // in effect, or if nothing was found under a combined handle.
  if (function != v.ulEffectiveHandle || (!d && apply == 1)) return dVsSetShaderHandle(ctx, function, apply);
  return S_OK;
}

HRESULT dVsSetShaderLegacy(D3dContext* ctx, ULONG handle) {
  HRESULT hr = dVsSetShader(ctx, handle, 1);
  ctx->ulVsHandle = handle;
  return hr;
}

BOOL bVsHasDeclaration(const D3dContext* ctx) { return ctx->Vs.pCurrentDecl != nullptr; }

ULONG ulVsDeclStreamMask(const D3dContext* ctx) {
  const VsDeclObject* d = ctx->Vs.pCurrentDecl;
  if (!d) return 0;
  ULONG mask = 0;
  for (ULONG i = 0; i < d->ulElementCount; ++i) {
    // Elements without stream data and stream numbers past the limit add no bit. Elements on
    // streams 0 and 2 give a mask of 5.
    if (d->aElements[i].bType != VS_TYPE_UNUSED && d->aElements[i].usStream < D3D_STREAMS) {
      mask |= 1u << d->aElements[i].usStream;
    }
  }
  return mask;
}

// The size of one vertex of a flexible vertex format.
ULONG ulFvfVertexSize(ULONG fvf) {
  static constexpr ULONG kTexBytes[4] = {8, 12, 16, 4};  // size codes 0 (2D), 1 (3D), 2 (4D), 3 (1D)
  ULONG bytes;
  // The position code fixes the base size and the other bits add their fields. Code 0x112 gives 12
  // for the position, 12 for the normal and 8 for one 2D texture set, 32 bytes in all.
  switch (fvf & 0x400E) {
    case 0x002: bytes = 12; break;
    case 0x004:
    case 0x006: bytes = 16; break;
    case 0x008: bytes = 20; break;
    case 0x00A: bytes = 24; break;
    case 0x00C: bytes = 28; break;
    case 0x00E: bytes = 32; break;
    case 0x4002: bytes = 16; break;
    default: bytes = 0; break;
  }
  if (fvf & 0x20) bytes += 4;
  if (fvf & 0x10) bytes += 12;
  if (fvf & 0x40) bytes += 4;
  if (fvf & 0x80) bytes += 4;
  if (fvf & 0x2000) bytes += 4;
  const ULONG sets = std::min<ULONG>((fvf >> 8) & 0xF, 8);
  for (ULONG i = 0; i < sets; ++i) bytes += kTexBytes[(fvf >> (16 + 2 * i)) & 3];
  return bytes;
}

// ---- linking ----

void vVsLinkDeclInputs(D3dContext* ctx, ULONG* vertexInputDirty) {
  D3dVsState& v = Vs(ctx);
  VsDeclObject* d = v.pCurrentDecl;
  if (!d) return;
  const auto* vs = static_cast<const VsObject*>(pEntry(v.Shaders, v.ulEffectiveHandle));
  const ULONG serial = vs ? vs->ulSerial : 0;
  // The links depend on this declaration and the shader's inputs alone, so an equal serial means
  // that they still hold.
  if (serial == d->ulLinkedSerial) return;
  d->ulLinkedSerial = serial;
  ctx->ulDirtyA |= kDirtyALink;
  std::memset(d->aLink, 0, sizeof(d->aLink));
  const ULONG n = d->ulElementCount;
  // Dword offset just past element i, measured within its stream.
  auto endOf = [&](ULONG i) {
    const VsElement& e = d->aElements[i];
    return e.usOffset / 4u + kTypeDwords[e.bType < 18 ? e.bType : VS_TYPE_UNUSED];
  };
  if (!vs || (d->ulFlags & (VSD_FLAG_PRETRANSFORMED | VSD_FLAG_AS_PRETRANSFORMED))) {
    for (ULONG i = 0; i < n; ++i) {
      // Without a shader, elements map straight through: element i feeds input i and register i,
      // with the register kept to five bits.
      d->aLink[i].ulLink = VS_LINK_LINKED | (i << VS_LINK_INPUT_SHIFT) | ((i & 0x1F) << VS_LINK_REGISTER_SHIFT);
    }
    for (ULONG i = 0; i + 1 < n; ++i) {
      if (d->aElements[i + 1].usStream != d->aElements[i].usStream) continue;
      const ULONG next = d->aElements[i + 1].usOffset / 4u, end = endOf(i);
      // An element that starts before its predecessor ends cannot continue the same fetch and
      // opens a new group. Otherwise the hole is noted on the predecessor: three floats at offset
      // 0 end at dword 3, so a next element at byte 16 leaves a gap of 1.
      if (next < end) {
        d->aLink[i + 1].ulLink |= VS_LINK_NEW_GROUP;
      } else {
        d->aLink[i].usGap = static_cast<USHORT>(next - end);
      }
    }
  } else {
    for (ULONG k = 0; k < vs->ulInputCount; ++k) {
      const ULONG w = vs->aInputs[k].ulWord;
      if (!(w & VS_IO_USED)) continue;
      for (ULONG i = 0; i < n; ++i) {
        const VsElement& e = d->aElements[i];
        // An input word holds the usage in its low byte, the usage index in the next and the
        // register from bit 16. The first free element with the same pair takes the input; an
        // element already linked is passed over.
        if (e.bUsage != (w & 0xFF) || e.bUsageIndex != ((w >> 8) & 0xFF)) continue;
        if (d->aLink[i].ulLink & VS_LINK_LINKED) continue;
        d->aLink[i].ulLink = VS_LINK_LINKED | (k << VS_LINK_INPUT_SHIFT) | (((w >> 16) & 0x1F) << VS_LINK_REGISTER_SHIFT) |
                             (e.bUsage == VS_USAGE_SAMPLE ? VS_LINK_SAMPLE : 0);
        break;
      }
    }
    const ULONG maxGap = kDefaultFetchGap;
    // The value n means that no linked element has been seen yet.
    ULONG prev = n;
    for (ULONG i = 0; i < n; ++i) {
      // Elements the shader does not read are left out, so a gap spans them. With positions at
      // dwords 0 to 2 and the next linked element at dword 8, the gap is 5 whatever lies between.
      if (!(d->aLink[i].ulLink & VS_LINK_LINKED) || d->aElements[i].bType == VS_TYPE_UNUSED) continue;
      if (prev < n && d->aElements[prev].usStream == d->aElements[i].usStream) {
        const ULONG next = d->aElements[i].usOffset / 4u, end = endOf(prev);
        // Fetching across a hole of up to 15 dwords stays in one group; a hole of 16, or an
        // element that lies further back, starts a new one.
        if (next < end || next - end > maxGap) {
          d->aLink[i].ulLink |= VS_LINK_NEW_GROUP;
        } else {
          d->aLink[prev].usGap = static_cast<USHORT>(next - end);
        }
      }
      prev = i;
    }
  }
  *vertexInputDirty |= VI_DIRTY_USAGE;
}

// Needs the links from vVsLinkDeclInputs. It marks the bound streams that linked elements read and
// notes on each such link whether its stream is bound.
void vVsMarkStreamsUsed(D3dContext* ctx, D3dStreamRecord* streams, ULONG* vertexInputDirty, ULONG* usedCount,
                        ULONG* usedMask) {
  VsDeclObject* d = Vs(ctx).pCurrentDecl;
  if (!d) return;
  for (ULONG i = 0; i < d->ulElementCount; ++i) {
    VsLinkEntry& link = d->aLink[i];
    if (!(link.ulLink & VS_LINK_LINKED) || d->aElements[i].usStream >= D3D_STREAMS) continue;
    const ULONG n = d->aElements[i].usStream;
    D3dStreamRecord& s = streams[n];
    const bool bound = s.ulFlags & STREAM_FLAG_BOUND;
    // The used flag makes a stream count once, however many elements read it. A stream that
    // already carries the flag on entry is not added to the count or the mask.
    if (bound && !(s.ulFlags & STREAM_FLAG_USED)) {
      ++*usedCount;
      *usedMask |= 1u << n;
      s.ulFlags = (s.ulFlags | STREAM_FLAG_USED) & ~STREAM_FLAG_LAYER_SELECTED;
      *vertexInputDirty |= 0x900;
    }
    const ULONG was = link.ulLink & VS_LINK_STREAM_BOUND;
    link.ulLink = bound ? link.ulLink | VS_LINK_STREAM_BOUND : link.ulLink & ~VS_LINK_STREAM_BOUND;
    // Raised only when a link's bound state really changes, so repeated calls with the same
    // bindings cause no new link work.
    if (was != (link.ulLink & VS_LINK_STREAM_BOUND)) ctx->ulDirtyA |= kDirtyALink;
  }
}

// ---- program selection ----

void vFfSelectVertexProgram(D3dContext* ctx) {
  // Nothing is selected again while the only dirty bits are the two masked out here and the pixel
  // shader is unchanged.
  if (!(ctx->ulDirtyA & ~0x08020000u) && !(ctx->ulDirtyB & kDirtyBPixelShader)) return;
  D3dVsState& v = Vs(ctx);
  const bool bypass = ulD3dSetting(ctx->pDevice, SET_PvsBypass) != 0;
  PVOID program;
  if (v.ulEffectiveHandle == 0 || bypass) {
    // The fixed-function program is built for the current declaration, so without one there is no
    // program.
    program = v.pCurrentDecl ? pFfVertexProgramGet(ctx) : nullptr;
  } else {
    program = pEntry(v.Shaders, v.ulEffectiveHandle);
  }
  // A program without the function flag runs on constants that the front end derives from the
  // fixed-function state, so they are refreshed here. The test reads the program as a VsObject, so
  // fixed-function programs must keep their flags in the same place.
  if (!bypass && program && !(static_cast<const VsObject*>(program)->ulFlags & VS_FLAG_FUNCTION)) {
    if (program != v.pCurrentProgram) {
      ctx->ulDirtyA |= kDirtyAProgramChanged;
      // A different program may place its texture matrices elsewhere, so all eight are marked for
      // renewal before the constants are updated.
      ctx->Transform.ulTextureDirtyMask = 0xFF;
    }
    ctx->ulDirtyA |= kDirtyAFloatConst;
    vFfConstantsUpdate(ctx);
  }
  // Stored on every path that gets this far, null included, because the next call compares against
  // it.
  v.pCurrentProgram = program;
}

// ---- constants ----

void vVsSetFloatConstants(D3dContext* ctx, ULONG first, ULONG count, const BYTE* values) {
  vVsSetConstants(ctx, 0, first, count, values);
}
void vVsSetIntConstants(D3dContext* ctx, ULONG first, ULONG count, const BYTE* values) {
  vVsSetConstants(ctx, 1, first, count, values);
}
void vVsSetBoolConstants(D3dContext* ctx, ULONG first, ULONG count, const BYTE* values) {
  // Values are one dword per register here, against 16 bytes for floats and ints; first and count
  // are in registers for all three classes.
  vVsSetConstants(ctx, 2, first, count, values);
}
