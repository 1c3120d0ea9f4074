/*
 * Finds peers on the local network by multicast DNS and answers others who ask for the same
 * service. MdnsService::Start opens the sockets and runs two threads: the I/O thread sends queries
 * on a timer, reads packets, answers questions and queues the peers it finds, while the dispatch
 * thread takes them off the queue and calls the callback. The queue and the stop flag are shared
 * under `mu`; group memberships and answer counts belong to the I/O thread. Close() wakes and
 * joins both threads before it closes the sockets.
 */
#include "p2p/discovery/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"
#include "core/uuid.h"

namespace qb::p2p {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kMdnsPort = 5353;
constexpr uint32_t kRecordTtl = 120;
// Answers stay within one Ethernet frame so they never depend on fragments.
constexpr size_t kMaxResponseSize = 1400;
constexpr size_t kMaxQueuedPeers = 64;
// At most a few answers a second to one querier address: a flood of queries
// cannot turn us into a flood of answers, while several instances sharing
// one address (one machine) still each get their answer at once.
constexpr auto kAnswerWindow = std::chrono::seconds(1);
constexpr int kMaxAnswersPerWindow = 5;
constexpr size_t kMaxAnswerMemory = 1024;
constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";

// Also true for an empty value, so callers test the size first.
bool IsZero(const Bytes& b) { return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }); }

// 32 characters stay within the 63 bytes DNS allows one label. Each byte picks a character by its
// remainder: 255 % 36 = 3 gives 'd'.
std::string RandomInstanceName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t raw[32];
  RandomBytes(raw, sizeof raw);
  std::string s;
  for (uint8_t b : raw) s += kAlphabet[b % 36];
  return s;
}


struct Iface {
  int index = 0;
  bool v4 = false, v6 = false;
};

// getifaddrs lists one entry per address, so an interface with several addresses is merged into
// one Iface by its index. On failure the map is empty, and the next query round tries again
// through Join().
std::map<int, Iface> MulticastInterfaces(bool include_loopback) {
  std::map<int, Iface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    const unsigned flags = i->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST)) continue;
    if ((flags & IFF_LOOPBACK) && !include_loopback) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    int index = static_cast<int>(if_nametoindex(i->ifa_name));
    // Index 0 means the name no longer resolves, as when the interface vanished after the list was
    // taken.
    if (index == 0) continue;
    Iface& f = out[index];
    f.index = index;
    (family == AF_INET ? f.v4 : f.v6) = true;
  }
  freeifaddrs(list);
  return out;
}

in6_addr Group6() {
  in6_addr a{};
  inet_pton(AF_INET6, "ff02::fb", &a);
  return a;
}

in_addr Group4() {
  in_addr a{};
  inet_pton(AF_INET, "224.0.0.251", &a);
  return a;
}

// The socket has to be non-blocking: Receive() reads until the kernel has nothing left, and a
// blocking read there would stall the I/O thread. The caller owns the returned descriptor.
Result<int> OpenSocket(bool v6) {
  const char* label = v6 ? "udp6 [::]:5353" : "udp4 0.0.0.0:5353";
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", label, errno));
  auto fail = [&](const char* op) {
    // Saved first, since close() may overwrite errno.
    int e = errno;
    close(fd);
    return Fail(SysError(op, label, e));
  };
  int one = 1;
  // Other mDNS responders on the machine (and other instances) share the port.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail("setsockopt");
  // Multicast DNS packets are sent with a hop limit of 255; the system default for multicast is 1.
  int ttl = 255;
  if (v6) {
    // Without this the IPv6 socket would also claim IPv4 traffic on the port, which the separate
    // IPv4 socket handles.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail("setsockopt");
    // Packet info tells Receive() which interface a packet came in on; without it the index stays
    // 0 and the packet is dropped.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0) return fail("setsockopt");
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) != 0) return fail("setsockopt");
    // Loops our multicasts back to this machine, so that other instances on it hear them. We hear
    // our own as well, and MdnsParseResponse drops those by peer ID.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one) != 0) return fail("setsockopt");
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(kMdnsPort);
    sa.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  } else {
    unsigned char ttl8 = 255, loop8 = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) return fail("setsockopt");
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl8, sizeof ttl8) != 0) return fail("setsockopt");
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop8, sizeof loop8) != 0) return fail("setsockopt");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kMdnsPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  }
  return fd;
}

}  // namespace

