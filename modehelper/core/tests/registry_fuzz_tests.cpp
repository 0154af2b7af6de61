// Mutated registry paths and values through modehelper's registry helpers: every answer is one of
// theirs, a text or value they hand back stays inside the caller's buffer, and no key stays open.
#include <cstring>

#include "fixture.h"
#include "fuzz/fuzz.h"
#include "modehelper/talen_registry.h"

namespace {

// Runs mutated byte strings through the read and path-splitting helpers of CTalenRegistry. Each
// input is decoded into a value type, a path and value data; the value is planted in a freshly
// reset model registry, and the helpers are then called with buffers of several sizes. The harness
// checks each returned number against a list of permitted ones and watches for leaked allocations
// and open keys. Reporting is switched off throughout.
constexpr DWORD kQuiet = TALEN_ERROR_OUTPUT_NONE;

// A case: value type, path length in characters, the path, then the value's data.
fuzz::Seed Seed(const char* name, BYTE type, const std::u16string& path, std::vector<uint8_t> data) {
  // The length is a single byte, so a path has at most 255 characters. The dword seed has a path
  // of 38, which makes 2 + 76 + 4 = 82 bytes in all.
  std::vector<uint8_t> b = {type, static_cast<uint8_t>(path.size())};
  const auto* p = reinterpret_cast<const uint8_t*>(path.data());
  b.insert(b.end(), p, p + path.size() * 2);
  b.insert(b.end(), data.begin(), data.end());
  // Marks the one byte at offset 1 as a size, so the harness knows which byte governs the layout
  // of the rest.
  return {name, b, {{1, 1, fuzz::FieldKind::size}}};
}

class RegistryFuzz : public mhtest::ModehelperTest {};

TEST_F(RegistryFuzz, MutatedPathsAndValues) {
  fuzz::Target t;
  t.name = "modehelper-registry";
  t.corpus = {Seed("dword", REG_DWORD, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Talen\\Fuzz", {7, 0, 0, 0}),
              Seed("text", REG_SZ, u"HKEY_CURRENT_USER\\Software\\Talen", {'a', 0, 'b', 0, 0, 0}),
              Seed("binary", REG_BINARY, u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control", {1, 2, 3, 4, 5}),
              Seed("rootless", REG_DWORD, u"SOFTWARE\\HKEY_LOCAL_MACHINE\\x", {1, 0, 0, 0})};
  t.cases = 800;
  // Refusals are permitted answers, since mutated paths are often malformed; any number outside
  // this list is a failure.
  const std::initializer_list<uint64_t> statuses = {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_INVALID_DATA,
                                                    ERROR_OUTOFMEMORY, ERROR_GEN_FAILURE, ERROR_INVALID_PARAMETER,
                                                    ERROR_INSUFFICIENT_BUFFER, ERROR_MORE_DATA};
  t.read = [&](uint8_t* data, size_t size, fuzz::Verdict& v) {
    // Each case starts from an empty model, so values planted by an earlier case cannot influence
    // it.
    UserTestReset();
    // Keeps the type in 0 to 11, so most mutations get past the type check and reach the lookup.
    const DWORD type = size > 0 ? data[0] % 12 : REG_DWORD;
    // The stated length is limited to what is there. With 7 bytes and a stated length of 40, (7 -
    // 2) / 2 leaves 2 characters, the value starts at offset 6 and has one byte.
    const size_t chars = size > 1 ? std::min<size_t>(data[1], (size - 2) / 2) : 0;
    std::u16string path(chars, u'\0');
    // Copied byte by byte because the input may not be aligned for 16-bit characters. The path can
    // contain zeros, in which case c_str() makes the helpers see only the part before the first
    // one.
    if (chars) std::memcpy(path.data(), data + 2, chars * 2);
    // For inputs shorter than the two header bytes this stops at the end of the data, so the value
    // range is empty instead of starting past the end.
    const size_t at = std::min(size, 2 + chars * 2);
    // The value lives where the path names it, when the path names a key of the model machine.
    const std::u16string root = u"HKEY_LOCAL_MACHINE\\";
    if (path.compare(0, root.size(), root) == 0)
      UserTestSetValue(path.substr(root.size()), u"Value", type, std::vector<BYTE>(data + at, data + size));
    for (DWORD bytes : {0u, 1u, 4u, 64u}) {
      fuzz::GuardedInput buffer(std::vector<uint8_t>(bytes, 0));
      // The size goes in as the room available and comes back changed, so it is set again for each
      // buffer. With 0 bytes a null pointer is passed, which is the size query.
      DWORD got = bytes;
      BOOL exists = FALSE;
      v.Status(CTalenRegistry::GetRegValue(path.c_str(), u"Value", type, bytes ? buffer.data() : nullptr, &got, &exists,
                                           kQuiet),
               statuses, "GetRegValue");
    }
    DWORD value = 0;
    BOOL exists = FALSE;
    v.Status(CTalenRegistry::GetRegistryValue(path.c_str(), u"Value", &value, &exists, kQuiet), statuses,
             "GetRegistryValue");
    // One character leaves room for a terminator alone, 8 cuts off most sub-paths, and 260 holds
    // any path this layout can express.
    for (DWORD keyChars : {1u, 8u, 260u}) {
      // The non-zero filling means that a terminator found afterwards was written by the call.
      fuzz::GuardedInput keyPath(std::vector<uint8_t>(keyChars * 2, 0xCD));
      HKEY rootKey = nullptr;
      const DWORD rc = CTalenRegistry::GetHKeyAndOrPathWithoutHKey(path.c_str(), &rootKey,
                                                                  reinterpret_cast<PWSTR>(keyPath.data()), keyChars, kQuiet);
      v.Status(rc, statuses, "GetHKeyAndOrPathWithoutHKey");
      // The terminator is demanded on success alone; after a refusal the buffer's contents are not
      // examined.
      if (rc == ERROR_SUCCESS &&
          !std::char_traits<char16_t>::find(reinterpret_cast<const char16_t*>(keyPath.data()), keyChars, u'\0'))
        v.Fail("a sub-path without its terminator");
    }
    BOOL isRoot = FALSE;
    v.Status(CTalenRegistry::IsThisPathThisHKEY(path.c_str(), u"HKEY_LOCAL_MACHINE", &isRoot, kQuiet), statuses,
             "IsThisPathThisHKEY");
  };
  // Counters the harness watches, so that an allocation or a registry key left behind shows up.
  t.live = {{"local allocations", UserTestLiveLocalAllocations}, {"open keys", UserTestOpenKeys}};
  fuzz::Report r = fuzz::Run(t);
  // Without this check, a run that executed no cases at all would pass.
  EXPECT_GT(r.casesRun, 0u);
  // front() is evaluated only when the expectation fails, and then the list has at least one
  // entry.
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
}

}  // namespace
