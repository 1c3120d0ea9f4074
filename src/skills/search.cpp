#include "skills/search.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/paths.h"
#include "core/utf8.h"
#include "skills/scanner.h"
#include "skills/text.h"

namespace qb::skills {

Json ToJson(const SearchResult& r) {
  Json j = Json::object();
  j["path"] = r.path;
  j["name"] = r.name;
  j["tool"] = r.tool;
  j["line"] = r.line;
  j["content"] = r.content;
  j["match"] = r.match;
  return j;
}

Json ToJson(const std::vector<SearchResult>& results) {
  if (results.empty()) return nullptr;
  Json j = Json::array();
  for (const SearchResult& r : results) j.push_back(ToJson(r));
  return j;
}

namespace {

// A line and its line end must fit into a buffer of this size; the first
// line that does not ends the reading of its file.
constexpr size_t kLineBuffer = 262144;
constexpr size_t kBinaryProbe = 512;
constexpr size_t kLongLine = 200;
constexpr size_t kSnippetContext = 40;

bool IsBinaryExtension(std::string_view path) {
  static constexpr std::string_view kExts[] = {
      ".png", ".jpg", ".jpeg", ".gif", ".ico", ".bmp", ".webp", ".svg", ".zip",
      ".tar", ".gz",  ".bz2",  ".exe", ".dll", ".so",  ".dylib", ".pdf", ".doc",
      ".docx", ".woff", ".woff2", ".ttf", ".otf", ".mp3", ".mp4", ".wav", ".avi"};
  // The extension as Ext gives it, lowered in place: asked once per file
  // searched, so it allocates nothing.
  size_t dot = std::string_view::npos;
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i)
    if (path[i - 1] == '.') {
      dot = i - 1;
      break;
    }
  if (dot == std::string_view::npos || path.size() - dot > 6) return false;
  const std::string_view raw = path.substr(dot);
  char buf[6];
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Some non-ASCII letters lower to ASCII ones (the Kelvin sign to "k").
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::string lowered = LowerText(raw);
      return std::find(std::begin(kExts), std::end(kExts), lowered) != std::end(kExts);
    }
    buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  const std::string_view ext(buf, raw.size());
  return std::find(std::begin(kExts), std::end(kExts), ext) != std::end(kExts);
}

// The first byte of [p, p + n) that is `a` or `b`, or null: both cases of a
// letter in one pass over the text instead of one memchr each.
const char* FindEither(const char* p, size_t n, char a, char b) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  auto mask = [&](size_t at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return _mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb));
  };
  // 64 bytes a step, tested together; the step that holds a hit is looked
  // at 16 bytes at a time below.
  for (; i + 64 <= n; i += 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(mask(i), mask(i + 16)), _mm_or_si128(mask(i + 32), mask(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i + 16 <= n; i += 16)
    if (const int m = _mm_movemask_epi8(mask(i)); m != 0) return p + i + __builtin_ctz(static_cast<unsigned>(m));
#endif
  for (; i < n; ++i)
    if (p[i] == a || p[i] == b) return p + i;
  return nullptr;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QB_SEARCH_AVX2 1
// The first start at or after `s` whose bytes at `off_a` and `off_b`, with
// `fold_*` or-ed in, equal `want_*`, looking only at starts whose 32 bytes at
// both offsets lie inside [t, t + n); npos if none, with `s` left at the
// first start not looked at. Twice the width of the SSE2 loop below, for
// processors that have it.
__attribute__((target("avx2"))) size_t PairCandidateAvx2(const char* t, size_t n, size_t& s, size_t off_a,
                                                          char fold_a, char want_a, size_t off_b, char fold_b,
                                                          char want_b) {
  const __m256i fa = _mm256_set1_epi8(fold_a), wa = _mm256_set1_epi8(want_a);
  const __m256i fb = _mm256_set1_epi8(fold_b), wb = _mm256_set1_epi8(want_b);
  const size_t reach = std::max(off_a, off_b) + 32;
  for (; s + reach <= n; s += 32) {
    const __m256i xa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + s + off_a));
    const __m256i xb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + s + off_b));
    const __m256i m = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(xa, fa), wa),
                                       _mm256_cmpeq_epi8(_mm256_or_si256(xb, fb), wb));
    if (const unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(m)); bits != 0)
      return s + static_cast<size_t>(__builtin_ctz(bits));
  }
  return std::string_view::npos;
}

