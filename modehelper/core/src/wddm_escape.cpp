// Driver escapes and DDCR requests through gdi32's kernel-thunk escape (WDDM).
#include <cstring>

#include "frame.h"
#include "modehelper/ddcr.h"

namespace {
// Goes into the header's version word of each block built here, next to the escape code and the
// source id.
constexpr DWORD kEscapeVersion = 0x10000;
constexpr DWORD kEscapeCodeDdcr = 0x2000000;       // request codes 0x11xxxx, 0x12xxxx, 0x13xxxx
constexpr DWORD kEscapeCodeOtherDdcr = 0x3000000;  // any other request code

// Members initialize in declaration order, so gdi32 has to stay first: the three lookups below it
// need the loaded library. The function pointers are usable only while this object holds that
// library.
struct KernelThunks {
  mh::ScopedLibrary gdi32{mh::LoadSystemLibrary(u"gdi32.dll")};
  PFND3DKMT_ESCAPE escape = gdi32.entry<PFND3DKMT_ESCAPE>("D3DKMTEscape");
  PFND3DKMT_OPENADAPTERFROMHDC open = gdi32.entry<PFND3DKMT_OPENADAPTERFROMHDC>("D3DKMTOpenAdapterFromHdc");
  PFND3DKMT_CLOSEADAPTER close = gdi32.entry<PFND3DKMT_CLOSEADAPTER>("D3DKMTCloseAdapter");
  // An entry can be absent even when the library loads, so callers test this before constructing
  // OpenAdapter, which calls open at once and without a check.
  bool complete() const { return escape && open && close; }
};

// Ties an adapter handle to a scope. It holds a reference to the thunks, so the KernelThunks
// object must outlive it; both callers declare it first, which destroys it last. Pass it by
// reference: a copy would close the same handle a second time.
class OpenAdapter {
 public:
  OpenAdapter(const KernelThunks& k, HDC hdc) : k_(k) {
    data_.hDc = hdc;
    status_ = k_.open(&data_);
  }
  ~OpenAdapter() {
    // A failed open left no handle to close.
    if (status_ != STATUS_SUCCESS) return;
    D3DKMT_CLOSEADAPTER close{data_.hAdapter};
    k_.close(&close);
  }
  // Check this first: handle() and sourceId() mean something only when it is STATUS_SUCCESS.
  NTSTATUS status() const { return status_; }
  D3DKMT_HANDLE handle() const { return data_.hAdapter; }
  UINT sourceId() const { return data_.VidPnSourceId; }

 private:
  const KernelThunks& k_;
  D3DKMT_OPENADAPTERFROMHDC data_{};
  NTSTATUS status_;
};

// The private block: header, input size and input, output size and room for the output. Sizes are
// checked by the callers so that their sum with the overhead cannot wrap.
struct EscapeBlock {
  // Layout: header, 4-byte input size, input, 4-byte output size, then the output area.
  // LMEM_ZEROINIT allocates fixed memory, so the result is directly a pointer, and bytes the
  // driver doesn't write read as 0. After a failed allocation data is null and nothing is written,
  // so callers test it before use.
  EscapeBlock(DWORD code, UINT sourceId, DWORD inputSize, const void* input, DWORD outputSize)
      : size(inputSize + outputSize + kWddmEscapeOverhead),
        data(static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, size))),
        inputSize(inputSize),
        outputSize(outputSize) {
    if (!data.get()) return;
    WddmEscapeHeader header{};
    header.size = sizeof(WddmEscapeHeader);
    header.version = kEscapeVersion;
    header.escapeCode = code;
    header.vidPnSourceId = sourceId;
    std::memcpy(data.get(), &header, sizeof(header));
    std::memcpy(data.get() + sizeof(header), &inputSize, 4);
    if (inputSize) std::memcpy(data.get() + sizeof(header) + 4, input, inputSize);
    std::memcpy(data.get() + sizeof(header) + 4 + inputSize, &outputSize, 4);
  }
  // Correct only while kWddmEscapeOverhead equals the header plus the two 4-byte size words.
  const BYTE* output() const { return data.get() + kWddmEscapeOverhead + inputSize; }
  const WddmEscapeHeader* header() const { return reinterpret_cast<const WddmEscapeHeader*>(data.get()); }

  // size must stay declared before data, whose initializer allocates that many bytes.
  DWORD size;
  mh::ScopedLocal<BYTE> data;
  DWORD inputSize, outputSize;
};

