// A desk for window tracking: the context made current for a display whose primary surface is a
// stand-in record in the surface table, and windows whose regions the engine stand-in reports.
#pragma once
#include <vector>

#include "cmmqs_context.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_manager.h"
#include "cmmqs_window.h"
#include "eng/eng_window.h"

struct WindowDesk {
  void Make(CmmqsDevice* device, CmmqsContext* context, ULONG display = 1, ULONG width = 1024, ULONG height = 768) {
    owner = device;
    primary.width = width;
    primary.height = height;
    handle = ulCmmqsHandleInsert(&device->surfaceManager->surfaces, &primary);
    context->values[2] = handle;
    context->displayIndex = display;
    ulCmmqsMakeContextCurrent(device, context);
  }
  // The window's client rectangle and the visible rectangles of its region, then set-up and the
  // engine's notifications of a new client region and a completed change.
  BOOL Track(CmmqsContext* context, ULONG key, const RECTL& client, std::vector<RECTL> rects) {
    EngTestSetWindow(Hwnd(key), &client, rects.data(), static_cast<ULONG>(rects.size()));
    BOOL tracked = bCmmqsSetWindowConsumer(0, context, Hwnd(key));
    if (tracked) Changed(key);
    return tracked;
  }
  void Changed(ULONG key) {
    EngTestFireWindowChange(Hwnd(key), WOC_RGN_CLIENT);
    EngTestFireWindowChange(Hwnd(key), WOC_CHANGED);
  }
  CmmqsTrackedWindow* Window(ULONG key) { return pCmmqsFindTrackedWindow(owner->surfaceManager, key); }
  static HANDLE Hwnd(ULONG key) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(key)); }
  // Before the device goes: the stand-in primary leaves the surface table.
  void Clear() {
    if (owner && handle) owner->surfaceManager->surfaces.slots[handle] = nullptr;
    handle = 0;
  }
  CmmqsDevice* owner = nullptr;
  CmmqsSurface primary{};
  ULONG handle = 0;
};
