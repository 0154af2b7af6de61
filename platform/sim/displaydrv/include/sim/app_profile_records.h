// Builds the profile data the display driver hands out for a process: a reserved word, the record
// count, then records of a 12-byte name, a type word, the value's byte length and its UTF-16 text,
// each starting on an 8-byte boundary. Header-only, so unit tests build data without the stand-in.
#pragma once
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "win/types.h"

namespace sim {

struct ProfileRecord {
  std::string name;   // at most 11 characters keep their terminator
  std::string value;  // written as UTF-16 with its terminator
};

inline void PutWord(std::vector<BYTE>& out, size_t at, ULONG v) { std::memcpy(out.data() + at, &v, 4); }

inline std::vector<BYTE> BuildProfileData(const std::vector<ProfileRecord>& records) {
  std::vector<BYTE> out(8, 0);
  PutWord(out, 4, static_cast<ULONG>(records.size()));
  for (const ProfileRecord& r : records) {
    const size_t start = out.size();
    const ULONG length = static_cast<ULONG>((r.value.size() + 1) * 2);
    out.resize(start + 20 + length, 0);
    std::memcpy(out.data() + start, r.name.data(), r.name.size() < 12 ? r.name.size() : 12);
    PutWord(out, start + 12, 1);
    PutWord(out, start + 16, length);
    for (size_t i = 0; i < r.value.size(); ++i) out[start + 20 + 2 * i] = static_cast<BYTE>(r.value[i]);
    out.resize(start + ((20 + length + 7) & ~size_t{7}), 0);
  }
  return out;
}

}  // namespace sim
