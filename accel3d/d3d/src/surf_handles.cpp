// Surface handle tables: one node per DirectDraw local mapping the runtime's surface handles to the
// driver's records, the records the DirectDraw side does not make, the texture records with their
// level tables, the contexts of each local, and unbinding when a handle goes.
#include <algorithm>
#include <cstring>

#include "core/cmdbuf.h"
#include "core/surf_create.h"
#include "d3d/d3d_surfaces.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "mgpu/afr.h"
#include "swvertex/swv_glue.h"
#include "mgpu/app.h"
#include "ddi/ddraw_surface.h"

namespace {

constexpr ULONG kCapsTexture = 0x1000, kCapsExecuteBuffer = 0x800000;
constexpr ULONG kCapsSystemMemory = 0x800, kCapsVideoMemory = 0x4000, kCapsMipmap = 0x400000;
constexpr ULONG kCaps2CubeMap = 0x200, kCaps2FacePosX = 0x400, kCaps2Sublevel = 0x10000, kCaps2Volume = 0x200000;
constexpr ULONG kCaps3LightWeight = 0x400, kCaps3AutoGen = 0x800;
constexpr ULONG kCapsFlip = 0x10;
constexpr ULONG kAfrActive = 1;
constexpr ULONG kSurfFlagBusy = 0x8000;
constexpr ULONG kSurfPoolPage = 4064;
constexpr ULONG HWL_SLOT_BUILD_TEXTURE_DESC = 35;
constexpr ULONG HWL_SLOT_CONTEXT_UNBIND = 66;
constexpr ULONG kSublevelCopyBytes = 520;
// In the creation walk, the third and later entries of a surface's attach list are not followed.
constexpr ULONG kAttachWalkEntries = 2;
constexpr ULONG kWalkLimit = 64;  // surfaces one creation may enter through attach lists

// Without an lpSurfMore block the extended caps and the handle all read as zero, and handle 0
// counts as no handle throughout.
const DDSCAPSEX* pCapsEx(const DD_SURFACE_LOCAL* l) { return l->lpSurfMore ? &l->lpSurfMore->ddsCapsEx : nullptr; }
ULONG ulCaps2(const DD_SURFACE_LOCAL* l) { return pCapsEx(l) ? pCapsEx(l)->dwCaps2 : 0; }
ULONG ulCaps3(const DD_SURFACE_LOCAL* l) { return pCapsEx(l) ? pCapsEx(l)->dwCaps3 : 0; }
ULONG ulCaps4(const DD_SURFACE_LOCAL* l) { return pCapsEx(l) ? pCapsEx(l)->dwCaps4 : 0; }
ULONG ulHandleOf(const DD_SURFACE_LOCAL* l) { return l->lpSurfMore ? l->lpSurfMore->dwSurfaceHandle : 0; }

// A handle outside either array reads as kind 0, which is not the buffer kind. Callers that go on
// to the surface path therefore still have to check the entry for null.
ULONG ulKindAt(SurfHandleNode* node, ULONG handle) {
  if (!node || handle >= node->Kinds.ulCapacity || handle >= node->Table.ulCapacity) return 0;
  return static_cast<BYTE*>(node->Kinds.pData)[handle];
}
// Slot 0 is reserved, so handle 0 gives null even when the table has storage. The entry comes back
// raw, without following pAlias as pHandleToSurface does.
PVOID pEntryAt(SurfHandleNode* node, ULONG handle) {
  if (!node || handle == 0 || handle >= node->Table.ulCapacity) return nullptr;
  return static_cast<PVOID*>(node->Table.pData)[handle];
}
void vEntryClear(SurfHandleNode* node, ULONG handle) {
  if (!node || handle == 0 || handle >= node->Table.ulCapacity) return;
  static_cast<PVOID*>(node->Table.pData)[handle] = nullptr;
  if (handle < node->Kinds.ulCapacity) static_cast<BYTE*>(node->Kinds.pData)[handle] = 0;
}

// The hardware layer may need a larger record than SurfRecord, so the bigger size wins and is
// rounded up to four bytes: 530 becomes 532. The node's pool is set up with the same number.
ULONG ulSurfRecordBytes(const DeviceRecord* device) {
  const ULONG cj = std::max<ULONG>(device->Hwl.cjSurface, sizeof(SurfRecord));
  return (cj + 3) & ~3u;
}

// The list hangs on the DirectDraw global's dwReserved1, so the locals of one DirectDraw object
// share it.
LocalSurfList* pListOf(DD_DIRECTDRAW_GLOBAL* dd) {
  return dd ? reinterpret_cast<LocalSurfList*>(dd->dwReserved1) : nullptr;
}

// The ownership flag is what later separates a record made here from one the driver made; freeing
// depends on it.
SurfRecord* pSublevelAlloc(SurfHandleNode* node, DeviceRecord* device) {
  auto* s = pSurfRecordAlloc(FALSE, &node->SurfPool, device);
  if (!s) return nullptr;
  s->cjRecord = ulSurfRecordBytes(device);
  s->ulSurfFlags3 |= SURF_FLAG3_FRONT_END_OWNED;
  return s;
}

// Does nothing for null, for a record the driver made, or for one from another node's pool, so it
// can be called on whatever a level table holds. The unlink comes before the free because the list
// link belongs to the record being freed.
void vFrontEndRecordFree(SurfHandleNode* node, SurfRecord* s) {
  if (!s || !(s->ulSurfFlags3 & SURF_FLAG3_FRONT_END_OWNED) || s->pPool != &node->SurfPool) return;
  vPoolListUnlink(&node->SurfPool, s);
  pPoolFree(&node->SurfPool, s);
}

bool bIsBlockFourcc(ULONG f) { return ulBlockFormatBytes(f) != 0; }

// A system-memory surface's record, filled from the DirectDraw surface.
void vFillFromSurface(SurfRecord* s, DD_SURFACE_LOCAL* l) {
  DD_SURFACE_GLOBAL* g = l->lpGbl;
  s->ulCaps = l->ddsCaps.dwCaps;
  s->ulCaps2 = ulCaps2(l);
  s->ulCaps3 = ulCaps3(l);
  s->ulCaps4 = ulCaps4(l);
  s->ulKind = BUF_PLACEMENT_USER;
  s->PixelFormat = g->ddpfSurface;
  s->ulFormatCode = ulPixelFormatToD3dFormat(&g->ddpfSurface);
  s->ulWidth = g->wWidth;
  s->ulHeight = g->wHeight;
  const bool volume = s->ulCaps2 & kCaps2Volume;
  // The low 16 bits of the fourth caps word carry a volume's depth; other surfaces count as one
  // slice.
  s->ulSlices = volume ? (s->ulCaps4 & 0xFFFF) : 1;
  s->ulPitch = static_cast<ULONG>(g->lPitch);
  s->ulBpp = ulFormatBitsPerPixel(&g->ddpfSurface);
  const ULONG f = (g->ddpfSurface.dwFlags & DDPF_FOURCC) ? g->ddpfSurface.dwFourCC : 0;
  // This runs before the size conversion below on purpose: for DXT formats ulHeight still counts
  // block rows here, so height times pitch is the byte size of a slice.
  if (volume) s->ulSlicePitch = g->dwBlockSizeY ? g->dwBlockSizeY : s->ulHeight * s->ulPitch;
  if (f == FOURCC_ZYN1) {
    // The pitch is recomputed from whole four-texel blocks: a width of 10 gives 3 blocks and 24
    // bytes.
    s->ulPitch = (s->ulWidth + 3) / 4 * 8;
    s->ulSlicePitch /= 2;
  } else if (f == FOURCC_ZYN2) {
    s->ulPitch = (s->ulWidth + 3) / 4 * 16;
  } else if (f && (f & 0xFFFFFF) == MakeFourcc('D', 'X', 'T', 0)) {
    // The runtime gives these as bytes per block row and block rows.
    s->ulHeight *= 4;
    // For a 256x256 DXT1 surface the runtime passes width 512 and height 64. The height becomes 64
    // * 4 = 256 and the width 512 * 4 / 8 = 256. The other DXT formats divide by 16, their bytes
    // per block.
    s->ulWidth = s->ulWidth * 4 / (f == FOURCC_DXT1 ? 8 : 16);
    // The converted size goes back into the DirectDraw global as well, so later readers there see
    // texels instead of bytes and block rows.
    g->wWidth = s->ulWidth;
    g->wHeight = s->ulHeight;
  }
  const auto address = static_cast<ULONG>(g->fpVidMem);
  s->Alloc.pvDriver = reinterpret_cast<PVOID>(g->fpVidMem);
  // The handle holds no kernel object; it is the inline marker combined with the low 16 bits of
  // the user address.
  s->Alloc.hMem = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(BUF_INLINE_HANDLE | (address & 0xFFFF)));
  s->Alloc.ulPlacement = BUF_PLACEMENT_USER;
}

