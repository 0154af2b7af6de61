// The adapter's layout object: bring-up in the built-in engine's mode or the address library's, the
// alignment and descriptor queries of both modes, and the layout of a view against the hardware's.
#include <cstddef>
#include <cstring>

#include "addrlib/surfaddr_rev2.h"
#include "orrin/blit.h"
#include "orrin/core.h"
#include "orrin/parts.h"

namespace {

// The first character lands in the lowest byte, so "AYUV" becomes 0x56555941. The casts through
// BYTE keep a character above 0x7F from sign-extending into the higher bytes.
constexpr ULONG FourCc(const char (&s)[5]) {
  return static_cast<ULONG>(static_cast<BYTE>(s[0])) | static_cast<ULONG>(static_cast<BYTE>(s[1])) << 8 |
         static_cast<ULONG>(static_cast<BYTE>(s[2])) << 16 | static_cast<ULONG>(static_cast<BYTE>(s[3])) << 24;
}

// Query format code -> hardware format, bits for the address library, bits for the built-in engine
// (0: the engine does not take the code).
struct QueryFormat {
  ULONG code;
  ULONG hardware;
  ULONG libraryBits;
  ULONG engineBits;
};
constexpr QueryFormat kQueryFormats[] = {
    {21, 26, 32, 32},   {22, 26, 32, 32},   {32, 26, 32, 32},   {33, 26, 32, 32},  {62, 26, 32, 32},
    {63, 26, 32, 32},   {203, 26, 32, 32},  {208, 26, 32, 32},  {FourCc("AYUV"), 26, 32, 0},
    {23, 8, 16, 16},    {202, 8, 16, 16},   {24, 10, 16, 16},   {25, 10, 16, 16},  {201, 10, 16, 16},
    {207, 10, 16, 16},  {26, 11, 16, 16},   {30, 11, 16, 16},   {206, 11, 16, 32}, {28, 1, 8, 8},
    {41, 1, 8, 8},      {50, 1, 8, 8},      {200, 1, 8, 8},     {205, 1, 8, 8},    {FourCc("NV21"), 1, 8, 0},
    {FourCc("NV12"), 1, 8, 0}, {FourCc("YV12"), 1, 8, 0},       {31, 25, 32, 32},  {35, 25, 32, 32},
    {67, 25, 32, 32},   {204, 25, 32, 32},  {34, 15, 32, 32},   {64, 15, 32, 32},  {36, 31, 64, 64},
    {110, 31, 64, 64},  {209, 31, 64, 64},  {211, 31, 64, 64},  {FourCc("DXT1"), 31, 64, 16},
    {51, 7, 16, 16},    {60, 7, 16, 16},    {FourCc("YUY2"), 7, 16, 16},       {FourCc("UYVY"), 7, 16, 16},
    {52, 2, 8, 8},      {61, 9, 16, 16},    {65, 23, 32, 32},   {70, 5, 16, 16},   {80, 5, 16, 16},
    {81, 5, 16, 16},    {75, 17, 32, 32},   {77, 17, 32, 32},   {82, 14, 32, 32},  {114, 14, 32, 32},
    {83, 18, 32, 32},   {111, 6, 16, 16},   {112, 16, 32, 32},  {113, 32, 64, 64}, {115, 30, 64, 64},
    {116, 35, 128, 128}, {210, 34, 128, 128}, {212, 34, 128, 128},
    // A block of four rows per row in the engine: DXT2..DXT5 take 16 bytes per 4x4, so 32 bits, not 8.
    {FourCc("DXT2"), 34, 128, 32}, {FourCc("DXT3"), 34, 128, 32}, {FourCc("DXT4"), 34, 128, 32},
    {FourCc("DXT5"), 34, 128, 32}, {FourCc("GRGB"), 39, 32, 32},  {FourCc("RGBG"), 40, 32, 32},
};

// A linear search that answers nullptr for an unlisted code. The two lookups built on it treat
// that differently: the engine's refuses, the library's goes on with zeros.
const QueryFormat* FindQueryFormat(ULONG code) {
  for (const QueryFormat& f : kQueryFormats) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

bool BlockFormat(ULONG code) {
  return code == FourCc("DXT1") || code == FourCc("DXT2") || code == FourCc("DXT3") || code == FourCc("DXT4") ||
         code == FourCc("DXT5");
}

// Tile modes of the tiling kinds 1..21 (255: no tile mode on that family).
constexpr BYTE kTileModes67[21] = {1, 255, 2, 8, 255, 255, 255, 255, 0, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15};
// Indexed by kind - 1 like the table above. It differs at kind 4 (4 instead of 8) and has no mode
// for kinds 12, 13, 15, 16, 17, 20 and 21.
constexpr BYTE kTileModes8[21] = {1, 255, 2, 4, 255, 255, 255, 255, 0, 3, 4, 255, 255, 7, 255, 255, 255, 12, 13, 255, 255};

// One row per family, 6 to 8. Bring-up reads index 1 for the tiling configuration and index 3 for
// the backend bits; indices 4 and 5 are filled for family 8 alone.
constexpr ULONG kRegisters[3][6] = {{0x1520, 0x263C, 0x1520, 0x263D, 0, 0},
                                    {0xBCD, 0x263C, 0x1520, 0x263D, 0, 0},
                                    {0xBCD, 0x263E, 0x1520, 0x263D, 0x263F, 0x9D8}};

// Answers 0 when any link of the chain is missing. The range tests for 6 to 8 then turn such a
// scope away without checks of their own.
ULONG Family(const OrrinCallScope* scope) { return scope && scope->root && scope->root->info ? scope->root->info->family : 0; }

// With a mapped register block, the register number is an index of ULONGs, not a byte offset;
// otherwise the read goes through the scope. The scope and its root must not be null.
ULONG ReadLayoutRegister(OrrinCallScope* scope, ULONG reg) {
  const OrrinAdapterInfo* info = scope->root->info;
  if (info && info->registerBlock) return static_cast<const ULONG*>(info->registerBlock)[reg];
  return ulOrrinReadRegister(scope, reg);
}

ULONG DeviceOf(const OrrinLayoutObject* object) {
  return object && object->root ? static_cast<ULONG>(ullOrrinFirstBoundDevice(object->root)) : 0;
}

// The library's allocation callback. The client value is the layout object's address, as
// CreateLibrary stored it, and leads to the device to allocate for. A request of another size or
// an object without a bound device gets nullptr.
void* pOrrinLibAlloc(const SurfAddrAllocRequest* r) {
  if (!r || r->size != 16) return nullptr;
  const ULONG device = DeviceOf(reinterpret_cast<const OrrinLayoutObject*>(r->client));
  return device ? OrrinAllocate(device, 0, r->bytes) : nullptr;
}

// The counterpart of pOrrinLibAlloc. Each refusal has its own code: 3 for no request, 6 for a
// wrong size, 1 for a missing device or memory pointer; 0 is success.
uint32_t ulOrrinLibFree(const SurfAddrFreeRequest* r) {
  if (!r) return 3;
  if (r->size != 12) return 6;
  const ULONG device = DeviceOf(reinterpret_cast<const OrrinLayoutObject*>(r->client));
  if (!device || !r->pMem) return 1;
  OrrinFree(device, 0, r->pMem);
  return 0;
}

uint32_t LibThird(void*) { return 0; }

// Success is recorded in object->engine, which is left null when the library refuses. The object's
// registers must already be filled in, because the configuration is read through them.
bool CreateLibrary(OrrinCallScope* scope, OrrinLayoutObject* object) {
  const OrrinAdapterInfo* info = scope->root->info;
  SurfAddrCreateInfoRev2 in{};
  in.size = SURFADDR_CREATE_SIZE;
  in.family = info->familyType;
  in.chip = info->chipCode;
  in.revision = info->chipWords[0];
  in.pfnAlloc = pOrrinLibAlloc;
  in.pfnFree = ulOrrinLibFree;
  in.pfnThird = LibThird;
  in.tilingConfig = ReadLayoutRegister(scope, object->registers[1]);
  in.backendBits = (ReadLayoutRegister(scope, object->registers[3]) >> 16) & 0xFF;
  // Only family 8 has register numbers at indices 4 and 5. For the other families those entries
  // are 0, and reading them would fetch register 0.
  if (info->family == 8) {
    in.bankCode = ReadLayoutRegister(scope, object->registers[4]);
    in.rankCode = ReadLayoutRegister(scope, object->registers[5]) & 3;
  }
  // Both memory callbacks cast this value back to the object, so the object must stay at this
  // address for as long as the library instance exists.
  in.client = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object));
  SurfAddrCreateOutput out{8, nullptr};
  object->engine = dSurfAddrCreate(&in, &out) == 0 ? out.hLib : nullptr;
  return object->engine != nullptr;
}

}  // namespace

