// The surface operations as procedures: the kernel path of each handler.
#include "cmmqs_procedures.h"
#include "cmmqs_surface_ops.h"

namespace {
// Forwards each surface procedure to the function of the same name ending in On, adding the kernel
// call path as the last argument and returning that function's ULONG unchanged. Context, request
// and reply pass straight through, with no check or copy on the way, so argument rules and results
// are those of the On functions. No state is kept here, so this layer asks for no order of calls.
constexpr CmmqsCallPath kKernel = CmmqsCallPath::kernel;
}

ULONG CMMQS_PROC ulCmmqsQueryMemoryStatistics(CmmqsContext* context, const CmmqsStatisticsRequest* request,
                                              CmmqsStatisticsReply* reply) {
  return ulCmmqsQueryMemoryStatisticsOn(context, request, reply, kKernel);
}
// With no reply structure, the returned status is all the caller gets back directly.
ULONG CMMQS_PROC ulCmmqsEvictSurface(CmmqsContext* context, const CmmqsSurfaceRequest* request) {
  return ulCmmqsEvictSurfaceOn(context, request, kKernel);
}
ULONG CMMQS_PROC ulCmmqsFreeSurface(CmmqsContext* context, const CmmqsSurfaceRequest* request) {
  return ulCmmqsFreeSurfaceOn(context, request, kKernel);
}
// The request is not const here, unlike in the other procedures, so a caller must allow for its
// fields being changed by the call.
ULONG CMMQS_PROC ulCmmqsAllocSurface(CmmqsContext* context, CmmqsAllocSurfaceRequest* request,
                                     CmmqsSurfaceDescription* reply) {
  return ulCmmqsAllocSurfaceOn(context, request, reply, kKernel);
}
ULONG CMMQS_PROC ulCmmqsQuerySurface(CmmqsContext* context, const CmmqsSurfaceRequest* request,
                                     CmmqsSurfaceDescription* reply) {
  return ulCmmqsQuerySurfaceOn(context, request, reply, kKernel);
}
ULONG CMMQS_PROC ulCmmqsCommitSurface(CmmqsContext* context, const CmmqsSurfaceRequest* request,
                                      CmmqsSurfaceDescription* reply) {
  return ulCmmqsCommitSurfaceOn(context, request, reply, kKernel);
}
ULONG CMMQS_PROC ulCmmqsRelocateSurface(CmmqsContext* context, const CmmqsRelocateRequest* request,
                                        CmmqsSurfaceDescription* reply) {
  return ulCmmqsRelocateSurfaceOn(context, request, reply, kKernel);
}
ULONG CMMQS_PROC ulCmmqsUpdateSurface(CmmqsContext* context, const CmmqsUpdateRequest* request,
                                      CmmqsSurfaceDescription* reply) {
  return ulCmmqsUpdateSurfaceOn(context, request, reply, kKernel);
}
ULONG CMMQS_PROC ulCmmqsSetSurfaceLayout(CmmqsContext* context, const CmmqsLayoutRequest* request) {
  return ulCmmqsSetSurfaceLayoutOn(context, request, kKernel);
}
ULONG CMMQS_PROC ulCmmqsAllocMemoryBlock(CmmqsContext* context, const CmmqsMemoryBlockRequest* request,
                                         CmmqsMemoryBlockReply* reply) {
  return ulCmmqsAllocMemoryBlockOn(context, request, reply, kKernel);
}
// Takes the same request type as ulCmmqsSetSurfaceLayout, with a different procedure choosing
// between setting and clearing.
ULONG CMMQS_PROC ulCmmqsClearSurfaceLayout(CmmqsContext* context, const CmmqsLayoutRequest* request) {
  return ulCmmqsClearSurfaceLayoutOn(context, request, kKernel);
}