D3dContext* pFirstContext(const SurfHandleNode* node) {
  return node && node->ulContextCount ? node->ppContexts[0] : nullptr;
}

// The non-maskable type (1) takes its count from the device's multisample list by quality; a
// quality past the list counts one sample.
ULONG ulSampleCount(const SurfRecord* s, const DeviceRecord* device) {
  // The low five bits are the sample type and the next three the quality. A value of 0x44 answers
  // 4 directly; 0x41 is type 1 with quality 2 and takes the third entry of the device's list.
  const ULONG field = s->ulCaps3 & 0x1F;
  if (field != 1) return field;
  const ULONG quality = (s->ulCaps3 >> 5) & 7;
  const D3dDeviceData& d = device->D3d;
  return quality < d.ulMsaaCount && quality < D3D_MSAA_LIST_SLOTS ? d.aulMsaaSamples[quality] : 1;
}

// A context may already name this handle in a sampler or as a target before the record is entered,
// so each context of the node is told about the new record. Samplers matter only for video-memory
// textures.
void vOfferToContexts(SurfHandleNode* node, ULONG handle, SurfRecord* s) {
  const TexRecord* t = static_cast<const TexRecord*>(s->pTexRecord);
  for (D3dContext* ctx = pFirstContext(node); ctx; ctx = pCtxNodeNext(ctx, node)) {
    if (t && (t->ulFlags & TEX_FLAG_VIDMEM)) vTexRebindHandle(ctx, handle, s);
    vCtxTargetReplaced(ctx, handle, s);
  }
}

}  // namespace

SurfRecord* pSurfFromLocal(const DD_SURFACE_LOCAL* local) {
  return local && local->lpGbl ? reinterpret_cast<SurfRecord*>(local->lpGbl->dwReserved1) : nullptr;
}

// ---- lists, nodes and the table ----
LocalSurfList* pLocalSurfListCreate(DD_DIRECTDRAW_GLOBAL* dd, DeviceRecord* device) {
  if (!dd) return nullptr;
  // Creation is idempotent: a second call for the same DirectDraw object returns the list that is
  // already there.
  if (LocalSurfList* list = pListOf(dd)) return list;
  auto* list = static_cast<LocalSurfList*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(LocalSurfList), D3D_TAG));
  if (!list) return nullptr;
  // Buffers are pooled per DirectDraw object, while surface records are pooled per node.
  vPoolInit(FALSE, ulBufRecordBytes(device), &list->BufPool, 0);
  dd->dwReserved1 = reinterpret_cast<ULONG_PTR>(list);
  return list;
}

SurfHandleNode* pSurfHandleNodeFind(DD_DIRECTDRAW_LOCAL* local) {
  LocalSurfList* list = local ? pListOf(local->lpGbl) : nullptr;
  for (SurfHandleNode* n = list ? list->pHead : nullptr; n; n = n->pNext) {
    if (n->pOwner == local) return n;
  }
  return nullptr;
}