// ---- creation and bring-up ----

ULONG ulOrrinTilingConfigSize() { return sizeof(OrrinTilingConfig); }

// Calling it again is harmless: an existing object is kept and TRUE is returned. A new one is
// zeroed, and its null engine is what tells bring-up that there is still work to do.
BOOL bOrrinCreateLayoutObject(ULONG hDevice, OrrinAdapterRoot* root) {
  if (!root) return FALSE;
  if (root->layoutObject) return TRUE;
  // The object's own fields, then the tiling configuration it carries at its end.
  static_assert(sizeof(OrrinLayoutObject) == offsetof(OrrinLayoutObject, tiling) + sizeof(OrrinTilingConfig));
  const ULONG bytes = offsetof(OrrinLayoutObject, tiling) + ulOrrinTilingConfigSize();
  auto* object = static_cast<OrrinLayoutObject*>(OrrinAllocate(hDevice, 0, bytes));
  if (!object) return FALSE;
  std::memset(object, 0, bytes);
  object->root = root;
  root->layoutObject = object;
  return TRUE;
}

// Frees only the object's memory. ulOrrinLayoutTeardown finds the engine through this object, so
// it has to run first.
BOOL bOrrinFreeLayoutObject(ULONG hDevice, OrrinAdapterRoot* root) {
  if (!root) return FALSE;
  OrrinFree(hDevice, 0, root->layoutObject);
  root->layoutObject = nullptr;
  return TRUE;
}