// Both spellings are asked for and answered when the name lacks the suffix: "x" gives "x" and
// "x.local", while "x.local." gives only "x.local". The final dot is dropped before the suffix is
// compared.
std::vector<std::string> MdnsServiceNames(const std::string& service_name) {
  std::string base = service_name;
  if (!base.empty() && base.back() == '.') base.pop_back();
  constexpr std::string_view kLocal = ".local";
  if (base.size() > kLocal.size() && dns::NameEquals(base.substr(base.size() - kLocal.size()), kLocal)) return {base};
  return {base, base + std::string(kLocal)};
}

// Serves as the filter in both directions: for our own addresses before they are announced, and
// for those found in answers. An address must start with a usable IP followed by TCP or UDP, and
// may hold neither a relay hop nor a peer ID, so callers strip the ID where one is expected.
bool MdnsDialable(const Multiaddr& addr, bool allow_loopback) {
  const auto& c = addr.components();
  if (c.size() < 2) return false;
  if (c[1].proto != Proto::kTcp && c[1].proto != Proto::kUdp) return false;
  for (const auto& part : c)
    if (part.proto == Proto::kP2pCircuit || part.proto == Proto::kP2p) return false;
  const Bytes& ip = c[0].value;
  if (c[0].proto == Proto::kIp4) {
    if (ip.size() != 4 || IsZero(ip)) return false;
    if (ip[0] >= 224) return false;                        // multicast and reserved
    if (ip[0] == 169 && ip[1] == 254) return false;         // link-local
    if (ip[0] == 127) return allow_loopback;
    return true;
  }
  if (c[0].proto == Proto::kIp6) {
    if (ip.size() != 16 || IsZero(ip)) return false;
    if (ip[0] == 0xff) return false;                        // multicast
    // The range is fe80::/10, so just the top two bits of the second byte count: fe80 and febf
    // match, fec0 does not.
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // link-local: needs a zone
    const bool loopback = std::all_of(ip.begin(), ip.end() - 1, [](uint8_t x) { return x == 0; }) && ip[15] == 1;
    if (loopback) return allow_loopback;
    return true;
  }
  return false;
}

dns::Message MdnsQuery(const std::vector<std::string>& names) {
  dns::Message m;
  for (const auto& n : names) m.questions.push_back(dns::Question{n, dns::kTypePtr, dns::kClassIn});
  return m;
}