SurfHandleNode* pSurfHandleNodeGet(DeviceRecord* device, DD_DIRECTDRAW_LOCAL* local) {
  if (!local) return nullptr;
  // The list has to exist before the lookup and the node, since the node is linked into it and
  // keeps a pointer to it. If the node allocation then fails, the empty list stays and the next
  // call finds it.
  LocalSurfList* list = pLocalSurfListCreate(local->lpGbl, device);
  if (!list) return nullptr;
  if (SurfHandleNode* n = pSurfHandleNodeFind(local)) return n;
  auto* node = static_cast<SurfHandleNode*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(SurfHandleNode), D3D_TAG));
  if (!node) return nullptr;
  node->pOwner = local;
  node->pList = list;
  // Both arrays start empty; setting the element sizes here is what lets bHandleTableSet grow them
  // on demand.
  node->Table.ulElemSize = sizeof(PVOID);
  node->Kinds.ulElemSize = 1;
  vPoolInit(FALSE, ulSurfRecordBytes(device), &node->SurfPool, 0);
  node->pNext = list->pHead;
  list->pHead = node;
  return node;
}

BOOL bHandleTableSet(SurfHandleNode* node, ULONG handle, PVOID record) {
  // Handles at or above D3D_HANDLE_LIMIT are refused before the growth, so a wild handle value
  // cannot ask for a huge table.
  if (!node || handle == 0 || handle >= D3D_HANDLE_LIMIT) return FALSE;
  // Both arrays grow before either is written, so a failed growth leaves the table as it was.
  if (!bArrayGrow(handle, &node->Kinds) || !bArrayGrow(handle, &node->Table)) return FALSE;
  static_cast<PVOID*>(node->Table.pData)[handle] = record;
  // An entry starts as a plain surface. A buffer entry needs vHandleKindSet afterwards, or its
  // record would be read as a SurfRecord.
  static_cast<BYTE*>(node->Kinds.pData)[handle] = record ? SURF_KIND_SURFACE : 0;
  return TRUE;
}

namespace {
// Does not grow the array, so the handle must have been entered with bHandleTableSet first;
// otherwise the call has no effect.
void vHandleKindSet(SurfHandleNode* node, ULONG handle, ULONG kind) {
  if (node && handle < node->Kinds.ulCapacity) static_cast<BYTE*>(node->Kinds.pData)[handle] = static_cast<BYTE>(kind);
}
}  // namespace

// A surface with an alias resolves to the alias. A buffer entry is returned as it is, so the
// caller has to know the kind before casting the result.
PVOID pHandleToSurface(ULONG handle, SurfHandleNode* node) {
  PVOID entry = pEntryAt(node, handle);
  if (!entry || ulKindAt(node, handle) == SURF_KIND_BUFFER) return entry;
  auto* s = static_cast<SurfRecord*>(entry);
  return s->pAlias ? s->pAlias : s;
}

BufRecord* pHandleToBuffer(ULONG handle, SurfHandleNode* node) {
  return ulKindAt(node, handle) == SURF_KIND_BUFFER ? static_cast<BufRecord*>(pEntryAt(node, handle)) : nullptr;
}

SurfRecord* pHandleToTextureLevel(ULONG handle, SurfHandleNode* node, ULONG level) {
  if (ulKindAt(node, handle) == SURF_KIND_BUFFER) return nullptr;
  auto* s = static_cast<SurfRecord*>(pHandleToSurface(handle, node));
  if (!s || level == 0) return s;
  const auto* t = static_cast<const TexRecord*>(s->pTexRecord);
  // Levels are stored face by face. With 15 levels per face, level 3 of face 2 is at 2 * 15 + 3 =
  // 33. A handle to one cube face thus finds its own chain in the shared table.
  const ULONG face = (s->ulCaps2 & kCaps2CubeMap) ? ulCubeFaceFromCaps(s->ulCaps2) : 0;
  return t && level < TEX_LEVELS ? t->apLevel[face * TEX_LEVELS + level] : nullptr;
}

// Answers null for buffers, for surfaces without a texture record and for textures outside video
// memory, so one null check covers all these cases.
SurfRecord* pHandleToVidTexture(ULONG handle, SurfHandleNode* node) {
  if (handle == 0 || ulKindAt(node, handle) == SURF_KIND_BUFFER) return nullptr;
  auto* s = static_cast<SurfRecord*>(pHandleToSurface(handle, node));
  const auto* t = s ? static_cast<const TexRecord*>(s->pTexRecord) : nullptr;
  return t && (t->ulFlags & TEX_FLAG_VIDMEM) ? s : nullptr;
}

// A context must be added once only. No duplicate is looked for here, and pCtxNodeNext searches by
// pointer, so a context listed twice in a row would be its own successor and the walks would not
// end.
BOOL bCtxNodeAdd(SurfHandleNode* node, D3dContext* ctx) {
  if (!node) return FALSE;
  if (node->ulContextCount == node->ulContextCapacity) {
    const ULONG capacity = node->ulContextCapacity + SURF_NODE_CONTEXT_STEP;
    auto** grown = static_cast<D3dContext**>(EngAllocMem(FL_ZERO_MEMORY, capacity * sizeof(D3dContext*), D3D_TAG));
    // The old array is still in place at this point, so a failed allocation leaves the node
    // unchanged.
    if (!grown) return FALSE;
    if (node->ppContexts) {
      std::memcpy(grown, node->ppContexts, node->ulContextCount * sizeof(D3dContext*));
      EngFreeMem(node->ppContexts);
    }
    node->ppContexts = grown;
    node->ulContextCapacity = capacity;
  }
  node->ppContexts[node->ulContextCount++] = ctx;
  return TRUE;
}

D3dContext* pCtxNodeNext(D3dContext* ctx, SurfHandleNode* node) {
  if (!node) return nullptr;
  // Writing the bound as i + 1 < count keeps an empty list from wrapping around. The last context
  // and an unlisted one both answer null, which ends a walk.
  for (ULONG i = 0; i + 1 < node->ulContextCount; ++i) {
    if (node->ppContexts[i] == ctx) return node->ppContexts[i + 1];
  }
  return nullptr;
}

