// DumpJson and AppendJson. Pretty output (state files) goes through the
// library. Compact output (every bridge reply and sync message) is written
// here: the library decodes every byte of every string through its UTF-8
// automaton and grows its output step by step, while a scan reply carries the
// whole text of thousands of files. Here a first pass measures the exact
// length, so the text is written once into one allocation (fresh pages are
// dear: a 28 MB reply grown by doubling spent most of its time in page
// faults), and plain runs are skipped eight bytes at a time.
//
// The output is the library's, byte for byte: same escapes, and any string
// that is not well-formed UTF-8, any float and anything unusual is handed to
// the library, so its replacement and number rules stay the only ones.
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/hex.h"
#include "core/json.h"
#include "core/json_string.h"
#include "core/utf8.h"

namespace qb {
namespace {

std::string LibraryDump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// 0: copied as is; 1: needs an escape; 2: starts a multi-byte sequence.
constexpr auto kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

static_assert(std::endian::native == std::endian::little, "the eight-byte scan reads bytes lowest first");

// The high bit of each of eight bytes that is below 0x20, a quote, a
// backslash or above 0x7F. Exact per byte (no borrow crosses bytes), so the
// first one is found by counting trailing zeros.
inline uint64_t SpecialMask(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHighs = 0x8080808080808080ull;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  auto zero_bytes = [](uint64_t y) { return ~(((y & kLow7) + kLow7) | y) & kHighs; };
  const uint64_t below_space = ~((x & kLow7) + kOnes * 0x60) & kHighs;  // 7-bit part < 0x20
  return (below_space | zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\')) | x) & kHighs;
}

// One pass over a string's bytes. Measuring (dst == nullptr) returns the
// quoted, escaped length, or 0 when the string is not well-formed UTF-8;
// writing copies it to dst and returns the same length.
size_t EscapeString(std::string_view s, char* dst) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  size_t extra = 2;  // the quotes
  char* out = dst;
  if (out) *out++ = '"';
  auto flush = [&](const unsigned char* to) {
    if (out && to > run) {
      std::memcpy(out, run, static_cast<size_t>(to - run));
      out += to - run;
    }
  };
  while (p < end) {
    if (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);  // little-endian: the first byte is the lowest
      const uint64_t m = SpecialMask(x);
      if (m == 0) {
        p += 8;
        continue;
      }
      p += std::countr_zero(m) >> 3;
    } else if (kClass[*p] == 0) {
      ++p;
      continue;
    }
    if (kClass[*p] == 2) {
      const size_t n = Utf8SequenceLength(p, end);
      if (n == 0) return 0;
      p += n;
      continue;
    }
    flush(p);
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    size_t len = 2;
    switch (*p) {
      case '"': esc[1] = '"'; break;
      case '\\': esc[1] = '\\'; break;
      case '\b': esc[1] = 'b'; break;
      case '\f': esc[1] = 'f'; break;
      case '\n': esc[1] = 'n'; break;
      case '\r': esc[1] = 'r'; break;
      case '\t': esc[1] = 't'; break;
      default: {
        esc[1] = 'u', esc[2] = '0', esc[3] = '0', esc[4] = kHexLower[*p >> 4], esc[5] = kHexLower[*p & 0xF];
        len = 6;
      }
    }
    if (out) {
      std::memcpy(out, esc, len);
      out += len;
    }
    extra += len - 1;
    run = ++p;
  }
  flush(p);
  if (out) *out++ = '"';
  return s.size() + extra;
}

// Values the library writes: strings that are not well-formed UTF-8, floats
// and the rare rest, found by the measuring pass, in the order met.
struct Fallback {
  const void* at;
  std::string text;
};

class Writer {
 public:
  // The measuring pass.
  size_t Measure(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object: {
        const auto& obj = v.get_ref<const Json::object_t&>();
        size_t n = obj.empty() ? 2 : 1 + 2 * obj.size();  // braces, commas and colons
        for (const auto& [key, item] : obj) n += MeasureString(key) + Measure(item);
        return n;
      }
      case Json::value_t::array: {
        const auto& arr = v.get_ref<const Json::array_t&>();
        size_t n = arr.empty() ? 2 : 1 + arr.size();
        for (const Json& item : arr) n += Measure(item);
        return n;
      }
      case Json::value_t::string: return MeasureString(v.get_ref<const std::string&>());
      case Json::value_t::boolean: return v.get<bool>() ? 4 : 5;
      case Json::value_t::null: return 4;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned: {
        char buf[24];
        return static_cast<size_t>(Integer(v, buf) - buf);
      }
      default: return AddFallback(&v, LibraryDump(v, -1));
    }
  }