OrrinLayoutObject* pOrrinLayoutObject(const OrrinCallScope* scope) {
  return scope && scope->root ? scope->root->layoutObject : nullptr;
}

void vOrrinLayoutRegisters(OrrinLayoutObject* object, ULONG family) {
  if (family >= 6 && family <= 8) {
    std::memcpy(object->registers, kRegisters[family - 6], sizeof object->registers);
  } else {
    std::memset(object->registers, 0, sizeof object->registers);
  }
}

// Chip code and revision v select a class of defaults and a backend count. Register value a then
// supplies the tiling fields and the backend map, and b the disabled backends.
void vOrrinDecodeTilingConfig(ULONG chipCode, ULONG v, ULONG a, ULONG b, OrrinTilingConfig* config) {
  ULONG chipClass = 0, backends = 4;
  if (chipCode == 80 || chipCode == 81 || chipCode == 82 || chipCode == 85) {
    chipClass = 5;
  } else if (chipCode == 71 || chipCode == 72 || chipCode == 75) {
    // For chip code 71, v = 45 gives class 1 with four backends, v = 30 class 2 with one, and v =
    // 70 class 3 with one. With v = 0, chip code 75 still gets class 3, while 71 and 72 stay at
    // class 0.
    if (v >= 41 && v <= 60) {
      chipClass = 1;
    } else if ((v >= 21 && v <= 40) || v >= 81) {
      chipClass = 2;
      backends = 1;
    } else if (v >= 1) {
      chipClass = 3;
      backends = 1;
    } else if (chipCode == 75) {
      chipClass = 3;
      backends = 1;
    }
  }
  // Chips outside these lines get the class-0 configuration.
  vOrrinTilingDefaults(chipClass, config);
  vOrrinTilingFromRegister(a, config);
  // Eight two-bit fields from bit 16 upwards: a = 0xE4E40000 gives the map 0, 1, 2, 3, 0, 1, 2, 3.
  for (int i = 0; i < 8; ++i) config->backendMap[i] = (a >> (16 + 2 * i)) & 3;
  // Backends beyond the chip's count are disabled whatever the register says. A count of 1 gives
  // 0xFE, so entries 1 to 3 are set; a count of 4 gives 0xF0, which leaves all four entries to
  // bits 16 to 19 of b.
  const ULONG disabled = ((0xFFu << backends) & 0xFF) | ((b >> 16) & 0xFF);
  for (int i = 0; i < 4; ++i) config->backendDisabled[i] = (disabled >> i) & 1;
}