void vCtxNodeRemove(SurfHandleNode* node, D3dContext* ctx) {
  if (!node) return;
  // The scan covers the whole table, because records refer to their owning context and no list
  // leads from a context back to them. Buffers are skipped here and handled through the pool
  // below.
  for (ULONG h = 1; h < node->Table.ulCapacity; ++h) {
    if (ulKindAt(node, h) == SURF_KIND_BUFFER) continue;
    auto* s = static_cast<SurfRecord*>(pEntryAt(node, h));
    if (s && s->pOwnerContext == ctx) {
      s->pMsaaCompanion = nullptr;  // the context's companions go with it
      s->pOwnerContext = nullptr;
    }
  }
  // A buffer the context drew from must not name it once it is gone: freeing the buffer unbinds it
  // from its owner. Every buffer of the DirectDraw object is in the list's pool, also those bound
  // without a handle (an older runtime's call vertices).
  if (LocalSurfList* list = node->pList) {
    ObjPool* pool = &list->BufPool;
    for (PVOID e = pool->pHead; e; e = pPoolTrailer(pool, e)->pNext) {
      auto* r = static_cast<BufRecord*>(e);
      if (r->pOwner == ctx) r->pOwner = nullptr;
    }
  }
  ULONG i = 0;
  while (i < node->ulContextCount && node->ppContexts[i] != ctx) ++i;
  if (i == node->ulContextCount) return;
  // Closing the gap keeps the remaining contexts in order, which pCtxNodeNext relies on.
  std::memmove(node->ppContexts + i, node->ppContexts + i + 1, (node->ulContextCount - i - 1) * sizeof(D3dContext*));
  node->ulContextCount--;
  // The context may already point at another node, and that link has to survive.
  if (ctx->pSurfNode == node) ctx->pSurfNode = nullptr;
}

// ---- texture records ----
namespace {

SurfRecord* pEnteredRecord(DD_SURFACE_LOCAL* l) {
  return l && l->lpGbl ? reinterpret_cast<SurfRecord*>(l->lpGbl->dwReserved1) : nullptr;
}

DD_SURFACE_LOCAL* pFirstAttached(DD_SURFACE_LOCAL* l, ULONG caps2Bit) {
  for (DD_ATTACHLIST* a = l ? l->lpAttachList : nullptr; a; a = a->lpLink) {
    if (a->lpAttached && (ulCaps2(a->lpAttached) & caps2Bit)) return a->lpAttached;
  }
  return nullptr;
}

// Levels of one face into the level table; the number of levels. Chains stop at the table's 15 levels.
ULONG ulTexBuildLevels(DeviceRecord* device, SurfHandleNode* node, TexRecord* t, ULONG face, DD_SURFACE_LOCAL* first,
                       SurfRecord* top) {
  SurfRecord** levels = t->apLevel + face * TEX_LEVELS;
  // Face 0 uses the record the caller passes, which can differ from the one stored in the surface
  // when the device's primary has taken its place. The other faces use the record of their own
  // attached surface.
  SurfRecord* level0 = face == 0 ? top : pEnteredRecord(first);
  if (!level0) return 0;
  levels[0] = level0;
  // For these textures the runtime attaches no surfaces for the lower levels, so the chain is
  // derived from level 0 instead of being read from attach lists.
  const bool driverMade = (level0->ulCaps3 & kCaps3LightWeight) ||
                          ((level0->ulCaps3 & kCaps3AutoGen) && (level0->ulCaps & kCapsVideoMemory));
  if (driverMade) {
    level0->ulCaps |= kCapsMipmap;
    level0->ulCaps3 |= kCaps3LightWeight;
  }
  ULONG n = 1;
  DD_SURFACE_LOCAL* at = first;
  while (n < TEX_LEVELS) {
    SurfRecord* next = nullptr;
    if (driverMade) {
      const SurfRecord* prev = levels[n - 1];
      // The chain ends once the previous level is a single texel: 8x4 gives 8x4, 4x2, 2x1 and 1x1,
      // so four levels.
      if (prev->ulWidth <= 1 && prev->ulHeight <= 1 && (prev->ulSlices <= 1)) break;
      // Levels that already have driver records in video memory are used as they are; the rest get
      // a description from the node's pool.
      if ((level0->ulCaps & kCapsVideoMemory) && level0->ppLevels && n < level0->ulLevelCount) {
        next = level0->ppLevels[n];
      } else {
        next = pTexSublevelRecord(device, node, level0, n);
      }
      // Zero tells the caller that memory ran out. The levels made so far stay in the table so
      // that the release can find them.
      if (!next) return 0;
    } else {
      // Each level is attached to the one above it, so the search moves down from the surface
      // found last, not from the top.
      at = pFirstAttached(at, kCaps2Sublevel);
      if (!at || !(next = pEnteredRecord(at))) break;
    }
    next->pChainTop = level0;
    levels[n++] = next;
  }
  return n;
}

}  // namespace

