#include "cmmqs_wait.h"

bool bCmmqsWaitUntil(bool (*done)(void* context), void* context, ULONG* hangReports) {
  if (done(context)) return true;
  if (hangReports) ++*hangReports;
  return false;
}
