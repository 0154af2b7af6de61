/*
 * Generates mutated inputs from valid records and drives a reader with them under fault and time
 * supervision. Run derives a seed, and for each case Mutate builds the input from seed and case
 * number alone, so any case can be repeated without those before it. The bytes go into a
 * GuardedInput, the reader runs under an alarm, and its Verdict and the live counts decide whether
 * the case failed. The case's text is stored in globals before the reader starts, because the
 * signal handler that ends the process on a fault or hang can only write out what is ready.
 */
#include "fuzz/fuzz.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace fuzz {

uint64_t Rng::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace {

constexpr uint32_t kByteBounds[] = {0, 1, 0x7F, 0x80, 0xFF};
// The caller masks these to the width of the word, so for a 2-byte word 0x80000000 becomes 0 and
// 0x7FFFFFFF becomes 0xFFFF.
constexpr uint32_t kWordBounds[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};

// A width of 2 gives (1 << 16) - 1 = 0xFFFF; widths of 4 and more give the 32-bit maximum.
uint64_t WidthMax(uint8_t width) { return width >= 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1; }

// Writes the low byte first and stops at the end of the vector, so it never lengthens the record.
void Put(std::vector<uint8_t>& b, size_t at, uint8_t width, uint64_t value) {
  for (uint8_t i = 0; i < width && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string Hex(uint64_t v) {
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// Values just past what fits for a size, count or offset word at its place in a record of `total` bytes.
uint64_t FieldValue(Rng& rng, const Field& f, size_t total) {
  // The bytes behind the field, or 0 when it ends the record. For a one-byte count at offset 0 of
  // a 4-byte record this is 3, so the candidate rest + 1 = 4 asks for one element too many.
  const uint64_t rest = total > f.offset + f.width ? total - f.offset - f.width : 0;
  const uint64_t max = WidthMax(f.width);
  std::vector<uint64_t> v;
  switch (f.kind) {
    case FieldKind::size:
      v = {total + 1ull, total, rest + 1, rest + 4, 2ull * total, 0, 1, max, max / 2 + 1};
      break;
    // For example 0x40000000 elements of 4 bytes come to 0 in 32 bits, and 0x10000001 elements of
    // 16 bytes come to 16, so a size check made on the product would pass. The rest / n + 1 values
    // are just one element too many for elements of n bytes.
    case FieldKind::count:
      // Counts whose product with an element size of 2 to 64 bytes wraps a 32-bit word.
      v = {rest + 1, rest / 2 + 1, rest / 4 + 1, rest / 16 + 1, 0x80000000u, 0x40000000u, 0x20000000u,
           0x10000001u, 0x08000000u, 0x04000001u, max, max / 2 + 1, 0};
      break;
    case FieldKind::offset:
      // Past the end, at its last byte, and back into the header.
      v = {total, total + 1ull, total ? total - 1ull : 0, 0, f.offset, 1, 4, max, max - 3};
      break;
  }
  // The mask fits the value to the field, so in a narrow field several of the large candidates
  // become 0.
  return v[rng.Below(v.size())] & max;
}

// Applies one random step and appends it to the description. A step that cannot apply, such as a
// flip in an empty record, changes neither, so a case may equal its base record.
void MutateOnce(Rng& rng, const Corpus& corpus, const Seed& seed, std::vector<uint8_t>& b, std::string& how) {
  const size_t len = b.size();
  switch (rng.Below(8)) {
    case 0: {
      if (!len) break;
      size_t at = rng.Below(len);
      unsigned bit = rng.Below(8);
      b[at] ^= static_cast<uint8_t>(1u << bit);
      how += " flip@" + std::to_string(at) + "." + std::to_string(bit);
      break;
    }
    case 1: {
      if (!len) break;
      size_t at = rng.Below(len);
      b[at] = static_cast<uint8_t>(kByteBounds[rng.Below(std::size(kByteBounds))]);
      how += " byte@" + std::to_string(at) + "=" + Hex(b[at]);
      break;
    }
    case 2: {
      if (len < 2) break;
      // Records of at least 4 bytes get a 4-byte word two times in three. Rounding the position
      // down afterwards keeps the word inside the record.
      uint8_t width = len >= 4 && rng.Below(3) ? 4 : 2;
      size_t at = rng.Below(len - width + 1);
      if (rng.Below(2)) at &= ~size_t{3};
      uint64_t value = kWordBounds[rng.Below(std::size(kWordBounds))] & WidthMax(width);
      Put(b, at, width, value);
      how += " word" + std::to_string(width) + "@" + std::to_string(at) + "=" + Hex(value);
      break;
    }
    case 3: {
      if (!len) break;
      // The kept length is below the current one, so a cut removes at least one byte and may leave
      // none.
      size_t keep = rng.Below(len);
      if (rng.Below(2)) keep &= ~size_t{3};
      b.resize(keep);
      how += " cut@" + std::to_string(keep);
      break;
    }
    case 4: {
      size_t extra = 1 + rng.Below(64);
      unsigned fill = rng.Below(3);
      for (size_t i = 0; i < extra; ++i)
        b.push_back(fill == 0 ? 0 : fill == 1 ? 0xFF : static_cast<uint8_t>(rng.Next()));
      how += " grow+" + std::to_string(extra);
      break;
    }
    case 5: {
      const Seed& other = corpus[rng.Below(corpus.size())];
      // Either part may be empty or whole, since both bounds include the full length. Rounding
      // both to multiples of 4 keeps the words of the joined record aligned.
      size_t head = rng.Below(len + 1), tail = rng.Below(other.bytes.size() + 1);
      if (rng.Below(2)) {
        head &= ~size_t{3};
        tail &= ~size_t{3};
      }
      b.resize(head);
      b.insert(b.end(), other.bytes.begin() + tail, other.bytes.end());
      how += " splice@" + std::to_string(head) + "+" + other.name + "@" + std::to_string(tail);
      break;
    }
    // Draws 6 and 7 both land here, which makes the field step twice as likely as each other one.
    default: {
      if (seed.fields.empty()) {
        if (len) b[rng.Below(len)] = static_cast<uint8_t>(rng.Next());
        how += " rand";
        break;
      }
      const Field& f = seed.fields[rng.Below(seed.fields.size())];
      // The offsets describe the untouched base record, and an earlier cut or splice may have left
      // the field outside the bytes.
      if (f.offset + f.width > len) break;
      uint64_t value = FieldValue(rng, f, len);
      Put(b, f.offset, f.width, value);
      how += " field@" + std::to_string(f.offset) + "=" + Hex(value);
      break;
    }
  }
}

}  // namespace

Mutation Mutate(const Corpus& corpus, uint64_t seed, uint64_t caseNumber) {
  Mutation m;
  if (corpus.empty()) return m;
  // Multiplying by an odd constant gives each case number a start state of its own, and no state
  // is carried from one case to the next.
  Rng rng(seed ^ (caseNumber * 0xD1B54A32D192ED03ull));
  rng.Next();
  // The draw is made for case 0 as well, so the seed decides which record that case returns.
  const Seed& base = corpus[rng.Below(corpus.size())];
  m.bytes = base.bytes;
  m.how = base.name;
  // Case 0 of every run is each reader's first valid record as it is.
  if (caseNumber == 0) return m;
  unsigned steps = 1 + rng.Below(3);
  for (unsigned i = 0; i < steps; ++i) MutateOnce(rng, corpus, base, m.bytes, m.how);
  return m;
}

GuardedInput::GuardedInput(const std::vector<uint8_t>& bytes, size_t alignment) : size_(bytes.size()) {
  // The masking that aligns the start below works only for powers of two.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    fprintf(stderr, "fuzz: alignment %zu is not a power of two\n", alignment);
    abort();
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Room for the bytes plus the most that aligning can move them. With 4096-byte pages, 4096 bytes
  // at alignment 4 take two data pages, while an empty input at alignment 1 takes none and leaves
  // only the guard.
  const size_t dataPages = (size_ + alignment - 1 + page - 1) / page;
  mapped_ = (dataPages + 1) * page;
  base_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base_ == MAP_FAILED) {
    fprintf(stderr, "fuzz: cannot map %zu bytes\n", mapped_);
    abort();
  }
  uint8_t* guard = static_cast<uint8_t*>(base_) + dataPages * page;
  if (mprotect(guard, page, PROT_NONE) != 0) {
    fprintf(stderr, "fuzz: cannot protect the guard page\n");
    abort();
  }
  // Three bytes at alignment 4 start at guard - 3 rounded down to guard - 4, and one filler byte
  // follows them.
  data_ = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(guard - size_) & ~(uintptr_t{alignment} - 1));
  if (size_) memcpy(data_, bytes.data(), size_);
  memset(data_ + size_, 0xFD, static_cast<size_t>(guard - (data_ + size_)));
}

GuardedInput::~GuardedInput() {
  if (base_ && base_ != MAP_FAILED) munmap(base_, mapped_);
}

void Verdict::Status(uint64_t got, std::initializer_list<uint64_t> allowed, const char* what) {
  for (uint64_t a : allowed)
    if (a == got) return;
  Fail(std::string(what) + " " + Hex(got) + " is not one the reader documents");
}

void Verdict::Fail(const std::string& why) {
  if (!why_.empty()) why_ += "; ";
  why_ += why;
}

uint64_t DefaultSeed(const char* name) {
  // This is the 64-bit FNV-1a hash of the name, so renaming a reader changes its default cases.
  uint64_t h = 0xCBF29CE484222325ull;
  for (const char* p = name; *p; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 0x100000001B3ull;
  return h;
}

namespace {

// What the fault handler writes: prepared before each case, since a handler may not format.
char g_caseText[512];
size_t g_caseTextLength = 0;

// A write may take only part of the text, so it is repeated; an error ends it, as the handler has
// nowhere to report one.
void WriteAll(const char* text, size_t length) {
  while (length) {
    ssize_t n = write(2, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// The emulator may enter a handler with a stack that is not 16-byte aligned.
__attribute__((force_align_arg_pointer)) void OnFault(int sig) {
  // The message is put together by hand in a local buffer. The digits come out last first, 14 as
  // '4' then '1', and are copied in reverse.
  char head[64] = "\nfuzz: FAULT (signal ";
  size_t at = strlen(head);
  char digits[8];
  int n = 0;
  for (int s = sig; s && n < 7; s /= 10) digits[n++] = static_cast<char>('0' + s % 10);
  while (n) head[at++] = digits[--n];
  const char* tail = sig == SIGALRM ? ", hang) in " : ") in ";
  memcpy(head + at, tail, strlen(tail));
  at += strlen(tail);
  WriteAll(head, at);
  WriteAll(g_caseText, g_caseTextLength);
  // With the default action back, raising the signal again ends the process with its real cause.
  // SA_NODEFER leaves the signal unblocked in the handler, so this takes effect at once.
  signal(sig, SIG_DFL);
  raise(sig);
}

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGALRM};

// Handlers on their own stack, so a reader that overflows its stack is still named.
class FaultHandlers {
 public:
  FaultHandlers() {
    stack_.resize(64 * 1024);
    stack_t ss{};
    ss.ss_sp = stack_.data();
    ss.ss_size = stack_.size();
    sigaltstack(&ss, &oldStack_);
    struct sigaction sa {};
    sa.sa_handler = OnFault;
    sa.sa_flags = SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~FaultHandlers() {
    // The old handlers return before the alternate stack is given up, so none of these handlers
    // can run on memory about to be freed.
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    sigaltstack(&oldStack_, nullptr);
  }

 private:
  std::vector<char> stack_;
  stack_t oldStack_{};
  struct sigaction old_[std::size(kSignals)] {};
};

// An unset or empty variable leaves the value alone, so the caller's default stands. Base 0
// accepts decimal and 0x numbers, the form in which seeds are printed.
bool EnvNumber(const char* name, uint64_t& out) {
  const char* text = getenv(name);
  if (!text || !*text) return false;
  out = strtoull(text, nullptr, 0);
  return true;
}

}  // namespace

Report Run(const Target& target) {
  Report report;
  report.seed = DefaultSeed(target.name);
  EnvNumber("FUZZ_SEED", report.seed);
  uint64_t first = 0, count = target.cases, seconds = 0, quiet = 0, only = 0;
  // A single case takes precedence: the count and time variables are then not read.
  if (EnvNumber("FUZZ_CASE", only)) {
    first = only;
    count = 1;
  } else {
    EnvNumber("FUZZ_CASES", count);
    EnvNumber("FUZZ_SECONDS", seconds);
  }
  EnvNumber("FUZZ_QUIET", quiet);

  FaultHandlers handlers;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t c = first;; ++c) {
    if (seconds) {
      // The time is checked between cases, so a case already running is finished first.
      if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) break;
    } else if (c >= first + count) {
      break;
    }
    Mutation m = Mutate(target.corpus, report.seed, c);
    if (target.fixedSize) m.bytes.resize(target.fixedSize, 0);
    std::string id = std::string(target.name) + " seed=" + Hex(report.seed) + " case=" + std::to_string(c);
    g_caseTextLength = static_cast<size_t>(
        snprintf(g_caseText, sizeof g_caseText, "%s; replay with FUZZ_SEED=%s FUZZ_CASE=%llu\n", id.c_str(),
                 Hex(report.seed).c_str(), static_cast<unsigned long long>(c)));
    // snprintf returns the length the whole text would need, so a cut text must be limited to what
    // the buffer holds.
    if (g_caseTextLength >= sizeof g_caseText) g_caseTextLength = sizeof g_caseText - 1;
    if (!quiet) {
      fprintf(stderr, "fuzz: %s (%zu bytes) %s\n", id.c_str(), m.bytes.size(), m.how.c_str());
      fflush(stderr);
    }
    // A replayed case's input as a file, for cutting it down to a regression test.
    if (const char* dump = getenv("FUZZ_DUMP"); dump && *dump && count == 1 && !seconds) {
      if (FILE* f = fopen(dump, "wb")) {
        fwrite(m.bytes.data(), 1, m.bytes.size(), f);
        fclose(f);
      }
    }

    std::vector<size_t> before;
    // Taken before the input is mapped and compared after it is unmapped, so the harness's own
    // memory stands outside the comparison.
    for (const auto& l : target.live) before.push_back(l.read());
    Verdict verdict;
    {
      GuardedInput input(m.bytes, target.alignment);
      alarm(target.watchdogSeconds);
      // No exception may leave a component: one that reaches the harness fails its case.
      try {
        target.read(input.data(), input.size(), verdict);
      } catch (const std::exception& e) {
        verdict.Fail(std::string("exception: ") + e.what());
      } catch (...) {
        verdict.Fail("exception of an unknown type");
      }
      // Reached after a caught exception too, so the alarm cannot go off during the harness's own
      // work.
      alarm(0);
    }
    for (size_t i = 0; i < target.live.size(); ++i) {
      size_t after = target.live[i].read();
      if (after != before[i])
        verdict.Fail(std::string(target.live[i].name) + " went from " + std::to_string(before[i]) + " to " +
                     std::to_string(after));
    }
    ++report.casesRun;
    if (!verdict.ok()) {
      std::string failure = id + " (" + m.how + "): " + verdict.why();
      fprintf(stderr, "fuzz: FAILED %s\n", failure.c_str());
      report.failures.push_back(failure);
    }
  }
  // A timed run's figures, for the record of a soak.
  if (seconds)
    fprintf(stderr, "fuzz: %s seed=%s: %llu cases in %llu s, %zu failed\n", target.name, Hex(report.seed).c_str(),
            static_cast<unsigned long long>(report.casesRun), static_cast<unsigned long long>(seconds),
            report.failures.size());
  return report;
}

}  // namespace fuzz