SurfRecord* pTexSublevelRecord(DeviceRecord* device, SurfHandleNode* node, const SurfRecord* top, ULONG level) {
  SurfRecord* s = pSublevelAlloc(node, device);
  if (!s) return nullptr;
  // Copy the description, keep the new record's own bookkeeping.
  SurfRecord keep = *s;
  std::memcpy(s, top, std::min<size_t>(kSublevelCopyBytes, sizeof(SurfRecord)));
  s->cjRecord = keep.cjRecord;
  s->pPool = keep.pPool;
  s->pHw = keep.pHw;
  // From here on, whatever the top level owns or is linked into is cleared, so that the sublevel
  // does not claim the same links, level array, texture record or companion.
  s->pLinkPrev = s->pLinkNext = s->pChainNext = nullptr;
  s->ppLevels = nullptr;
  s->ulLevelCount = 0;
  s->pTexRecord = nullptr;
  s->pAlias = nullptr;
  s->pMsaaCompanion = nullptr;
  s->ulPrimaryRefs = s->ulBudgetCharge = s->bMetadata = 0;
  s->pLockShadow = nullptr;
  s->ulCountFlags = 0;
  // Set again because the copied description may have brought the parent's flags, and a parent
  // made by the driver lacks this one.
  s->ulSurfFlags3 |= SURF_FLAG3_FRONT_END_OWNED;
  // Each dimension halves per level but stays at least 1: a 16x4 top gives 2x1 at level 3.
  s->ulWidth = std::max<ULONG>(top->ulWidth >> level, 1);
  s->ulHeight = std::max<ULONG>(top->ulHeight >> level, 1);
  s->ulSlices = std::max<ULONG>(top->ulSlices >> level, 1);
  s->ulCaps2 |= kCaps2Sublevel;
  const ULONG f = (top->PixelFormat.dwFlags & DDPF_FOURCC) ? top->PixelFormat.dwFourCC : 0;
  const bool block = bIsBlockFourcc(f);
  if (block) {
    // Pitch counts whole blocks, so a DXT1 level 10 texels wide has 3 blocks and 24 bytes, and a
    // level 1 texel wide still takes 8.
    s->ulPitch = (f == FOURCC_DXT1 || f == FOURCC_ZYN1 ? 8 : 16) * ((s->ulWidth + 3) / 4);
  } else {
    // YUV formats keep at least two texels in the pitch calculation, since their texels are stored
    // in pairs.
    const ULONG width = bIsYuvFourCC(f) ? std::max<ULONG>(s->ulWidth, 2) : s->ulWidth;
    // Rows are padded to four bytes: 5 texels at 16 bits are 10 bytes and give a pitch of 12.
    s->ulPitch = ((width * s->ulBpp / 8) + 3) & ~3u;
  }
  if (s->ulCaps2 & kCaps2Volume) {
    const ULONG rows = block ? (s->ulHeight + 3) / 4 : s->ulHeight;
    s->ulSlicePitch = (rows * s->ulPitch + 3) & ~3u;
  }
  return s;
}

HRESULT dTexRecordCreate(DeviceRecord* device, SurfHandleNode* node, DD_SURFACE_LOCAL* local, SurfRecord* s) {
  // A surface that already has its texture record is left alone, so entering it again under
  // another handle does not rebuild the levels.
  if (s->pTexRecord) return S_OK;
  if ((s->ulCaps2 & kCaps2CubeMap) && !(s->ulCaps2 & kCaps2FacePosX)) return S_OK;  // faces hang under +X
  // The hardware layer may keep its own data behind the common part, so the allocation takes the
  // larger of the two sizes.
  const ULONG bytes = std::max<ULONG>(device->Hwl.cjTextureHw, sizeof(TexRecord));
  auto* t = static_cast<TexRecord*>(EngAllocMem(FL_ZERO_MEMORY, bytes, D3D_TAG));
  if (!t) return E_OUTOFMEMORY;
  // The record is attached before it is complete. On an error it stays attached, and the caller
  // must run vTexRecordRelease to free it together with the levels built so far.
  s->pTexRecord = t;
  auto pow2 = [](ULONG v) { return v && !(v & (v - 1)); };
  if (bFormatHasAlpha(&s->PixelFormat)) t->ulFlags |= TEX_FLAG_ALPHA;
  if (pow2(s->ulWidth) && pow2(s->ulHeight)) t->ulFlags |= TEX_FLAG_POW2;
  if (s->ulCaps2 & kCaps2CubeMap) t->ulFlags |= TEX_FLAG_CUBE;
  if (s->ulCaps & kCapsVideoMemory) t->ulFlags |= TEX_FLAG_VIDMEM;
  if (s->ulCaps2 & kCaps2Volume) t->ulFlags |= TEX_FLAG_VOLUME;
  vTexSetColorKey(t, local);
  t->ulLevelCount = ulTexBuildLevels(device, node, t, 0, local, s);
  if (t->ulLevelCount == 0) return E_OUTOFMEMORY;
  if (t->ulFlags & TEX_FLAG_CUBE) {
    static constexpr ULONG kFaceBits[TEX_FACES] = {0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000};
    for (ULONG f = 1; f < TEX_FACES; ++f) {
      DD_SURFACE_LOCAL* faceLocal = pFirstAttached(local, kFaceBits[f]);
      // A missing face is not an error; its row in the table stays null and users of the table
      // have to expect that.
      if (!faceLocal) continue;
      if (ulTexBuildLevels(device, node, t, f, faceLocal, s) == 0) return E_OUTOFMEMORY;
      // The faces share the +X face's record instead of having their own, and their chain top is
      // the +X surface. vTexRecordRelease clears these pointers again.
      t->apLevel[f * TEX_LEVELS]->pTexRecord = t;
      t->apLevel[f * TEX_LEVELS]->pChainTop = s;
    }
  }
  if (t->ulFlags & TEX_FLAG_VIDMEM) {
    // The layer finds the texture record through the surface; the slot takes two words.
    using PFN_BUILD = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*);
    // This comes after the level tables are filled because the layer reads them through the
    // surface. A layer without the slot is skipped, and any nonzero result stops the creation.
    if (auto build = pfnHwlSlot<PFN_BUILD>(device, HWL_SLOT_BUILD_TEXTURE_DESC)) {
      if (HRESULT hr = build(device, s)) return hr;
    }
  }
  const ULONG fourcc = (s->PixelFormat.dwFlags & DDPF_FOURCC) ? s->PixelFormat.dwFourCC : 0;
  const AppTextureDesc seen{s->ulWidth, s->ulHeight, t->ulLevelCount, fourcc, s->ulFormatCode, s->ulBpp, t->ulFlags,
                            nullptr};
  vAppDetectOnTextureCreate(device, pFirstContext(node), &seen);
  return S_OK;
}