// Both queries must match the kind of engine installed, because object->engine holds either a
// tiling configuration or a library handle and each pair interprets it in its own way.
void vOrrinInstallLayoutQueries(OrrinLayoutObject* object, bool library) {
  object->alignment = library ? ulOrrinLibAlignment : ulOrrinEngineAlignment;
  object->descriptor = library ? ulOrrinLibDescriptor : ulOrrinEngineDescriptor;
}

// Answers kOrrinOk without an engine for families outside 6 to 8, and 0 when an engine was needed
// but could not be set up. A repeated call keeps the engine and only renews the linear alignment.
ULONG ulOrrinLayoutBringUp(OrrinCallScope* scope) {
  OrrinLayoutObject* object = pOrrinLayoutObject(scope);
  if (!object) return 0;
  const ULONG family = Family(scope);
  vOrrinLayoutRegisters(object, family);
  if (family < 6 || family > 8) return kOrrinOk;
  // The library is chosen only when both the optional operations and the adapter flags allow it.
  const bool library = (ulOrrinQueryOptionalOps(scope) & 2) && (scope->root->adapterFlags & 0x20);
  if (!object->engine) {
    // The result needs no test here: a failed creation leaves the engine null, and the check after
    // both branches catches that.
    if (library) {
      CreateLibrary(scope, object);
    } else {
      if (family == 8) return 0;
      // The engine reference points into the object itself. It marks the object as brought up and
      // owns no memory of its own.
      object->engine = &object->tiling;
      ulOrrinKickQueue(scope);
      const ULONG a = ReadLayoutRegister(scope, object->registers[1]);
      const ULONG b = ReadLayoutRegister(scope, object->registers[3]);
      const OrrinAdapterInfo* info = scope->root->info;
      vOrrinDecodeTilingConfig(info->chipCode, info->chipWords[0], a, b, &object->tiling);
    }
    if (!object->engine) return 0;
    vOrrinInstallLayoutQueries(object, library);
    object->mode = library ? kLayoutModeLibrary : kLayoutModeEngine;
    ulOrrinRegisterCallbacks(scope, library ? 1 : 0, TRUE);
  }
  ulOrrinLinearAlignment(scope);
  return kOrrinOk;
}

// Having nothing to tear down counts as success. Without a layout object, or with a family 8
// engine that is not in library mode, the answer is 0.
ULONG ulOrrinLayoutTeardown(OrrinCallScope* scope) {
  OrrinLayoutObject* object = pOrrinLayoutObject(scope);
  if (!object) return 0;
  const ULONG family = Family(scope);
  if (family < 6 || family > 8 || !object->engine) return kOrrinOk;
  const ULONG mode = object->mode & 3;
  if (mode != kLayoutModeLibrary && family > 7) return 0;
  // Withdrawn while the engine reference still stands: the withdrawal of set 0 needs it, and the
  // memory manager must not keep routines whose context is going.
  ulOrrinRegisterCallbacks(scope, mode == kLayoutModeLibrary ? 1 : 0, FALSE);
  if (mode == kLayoutModeLibrary) {
    if (dSurfAddrDestroy(object->engine) == 0) object->engine = nullptr;
  } else {
    // The built-in engine is the tiling configuration inside the object, so dropping the reference
    // is enough.
    object->engine = nullptr;
  }
  object->mode &= ~3u;
  return kOrrinOk;
}

// Asks for the alignment of a single row, 0x8000 wide, in the 32-bit format 208 with tiling kind
// 1, and stores the answer in the root.
ULONG ulOrrinLinearAlignment(OrrinCallScope* scope) {
  const ULONG alignment = ulOrrinQueryAlignment(scope, 1, 0x8000, 208, 1, 0, 1, 1, 0);
  vOrrinSetLinearAlignment(scope->root, alignment);
  return alignment;
}