bool HasAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Finds an ASCII query in ASCII text regardless of letter case, without a
// lowered copy of the text: it looks for the query's rarest byte (either
// case) and, 16 places at a time, for the next rarest at its own offset as
// well, and compares the rest only where both are found.
class AsciiFinder {
 public:
  explicit AsciiFinder(std::string_view query_lower) : q_(query_lower) {
    // How common a byte is in English prose and Markdown; lower is rarer.
    auto commonness = [](unsigned char c) -> int {
      static constexpr std::string_view kLetters = "zqjxkvbpygfwmucldrhsnioate";  // rarest first
      if (c == ' ') return 100;
      if (size_t i = kLetters.find(static_cast<char>(c)); i != std::string_view::npos) return 30 + static_cast<int>(i) * 2;
      if (c == '\n' || c == '-' || c == '#' || c == '*' || c == '.' || c == ',') return 50;
      if (c >= '0' && c <= '9') return 25;
      return 10;
    };
    auto rarer = [&](size_t i, size_t j) {
      return commonness(static_cast<unsigned char>(q_[i])) < commonness(static_cast<unsigned char>(q_[j]));
    };
    for (size_t i = 1; i < q_.size(); ++i)
      if (rarer(i, anchor_)) anchor_ = i;
    if (!q_.empty()) {
      lo_ = q_[anchor_];
      up_ = (lo_ >= 'a' && lo_ <= 'z') ? static_cast<char>(lo_ - 32) : lo_;
    }
    if (q_.size() >= 2) {
      second_ = anchor_ == 0 ? 1 : 0;
      for (size_t i = 0; i < q_.size(); ++i)
        if (i != anchor_ && rarer(i, second_)) second_ = i;
    }
  }

  // The first match starting at or after `from`, or npos.
  size_t Find(std::string_view text, size_t from) const {
    const size_t qn = q_.size();
    if (qn == 0) return from <= text.size() ? from : std::string_view::npos;
    if (text.size() < qn || from > text.size() - qn) return std::string_view::npos;
    const char* t = text.data();
    const size_t last_start = text.size() - qn;  // later starts cannot hold the query
    size_t s = from;
#if defined(__SSE2__)
    if (qn >= 2) {
#if defined(QB_SEARCH_AVX2)
      if (HasAvx2()) {
        const char a = q_[anchor_], b = q_[second_];
        const char fa = a >= 'a' && a <= 'z' ? 0x20 : 0, fb = b >= 'a' && b <= 'z' ? 0x20 : 0;
        for (;;) {
          const size_t start = PairCandidateAvx2(t, text.size(), s, anchor_, fa, a, second_, fb, b);
          if (start == std::string_view::npos) break;
          if (start > last_start) return std::string_view::npos;
          if (EqualFolded(t + start)) return start;
          s = start + 1;
        }
      }
#endif
      // A letter matches in either case: with bit 5 set it is the lower one.
      auto probe = [](char c) {
        const bool letter = c >= 'a' && c <= 'z';
        return std::pair{_mm_set1_epi8(letter ? 0x20 : 0), _mm_set1_epi8(c)};
      };
      const auto [fold_a, want_a] = probe(q_[anchor_]);
      const auto [fold_b, want_b] = probe(q_[second_]);
      auto at = [&](size_t pos, __m128i fold, __m128i want) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + pos));
        return _mm_cmpeq_epi8(_mm_or_si128(x, fold), want);
      };
      // Starts whose 16 bytes at both offsets lie inside the text.
      const size_t reach = std::max(anchor_, second_) + 16;
      for (; s + reach <= text.size(); s += 16) {
        unsigned m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(at(s + anchor_, fold_a, want_a), at(s + second_, fold_b, want_b))));
        for (; m != 0; m &= m - 1) {
          const size_t start = s + static_cast<size_t>(__builtin_ctz(m));
          if (start > last_start) return std::string_view::npos;
          if (EqualFolded(t + start)) return start;
        }
      }
    }