void vTexRecordRelease(SurfHandleNode* node, SurfRecord* s) {
  auto* t = s ? static_cast<TexRecord*>(s->pTexRecord) : nullptr;
  if (!t) return;
  if ((s->ulCaps2 & kCaps2CubeMap) && !(s->ulCaps2 & kCaps2FacePosX)) {
    // A lone face only leaves the +X face's table.
    const ULONG face = ulCubeFaceFromCaps(s->ulCaps2);
    if (t->apLevel[face * TEX_LEVELS] == s) t->apLevel[face * TEX_LEVELS] = nullptr;
    s->pTexRecord = nullptr;
    return;
  }
  const ULONG faces = (t->ulFlags & TEX_FLAG_CUBE) ? TEX_FACES : 1;
  for (ULONG f = 1; f < faces; ++f) {
    // The other faces point at the same record, so they must let go of it before it is freed or
    // they would keep a dangling pointer.
    if (SurfRecord* first = t->apLevel[f * TEX_LEVELS]) first->pTexRecord = nullptr;
  }
  // The backings are reached through the record and so have to go before it does.
  vTexFreeBackings(t);
  if ((s->ulSurfFlags3 & SURF_FLAG3_FRONT_END_OWNED) && (s->ulCaps3 & kCaps3LightWeight) && node) {
    // A count of zero means that building stopped partway, so the whole row is searched for levels
    // that were already made. Empty slots are ignored by vFrontEndRecordFree.
    const ULONG count = t->ulLevelCount == 0 ? TEX_LEVELS : t->ulLevelCount;
    for (ULONG f = 0; f < faces; ++f) {
      for (ULONG l = 1; l < count && l < TEX_LEVELS; ++l) vFrontEndRecordFree(node, t->apLevel[f * TEX_LEVELS + l]);
    }
  }
  EngFreeMem(t);
  s->pTexRecord = nullptr;
}

void vTexSetColorKey(TexRecord* t, const DD_SURFACE_LOCAL* local) {
  if (!t) return;
  if (local && (local->dwFlags & DDRAWISURF_HASCKEYSRCBLT)) {
    t->ulFlags |= TEX_FLAG_COLOR_KEY;
    t->ulColorKey = local->dwSrcBltKeyLow;
  } else {
    t->ulFlags &= ~TEX_FLAG_COLOR_KEY;
    t->ulColorKey = 0;
  }
}

// Compares the handle stored in the sampler state, not the record, so it works both for a new
// record under a known handle and, with a null record, for unbinding.
void vTexRebindHandle(D3dContext* ctx, ULONG handle, SurfRecord* record) {
  if (handle == 0 || !ctx) return;
  for (ULONG block = 0; block < D3D_SAMPLERS; ++block) {
    if (ctx->aulSampler[block][SS_HANDLE] == handle) vTexBindToSampler(record, ulSamplerNumber(block), ctx);
  }
}

// ---- surface entry ----
namespace {

HRESULT dSurfEnter(DeviceRecord* device, SurfHandleNode* node, DD_SURFACE_LOCAL* l) {
  const ULONG handle = ulHandleOf(l);
  if (handle == 0) return S_OK;
  const ULONG caps = l->ddsCaps.dwCaps, caps2 = ulCaps2(l);
  // Mip sublevels count as plain surfaces even when they carry the texture cap, because the
  // texture record belongs to the top of the chain.
  const ULONG kind = (caps & kCapsTexture) && !(caps2 & kCaps2Sublevel) ? SURF_KIND_TEXTURE : SURF_KIND_SURFACE;
  // The runtime may reuse a handle, so whatever it named before is unbound and released first.
  if (pEntryAt(node, handle)) vSurfFree(device, node, handle);
  SurfRecord* s = pEnteredRecord(l);
  bool own = false;
  if (!s) {
    if (!(caps & kCapsSystemMemory)) return S_OK;  // nothing the driver keeps
    if (!(s = pSublevelAlloc(node, device))) return E_OUTOFMEMORY;
    own = true;
  }
  if (!bHandleTableSet(node, handle, s)) {
    // A driver record is left alone here; a record made a few lines above has no other holder yet
    // and would leak.
    if (own) vFrontEndRecordFree(node, s);
    return E_OUTOFMEMORY;
  }
  // The texture kind is kept in the record. The table's kind byte stays at the surface kind and
  // serves to tell surfaces from buffers.
  s->ulRecordKind = kind;
  s->ulHandle = handle;
  if (own) {
    vFillFromSurface(s, l);
    l->lpGbl->dwReserved1 = reinterpret_cast<ULONG_PTR>(s);
  }
  // Must follow the fill, which supplies the ulCaps3 value that the count is taken from.
  s->ulSampleCount = ulSampleCount(s, device);
  l->dwReserved1 = reinterpret_cast<ULONG_PTR>(node);
  s->pHandleNode = node;
  if ((caps & kCapsVideoMemory) && (s->ulSurfFlags & SURF_FLAG_PRIMARY_OF_DEVICE)) {
    // A surface marked as the device's primary is entered as the one plain primary record of its
    // creating device, or of this device if it has no creator, so that handles to it reach the
    // same record.
    SurfRecord* primary = (s->pCreator ? s->pCreator : device)->pSurfPlainPrimary;
    if (primary && primary != s) {
      bHandleTableSet(node, handle, primary);  // the entry exists, so this cannot fail
      primary->ulHandle = handle;
      s = primary;
    }
  }
  // Comes after the primary substitution so that the chain gets the record the table really holds.
  if (device->ulAfrMode == kAfrActive && (caps & kCapsFlip)) vAfrChainSetEntry(device, handle, s);
  if (kind == SURF_KIND_TEXTURE) {
    if (HRESULT hr = dTexRecordCreate(device, node, l, s)) {
      // The texture record goes first: vSurfFree releases it only for records made here, and it
      // also frees those records, after which s could no longer be used.
      vTexRecordRelease(node, s);
      vSurfFree(device, node, handle);
      return hr;
    }
  }
  // Done last, when the record and its texture levels are complete, since contexts may bind it at
  // once.
  vOfferToContexts(node, handle, s);
  return S_OK;
}

// Enters a surface and, unless it is a mip-map or cube map, what its attach list reaches; a list that
// loops back to a surface already entered in this walk ends there.
HRESULT dSurfEnterChain(DeviceRecord* device, SurfHandleNode* node, DD_SURFACE_LOCAL* start) {
  DD_SURFACE_LOCAL* seen[kWalkLimit];
  ULONG count = 0;
  auto walk = [&](auto&& self, DD_SURFACE_LOCAL* l) -> HRESULT {
    // Reaching the limit or meeting a known surface is reported as success; the walk just goes no
    // further on that branch.
    if (count == kWalkLimit || std::find(seen, seen + count, l) != seen + count) return S_OK;
    seen[count++] = l;
    if (HRESULT hr = dSurfEnter(device, node, l)) return hr;
    // Levels and faces of these are found by dTexRecordCreate through the attach lists, so the
    // walk does not follow them.
    if ((l->ddsCaps.dwCaps & kCapsMipmap) || (ulCaps2(l) & kCaps2CubeMap)) return S_OK;
    DD_ATTACHLIST* a = l->lpAttachList;
    for (ULONG i = 0; a && i < kAttachWalkEntries; ++i, a = a->lpLink) {
      // In a flip chain the last surface is attached back to the first, so the start is skipped
      // before recursing.
      if (!a->lpAttached || a->lpAttached == start) continue;
      if (HRESULT hr = self(self, a->lpAttached)) return hr;
    }
    return S_OK;
  };
  return walk(walk, start);
}

HRESULT dEnterBuffer(DeviceRecord* device, SurfHandleNode* node, DD_SURFACE_LOCAL* l) {
  const ULONG handle = ulHandleOf(l);
  if (handle == 0) return S_OK;
  BufRecord* r = nullptr;
  bool wrap = false;
  if (l->ddsCaps.dwCaps & kCapsSystemMemory) {
    // A buffer's linear size shares the pitch word.
    BufWrapDesc d{static_cast<ULONG>(l->lpGbl->lPitch), reinterpret_cast<PVOID>(l->lpGbl->fpVidMem), l->ddsCaps.dwCaps,
                  ulCaps2(l)};
    if (!(r = pResMemWrapUser(&d, device, &node->pList->BufPool))) return E_OUTOFMEMORY;
    wrap = true;
  } else {
    r = reinterpret_cast<BufRecord*>(l->lpGbl->dwReserved1);
    if (!r) return S_OK;
  }
  if (!bHandleTableSet(node, handle, r)) {
    // Only the wrapper made in this call is undone; a record from the driver belongs to the
    // surface.
    if (wrap) vResMemFree(r, device);
    return E_OUTOFMEMORY;
  }
  // Has to follow bHandleTableSet, which marks each new entry as a surface.
  vHandleKindSet(node, handle, SURF_KIND_BUFFER);
  r->ulHandle = handle;
  l->dwReserved1 = reinterpret_cast<ULONG_PTR>(node);
  const AppResourceDesc seen{r->ulPlacement, r->ulSize};
  vAppDetectOnSurfaceCreate(device, pFirstContext(node), &seen);
  return S_OK;
}

}  // namespace