// ---- tables ----

BOOL bOrrinTileModeOfKind(ULONG family, ULONG kind, ULONG* tileMode) {
  // Written before the range check, so a refused call still leaves 255 behind. TRUE only says that
  // family and kind are in range: kind 2 gives TRUE together with 255.
  if (tileMode) *tileMode = 255;
  if (kind < 1 || kind > 21 || family < 6 || family > 8 || !tileMode) return FALSE;
  *tileMode = family == 8 ? kTileModes8[kind - 1] : kTileModes67[kind - 1];
  return TRUE;
}

// Refuses codes the engine has no size for, such as "NV12" or "AYUV", and leaves both outputs
// untouched then.
BOOL ulOrrinFormatFromD3dEngine(ULONG code, ULONG* format, ULONG* bits) {
  const QueryFormat* f = FindQueryFormat(code);
  if (!f || f->engineBits == 0) return FALSE;
  *format = f->hardware;
  *bits = f->engineBits;
  return TRUE;
}

// Unlike the engine's lookup, this one writes both outputs in either case, with zeros for an
// unknown code.
BOOL ulOrrinFormatFromD3dLib(ULONG code, ULONG* format, ULONG* bits) {
  const QueryFormat* f = FindQueryFormat(code);
  *format = f ? f->hardware : 0;
  *bits = f ? f->libraryBits : 0;
  return f != nullptr;
}

// ---- mode 1: the built-in engine ----

namespace {

bool EngineSurface(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG code, ULONG kind, ULONG slices,
                   ULONG samples, OrrinTileSurfaceReply* reply) {
  const OrrinLayoutObject* object = pOrrinLayoutObject(scope);
  ULONG hardware = 0, bits = 0, tileMode = 0;
  if (!object || !object->engine || samples != 1) return false;
  // Families 6 and 7 share one tile mode table and bring-up keeps family 8 out of this engine, so
  // the fixed 6 covers both.
  if (!ulOrrinFormatFromD3dEngine(code, &hardware, &bits) || !bOrrinTileModeOfKind(6, kind, &tileMode)) return false;
  // The engine's own element size goes in as the bit count: taken as a hardware format, the block
  // formats would come out four times too large and 206, "GRGB" and "RGBG" at half their size.
  const OrrinTileSurfaceRequest request{32, kFormatIsBits, bits, width, rows, slices, tileMode, 0};
  *reply = OrrinTileSurfaceReply{32, 0, 0, 0, 0, 0, 0};
  // The cast holds only in engine mode, where bring-up pointed the engine at the object's tiling
  // configuration.
  return ulOrrinLayoutSurfaceInfo(static_cast<const OrrinTilingConfig*>(object->engine), &request, reply) != 0;
}

}  // namespace

// The unnamed parameters keep the signature equal to ulOrrinLibAlignment, so that either fits the
// object's query pointer. A surface the engine refuses is answered with 0.
ULONG ulOrrinEngineAlignment(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind, ULONG,
                             ULONG slices, ULONG samples, ULONG) {
  OrrinTileSurfaceReply reply;
  return EngineSurface(scope, rows, width, format, kind, slices, samples, &reply) ? reply.baseAlignment : 0;
}

ULONG ulOrrinEngineDescriptor(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind, ULONG,
                              ULONG slices, ULONG samples, ULONG, OrrinSurfaceDescriptor* out) {
  if (!out) return 0;
  // Block formats are laid out in 4x4 blocks, so the width is rounded up to whole blocks: 10
  // texels become 3.
  if (BlockFormat(format)) width = (width + 3) / 4;
  OrrinTileSurfaceReply reply;
  if (!EngineSurface(scope, rows, width, format, kind, slices, samples, &reply)) return 0;
  out->pitch = reply.pitch;
  // The engine reports no row pitch in bytes, so it is derived from the total size; the test keeps
  // zero rows from dividing.
  out->rowPitch = reply.rows ? static_cast<ULONG>(reply.totalSize / reply.rows) : 0;
  out->rows = reply.rows;
  out->baseAlignment = reply.baseAlignment;
  out->sizeLow = static_cast<ULONG>(reply.totalSize);
  out->sizeHigh = static_cast<ULONG>(reply.totalSize >> 32);
  return 1;
}