// Builds a PTR answer naming our instance, with TXT, SRV and address records as additionals. Host
// addresses are added one at a time for as long as the encoded message fits, so a host with many
// addresses announces the first ones. The caller passes addresses that MdnsDialable accepted,
// which is why the first component can be taken as an IP.
dns::Message MdnsResponse(const std::string& asked, const std::string& instance, const PeerId& self,
                          const std::vector<Multiaddr>& addrs) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  const std::string full = instance + "." + asked;
  const std::string host_name = instance + ".local";
  dns::Record ptr;
  ptr.name = asked;
  ptr.type = dns::kTypePtr;
  ptr.ttl = kRecordTtl;
  ptr.ptr = full;
  m.answers.push_back(ptr);

  dns::Record txt;
  txt.name = full;
  txt.type = dns::kTypeTxt;
  txt.ttl = kRecordTtl;
  // TXT must stay at index 0 and SRV at index 1 of the additionals, because the loop below reaches
  // them by position.
  m.additionals.push_back(txt);
  dns::Record srv;
  srv.name = full;
  srv.type = dns::kTypeSrv;
  srv.ttl = kRecordTtl;
  srv.srv.target = host_name;
  m.additionals.push_back(srv);

  const std::string suffix = "/p2p/" + self.ToString();
  std::set<Bytes> ips;
  for (const auto& a : addrs) {
    std::string s = std::string(kDnsaddrPrefix) + a.WithoutPeerId().ToString() + suffix;
    // A DNS text string has a single length byte, so a longer entry cannot be encoded. It is
    // skipped, and later ones may still fit.
    if (s.size() > 255) continue;
    // Each address is tried on a copy, so that when it doesn't fit, `m` still holds the last
    // message that did.
    dns::Message trial = m;
    trial.additionals[0].txt.push_back(s);
    const auto& c = a.components();
    // The SRV record has room for one port, so the first address with a port sets it. The bytes
    // are big-endian: 0x0F 0xA1 is 4001.
    if (trial.additionals[1].srv.port == 0 && c.size() > 1 && c[1].value.size() == 2)
      trial.additionals[1].srv.port = static_cast<uint16_t>(c[1].value[0] << 8 | c[1].value[1]);
    // TCP and UDP addresses on the same IP share one address record, while each still gets its own
    // TXT string.
    const bool new_ip = !c.empty() && ips.count(c[0].value) == 0;
    if (new_ip) {
      dns::Record ar;
      ar.name = host_name;
      ar.type = c[0].proto == Proto::kIp4 ? dns::kTypeA : dns::kTypeAaaa;
      ar.ttl = kRecordTtl;
      ar.addr = c[0].value;
      trial.additionals.push_back(ar);
    }
    auto enc = dns::Encode(trial);
    if (!enc || enc->size() > kMaxResponseSize) break;
    m = std::move(trial);
    if (new_ip) ips.insert(c[0].value);
  }
  return m;
}

// Follows the PTR record for one of our service names to the TXT records of that instance, and
// collects the dialable addresses in them. Entries that don't parse are skipped one by one without
// failing the answer. Returns nothing for our own peer ID or when no address is left.
std::optional<std::pair<PeerId, std::vector<Multiaddr>>> MdnsParseResponse(const dns::Message& m,
                                                                           const std::vector<std::string>& names,
                                                                           const PeerId& self, bool allow_loopback) {
  if (!m.IsResponse()) return std::nullopt;
  const dns::Record* ptr = nullptr;
  for (const auto& r : m.answers) {
    if (r.type != dns::kTypePtr) continue;
    // There is no early exit, so the last matching PTR record decides which instance is read.
    for (const auto& n : names)
      if (dns::NameEquals(r.name, n)) ptr = &r;
  }
  if (!ptr) return std::nullopt;
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addrs;
  // TXT records count in either section, since a responder may place them in the answers too.
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) {
      if (r.type != dns::kTypeTxt || !dns::NameEquals(r.name, ptr->ptr)) continue;
      for (const auto& t : r.txt) {
        if (!t.starts_with(kDnsaddrPrefix)) continue;
        auto ma = Multiaddr::Parse(std::string_view(t).substr(kDnsaddrPrefix.size()));
        if (!ma) continue;
        auto idb = ma->PeerIdBytes();
        if (!idb) continue;
        auto id = PeerId::FromBytes(*idb);
        if (!id) continue;
        // The first entry with a valid ID fixes the peer, even if its own address is then refused
        // below.
        if (!peer) peer = *id;
        if (*id != *peer) continue;  // one answer speaks for one peer
        // The ID comes off first: MdnsDialable refuses addresses that carry one, and duplicates
        // are compared in this bare form.
        Multiaddr bare = ma->WithoutPeerId();
        if (!MdnsDialable(bare, allow_loopback)) continue;
        if (std::find(addrs.begin(), addrs.end(), bare) == addrs.end()) addrs.push_back(std::move(bare));
      }
    }
  }
  if (!peer || *peer == self || addrs.empty()) return std::nullopt;
  return std::make_pair(*peer, std::move(addrs));
}

