// Contexts of the 2D display driver on a device.
#pragma once
#include "cmmqs_parts.h"

constexpr ULONG CMMQS_CONTEXT_VALUES = 20;

struct CmmqsContext {
  const void* ops;
  CmmqsMemHandle memory;
  CmmqsMemoryManager* memoryManager;
  CmmqsDevice* device;  // 16
  BYTE flag;
  void* next;           // 24: links in the device's context list
  void* previous;
  ULONG displayIndex;   // 32
  ULONG reserved36[3];
  ULONG values[CMMQS_CONTEXT_VALUES];  // 48
};
static_assert(offsetof(CmmqsContext, device) == 16);
static_assert(offsetof(CmmqsContext, next) == 24);
static_assert(offsetof(CmmqsContext, displayIndex) == 32);
static_assert(offsetof(CmmqsContext, values) == 48);
static_assert(sizeof(CmmqsContext) == 128);

using CmmqsContextLinks = CmmqsListLinks<offsetof(CmmqsContext, next)>;
