// Opening and closing contexts: the device is created by the first open on its slot and
// destroyed with its last context.
#include "cmmqs_context.h"

#include "cmmqs_procedures.h"

namespace {

constexpr ULONG kContextUsage = 0x89;

CmmqsContext* newContext(CmmqsDevice* device) {
  CmmqsMemHandle memory{};
  auto* context = static_cast<CmmqsContext*>(pvCmmqsHeapAlloc(device->memoryManager, sizeof(CmmqsContext), kContextUsage, &memory));
  if (!context) return nullptr;
  context->memory = memory;
  context->memoryManager = device->memoryManager;
  context->device = device;
  return context;
}

void freeContext(CmmqsContext* context) {
  CmmqsMemHandle memory = context->memory;
  vCmmqsHeapFree(&memory);
}

void forgetContext(CmmqsContextList* list, CmmqsContext* context) {
  CmmqsContextLinks::Unlink(&list->contexts, context);
  for (CmmqsContext*& slot : list->slots)
    if (slot == context) slot = nullptr;
}

}  // namespace

BOOL CMMQS_PROC ulCmmqsOpenContext(CmmqsOpenRequest* request) {
  if (!request || !request->deviceSlot) return FALSE;
  request->context = nullptr;
  if (!*request->deviceSlot && !bCmmqsCreateDevice(request)) return FALSE;
  CmmqsDevice* device = *request->deviceSlot;

  CmmqsContext* context = newContext(device);
  if (!context) return FALSE;
  CmmqsContextLinks::Append(&device->contextList->contexts, context);
  for (ULONG i = 0; i < 4; ++i) context->values[9 + i] = request->values9to12[i];
  context->values[15] = request->value15;
  context->values[16] = request->value16;
  request->context = context;
  g_pCmmqsCurrentLock = device->deviceLock;
  return TRUE;
}

ULONG CMMQS_PROC ulCmmqsCloseContext(CmmqsDevice* device, CmmqsContext* context) {
  if (!device || !device->contextList) return 0;
  CmmqsList& contexts = device->contextList->contexts;
  bool others = contexts.count > 1 || (contexts.count == 1 && contexts.first != context);
  if (others) {
    if (context && context->device == device) {
      forgetContext(device->contextList, context);
      freeContext(context);
    }
    return 0;
  }
  if (context && context->device == device && contexts.first == context) {
    forgetContext(device->contextList, context);
    freeContext(context);
    context = nullptr;
  }
  vCmmqsTeardownDevice(device, context);
  device->ops->destroy(device, CMMQS_DESTROY_FREE);
  return 1;
}