struct MdnsService::Impl {
  Host& host;
  MdnsOptions opts;
  PeerFoundFunc on_found;
  PeerId self;
  std::string instance = RandomInstanceName();
  std::vector<std::string> names;
  // -1 marks a descriptor that is not open. poll() ignores negative entries, so a missing address
  // family needs no special case there.
  int fd4 = -1, fd6 = -1, wake = -1;
  // Interface indexes whose group we joined. Join() fills them, QueryAll() sends on them and
  // Receive() accepts packets only from them.
  std::set<int> joined4, joined6;
  // (interface, querier address, asked name) -> when we last answered it.
  struct AnswerWindow {
    Clock::time_point start;
    int count = 0;
  };
  std::map<std::tuple<int, std::string, std::string>, AnswerWindow> last_answer;

  std::thread io, dispatch;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<PeerId, std::vector<Multiaddr>>> found;
  bool stopping = false;
  std::atomic<bool> closed{false};

  Impl(Host& h, MdnsOptions o, PeerFoundFunc f) : host(h), opts(std::move(o)), on_found(std::move(f)), self(h.Id()) {
    names = MdnsServiceNames(opts.service_name);
  }

  ~Impl() {
    for (int fd : {fd4, fd6, wake})
      if (fd >= 0) close(fd);
  }

  // Runs before each query round, so an interface that comes up later is picked up without a
  // restart. A failed join is not recorded and is therefore tried again next time; EADDRINUSE
  // means the socket is already a member and counts as joined.
  void Join() {
    for (const auto& [index, f] : MulticastInterfaces(opts.include_loopback)) {
      if (fd4 >= 0 && f.v4 && !joined4.count(index)) {
        ip_mreqn mr{};
        mr.imr_multiaddr = Group4();
        mr.imr_ifindex = index;
        if (setsockopt(fd4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) == 0 || errno == EADDRINUSE)
          joined4.insert(index);
      }
      if (fd6 >= 0 && f.v6 && !joined6.count(index)) {
        ipv6_mreq mr{};
        mr.ipv6mr_multiaddr = Group6();
        mr.ipv6mr_interface = static_cast<unsigned>(index);
        if (setsockopt(fd6, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mr, sizeof mr) == 0 || errno == EADDRINUSE)
          joined6.insert(index);
      }
    }
  }

