/*
 * Turns bootstrap texts into peers with their addresses, asking DNS where an entry is a /dnsaddr
 * name. ParseBootstrapPeers parses the entries and hands such names to ResolveDnsaddr, whose
 * recursive helper ResolveInto asks QueryTxt for the records and gathers plain addresses in one
 * shared list. QueryTxt runs the lookup on a resolver state of its own, and ParseTxtAnswer walks
 * the raw reply, checking lengths as it goes. A bad entry becomes an error line and the remaining
 * entries are still handled.
 */
#include "p2p/discovery/dnsaddr.h"


#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qb::p2p {
namespace {

using ResState = struct __res_state;

constexpr size_t kMaxAnswerSize = 65535;
constexpr size_t kMaxTxtRecords = 256;

Result<sockaddr_in> ParseServer(const std::string& server) {
  const auto colon = server.rfind(':');
  if (colon == std::string::npos) return Fail("bad DNS server address " + server);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  const std::string host = server.substr(0, colon);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return Fail("bad DNS server address " + server);
  unsigned port = 0;
  const char* b = server.data() + colon + 1;
  const char* e = server.data() + server.size();
  auto [p, ec] = std::from_chars(b, e, port);
  // The number must use up the whole text: "53x" fails on p != e, an empty port on ec, and 70000,
  // which fits an unsigned, on the range.
  if (ec != std::errc() || p != e || port == 0 || port > 65535) return Fail("bad DNS server address " + server);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// Skips a (possibly compressed) name starting at `pos`.
bool SkipName(ByteView msg, size_t& pos) {
  // Each round takes one length byte and its label: 3 "www" 0 at position 12 moves to 16, then 17.
  // A label running past the end is caught by the next round's size check.
  for (int labels = 0; labels < 128; ++labels) {
    if (pos >= msg.size()) return false;
    const uint8_t len = msg[pos];
    // Two set top bits mark a two-byte pointer, which always ends a name. It is stepped over and
    // not followed, so pointers cannot form a loop here.
    if ((len & 0xc0) == 0xc0) {
      pos += 2;
      return pos <= msg.size();
    }
    if ((len & 0xc0) != 0) return false;
    pos += 1 + len;
    if (len == 0) return pos <= msg.size();
  }
  return false;
}

// Reads big-endian (bytes 1 and 2 give 258) without a bounds check; the caller must have made sure
// of pos + 2 bytes.
uint16_t Get16(ByteView msg, size_t pos) { return static_cast<uint16_t>(msg[pos] << 8 | msg[pos + 1]); }

Result<std::vector<std::string>> ParseTxtAnswer(ByteView msg) {
  if (msg.size() < 12) return Fail("short DNS answer");
  const uint16_t qd = Get16(msg, 4), an = Get16(msg, 6);
  size_t pos = 12;
  for (uint16_t i = 0; i < qd; ++i) {
    if (!SkipName(msg, pos) || pos + 4 > msg.size()) return Fail("malformed DNS answer");
    pos += 4;
  }
  std::vector<std::string> out;
  for (uint16_t i = 0; i < an && out.size() < kMaxTxtRecords; ++i) {
    // After the name come ten fixed bytes: type, class, a four-byte TTL and the data length at
    // offset 8.
    if (!SkipName(msg, pos) || pos + 10 > msg.size()) return Fail("malformed DNS answer");
    const uint16_t type = Get16(msg, pos), cls = Get16(msg, pos + 2), rdlen = Get16(msg, pos + 8);
    pos += 10;
    if (pos + rdlen > msg.size()) return Fail("malformed DNS answer");
    // Other records, such as a CNAME leading to the TXT data, are stepped over by their length.
    if (type == ns_t_txt && cls == ns_c_in) {
      std::string text;
      size_t p = pos;
      while (p < pos + rdlen) {
        const size_t n = msg[p++];
        // With rdlen 6, a length byte of 5 ends exactly at pos + 6 and passes; a 6 would end at
        // pos + 7 and fails.
        if (p + n > pos + rdlen) return Fail("malformed DNS answer");
        text.append(reinterpret_cast<const char*>(msg.data() + p), n);
        p += n;
      }
      out.push_back(std::move(text));
    }
    pos += rdlen;
  }
  return out;
}

Status ResolveInto(const Multiaddr& addr, const DnsResolverOptions& opts, int depth, std::vector<Multiaddr>& out) {
  const auto& parts = addr.components();
  if (parts.empty() || parts[0].proto != Proto::kDnsaddr) {
    if (out.size() < kDnsaddrMaxResults && std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
    return {};
  }
  // The first name has depth 0, so names at depths 0 to 3 are looked up and one at depth 4 fails.
  if (depth >= kDnsaddrMaxDepth) return Fail("dnsaddr: too many levels of indirection");
  const std::string host(AsText(parts[0].value));
  auto want = addr.PeerIdBytes();
  auto records = QueryTxt("_dnsaddr." + host, opts);
  if (!records) return std::unexpected(records.error());
  // `out` is shared with the calling levels, so only its growth tells whether this name gave
  // anything.
  const size_t before = out.size();
  std::string nested_error;
  for (const auto& rec : *records) {
    constexpr std::string_view kPrefix = "dnsaddr=";
    if (!rec.starts_with(kPrefix)) continue;
    auto ma = Multiaddr::Parse(std::string_view(rec).substr(kPrefix.size()));
    if (!ma) continue;  // one bad record does not spoil the others
    if (want) {
      auto got = ma->PeerIdBytes();
      // This holds for nested names too: a record that is itself a /dnsaddr must carry the wanted
      // peer ID to be followed.
      if (!got || *got != *want) continue;
    }
    if (auto st = ResolveInto(*ma, opts, depth + 1, out); !st) nested_error = st.error();
    if (out.size() >= kDnsaddrMaxResults) break;
  }
  // A failed nested name matters only when nothing else resolved.
  if (out.size() == before && !nested_error.empty()) return Fail(nested_error);
  return {};
}

}  // namespace

Result<std::vector<std::string>> QueryTxt(const std::string& name, const DnsResolverOptions& opts) {
  if (opts.server.empty() && !opts.system_resolvers) return Fail("lookup " + name + ": DNS disabled in sandbox mode");
  // The state is large and a per-call one keeps lookups thread-safe.
  auto st = std::make_unique<ResState>();
  std::memset(st.get(), 0, sizeof(ResState));
  if (res_ninit(st.get()) != 0) return Fail("lookup " + name + ": resolver init failed");
  // Declared after `st`, so it is destroyed first and res_nclose still has a live state on every
  // return below.
  struct Closer {
    res_state s;
    ~Closer() { res_nclose(s); }
  } closer{st.get()};
  if (!opts.server.empty()) {
    auto sa = ParseServer(opts.server);
    if (!sa) return Fail("lookup " + name + ": " + sa.error());
    // res_ninit has filled in the system's servers; overwriting the first and setting the count to
    // 1 keeps the others from being asked.
    st->nsaddr_list[0] = *sa;
    st->nscount = 1;
  }
  st->retrans = static_cast<int>(std::max<std::chrono::seconds::rep>(1, opts.timeout.count()));
  st->retry = 1;
  auto answer = std::make_unique<unsigned char[]>(kMaxAnswerSize);
  const int n = res_nquery(st.get(), name.c_str(), ns_c_in, ns_t_txt, answer.get(), static_cast<int>(kMaxAnswerSize));
  if (n < 0) {
    const int herr = st->res_h_errno;
    if (herr == HOST_NOT_FOUND || herr == NO_DATA) return Fail("lookup " + name + ": no such host");
    return Fail("lookup " + name + ": " + hstrerror(herr));
  }
  // The reported length can exceed the buffer when an answer was cut short, so it is clamped
  // before the view is made.
  auto txt = ParseTxtAnswer(ByteView(answer.get(), static_cast<size_t>(std::min<int>(n, kMaxAnswerSize))));
  if (!txt) return Fail("lookup " + name + ": " + txt.error());
  return txt;
}

Result<std::vector<Multiaddr>> ResolveDnsaddr(const Multiaddr& addr, const DnsResolverOptions& opts) {
  std::vector<Multiaddr> out;
  if (auto st = ResolveInto(addr, opts, 0, out); !st) return std::unexpected(st.error());
  return out;
}

BootstrapList ParseBootstrapPeers(const std::vector<std::string>& entries, const DnsResolverOptions& opts) {
  BootstrapList list;
  auto add = [&](const Multiaddr& ma) -> Status {
    auto idb = ma.PeerIdBytes();
    if (!idb) return Fail("no /p2p peer ID");
    auto id = PeerId::FromBytes(*idb);
    if (!id) return std::unexpected(id.error());
    const Multiaddr bare = ma.WithoutPeerId();
    auto it = std::find_if(list.peers.begin(), list.peers.end(), [&](const AddrInfo& p) { return p.first == *id; });
    if (it == list.peers.end()) {
      list.peers.push_back({*id, {}});
      // push_back may have moved the vector's storage, so the iterator is taken anew.
      it = list.peers.end() - 1;
    }
    // A peer whose entry holds nothing but its ID stays in the list without an address.
    if (!bare.empty() && std::find(it->second.begin(), it->second.end(), bare) == it->second.end())
      it->second.push_back(bare);
    return {};
  };
  for (const auto& text : entries) {
    auto ma = Multiaddr::Parse(text);
    if (!ma) {
      list.errors.push_back(text + ": " + ma.error());
      continue;
    }
    // Checked before any expansion, so a name without a peer ID costs no lookup.
    if (!ma->PeerIdBytes()) {
      list.errors.push_back(text + ": no /p2p peer ID");
      continue;
    }
    std::vector<Multiaddr> expanded;
    if (!ma->components().empty() && ma->components()[0].proto == Proto::kDnsaddr) {
      auto r = ResolveDnsaddr(*ma, opts);
      if (!r) {
        list.errors.push_back(text + ": " + r.error());
        continue;
      }
      if (r->empty()) {
        list.errors.push_back(text + ": no addresses");
        continue;
      }
      expanded = std::move(*r);
    } else {
      expanded.push_back(*ma);
    }
    for (const auto& e : expanded) {
      if (auto st = add(e); !st) list.errors.push_back(text + ": " + st.error());
    }
  }
  return list;
}

}  // namespace qb::p2p
