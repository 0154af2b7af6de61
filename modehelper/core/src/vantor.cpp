// The Vantor:: helpers over DDCR requests: display vectors, one head's controller configuration and
// the driver's stored objects.
#include <cstring>

#include "frame.h"
#include "modehelper/ddcr.h"
#include "modehelper/display_tools.h"
#include "modehelper/talen_registry.h"

using mh::Check;
using mh::Frame;
using mh::Require;

#define VNT(method, text) MH_TEXT("MODEHELPER: Vantor::", method, text)
#define VNT_EXCEPTION(method) VNT(method, "Exception Encountered!")

namespace {
// These helpers never answer a failure as 0.
[[noreturn]] void failNonZero(DWORD destination, PCWSTR message, DWORD number) {
  mh::Fail(destination, message, number ? number : ERROR_GEN_FAILURE);
}

constexpr DWORD kExaminedVectorBits = 9;  // bit values 1 to 256
// The cut-off in WriteObjectDataToRegistry: object 10000 is still written, and the 10001st ends
// the walk with ERROR_CANTREAD before it reaches the registry.
constexpr DWORD kMaxDriverObjects = 10000;
}  // namespace

// Sends one request to the driver and takes the two lowest set bits among the nine examined ones
// of the mask it gets back. dwDisplayVectors must have room for two entries. Each entry is a
// single-bit value, not a bit number, and the lower one comes first.
DWORD Vantor::GetAdapterDisplayVectorList(DWORD* dwDisplayVectors, HDC hDC, DWORD destination) {
  return Frame(destination, VNT_EXCEPTION("GetAdapterDisplayVectorList"), [&]() -> DWORD {
    Require(dwDisplayVectors != nullptr, destination, VNT("GetAdapterDisplayVectorList", "dwDisplayVectors is NULL"));
    Require(hDC != nullptr, destination, VNT("GetAdapterDisplayVectorList", "hDC is NULL"));
    // Cleared before the request, so a failed request leaves zeros rather than the caller's old
    // values. If just one bit is found, entry 0 holds it although the call fails, so the result
    // has to be checked before the entries are used.
    dwDisplayVectors[0] = dwDisplayVectors[1] = 0;
    // The same object is passed as both packet buffers below, and its first member carries its own
    // size.
    DisplayVectorReply reply{sizeof(DisplayVectorReply), 0, {0, 0, 0}};
    DWORD rc = SendDdcrPacket(hDC, DDCR_DISPLAY_VECTORS, 0, &reply, sizeof(reply), sizeof(reply), &reply);
    if (rc != ERROR_SUCCESS) failNonZero(destination, VNT("GetAdapterDisplayVectorList", "Get Info Failed"), rc);
    int found = 0;
    // A mask of 0x05 gives 1 and 4. A mask of 0x07 gives 1 and 2, as the search stops at the
    // second hit and bit 2 is not looked at.
    for (DWORD bit = 0; bit < kExaminedVectorBits && found < 2; ++bit)
      if (reply.mask & (1u << bit)) dwDisplayVectors[found++] = 1u << bit;
    if (found < 2)
      failNonZero(destination, VNT("GetAdapterDisplayVectorList", "Failed to find two displays vectors with load"),
                  ERROR_GEN_FAILURE);
    return ERROR_SUCCESS;
  });
}

// Reads the pair from the driver afresh and answers with the one that is not knownDisplayVector.
// With the pair 1 and 4, a known 4 gives 1, while a known 2 matches neither and ends in
// ERROR_INVALID_DATA. The output is written only on a match.
DWORD Vantor::GetOtherDisplayVector(DWORD* pdwOtherDisplayVector, HDC hDC, DWORD knownDisplayVector,
                                    DWORD destination) {
  return Frame(destination, VNT_EXCEPTION("GetOtherDisplayVector"), [&]() -> DWORD {
    Require(pdwOtherDisplayVector != nullptr, destination,
            VNT("GetOtherDisplayVector", "pdwOtherDisplayVector is NULL"));
    Require(hDC != nullptr, destination, VNT("GetOtherDisplayVector", "hDC is NULL"));
    DWORD vectors[2] = {};
    Check(GetAdapterDisplayVectorList(vectors, hDC, destination), destination,
          VNT("GetOtherDisplayVector", "GetAdapterDisplayVectorList Failed"));
    // The two entries come from different bits of the mask, so no more than one branch can match.
    // Both are nonzero after a successful read, so a known vector of 0 always falls through to the
    // failure.
    if (knownDisplayVector == vectors[0]) {
      *pdwOtherDisplayVector = vectors[1];
    } else if (knownDisplayVector == vectors[1]) {
      *pdwOtherDisplayVector = vectors[0];
    } else {
      mh::Fail(destination,
               VNT("GetOtherDisplayVector", "Known Display Vector doesn't match either vector return from driver "),
               ERROR_INVALID_DATA);
    }
    return ERROR_SUCCESS;
  });
}