bool sizesValid(DWORD inputSize, const void* input, DWORD outputSize, const void* output) {
  // A null pointer is accepted when its size is 0.
  if ((inputSize && !input) || (outputSize && !output)) return false;
  // Subtracting from the maximum avoids the wrap that adding could cause. The first test keeps the
  // second one's subtraction from going below 0; with inputSize at its limit, only an outputSize
  // of 0 passes.
  return inputSize <= 0xFFFFFFFFu - kWddmEscapeOverhead && outputSize <= 0xFFFFFFFFu - kWddmEscapeOverhead - inputSize;
}

// The driver works on the block in place, so its answer is read from the same block afterwards,
// through output() and header().
NTSTATUS escapeThrough(const KernelThunks& k, const OpenAdapter& adapter, EscapeBlock& block) {
  D3DKMT_ESCAPE escape{};
  escape.hAdapter = adapter.handle();
  escape.Type = 0;  // driver-private
  escape.pPrivateDriverData = block.data.get();
  escape.PrivateDriverDataSize = block.size;
  return k.escape(&escape);
}
}  // namespace

// The result mixes Win32 error codes from the checks with the raw NTSTATUS of the open or the
// escape; 0 is success in both.
extern "C" DWORD WINAPI ZynTalenExtEscape_WDDM(HDC hdc, DWORD escapeCode, DWORD inputSize, const void* input,
                                               DWORD outputSize, void* output) {
  if (!sizesValid(inputSize, input, outputSize, output)) return ERROR_INVALID_PARAMETER;
  KernelThunks k;
  if (!k.gdi32) return LastErrorOrGenFailure();
  if (!k.complete()) return ERROR_INVALID_HANDLE;
  OpenAdapter adapter(k, hdc);
  if (adapter.status() != STATUS_SUCCESS) return static_cast<DWORD>(adapter.status());
  // Sets bit 19 of the code and moves it up one byte: 0x1 becomes 0x80001, then 0x8000100. The top
  // eight bits of the caller's code are shifted out.
  EscapeBlock block((escapeCode | 0x80000) << 8, adapter.sourceId(), inputSize, input, outputSize);
  if (!block.data.get()) return ERROR_OUTOFMEMORY;
  NTSTATUS status = escapeThrough(k, adapter, block);
  // Copied whatever the status, so after a failed escape the caller's buffer holds what the
  // block's output area held, zeros if the driver wrote nothing.
  if (outputSize) std::memcpy(output, block.output(), outputSize);
  return static_cast<DWORD>(status);
}

extern "C" DWORD WINAPI ZynTalenDDCR_WDDM(HDC hdc, DWORD requestSize, void* request, DWORD replySize, void* reply) {
  // The header's source-id word is written below, so a request must hold a whole header.
  if (!request || requestSize < sizeof(DdcrHeader)) return ERROR_INVALID_PARAMETER;
  if (!sizesValid(requestSize, request, replySize, reply)) return ERROR_INVALID_PARAMETER;
  KernelThunks k;
  if (!k.gdi32) return LastErrorOrGenFailure();
  if (!k.complete()) return ERROR_INVALID_HANDLE;
  OpenAdapter adapter(k, hdc);
  if (adapter.status() != STATUS_SUCCESS) return static_cast<DWORD>(adapter.status());
  auto* header = static_cast<DdcrHeader*>(request);
  // Changes the caller's own buffer, and must come before the block is built, because the block
  // takes a copy of the request.
  header->reserved = adapter.sourceId();
  // The high word picks the escape code: 0x120005 gives 0x120000 and goes out as kEscapeCodeDdcr,
  // while 0x140001 gives 0x140000 and goes out as kEscapeCodeOtherDdcr.
  DWORD group = header->code & 0xFFFF0000u;
  bool ddcrGroup = group == 0x110000 || group == 0x120000 || group == 0x130000;
  EscapeBlock block(ddcrGroup ? kEscapeCodeDdcr : kEscapeCodeOtherDdcr, adapter.sourceId(), requestSize, request,
                    replySize);
  if (!block.data.get()) return ERROR_OUTOFMEMORY;
  NTSTATUS status = escapeThrough(k, adapter, block);
  // A failed escape never ran the request: its result word would still read 0.
  if (status != STATUS_SUCCESS) return static_cast<DWORD>(status);
  // Copied even when the result word below reports an error; after a failed escape reply is left
  // untouched.
  if (replySize) std::memcpy(reply, block.output(), replySize);
  return block.header()->result;
}