// ---- mode 2: the address library ----

namespace {

// The library's tile-info conversion of the five tile parameters, in place.
bool bOrrinLibTileInfo(void* engine, SurfAddrTileInfoRev2* tiles) {
  const SurfAddrTileInfoInRev2 convert{12, 1, tiles};
  SurfAddrTileInfoOutRev2 converted{8, tiles};
  return dSurfAddrTileInfo(engine, &convert, &converted) == 0;
}

bool LibrarySurface(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG code, ULONG kind, ULONG tilingIndex,
                    ULONG slices, ULONG samples, SurfAddrSurfaceOutRev2* out) {
  const OrrinLayoutObject* object = pOrrinLayoutObject(scope);
  const ULONG family = Family(scope);
  ULONG tileMode = 0, format = 0, bits = 0;
  if (!object || !object->engine || !bOrrinTileModeOfKind(family, kind, &tileMode)) return false;
  // The result is deliberately not needed: an unknown code goes to the library as format 0 with 0
  // bits, and the library's own status decides.
  ulOrrinFormatFromD3dLib(code, &format, &bits);
  // Five packed fields of 3, 3, 3, 3 and 4 bits. An index of 0x2D1A unpacks to 2, 3, 4, 6 and 2.
  SurfAddrTileInfoRev2 tiles{tilingIndex & 7, (tilingIndex >> 3) & 7, (tilingIndex >> 6) & 7, (tilingIndex >> 9) & 7,
                             (tilingIndex >> 12) & 0xF};
  SurfAddrSurfaceInRev2 in{};
  in.size = 52;
  in.tileMode = tileMode;
  in.format = format;
  in.bitsPerElement = bits;
  in.numSamples = samples;
  in.width = width;
  in.height = rows;
  in.numSlices = slices;
  // Only family 8 passes tile parameters, and they must be converted by the library first. For the
  // other families the pointer stays null.
  if (family == 8) {
    if (!bOrrinLibTileInfo(object->engine, &tiles)) return false;
    in.pTileInfo = &tiles;
  }
  SurfAddrTileInfoRev2 scratch{};
  std::memset(out, 0, sizeof *out);
  out->size = 80;
  out->pTileInfo = &scratch;
  const bool ok = dSurfAddrSurfaceInfo(object->engine, &in, out) == 0;
  // scratch lives only in this call, so its address must not leave with the reply.
  out->pTileInfo = nullptr;
  return ok;
}

}  // namespace

ULONG ulOrrinLibAlignment(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind, ULONG tilingIndex,
                          ULONG slices, ULONG samples, ULONG) {
  SurfAddrSurfaceOutRev2 out;
  return LibrarySurface(scope, rows, width, format, kind, tilingIndex, slices, samples, &out) ? out.baseAlign : 0;
}

ULONG ulOrrinLibDescriptor(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind,
                           ULONG tilingIndex, ULONG slices, ULONG samples, ULONG, OrrinSurfaceDescriptor* out) {
  SurfAddrSurfaceOutRev2 reply;
  // The descriptor is given for single-sampled surfaces only, whereas the alignment query hands
  // its sample count on to the library.
  if (!out || samples != 1 || !LibrarySurface(scope, rows, width, format, kind, tilingIndex, slices, 1, &reply)) return 0;
  out->pitch = reply.pixelPitch;
  // The library's pitch counts pixels: 256 pixels of 32 bits make a row of 1024 bytes.
  out->rowPitch = reply.pixelPitch * (reply.pixelBits / 8);
  out->rows = reply.pixelHeight;
  out->baseAlignment = reply.baseAlign;
  out->sizeLow = static_cast<ULONG>(reply.surfSize);
  out->sizeHigh = static_cast<ULONG>(reply.surfSize >> 32);
  return 1;
}

// ---- views against the hardware layout ----