// Opens a device context for the display index, holds it for the length of this call, and asks the
// driver through it for the configuration of the given controller.
DWORD Vantor::GetControllerConfigForOneHead(DWORD index, DWORD controller, ControllerConfig* pControllerConfig,
                                            DWORD destination) {
  return Frame(destination, VNT_EXCEPTION("GetControllerConfigForOneHead"), [&]() -> DWORD {
    Require(pControllerConfig != nullptr, destination,
            VNT("GetControllerConfigForOneHead", "pControllerConfig is NULL"));
    mh::ScopedDc dc;
    Check(CTalenDisplayTools::CreateDCFromDeviceIndex(dc.out(), index, destination), destination,
          VNT("GetControllerConfigForOneHead", "CTalenDisplayTools::CreateDCFromDeviceIndex Failed"));
    // The create call may report success and still leave no handle, so the handle is tested apart
    // from the result.
    Require(dc.get() != nullptr, destination, VNT("GetControllerConfigForOneHead", "hDC is NULL"),
            ERROR_INVALID_HANDLE);
    // Only the size is filled in here; the other fields go into the request as the caller left
    // them.
    pControllerConfig->size = sizeof(ControllerConfig);
    // 1 and 10 pass the transport but are no configuration for the caller.
    Require(DdcrGetControllerConfig(controller, dc.get(), pControllerConfig) == ERROR_SUCCESS, destination,
            VNT("GetControllerConfigForOneHead", "DdcrGetControllerConfig Failed"), ERROR_GEN_FAILURE);
    return ERROR_SUCCESS;
  });
}

namespace {
// What the walk does after an object: kNext asks for another one, even if the registry write
// failed, and kUnreadable ends the walk with ERROR_CANTREAD.
enum class ObjectStep { kNext, kUnreadable };

// One stored object into the registry; a failed write only marks the result.
ObjectStep writeObject(const DriverObjectReply& reply, DWORD index, DWORD destination, DWORD* result) {
  // Sizes from the driver are checked before use.
  const void* nul = std::memchr(reply.name, 0, sizeof(reply.name));
  // The terminator must lie inside the name array and the data must fit its own array; exactly
  // full data still passes. The length, the copy and the registry write below rely on both.
  if (!nul || reply.dataSize > sizeof(reply.data)) return ObjectStep::kUnreadable;
  size_t nameLength = static_cast<const char*>(nul) - reply.name;
  // One byte more than the name, zero-filled, because the copy below leaves out the terminator. A
  // two-character name takes three bytes.
  mh::ScopedLocal<char> name(static_cast<char*>(LocalAlloc(LMEM_ZEROINIT, nameLength + 1)));
  if (!name.get())
    mh::Fail(destination, VNT("WriteObjectDataToRegistry", "Failed to Allocate cpValueName"), ERROR_OUTOFMEMORY);
  std::memcpy(name.get(), reply.name, nameLength);
  mh::ScopedLocal<WCHAR> wide;
  DWORD size = 0;
  if (CTalenRegistry::AllocateAndCopyCharStringToWCHARString(name.get(), wide.out(), &size, destination) !=
      ERROR_SUCCESS)
    mh::Fail(destination, VNT("WriteObjectDataToRegistry", "AllocateAndCopyCharStringToWCHARString Failed"),
             ERROR_OUTOFMEMORY);
  // The result is marked and never set back, so a single failed write still shows after later
  // objects succeed. Running out of memory above is different: Fail ends the whole walk.
  if (CTalenRegistry::SetRegistryBinary(index, wide.get(), reply.data, reply.dataSize, destination) != ERROR_SUCCESS)
    *result = ERROR_CANTWRITE;
  return ObjectStep::kNext;
}
}  // namespace

// Copies the driver's objects one by one into registry values named after them. The request is the
// same on every pass and carries no position, so which object comes next is up to the driver.
// Values written before an error stay in the registry.
DWORD Vantor::WriteObjectDataToRegistry(HDC hDC, DWORD index, DWORD destination) {
  return Frame(destination, VNT_EXCEPTION("WriteObjectDataToRegistry"), [&]() -> DWORD {
    Require(hDC != nullptr, destination, VNT("WriteObjectDataToRegistry", "hDC Is NULL"));
    DriverObjectReply reply;
    std::memset(&reply, 0, sizeof(reply));
    DWORD result = ERROR_SUCCESS;
    // A driver that never stops handing out objects is cut off rather than followed for ever.
    for (DWORD objects = 0;;) {
      // Set again on each pass, because the driver writes over the reply and a size of 0 coming
      // back is one of the two signs that the list has ended.
      reply.size = sizeof(reply);
      DdcrHeader request{sizeof(DdcrHeader), DDCR_NEXT_DRIVER_OBJECT, 0, 0};
      DWORD rc = CallTalenDDCR(hDC, sizeof(request), &request, sizeof(reply), &reply);
      // Tested before the general failure, or the normal end of the list would be answered as
      // ERROR_CANTREAD.
      if (rc == DDCR_NO_OBJECT_LEFT) break;
      if (rc != ERROR_SUCCESS) return ERROR_CANTREAD;
      if (reply.size == 0) break;
      if (++objects > kMaxDriverObjects) return ERROR_CANTREAD;
      if (writeObject(reply, index, destination, &result) == ObjectStep::kUnreadable) return ERROR_CANTREAD;
    }
    // Either ERROR_SUCCESS or the ERROR_CANTWRITE left by a failed write; reaching this point
    // means the whole list was read.
    return result;
  });
}