void vSurfCreateAttach(DeviceRecord* device, DD_CREATESURFACEEXDATA* request) {
  if (!request) return;
  // The outcome travels in ddRVal. A request without a device, surface or global part keeps S_OK
  // and changes nothing.
  request->ddRVal = S_OK;
  DD_SURFACE_LOCAL* l = request->lpDDSLcl;
  if (!device || !l || !l->lpGbl) return;
  SurfHandleNode* node = pSurfHandleNodeGet(device, request->lpDDLcl);
  if (!node) {
    request->ddRVal = E_OUTOFMEMORY;
    return;
  }
  // A zero address means there is no memory to map. For a system-memory surface the old handle
  // entry is dropped; for others nothing happens.
  if (l->lpGbl->fpVidMem == 0) {
    if (l->ddsCaps.dwCaps & kCapsSystemMemory) vSurfFree(device, node, ulHandleOf(l));
    return;
  }
  const bool buffer = (l->ddsCaps.dwCaps & kCapsExecuteBuffer) != 0;
  request->ddRVal = buffer ? dEnterBuffer(device, node, l) : dSurfEnterChain(device, node, l);
}

// ---- freeing ----
void vSurfFree(DeviceRecord* device, PVOID handleNode, ULONG handle) {
  auto* node = static_cast<SurfHandleNode*>(handleNode);
  PVOID entry = pEntryAt(node, handle);
  // An empty slot ends the call, so freeing a handle twice or sweeping the whole table does no
  // harm.
  if (!entry) return;
  if (ulKindAt(node, handle) == SURF_KIND_BUFFER) {
    auto* r = static_cast<BufRecord*>(entry);
    // Any context of the local may have bound the buffer by its handle, not only the last to draw.
    for (D3dContext* ctx = pFirstContext(node); ctx; ctx = pCtxNodeNext(ctx, node)) {
      vCtxUnbindBuffer(ctx, r);
      vWorkerSnapshotForget(ctx, r);
    }
    // A wrapper around user memory was made for the handle and goes with it. Other buffers lose
    // just their table entry, and their memory stays with the surface. The contexts have let go of
    // the buffer by now, which has to happen before it is freed.
    if (r->ulPlacement == BUF_PLACEMENT_USER && r->pPool) vResMemFree(r, device);
    vEntryClear(node, handle);
    return;
  }
  auto* s = static_cast<SurfRecord*>(entry);
  // Under alternate frames the handle may name another chain surface this frame: the removal puts
  // the handles back and answers the surface the handle was entered with.
  if (device && device->ulAfrMode == kAfrActive && (s->ulCaps & kCapsFlip)) vAfrChainRemove(device, &s, handle, node);
  // Read after the chain removal, which may have exchanged s for another surface of the chain.
  const auto* t = static_cast<const TexRecord*>(s->pTexRecord);
  for (D3dContext* ctx = pFirstContext(node); ctx; ctx = pCtxNodeNext(ctx, node)) {
    if (t && (t->ulFlags & TEX_FLAG_VIDMEM)) vTexRebindHandle(ctx, handle, nullptr);
    // The rest of the loop concerns render and depth targets, which are handled for video-memory
    // surfaces alone.
    if (!(s->ulCaps & kCapsVideoMemory)) continue;
    // Its companion must not keep the record as its resolve target.
    if (s->pMsaaCompanion && s->pOwnerContext == ctx) {
      vMsaaTargetsUseSingles(ctx);
      vMsaaCompanionRelease(s, ctx, FALSE);
    }
    // The next command stream makes the context current again, with the targets it binds then.
    vCtxTargetReplaced(ctx, handle, nullptr);
    // The same surface can sit in more than one target slot, so every slot is checked.
    for (ULONG& h : ctx->aulTargetHandle) {
      if (h == handle) h = 0;
    }
    if (ctx->ulDepthHandle == handle) ctx->ulDepthHandle = 0;
  }
  // Kept in a local because the record itself is reset and freed below. Driver records keep their
  // texture record here; vSurfReleaseMem drops that one.
  const bool own = (s->ulSurfFlags3 & SURF_FLAG3_FRONT_END_OWNED) != 0;
  if (own) vTexRecordRelease(node, s);
  s->pHandleNode = nullptr;
  s->pOwnerContext = nullptr;
  vEntryClear(node, handle);
  if (own) vFrontEndRecordFree(node, s);
}

