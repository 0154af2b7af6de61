// Copy shapes and format codes, as far as the locks and layouts need them: the element sizes and
// query format codes of the views' element formats.
#include "orrin/core.h"
#include "orrin/parts.h"

namespace {

constexpr ULONG FourCc(char a, char b, char c, char d) {
  return static_cast<ULONG>(static_cast<BYTE>(a)) | static_cast<ULONG>(static_cast<BYTE>(b)) << 8 |
         static_cast<ULONG>(static_cast<BYTE>(c)) << 16 | static_cast<ULONG>(static_cast<BYTE>(d)) << 24;
}

struct ViewFormat {
  ULONG format;
  ULONG bytes;       // families 6 and up
  ULONG bytesBelow6;
  ULONG queryCode;
};
constexpr ViewFormat kViewFormats[] = {
    {2, 1, 1, 200},    {3, 2, 2, 201},   {4, 2, 2, 202},    {6, 4, 4, 203},    {7, 4, 4, 204},
    {8, 1, 1, 205},    {15, 4, 4, 206},  {16, 2, 2, 207},   {26, 8, 8, 209},   {32, 4, 4, 208},
    {35, 16, 16, 210}, {64, 8, 8, 211},  {128, 16, 16, 212}, {171, 8, 2, FourCc('D', 'X', 'T', '1')},
    {172, 16, 1, FourCc('D', 'X', 'T', '2')},
};

const ViewFormat* Find(ULONG format) {
  for (const ViewFormat& f : kViewFormats) {
    if (f.format == format) return &f;
  }
  return nullptr;
}

}  // namespace

ULONG ulOrrinViewBytesPerElement(const OrrinCallScope* scope, ULONG format) {
  const ViewFormat* f = Find(format);
  if (!f) return 0;
  const ULONG family = scope && scope->root && scope->root->info ? scope->root->info->family : 0;
  return family >= 6 ? f->bytes : f->bytesBelow6;
}

BOOL bOrrinViewFormatToQuery(ULONG format, ULONG* queryCode) {
  const ViewFormat* f = Find(format);
  if (queryCode) *queryCode = f ? f->queryCode : 0;
  return f != nullptr;
}