  // The writing pass; returns the end of what it wrote.
  char* Write(const Json& v, char* out) {
    switch (v.type()) {
      case Json::value_t::object: {
        const auto& obj = v.get_ref<const Json::object_t&>();
        *out++ = '{';
        bool first = true;
        for (const auto& [key, item] : obj) {
          if (!first) *out++ = ',';
          first = false;
          out = WriteString(key, out);
          *out++ = ':';
          out = Write(item, out);
        }
        *out++ = '}';
        return out;
      }
      case Json::value_t::array: {
        const auto& arr = v.get_ref<const Json::array_t&>();
        *out++ = '[';
        bool first = true;
        for (const Json& item : arr) {
          if (!first) *out++ = ',';
          first = false;
          out = Write(item, out);
        }
        *out++ = ']';
        return out;
      }
      case Json::value_t::string: return WriteString(v.get_ref<const std::string&>(), out);
      case Json::value_t::boolean: return Put(out, v.get<bool>() ? std::string_view("true") : "false");
      case Json::value_t::null: return Put(out, "null");
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned: return Integer(v, out);
      default: return Put(out, fallbacks_[next_++].text);
    }
  }

 private:
  static char* Integer(const Json& v, char* out) {
    return (v.is_number_unsigned() ? std::to_chars(out, out + 24, v.get<uint64_t>())
                                   : std::to_chars(out, out + 24, v.get<int64_t>()))
        .ptr;
  }
  static char* Put(char* out, std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
  }
  size_t AddFallback(const void* at, std::string text) {
    fallbacks_.push_back({at, std::move(text)});
    return fallbacks_.back().text.size();
  }
  size_t MeasureString(const std::string& s) {
    const size_t n = EscapeString(s, nullptr);
    return n ? n : AddFallback(&s, LibraryDump(Json(s), -1));
  }
  char* WriteString(const std::string& s, char* out) {
    if (next_ < fallbacks_.size() && fallbacks_[next_].at == &s) return Put(out, fallbacks_[next_++].text);
    return out + EscapeString(s, out);
  }

  std::vector<Fallback> fallbacks_;
  size_t next_ = 0;
};

}  // namespace

void AppendJson(std::string& out, const Json& value, size_t room_after) {
  Writer w;
  const size_t n = w.Measure(value);
  const size_t at = out.size();
  out.reserve(at + n + room_after);
  out.resize_and_overwrite(at + n, [&](char* buf, size_t) {
    w.Write(value, buf + at);
    return at + n;
  });
}

void AppendJsonString(std::string& out, std::string_view s) {
  const size_t n = EscapeString(s, nullptr);
  if (n == 0) {
    out += LibraryDump(Json(std::string(s)), -1);
    return;
  }
  const size_t at = out.size();
  out.resize_and_overwrite(at + n, [&](char* buf, size_t) {
    EscapeString(s, buf + at);
    return at + n;
  });
}

std::string DumpJson(const Json& value, int indent) {
  if (indent >= 0) return LibraryDump(value, indent);
  std::string out;
  AppendJson(out, value);
  return out;
}

}  // namespace qb