void vSurfReleaseMem(DD_SURFACE_LOCAL* local, DeviceRecord* device) {
  if (!local) return;
  auto* node = reinterpret_cast<SurfHandleNode*>(local->dwReserved1);
  SurfRecord* s = pEnteredRecord(local);
  const ULONG handle = ulHandleOf(local);
  // Has to be worked out before vSurfFree, which clears the table entry and its kind.
  const bool texture = node && ulKindAt(node, handle) != SURF_KIND_BUFFER && s && s->ulRecordKind == SURF_KIND_TEXTURE;
  if (node) vSurfFree(device, node, handle);
  if (texture && !(s->ulSurfFlags3 & SURF_FLAG3_FRONT_END_OWNED)) vTexRecordRelease(node, s);
  local->dwReserved1 = 0;
}

void vSurfNodeDestroy(SurfHandleNode* node, DeviceRecord* device) {
  if (!node) return;
  // Handles go while the contexts are still listed, so vSurfFree can unbind the surfaces and
  // buffers from them.
  for (ULONG h = 1; h < node->Table.ulCapacity; ++h) vSurfFree(device, node, h);
  LocalSurfList* list = node->pList;
  // Walking the address of each link lets the head and a later node be unlinked by the same
  // assignment.
  for (SurfHandleNode** at = &list->pHead; *at; at = &(*at)->pNext) {
    if (*at == node) {
      *at = node->pNext;
      break;
    }
  }
  // Contexts are taken from the end, and the loop ends because vCtxNodeRemove lowers the count.
  // That call also clears the owner of pooled buffers, which may outlive this node.
  while (node->ulContextCount) {
    D3dContext* ctx = node->ppContexts[node->ulContextCount - 1];
    vStreamsReleaseCopies(ctx);
    vCtxFreeScratch(ctx);
    using PFN_UNBIND = HRESULT(APIENTRY*)(D3dContext*);
    if (auto unbind = pfnHwlSlot<PFN_UNBIND>(device, HWL_SLOT_CONTEXT_UNBIND)) unbind(ctx);
    vSwvContextFreeBuffers(ctx);
    vCtxNodeRemove(node, ctx);
  }
  if (node->ppContexts) EngFreeMem(node->ppContexts);
  vPoolDestroy(&node->SurfPool);
  if (node->Table.pData) EngFreeMem(node->Table.pData);
  if (node->Kinds.pData) EngFreeMem(node->Kinds.pData);
  // Saved before the node is freed, since the global is still needed for the last step.
  DD_DIRECTDRAW_LOCAL* owner = node->pOwner;
  EngFreeMem(node);
  // The list and its buffer pool are shared by the DirectDraw object's locals, so they stay until
  // the last node is gone.
  if (list->pHead) return;
  vPoolReleaseBuffers(&list->BufPool, device);
  vPoolDestroy(&list->BufPool);
  EngFreeMem(list);
  // Clearing the word lets pLocalSurfListCreate build a new list later instead of finding the
  // freed one.
  if (owner && owner->lpGbl) owner->lpGbl->dwReserved1 = 0;
}

// ---- small services of the device core ----
void vCmdBufMarkSurfacesUsed(CmdBuf* cmdbuf, ULONG count, SurfRecord* const* records) {
  if (!cmdbuf || !records) return;
  DeviceRecord* device = cmdbuf->pDev;
  // A buffer with 4096 dwords in total and 4000 left holds commands; with all 4096 left it is
  // empty and marks no surface busy.
  const bool holdsCommands = cmdbuf->pulCur && cmdbuf->ulLeft < cmdbuf->Desc.ulSizeDwords;
  ULONG fence = cmdbuf->ulFence;
  if (holdsCommands && fence == 0 && device) {
    // Without its own fence yet, the buffer's work follows the last fence issued, if still pending.
    fence = device->ulFenceCounter;
    if (fence && ulFenceWait(fence, device, FALSE, 2) == 1) fence = 0;
  }
  for (ULONG i = 0; i < count; ++i) {
    SurfRecord* s = records[i];
    if (!s) continue;
    if (holdsCommands && fence) {
      // Fence and busy flag go on the top of the chain, so work on one mip level or face holds the
      // surface it belongs to. The used-by flag below stays on the record itself and is set even
      // without a fence.
      SurfRecord* top = s->pChainTop ? s->pChainTop : s;
      top->ulFence = fence;
      top->ulSurfFlags |= kSurfFlagBusy;
    }
    s->ulSurfFlags3 |= SURF_FLAG3_USED_BY_CMDBUF;
  }
}

PVOID pMsaaResolveSurface(SurfRecord* s) {
  if (!s || !(s->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) || !s->pMsaaCompanion) return nullptr;
  // The surface is returned only when the resolve gives exactly S_OK, so a null answer covers both
  // no companion and a failed resolve.
  return dMsaaResolve(static_cast<D3dContext*>(s->pOwnerContext), s->pMsaaCompanion) == S_OK ? s : nullptr;
}
BOOL bMsaaResolveSurface2(SurfRecord* s) { return pMsaaResolveSurface(s) ? TRUE : FALSE; }