#endif
    // The rest, and every start when SIMD is not there: by the anchor byte.
    for (size_t a = s + anchor_, last_anchor = last_start + anchor_; a <= last_anchor;) {
      const size_t span = last_anchor + 1 - a;
      const char* hit = up_ == lo_ ? static_cast<const char*>(std::memchr(t + a, lo_, span))
                                   : FindEither(t + a, span, lo_, up_);
      if (!hit) return std::string_view::npos;
      const size_t start = static_cast<size_t>(hit - t) - anchor_;
      if (EqualFolded(t + start)) return start;
      a = static_cast<size_t>(hit - t) + 1;
    }
    return std::string_view::npos;
  }

 private:
  bool EqualFolded(const char* p) const {
    for (size_t i = 0; i < q_.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      c = static_cast<unsigned char>(c + ((static_cast<unsigned>(c) - 'A' < 26u) ? 32 : 0));
      if (c != static_cast<unsigned char>(q_[i])) return false;
    }
    return true;
  }

  std::string_view q_;
  size_t anchor_ = 0;
  size_t second_ = 0;
  char lo_ = 0, up_ = 0;
};

class FileSearcher {
 public:
  FileSearcher(std::string_view query_lower, const AsciiFinder& finder, const Skill& s,
               std::vector<SearchResult>& out)
      : q_(query_lower), finder_(finder), s_(s), out_(out) {}

  void Run() {
    std::string_view c = s_.Content();
    // Where the first line that does not fit into the buffer starts; reading
    // stops there. Files smaller than the buffer cannot hold such a line.
    size_t limit = c.size();
    if (c.size() >= kLineBuffer) {
      for (size_t pos = 0; pos < c.size();) {
        const void* nl = std::memchr(c.data() + pos, '\n', c.size() - pos);
        size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - c.data()) : c.size();
        if (end - pos + 1 > kLineBuffer) {
          limit = pos;
          break;
        }
        pos = end + 1;
      }
    }
    // A kept text says whether it is ASCII; a part of an ASCII text is too.
    const bool ascii = s_.text && (s_.text->ascii || limit == c.size()) ? s_.text->ascii : IsAscii(c.substr(0, limit));
    c = c.substr(0, limit);
    // No line holds a "\n", so such a query matches nothing.
    if (q_.find('\n') != std::string_view::npos) return;
    if (ascii) {
      if (IsAscii(q_)) RunAscii(c);
      return;
    }
    // Lowering turns a non-ASCII rune into non-ASCII bytes, but for the few
    // MayLowerIntoAscii looks for; an ASCII query that the finder meets
    // nowhere in the text is then on no lowered line either.
    if (IsAscii(q_) && !MayLowerIntoAscii(c) && finder_.Find(c, 0) == std::string_view::npos) return;
    RunByLine(c);
  }

 private:
  bool Full() const { return out_.size() >= kMaxSearchResults; }

  // Reports a match at [start, start + q_.size()) of the lowered line, whose
  // original bytes are `line` (trailing CR already dropped).
  void Emit(std::string_view line, size_t lowered_start, int64_t line_no) {
    size_t end = std::min(lowered_start + q_.size(), line.size());
    size_t start = std::min(lowered_start, end);
    std::string_view snip = line;
    if (line.size() > kLongLine) {
      size_t a = start > kSnippetContext ? start - kSnippetContext : 0;
      size_t b = std::min(line.size(), end + kSnippetContext);
      snip = line.substr(a, b - a);
    }
    out_.push_back({s_.path, s_.name, s_.tool, line_no, std::string(TrimUnicodeSpace(snip)),
                    std::string(line.substr(start, end - start))});
  }

  // Whole-content search of ASCII text with an ASCII query: no lowered copy,
  // the finder folds case as it compares; line numbers are counted only up
  // to each match.
  void RunAscii(std::string_view c) {
    const char* base = c.data();
    size_t n = c.size(), pos = 0, counted_to = 0;
    int64_t line_no = 1;  // number of the line holding `counted_to`
    while (pos < n && !Full()) {
      size_t m = finder_.Find(c, pos);
      if (m == std::string_view::npos) return;
      line_no += std::count(base + counted_to, base + m, '\n');
      counted_to = m;
      const void* prev = m > pos ? ::memrchr(base + pos, '\n', m - pos) : nullptr;
      size_t ls = prev ? static_cast<size_t>(static_cast<const char*>(prev) - base) + 1 : pos;
      const void* nl = std::memchr(base + m, '\n', n - m);
      size_t le = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : n;
      size_t content_end = (le > ls && c[le - 1] == '\r') ? le - 1 : le;
      // A hit that reaches into a dropped line-end CR is not on the line;
      // being the first hit of its line, the line has none.
      if (m + q_.size() <= content_end) Emit(c.substr(ls, content_end - ls), m - ls, line_no);
      pos = le + 1;
    }
  }

  void RunByLine(std::string_view c) {
    int64_t line_no = 0;
    for (size_t pos = 0; pos < c.size() && !Full();) {
      const void* nl = std::memchr(c.data() + pos, '\n', c.size() - pos);
      size_t le = nl ? static_cast<size_t>(static_cast<const char*>(nl) - c.data()) : c.size();
      std::string_view line = c.substr(pos, le - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++line_no;
      pos = le + 1;
      LowerInto(line, lower_);
      size_t at = lower_.find(q_);
      if (at != std::string::npos) Emit(line, at, line_no);
    }
  }

  std::string_view q_;
  const AsciiFinder& finder_;
  const Skill& s_;
  std::vector<SearchResult>& out_;
  std::string lower_;
};

}  // namespace

