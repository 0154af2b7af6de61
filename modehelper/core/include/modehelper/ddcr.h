// DDCR requests to the display driver: a 16-byte header and a payload, carried by medpanel's
// TalenDDCR (XPDM) or by a kernel-thunk escape (WDDM). Results pass through unchanged.
#pragma once
#include "modehelper/modehelper_types.h"

struct DdcrHeader {
  DWORD size;  // header and payload in bytes
  DWORD code;
  DWORD argument;  // a controller index, a display bit number, or 0
  DWORD reserved;  // the WDDM transport puts the VidPn source id here
};
static_assert(sizeof(DdcrHeader) == 16);

constexpr DWORD DDCR_DISPLAY_VECTORS = 0x110002;
constexpr DWORD DDCR_NEXT_DRIVER_OBJECT = 0x110005;
constexpr DWORD DDCR_FORMAT_PROBE = 0x110020;
constexpr DWORD DDCR_GET_CONTROLLER_CONFIG = 0x120002;
constexpr DWORD DDCR_SET_CONTROLLER_CONFIG = 0x120003;
constexpr DWORD DDCR_GET_CONTROLLER_CONFIG_ENTRY = 0x120011;
constexpr DWORD DDCR_SET_CONTROLLER_CONFIG_ENTRIES = 0x120013;
constexpr DWORD DDCR_DISPLAY_QUERY = 0x130014;
constexpr DWORD DDCR_DISPLAY_SET = 0x130015;

constexpr DWORD DDCR_PROBE_NEWER_FORMAT = 2;  // format probe's answer for the newer records
constexpr DWORD DDCR_NO_OBJECT_LEFT = 3;      // driver-object request's answer at the end
constexpr DWORD DDCR_DISPLAY_SET_REQUESTED = 0x200;
inline bool DdcrSucceeded(DWORD result) { return result == 0 || result == 1 || result == 10; }

// One controller's configuration as the XPDM path keeps it (the older format's driver record).
struct ControllerConfig {
  DWORD size;  // 76
  DWORD controller;
  DWORD valuePair[2];
  DWORD driverWords[6];     // offsets 16 to 36
  DWORD displayVectorMask;  // bit j: display bit number j
  DWORD driverWord44;
  DWORD displayValue;  // read with the display query, sent with the display set
  DWORD reserved52[3];
  DWORD displaySetRequest;  // DDCR_DISPLAY_SET_REQUESTED: a display set before the configuration
  DWORD flags;              // bits 0 and 1 are carried into the entry
  DWORD reserved72;
};
static_assert(sizeof(ControllerConfig) == 76);
static_assert(offsetof(ControllerConfig, displayVectorMask) == 40 && offsetof(ControllerConfig, displayValue) == 48 &&
              offsetof(ControllerConfig, displaySetRequest) == 64 && offsetof(ControllerConfig, flags) == 68);

// The newer format's record of one controller.
struct ControllerConfigEntry {
  DWORD size;  // 112
  DWORD controller;
  DWORD flags;
  DWORD validityMask;
  DWORD words[24];  // offsets 16 to 111, carried as the table in ddcr_transport.cpp says
};
static_assert(sizeof(ControllerConfigEntry) == 112);

struct ControllerConfigSetRequest {
  DWORD count;  // 2
  ControllerConfigEntry entries[2];
};
static_assert(sizeof(ControllerConfigSetRequest) == 228 && offsetof(ControllerConfigSetRequest, entries) == 4);

struct DisplayRequestArgument {
  DWORD size;  // 16
  DWORD kind;  // 3
  DWORD value;
  DWORD reserved;
};
static_assert(sizeof(DisplayRequestArgument) == 16);

struct DisplayVectorReply {
  DWORD size;  // 20
  DWORD mask;  // display vectors with a load; bit values 1 to 256 are examined
  DWORD driverWords[3];
};
static_assert(sizeof(DisplayVectorReply) == 20);

struct DriverObjectReply {
  DWORD size;  // 1288 before the request; 0 in a reply that returns no object
  char name[256];
  DWORD dataSize;
  BYTE data[1024];
};
static_assert(sizeof(DriverObjectReply) == 1288 && offsetof(DriverObjectReply, dataSize) == 260 &&
              offsetof(DriverObjectReply, data) == 264);

// Head of a kernel-thunk escape's private data; then the input size, the input, the output size and
// room for the output.
struct WddmEscapeHeader {
  DWORD size;     // 128
  DWORD version;  // 0x10000
  DWORD escapeCode;
  DWORD reserved12[15];
  DWORD result;  // written by the driver
  DWORD reserved76;
  DWORD vidPnSourceId;
  DWORD reserved84[11];
};
static_assert(sizeof(WddmEscapeHeader) == 128 && offsetof(WddmEscapeHeader, result) == 72 &&
              offsetof(WddmEscapeHeader, vidPnSourceId) == 80);
constexpr DWORD kWddmEscapeOverhead = 136;  // header and the two size words

// The transport; none of these report.
DWORD CallTalenDDCR(HDC hdc, DWORD requestSize, void* request, DWORD replySize, void* reply);
DWORD SendDdcrPacket(HDC hdc, DWORD code, DWORD argument, const void* payload, DWORD payloadSize, DWORD replySize,
                     void* reply);
DWORD DdcrProbeControllerConfigFormat(HDC hdc);
DWORD DdcrGetControllerConfig(DWORD controller, HDC hdc, ControllerConfig* config);
DWORD DdcrDisplayRequest(DisplayRequestArgument* argument, HDC hdc, DWORD displayBit);
DWORD CheckControllersDistinct(const ControllerConfig* first, const ControllerConfig* second);
DWORD DdcrSetControllerConfig(const ControllerConfig* first, const ControllerConfig* second, HDC hdc);

namespace Vantor {
// The first two display vectors (bit values) with a load.
DWORD GetAdapterDisplayVectorList(DWORD* dwDisplayVectors, HDC hDC, DWORD destination);
DWORD GetOtherDisplayVector(DWORD* pdwOtherDisplayVector, HDC hDC, DWORD knownDisplayVector, DWORD destination);
DWORD GetControllerConfigForOneHead(DWORD index, DWORD controller, ControllerConfig* pControllerConfig,
                                    DWORD destination);
// The driver's stored objects as binary values under the display's device key.
DWORD WriteObjectDataToRegistry(HDC hDC, DWORD index, DWORD destination);
}  // namespace Vantor

#pragma GCC visibility push(default)
extern "C" {
// A driver escape, and a DDCR request, through the kernel-thunk interface.
DWORD WINAPI ZynTalenExtEscape_WDDM(HDC hdc, DWORD escapeCode, DWORD inputSize, const void* input, DWORD outputSize,
                                    void* output);
DWORD WINAPI ZynTalenDDCR_WDDM(HDC hdc, DWORD requestSize, void* request, DWORD replySize, void* reply);
}
#pragma GCC visibility pop