BOOL ulOrrinComputeViewLayout(OrrinCallScope* scope, OrrinView* view) {
  constexpr ULONG kChecks = kViewPitchAgrees | kViewRowsAgree | kViewAlignmentAgrees;
  ULONG code = 0;
  const ULONG perElement = ulOrrinViewBytesPerElement(scope, view->format);
  const bool known = bOrrinViewFormatToQuery(view->format, &code);
  const ULONG index = Family(scope) == 8 ? view->tilingIndex : 0;
  const ULONG slices = view->slices ? view->slices : 1;
  // view->rows covers all slices together: 300 rows in 3 slices are queried as 100. The line above
  // turns a slice count of 0 into 1, which keeps this division valid.
  const ULONG rowsPerSlice = view->rows / slices;
  OrrinSurfaceDescriptor d{};
  // The order matters: an element size of 0 has to end the test before the pitch is divided by it.
  if (!known || perElement == 0 ||
      !ulOrrinQueryDescriptor(scope, rowsPerSlice, view->pitch / perElement, code, view->tilingKind, index, slices, 1,
                              0, &d)) {
    view->viewFlags &= ~(kChecks | kViewLayoutUnknown);
    return FALSE;
  }
  // Starts with all three agreements set; each comparison below withdraws its own when the
  // hardware needs something else.
  view->viewFlags = (view->viewFlags | kChecks) & ~kViewLayoutUnknown;
  view->computedPitch = view->pitch;
  // Only a pitch that is too small disagrees. With a hardware row of 1024 bytes, a pitch of 1000
  // is raised to 1024, while 1280 is kept and still counts as agreeing.
  if (view->pitch < d.rowPitch) {
    view->computedPitch = d.rowPitch;
    view->viewFlags &= ~kViewPitchAgrees;
  }
  view->computedRows = view->rows;
  // Compared per slice and then scaled back: 100 rows against the hardware's 128, in 3 slices,
  // give 384 computed rows.
  if (rowsPerSlice < d.rows) {
    view->computedRows = slices * d.rows;
    view->viewFlags &= ~kViewRowsAgree;
  }
  view->computedSize = static_cast<ULONGLONG>(view->computedRows) * view->computedPitch;
  view->computedSize &= 0xFFFFFFFFull;
  const ULONG alignment =
      ulOrrinQueryAlignment(scope, rowsPerSlice, view->pitch, code, view->tilingKind, index, slices, 1, 0);
  view->baseAlignment = alignment;
  // Without an alignment to test against, the offset agrees as long as it fits in 32 bits.
  if (alignment ? view->offset % alignment != 0 : (view->offset >> 32) != 0) view->viewFlags &= ~kViewAlignmentAgrees;
  return (view->viewFlags & (kChecks | kViewLayoutUnknown)) == kChecks;
}

// *size is read as well as written, so the caller must set it first. Two distinct views with
// different computed sizes yield the larger one; a single view is measured against its own rows
// times pitch. ulOrrinComputeViewLayout must have filled in the views before.
BOOL bOrrinLayoutSize(OrrinCallScope*, OrrinView* view, const OrrinView* second, ULONGLONG* size) {
  if (!view || !size) return FALSE;
  if (second && second != view) {
    if (view->computedSize != second->computedSize) {
      *size = view->computedSize > second->computedSize ? view->computedSize : second->computedSize;
      return TRUE;
    }
  } else {
    const ULONGLONG plain = static_cast<ULONGLONG>(view->rows) * view->pitch;
    if (view->computedSize != plain || (view->computedSize >> 32) != 0) {
      *size = view->computedSize > plain ? view->computedSize : plain;
      return TRUE;
    }
  }
  constexpr ULONG kChecks = kViewPitchAgrees | kViewRowsAgree | kViewAlignmentAgrees;
  const bool hardware = (view->viewFlags & (kChecks | kViewLayoutUnknown)) == kChecks;
  // FALSE is answered only here, past the argument check: the first view passes all its hardware
  // checks and the size passed in is already the computed one.
  if (hardware && *size == view->computedSize) return FALSE;
  if (view->computedSize > *size) *size = view->computedSize;
  return TRUE;
}
