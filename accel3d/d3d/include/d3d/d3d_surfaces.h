// The surface handle tables of the DirectDraw locals and the per-texture records. A runtime's surface
// handles are unique within one DirectDraw local: each local that creates surfaces or contexts has a
// node with its table from handle to record; the nodes of one DirectDraw object hang from its list.
#pragma once
#include <cstddef>

#include "core/obj_pool.h"
#include "win/types.h"

struct D3dContext;
struct SurfRecord;
struct DD_DIRECTDRAW_LOCAL;

constexpr ULONG SURF_KIND_SURFACE = 1;
constexpr ULONG SURF_KIND_TEXTURE = 2;
constexpr ULONG SURF_KIND_BUFFER = 3;
constexpr ULONG SURF_FLAG3_FRONT_END_OWNED = 0x80000000;  // made and freed by the handle tables
constexpr ULONG SURF_FLAG3_USED_BY_CMDBUF = 0x4;
constexpr ULONG SURF_FLAG_PRIMARY_OF_DEVICE = 0x200;
constexpr ULONG SURF_FLAG_APP_HINT_MARK = 0x80000000;
constexpr ULONG SURF_NODE_CONTEXT_STEP = 4;

struct SurfHandleNode;

// One per DirectDraw object, zero-filled; its address is in the object's driver-reserved word.
struct LocalSurfList {
  SurfHandleNode* pHead;
  ObjPool BufPool;  // BufRecords of cjResourceHw bytes brought up to a multiple of 4
};

// One per DirectDraw local; also in the driver-reserved word of every local surface it holds.
struct SurfHandleNode {
  DD_DIRECTDRAW_LOCAL* pOwner;
  D3dContext** ppContexts;  // in creation order
  ULONG ulContextCapacity;
  ULONG ulContextCount;
  GrowArray Table;  // {base, stride 4, count}: entry n is the record of handle n; 0 is never used
  GrowArray Kinds;  // the kind of each entry (1 surface, 2 texture, 3 buffer record), one byte each
  ObjPool SurfPool;  // the SurfRecords this node makes
  SurfHandleNode* pNext;
  LocalSurfList* pList;
};

// The front end's words of a texture; the hardware layer's part follows (cjTextureHw bytes in all).
constexpr ULONG TEX_FACES = 6;
constexpr ULONG TEX_LEVELS = 15;
constexpr ULONG TEX_FLAG_ALPHA = 0x1;
constexpr ULONG TEX_FLAG_POW2 = 0x2;
constexpr ULONG TEX_FLAG_CUBE = 0x4;
constexpr ULONG TEX_FLAG_VIDMEM = 0x8;
constexpr ULONG TEX_FLAG_VOLUME = 0x10;
constexpr ULONG TEX_FLAG_COLOR_KEY = 0x20;
struct TexRecord {
  ULONG ulFlags;
  ULONG ulLevelCount;
  ULONG ulColorKey;
  SurfRecord* apLevel[TEX_FACES * TEX_LEVELS];  // face f level l at f x 15 + l; +X, -X, +Y, -Y, +Z, -Z
  // Upload-time compression: each face-0 level's uncompressed description while it is compressed
  // (the surface record, whose size the layers fix, has no word left for the link).
  PVOID apBacking[TEX_LEVELS];
};
static_assert(offsetof(TexRecord, apLevel) == 12 && offsetof(TexRecord, apBacking) == 372 && sizeof(TexRecord) == 432);
