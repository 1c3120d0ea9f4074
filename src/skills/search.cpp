#include "skills/search.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "core/paths.h"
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
  std::string ext = Ext(path);
  if (ext.empty() || ext.size() > 6) return false;
  ext = LowerText(ext);
  return std::find(std::begin(kExts), std::end(kExts), ext) != std::end(kExts);
}

class FileSearcher {
 public:
  FileSearcher(std::string_view query_lower, const Skill& s, std::vector<SearchResult>& out)
      : q_(query_lower), s_(s), out_(out) {}

  void Run() {
    std::string_view c = s_.content;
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
    c = c.substr(0, limit);
    // No line holds a "\n", so such a query matches nothing.
    if (q_.find('\n') != std::string_view::npos) return;
    if (IsAscii(c)) {
      if (IsAscii(q_)) RunAscii(c);
    } else {
      RunByLine(c);
    }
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

  // Whole-content search: the content is lowered once and searched with
  // memmem; line numbers are counted only up to each match.
  void RunAscii(std::string_view c) {
    LowerInto(c, lower_);
    const char* base = lower_.data();
    size_t n = c.size(), pos = 0, counted_to = 0;
    int64_t line_no = 1;  // number of the line holding `counted_to`
    while (pos < n && !Full()) {
      const void* hit = ::memmem(base + pos, n - pos, q_.data(), q_.size());
      if (!hit) return;
      size_t m = static_cast<size_t>(static_cast<const char*>(hit) - base);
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

// Searches skills[begin, end) in order, stopping at the result cap.
void SearchRange(std::string_view q, const std::vector<Skill>& skills, size_t begin, size_t end,
                 std::vector<SearchResult>& out) {
  for (size_t i = begin; i < end && out.size() < kMaxSearchResults; ++i) {
    const Skill& s = skills[i];
    if (IsBinaryContent(s.path, s.content)) continue;
    FileSearcher(q, s, out).Run();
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
  for (const Skill& s : skills) bytes += s.content.size();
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
  return SearchSkillList(query, Scan(dirs));
}

}  // namespace qb::skills