bool IsBinaryContent(std::string_view path, std::string_view content) {
  if (content.empty()) return true;
  std::string_view head = content.substr(0, kBinaryProbe);
  if (std::memchr(head.data(), 0, head.size())) return true;
  if (!ValidUtf8(head)) return true;
  return IsBinaryExtension(path);
}

namespace {

// IsBinaryContent, knowing for a kept text whether it is all ASCII (and so
// valid UTF-8) without looking.
bool Unsearchable(const Skill& s) {
  if (!s.text || !s.text->ascii) return IsBinaryContent(s.path, s.Content());
  std::string_view head = std::string_view(s.text->content).substr(0, kBinaryProbe);
  if (head.empty() || std::memchr(head.data(), 0, head.size())) return true;
  return IsBinaryExtension(s.path);
}

}  // namespace

namespace {

// Searches skills[begin, end) in order, stopping at the result cap.
void SearchRange(std::string_view q, const std::vector<Skill>& skills, size_t begin, size_t end,
                 std::vector<SearchResult>& out) {
  const AsciiFinder finder(q);
  for (size_t i = begin; i < end && out.size() < kMaxSearchResults; ++i) {
    const Skill& s = skills[i];
    if (Unsearchable(s)) continue;
    FileSearcher(q, finder, s, out).Run();
  }
}

// Below this much content one thread is quicker than starting more.
constexpr size_t kParallelBytes = 4u << 20;
constexpr size_t kMaxThreads = 4;

}  // namespace

std::vector<SearchResult> SearchSkillList(std::string_view query, const std::vector<Skill>& skills) {
  std::vector<SearchResult> out;
  if (query.empty()) return out;
  std::string q = LowerText(query);
  size_t bytes = 0;
  for (const Skill& s : skills) bytes += s.Content().size();
  unsigned hw = std::thread::hardware_concurrency();
  size_t threads = std::min<size_t>({hw == 0 ? 1 : hw, kMaxThreads, skills.size()});
  if (bytes < kParallelBytes || threads < 2) {
    SearchRange(q, skills, 0, skills.size(), out);
    return out;
  }
  // Contiguous slices searched side by side, each capped on its own; joined
  // in order and cut at the cap, they give exactly the sequential results.
  // Slices are small so that a thread that finds enough early stops the
  // others from starting slices that can no longer contribute.
  const size_t slices = std::min(skills.size(), threads * 8);
  std::vector<std::vector<SearchResult>> parts(slices);
  std::atomic<size_t> next{0};
  // Results found in the slices before this one, once they are all done;
  // slices start in order, so a full prefix means nothing later is needed.
  std::atomic<bool> enough{false};
  std::vector<std::atomic<int>> done(slices);
  auto work = [&] {
    for (size_t k; !enough.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < slices;) {
      SearchRange(q, skills, skills.size() * k / slices, skills.size() * (k + 1) / slices, parts[k]);
      done[k].store(1, std::memory_order_release);
      // A finished prefix that already holds the cap ends the search.
      size_t total = 0;
      for (size_t j = 0; j < slices && done[j].load(std::memory_order_acquire); ++j) {
        total += parts[j].size();
        if (total >= kMaxSearchResults) {
          enough.store(true, std::memory_order_relaxed);
          break;
        }
      }
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  for (auto& part : parts) {
    for (auto& r : part) {
      if (out.size() >= kMaxSearchResults) return out;
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<SearchResult> SearchFiles(std::string_view query, const std::vector<std::string>& dirs) {
  if (query.empty()) return {};
  return SearchSkillList(query, Scan(dirs, nullptr, false));
}

}  // namespace qb::skills