  // Multicasts `m` on one interface. Errors are dropped, as a later round or another query repeats
  // the exchange. The outgoing interface is a setting of the socket, not of the packet, so it is
  // set before each send; this relies on all sending being done by the I/O thread.
  void Send(bool v6, int index, const dns::Message& m) {
    auto bytes = dns::Encode(m);
    if (!bytes) return;
    if (v6) {
      unsigned idx = static_cast<unsigned>(index);
      if (setsockopt(fd6, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) != 0) return;
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(kMdnsPort);
      to.sin6_addr = Group6();
      to.sin6_scope_id = idx;
      (void)sendto(fd6, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      ip_mreqn mr{};
      mr.imr_ifindex = index;
      if (setsockopt(fd4, IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof mr) != 0) return;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kMdnsPort);
      to.sin_addr = Group4();
      (void)sendto(fd4, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  void QueryAll() {
    Join();
    const dns::Message q = MdnsQuery(names);
    for (int i : joined4) Send(false, i, q);
    for (int i : joined6) Send(true, i, q);
  }

  std::vector<Multiaddr> OwnAddrs() {
    std::vector<Multiaddr> out;
    for (const auto& a : host.Addrs())
      if (MdnsDialable(a, opts.include_loopback)) out.push_back(a);
    return out;
  }

  // Replies go to the multicast group on the interface the query came from, not to the querier
  // alone. A query that asks for both spellings of the name gets one message for each, as the
  // answer must repeat the name that was asked.
  void Answer(bool v6, int index, const std::string& from, const dns::Message& q) {
    for (const auto& question : q.questions) {
      if (question.type != dns::kTypePtr && question.type != dns::kTypeAny) continue;
      if (std::none_of(names.begin(), names.end(), [&](const auto& n) { return dns::NameEquals(n, question.name); }))
        continue;
      // Lower-cased because DNS names ignore case; otherwise each spelling would get its own
      // allowance.
      std::string key = question.name;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      auto now = Clock::now();
      // Expired windows are cleared out only when the map is full, so the usual query pays for no
      // scan.
      if (last_answer.size() >= kMaxAnswerMemory) std::erase_if(last_answer, [&](const auto& e) {
        return now - e.second.start >= kAnswerWindow;
      });
      if (last_answer.size() >= kMaxAnswerMemory) continue;  // a storm of distinct queriers
      AnswerWindow& w = last_answer[{index, from, key}];
      // The window is fixed, not sliding: if it starts at 10.0 s, five answers may go out before
      // 11.0 s, a sixth query gets none, and the first query from 11.0 s on opens a new window. A
      // new entry starts with a count of 0.
      if (now - w.start >= kAnswerWindow) w = AnswerWindow{now, 0};
      if (w.count >= kMaxAnswersPerWindow) continue;
      ++w.count;
      auto addrs = OwnAddrs();
      if (addrs.empty()) return;
      Send(v6, index, MdnsResponse(question.name, instance, self, addrs));
    }
  }

  // Called on the I/O thread. A peer still waiting in the queue keeps its place and gets the newer
  // addresses, so repeated answers don't pile up behind a slow callback. When the queue is full a
  // new peer is dropped, and a later answer can bring it back.
  void Found(PeerId peer, std::vector<Multiaddr> addrs) {
    {
      std::lock_guard g(mu);
      auto same = std::find_if(found.begin(), found.end(), [&](const auto& e) { return e.first == peer; });
      if (same != found.end()) {
        same->second = std::move(addrs);
      } else {
        if (found.size() >= kMaxQueuedPeers) return;
        found.emplace_back(std::move(peer), std::move(addrs));
      }
    }
    cv.notify_one();
  }

  void Receive(int fd, bool v6) {
    // One byte more than the largest message allowed, so that an oversized packet shows up as too
    // long.
    uint8_t buf[dns::kMaxDnsMessageSize + 1];
    alignas(cmsghdr) char control[256];
    for (;;) {
      // The header is rebuilt for each packet because recvmsg overwrites its lengths and flags.
      iovec iov{buf, sizeof buf};
      sockaddr_storage src{};
      msghdr mh{};
      mh.msg_name = &src;
      mh.msg_namelen = sizeof src;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd, &mh, 0);
      if (n < 0) return;  // EAGAIN: drained
      if ((mh.msg_flags & MSG_TRUNC) || static_cast<size_t>(n) > dns::kMaxDnsMessageSize) continue;
      int index = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
          index = pi.ipi_ifindex;
        } else if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
          index = static_cast<int>(pi.ipi6_ifindex);
        }
      }
      // Only links we serve: a loopback packet is ignored unless asked for.
      if (!(v6 ? joined6 : joined4).count(index)) continue;
      auto msg = dns::Decode(ByteView(buf, static_cast<size_t>(n)));
      if (!msg) continue;
      if (msg->IsResponse()) {
        if (auto p = MdnsParseResponse(*msg, names, self, opts.include_loopback)) Found(p->first, std::move(p->second));
      } else {
        // The raw socket address serves only as a map key and is never parsed. Its length is
        // capped at the storage that holds it.
        std::string from(reinterpret_cast<const char*>(&src), std::min<size_t>(mh.msg_namelen, sizeof src));
        Answer(v6, index, from, *msg);
      }
    }
  }

  // One loop handles timer, packets and shutdown. Returning ends discovery on this thread, which
  // happens when Close() signals `wake` or poll fails for a reason other than an interrupting
  // signal.
  void RunIo() {
    auto next_query = Clock::now();
    for (;;) {
      auto now = Clock::now();
      if (now >= next_query) {
        QueryAll();
        // Counted from now and not from the missed deadline, so a delayed loop sends one query
        // round instead of several in a row.
        next_query = now + opts.query_interval;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_query - now).count();
      pollfd fds[3] = {{wake, POLLIN, 0}, {fd4, POLLIN, 0}, {fd6, POLLIN, 0}};
      // The wait is cut to whole milliseconds, so 0.4 ms left would become 0 and make the loop
      // spin; the lower bound of 1 prevents that. Above 60 seconds the loop just wakes early and
      // finds that no query is due.
      int r = poll(fds, 3, static_cast<int>(std::clamp<int64_t>(wait, 1, 60'000)));
      if (r < 0 && errno != EINTR) {
        Logf("mdns: poll: {}", std::strerror(errno));
        return;
      }
      if (fds[0].revents) return;
      if (fd4 >= 0 && fds[1].revents) Receive(fd4, false);
      if (fd6 >= 0 && fds[2].revents) Receive(fd6, true);
    }
  }

  // Stopping takes precedence over queued peers, which are then discarded.
  void RunDispatch() {
    for (;;) {
      std::pair<PeerId, std::vector<Multiaddr>> item;
      {
        std::unique_lock g(mu);
        cv.wait(g, [&] { return stopping || !found.empty(); });
        if (stopping) return;
        item = std::move(found.front());
        found.pop_front();
      }
      // Called without the lock, so a slow callback doesn't hold up the I/O thread in Found().
      // Close() joins this thread, so the callback must not call it.
      if (on_found) on_found(item.first, item.second);
    }
  }
};

// Descriptors are handed to Impl as soon as they open, so the error returns below release them
// through its destructor. The threads start last, when each field they read has been set.
Result<std::unique_ptr<MdnsService>> MdnsService::Start(Host& host, MdnsOptions options, PeerFoundFunc on_found) {
  if (options.service_name.empty()) return Fail("mdns: empty service name");
  if (!options.ipv4 && !options.ipv6) return Fail("mdns: neither IPv4 nor IPv6 enabled");
  if (options.query_interval <= std::chrono::seconds(0)) options.query_interval = std::chrono::seconds(10);
  auto impl = std::make_unique<Impl>(host, std::move(options), std::move(on_found));
  std::string first_error;
  if (impl->opts.ipv4) {
    if (auto fd = OpenSocket(false)) impl->fd4 = *fd;
    else first_error = fd.error();
  }
  if (impl->opts.ipv6) {
    if (auto fd = OpenSocket(true)) impl->fd6 = *fd;
    else if (first_error.empty()) first_error = fd.error();
  }
  // One family is enough (a machine without IPv6 still discovers over IPv4).
  if (impl->fd4 < 0 && impl->fd6 < 0) return Fail(first_error);
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return Fail(SysError("eventfd", "mdns", errno));
  // Impl stays at the same heap address when its unique_ptr is moved into the service, so the
  // threads can keep this pointer. They are joined before Impl is destroyed.
  Impl* p = impl.get();
  p->io = std::thread([p] { p->RunIo(); });
  p->dispatch = std::thread([p] { p->RunDispatch(); });
  return std::unique_ptr<MdnsService>(new MdnsService(std::move(impl)));
}

MdnsService::MdnsService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MdnsService::~MdnsService() { (void)Close(); }

Status MdnsService::Close() {
  // Only the first call does the work, so the destructor may follow an explicit Close().
  if (impl_->closed.exchange(true)) return {};
  // The value written to `wake` is not read back, so the descriptor stays readable and the I/O
  // thread sees it even if it was busy at the time.
  uint64_t one = 1;
  (void)write(impl_->wake, &one, sizeof one);
  {
    // Setting the flag under the lock keeps the dispatch thread from missing it between testing
    // its condition and going to sleep.
    std::lock_guard g(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->io.joinable()) impl_->io.join();
  if (impl_->dispatch.joinable()) impl_->dispatch.join();
  // Done after the joins, so the I/O thread cannot use a descriptor number that has been closed
  // and reused. Setting -1 keeps the destructor from closing it twice; `wake` is left to the
  // destructor.
  for (int* fd : {&impl_->fd4, &impl_->fd6}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  return {};
}

}  // namespace qb::p2p
