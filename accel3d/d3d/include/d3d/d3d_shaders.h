// The front end's shader objects as far as the hardware layers read them: vertex declarations,
// vertex shaders (also the records of fixed-function vertex programs) and pixel shaders. Each object
// is one allocation of the size the layer's dispatch slot gives (28, 31, 32); the layer's own part
// follows the front end's head at an 8-byte boundary (`pD3dHwPart`).
#pragma once
#include <cstddef>
#include <type_traits>

#include "core/obj_pool.h"
#include "il/il_fixed_vertex.h"
#include "win/types.h"

constexpr ULONG D3D_DECL_MAX_ELEMENTS = 64;
constexpr ULONG D3D_DECL_TYPES = 17;  // FLOAT1 to FLOAT16_4; 17 (UNUSED) ends a declaration

// One declaration element, as the runtime sends it.
struct VsDeclElement {
  USHORT usStream;
  USHORT usOffset;
  BYTE bType;
  BYTE bMethod;
  BYTE bUsage;
  BYTE bUsageIndex;
};
static_assert(sizeof(VsDeclElement) == 8);

constexpr ULONG DECL_FLAG_TOGGLE = 0x800000;    // flipped by every hardware creation
constexpr ULONG DECL_FLAG_KEEP = 0x2000000;     // keeps the toggle as it is

struct VsDeclObject {
  ULONG ulHandle;
  ULONG ulFlags;
  ULONG ulElementCount;  // elements without the end marker
  VsDeclElement aElements[D3D_DECL_MAX_ELEMENTS];
  ObjPool NodePool;  // generated fixed-function programs of this declaration
  DWORD aulUsageMap[IL_USAGE_MAP_WORDS];
  DWORD aulUsagePerSet[IL_USAGE_MAP_WORDS];
};

// A parsed input declaration of a vertex shader: the dcl token (bit 31 set, usage in bits 0-4,
// usage index in bits 16-19), the input register and the write mask.
struct VsInputDecl {
  ULONG ulToken;
  ULONG ulRegister;
  ULONG ulMask;
};
static_assert(sizeof(VsInputDecl) == 12);
constexpr ULONG D3D_VS_INPUTS = 32;

constexpr ULONG VS_FLAG_DECLARED = 0x40000000;  // an application shader, not a fixed-function program
constexpr ULONG VS_FLAG_FOG_IN_SPECULAR = 0x4000;
constexpr ULONG VS_FLAG_WROTE_SPECULAR = 0x8000;

struct VsObject {
  ULONG ulHandle;
  ULONG ulFlags;
  ULONG ulVersion;        // 0x101, 0x200, 0x300
  const DWORD* pTokens;   // the shader's token copy; null for a fixed-function program
  ULONG cjTokens;
  DWORD* pIlCopy;         // fixed-function programs: the IL the front end generated
  ULONG ulIlDwords;
  ULONG ulInputDeclCount;
  VsInputDecl aInputDecl[D3D_VS_INPUTS];
};

constexpr ULONG PS_FLAG_MANY_VARIANTS = 0x10000;  // branches on a boolean constant it does not define

struct PsObject {
  ULONG ulHandle;   // the object's first word
  ULONG ulVersion;  // 0xFFFF0xxx
  ULONG ulFlags;    // the front end's flags; the layer keeps its variant flags in its own part
  ULONG ulBoolMask; // bit i: the shader branches on boolean constant i
  const DWORD* pTokens;
  ULONG cjTokens;
};

// The layer's part of an object: after the head, 8-byte aligned.
template <class Part, class Object>
inline Part* pD3dHwPart(Object* object) {
  constexpr size_t at = (sizeof(Object) + 7) & ~size_t{7};
  using Byte = std::conditional_t<std::is_const_v<Object>, const BYTE, BYTE>;
  return reinterpret_cast<Part*>(reinterpret_cast<Byte*>(object) + at);
}
template <class Part, class Object>
constexpr ULONG ulD3dObjectBytes() {
  return static_cast<ULONG>(((sizeof(Object) + 7) & ~size_t{7}) + sizeof(Part));
}

// Removes the declaration's generated programs and releases its node pool.
void vFfClearShaderCache(VsDeclObject* decl);
