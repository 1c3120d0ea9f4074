// mDNS discovery: the DNS codec (tables of good and hostile packets), the
// query/answer logic without sockets, two of our services finding each other
// over multicast inside a network namespace the test creates, and js-libp2p's
// @libp2p/mdns and ours finding each other across a veth pair between two
// namespaces. Multicast never touches the host's own interfaces: those tests
// re-execute this binary inside the namespaces, and skip when the kernel
// refuses to create them.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "core/json.h"
#include "core/uuid.h"
#include "p2p/codec/dns_message.h"
#include "p2p/discovery/mdns.h"
#include "p2p_test_util.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::KeyFromByte;
using testing::MakeHost;

// The bare form, without ".local"; MdnsServiceNames adds the second form when answers are matched.
constexpr const char* kService = "quillbay-sync";
// Set just before a test is re-executed inside a namespace and read by InNetns, so the disabled
// tests can tell that they are away from the host's interfaces.
constexpr const char* kInNetnsEnv = "QB_MDNS_IN_NETNS";

// ASSERT macros need a void function, so a bad address is recorded with EXPECT and an empty
// Multiaddr lets the caller carry on.
Multiaddr MA(std::string_view s) {
  auto m = Multiaddr::Parse(s);
  EXPECT_TRUE(m.has_value()) << s;
  return m ? *m : Multiaddr();
}

// The same seed byte gives the same ID in any process, which lets the interop test work out its
// child's ID without asking for it.
PeerId IdOf(uint8_t seed) { return PeerId::FromPublicKey(KeyFromByte(seed).Public()); }

// Reads two digits at a time; an odd last digit is dropped, and std::stoi throws if a pair does
// not start with a hex digit.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// ---- DNS codec ----

TEST(DnsMessage, QueryRoundTripsAndMatchesWireBytes) {
  dns::Message q;
  q.questions.push_back({"quillbay-sync", dns::kTypePtr, dns::kClassIn});
  auto enc = dns::Encode(q);
  ASSERT_TRUE(enc) << enc.error();
  // id 0, flags 0, one question; "quillbay-sync" PTR IN.
  EXPECT_EQ(*enc, Hex("000000000001000000000000"
                      "0d7175696c6c6261792d73796e6300"
                      "000c0001"));
  auto dec = dns::Decode(*enc);
  ASSERT_TRUE(dec) << dec.error();
  ASSERT_EQ(dec->questions.size(), 1u);
  EXPECT_EQ(dec->questions[0].name, "quillbay-sync");
  EXPECT_EQ(dec->questions[0].type, dns::kTypePtr);
  EXPECT_FALSE(dec->IsResponse());
}

TEST(DnsMessage, AnswerWithEveryRecordTypeRoundTrips) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  dns::Record ptr{.name = "svc.local", .type = dns::kTypePtr, .ttl = 120, .ptr = "inst.svc.local"};
  dns::Record txt{.name = "inst.svc.local", .type = dns::kTypeTxt, .ttl = 120};
  // Covers an ordinary string, an empty one and the longest that a one-byte length can state.
  txt.txt = {"dnsaddr=/ip4/10.0.0.1/tcp/4001/p2p/x", "", std::string(255, 'a')};
  dns::Record srv{.name = "inst.svc.local", .type = dns::kTypeSrv, .ttl = 120};
  srv.srv = {1, 2, 4001, "inst.local"};
  dns::Record a{.name = "inst.local", .type = dns::kTypeA, .ttl = 120, .addr = {10, 0, 0, 1}};
  dns::Record aaaa{.name = "inst.local", .type = dns::kTypeAaaa, .ttl = 120, .addr = Bytes(16, 0xfd)};
  // A type without a field of its own travels as raw bytes. Its class has the top bit set beside
  // class 1, and that bit must survive the round trip.
  dns::Record other{.name = "x", .type = 47, .rclass = 0x8001, .ttl = 7, .raw = {1, 2, 3}};
  m.answers = {ptr};
  m.authorities = {other};
  // The checks below index the additionals in this order.
  m.additionals = {txt, srv, a, aaaa};
  auto enc = dns::Encode(m);
  ASSERT_TRUE(enc) << enc.error();
  auto d = dns::Decode(*enc);
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(d->IsResponse());
  ASSERT_EQ(d->answers.size(), 1u);
  EXPECT_EQ(d->answers[0].ptr, "inst.svc.local");
  ASSERT_EQ(d->authorities.size(), 1u);
  EXPECT_EQ(d->authorities[0].raw, (Bytes{1, 2, 3}));
  EXPECT_EQ(d->authorities[0].rclass, 0x8001);
  ASSERT_EQ(d->additionals.size(), 4u);
  EXPECT_EQ(d->additionals[0].txt, txt.txt);
  EXPECT_EQ(d->additionals[1].srv.port, 4001);
  EXPECT_EQ(d->additionals[1].srv.target, "inst.local");
  EXPECT_EQ(d->additionals[2].addr, a.addr);
  EXPECT_EQ(d->additionals[3].addr, aaaa.addr);
}

// A response as multicast-dns writes it, with compression: the PTR's name
// and data and the TXT's name all point back into earlier names.
TEST(DnsMessage, DecodesCompressedNames) {
  // The header takes 12 bytes, so the first name starts at offset 12, which the pointer c00c
  // refers to.
  Bytes b = Hex("000084000000000100000001");   // response, 1 answer, 1 additional
  Append(b, Hex("0373766305" "6c6f63616c00"));  // @12 "svc.local"
  Append(b, Hex("000c0001" "00000078"));
  // The name at 12 takes 11 bytes and type, class and TTL take 8, which puts the length field at
  // 31 and the data at 33. Seven bytes are 5 for "inst" and 2 for the pointer.
  Append(b, Hex("0007" "04696e7374" "c00c"));   // rdata @33: "inst" + ptr -> 12
  // The top two bits mark a pointer and the rest is the offset, 0x21 = 33. Decoding takes two
  // hops: to "inst" at 33, then from there to "svc.local" at 12.
  Append(b, Hex("c021"));                       // TXT name -> 33 ("inst.svc.local")
  Append(b, Hex("0010" "0001" "00000078" "0004" "03616263"));
  auto d = dns::Decode(b);
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->answers.size(), 1u);
  EXPECT_EQ(d->answers[0].name, "svc.local");
  EXPECT_EQ(d->answers[0].ptr, "inst.svc.local");
  ASSERT_EQ(d->additionals.size(), 1u);
  EXPECT_EQ(d->additionals[0].name, "inst.svc.local");
  EXPECT_EQ(d->additionals[0].txt, (std::vector<std::string>{"abc"}));
}

TEST(DnsMessage, RejectsHostilePackets) {
  // Promises one question and no records, so a question's name starts at offset 12, or 0x0c.
  const std::string header1q = "000000000001000000000000";
  struct Case {
    const char* what;
    Bytes packet;
    std::string error;
  };
  // Each packet is meant to reach one particular check, and the error text is compared in full.
  // For instance, c00c at offset 12 points to itself, and c00e points to the byte right after the
  // pointer. In the record cases a single 00 is the root name, followed by type, class, TTL and
  // data length; the A record states 3 bytes where an IPv4 address needs 4.
  std::vector<Case> cases = {
      {"short header", Hex("0000000000"), "dns message truncated"},
      {"name runs past the end", Hex(header1q + "05616263"), "dns message truncated"},
      {"question without type", Hex(header1q + "0161" "00"), "dns message truncated"},
      {"pointer to itself", Hex(header1q + "c00c" "000c0001"), "dns name pointer loop"},
      {"pointer forwards", Hex(header1q + "c00e" "00" "000c0001"), "dns name pointer loop"},
      {"two pointers in a cycle", Hex(header1q + "0161c00e" "c00c" "000c0001"), "dns name pointer loop"},
      {"pointer cut in half", Hex(header1q + "c0"), "dns message truncated"},
      {"reserved label type", Hex(header1q + "4161" "00000c0001"), "dns bad label type"},
      {"counts beyond the packet", Hex("00000000ffffffffffffffff"), "dns message truncated"},
      {"record data past the end", Hex("000084000000000100000000" "00" "00100001" "00000078" "0010" "0361"),
       "dns message truncated"},
      {"TXT string past its record", Hex("000084000000000100000000" "00" "00100001" "00000078" "0002" "0561"),
       "dns message truncated"},
      {"A record of 3 bytes", Hex("000084000000000100000000" "00" "00010001" "00000078" "0003" "0a0000"),
       "dns address of the wrong size"},
      {"PTR data longer than its name", Hex("000084000000000100000000" "00" "000c0001" "00000078" "0003" "00" "0000"),
       "dns record data length mismatch"},
      {"oversize", Bytes(dns::kMaxDnsMessageSize + 1, 0), "dns message too large"},
  };
  // A name longer than 255 bytes, built from 63-byte labels.
  {
    Bytes b = Hex(header1q);
    // Five labels of 64 bytes with their length bytes, plus the final zero, make 321 bytes. Each
    // label is within its own limit of 63, so only the total can be refused.
    for (int i = 0; i < 5; ++i) {
      b.push_back(63);
      b.insert(b.end(), 63, 'a');
    }
    b.push_back(0);
    Append(b, Hex("000c0001"));
    cases.push_back({"name over 255 bytes", b, "dns name too long"});
  }
  for (const auto& c : cases) {
    auto d = dns::Decode(c.packet);
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error(), c.error) << c.what;
  }
}

TEST(DnsMessage, EncodeRefusesBadNamesAndOversize) {
  struct Case {
    const char* what;
    dns::Message m;
    std::string error;
  };
  dns::Message big;
  dns::Record t{.name = "a", .type = dns::kTypeTxt};
  // Forty strings of 251 bytes with their length bytes make 10040, over the 9000 limit, while each
  // string stays within 255.
  t.txt.assign(40, std::string(250, 'x'));
  big.answers = {t};
  dns::Message long_txt;
  dns::Record t2{.name = "a", .type = dns::kTypeTxt};
  // 256 is the first length that no longer fits the one-byte length of a TXT string.
  t2.txt = {std::string(256, 'x')};
  long_txt.answers = {t2};
  std::vector<Case> cases = {
      {"label over 63", dns::Message{.questions = {{std::string(64, 'a'), dns::kTypePtr, 1}}}, "dns label too long"},
      {"empty label", dns::Message{.questions = {{"a..b", dns::kTypePtr, 1}}}, "dns name has an empty label"},
      {"message over 9000 bytes", big, "dns message too large"},
      {"TXT string over 255", long_txt, "dns txt string too long"},
  };
  for (const auto& c : cases) {
    auto e = dns::Encode(c.m);
    ASSERT_FALSE(e) << c.what;
    EXPECT_EQ(e.error(), c.error) << c.what;
  }
}

TEST(DnsMessage, NameEqualsIgnoresCaseAndTrailingDot) {
  EXPECT_TRUE(dns::NameEquals("Quillbay-Sync.LOCAL.", "quillbay-sync.local"));
  // A shared beginning is no match; the missing ".local" label counts as a difference.
  EXPECT_FALSE(dns::NameEquals("quillbay-sync", "quillbay-sync.local"));
  EXPECT_FALSE(dns::NameEquals("quillbay-synd", "quillbay-sync"));
}

// ---- the exchange without sockets ----

TEST(Mdns, ServiceNamesCoverBareAndLocalForms) {
  // A bare name gains a ".local" form, while one that already ends in ".local" is not given a
  // second suffix.
  EXPECT_EQ(MdnsServiceNames("quillbay-sync"), (std::vector<std::string>{"quillbay-sync", "quillbay-sync.local"}));
  EXPECT_EQ(MdnsServiceNames("_p2p._udp.local"), (std::vector<std::string>{"_p2p._udp.local"}));
}

TEST(Mdns, DialableTable) {
  struct Case {
    const char* addr;
    bool plain, with_loopback;
  };
  // Only the two loopback rows differ between the columns. Unspecified, multicast, link-local,
  // DNS-name and relayed addresses, and one without a transport, are refused whichever way the
  // flag is set.
  const Case cases[] = {
      {"/ip4/192.168.1.5/tcp/4001", true, true},
      {"/ip4/10.1.2.3/udp/4001/quic-v1", true, true},
      {"/ip6/fd00::1/tcp/4001", true, true},
      {"/ip4/127.0.0.1/tcp/4001", false, true},
      {"/ip6/::1/tcp/4001", false, true},
      {"/ip4/0.0.0.0/tcp/4001", false, false},
      {"/ip6/::/tcp/4001", false, false},
      {"/ip4/224.0.0.251/udp/5353", false, false},
      {"/ip4/169.254.1.1/tcp/1", false, false},
      {"/ip6/fe80::1/tcp/4001", false, false},
      {"/dns4/example.com/tcp/4001", false, false},
      {"/ip4/10.0.0.1/tcp/1/p2p-circuit", false, false},
      {"/ip4/10.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MdnsDialable(MA(c.addr), false), c.plain) << c.addr;
    EXPECT_EQ(MdnsDialable(MA(c.addr), true), c.with_loopback) << c.addr;
  }
}

TEST(Mdns, ResponseRoundTripsThroughParse) {
  // self is the peer that listens and other the one that answers; parsing needs self in order to
  // drop a peer's own answer when multicast brings it back.
  const PeerId self = IdOf(1), other = IdOf(2);
  const auto names = MdnsServiceNames(kService);
  std::vector<Multiaddr> addrs = {MA("/ip4/10.0.0.2/tcp/4001"), MA("/ip6/fd00::2/tcp/4001"),
                                  MA("/ip4/10.0.0.2/udp/4001/quic-v1")};
  dns::Message r = MdnsResponse("quillbay-sync", "instancename", other, addrs);
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0].ptr, "instancename.quillbay-sync");
  auto wire = dns::Encode(r);
  ASSERT_TRUE(wire) << wire.error();
  auto back = dns::Decode(*wire);
  ASSERT_TRUE(back) << back.error();
  // One TXT string for each address, in the first additional record; the SRV record comes second.
  ASSERT_EQ(back->additionals[0].txt.size(), 3u);
  EXPECT_EQ(back->additionals[0].txt[0], "dnsaddr=/ip4/10.0.0.2/tcp/4001/p2p/" + other.ToString());
  EXPECT_EQ(back->additionals[1].srv.port, 4001);

  auto found = MdnsParseResponse(*back, names, self, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, other);
  // Equality shows that the /p2p/ suffix added to each TXT string is taken off again and that the
  // order is kept.
  EXPECT_EQ(found->second, addrs);
  // Our own answer, another service, and a query are all ignored.
  EXPECT_FALSE(MdnsParseResponse(*back, names, other, false));
  EXPECT_FALSE(MdnsParseResponse(*back, MdnsServiceNames("other-app"), self, false));
  // The records stay the same and only the response flag is cleared, so the flag alone decides the
  // result.
  dns::Message as_query = *back;
  as_query.flags = 0;
  EXPECT_FALSE(MdnsParseResponse(as_query, names, self, false));
}

// What js-libp2p's @libp2p/mdns sends: PTR and one TXT record per address, all
// in the answers section, its own addresses possibly including loopback.
TEST(Mdns, ParsesJsStyleAnswersAndFiltersAddresses) {
  const PeerId self = IdOf(1), js = IdOf(3), intruder = IdOf(4);
  dns::Message m;
  m.flags = dns::kFlagResponse;
  // The PTR ties the service to the instance "abc"; TXT records count only under that instance
  // name.
  m.answers.push_back({.name = "quillbay-sync", .type = dns::kTypePtr, .ttl = 120, .ptr = "abc.quillbay-sync"});
  auto txt = [&](const std::string& name, const std::string& s) {
    dns::Record r{.name = name, .type = dns::kTypeTxt, .ttl = 120};
    r.txt = {s};
    return r;
  };
  const std::string j = "/p2p/" + js.ToString();
  m.answers.push_back(txt("abc.quillbay-sync", "dnsaddr=/ip4/10.0.0.3/tcp/5000" + j));
  // Loopback, so kept only when the last argument of the parse is true.
  m.answers.push_back(txt("abc.quillbay-sync", "dnsaddr=/ip4/127.0.0.1/tcp/5000" + j));
  // This address ends in another peer's ID, so it must not be credited to the js peer.
  m.answers.push_back(txt("abc.quillbay-sync", "dnsaddr=/ip4/10.0.0.9/tcp/1/p2p/" + intruder.ToString()));
  m.answers.push_back(txt("abc.quillbay-sync", "dnsaddr=/dns4/evil.example/tcp/1" + j));
  m.answers.push_back(txt("abc.quillbay-sync", "dnsaddr=not a multiaddr"));
  m.answers.push_back(txt("abc.quillbay-sync", "other=/ip4/10.0.0.4/tcp/1" + j));
  // A good address, but under an instance that the PTR does not name.
  m.answers.push_back(txt("someone-else.quillbay-sync", "dnsaddr=/ip4/10.0.0.5/tcp/1" + j));
  const auto names = MdnsServiceNames(kService);
  auto found = MdnsParseResponse(m, names, self, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, js);
  EXPECT_EQ(found->second, (std::vector<Multiaddr>{MA("/ip4/10.0.0.3/tcp/5000")}));
  auto with_lo = MdnsParseResponse(m, names, self, true);
  ASSERT_TRUE(with_lo);
  EXPECT_EQ(with_lo->second.size(), 2u);

  // Only loopback on offer and loopback not allowed: nothing usable.
  dns::Message lo_only;
  lo_only.flags = dns::kFlagResponse;
  lo_only.answers = {m.answers[0], m.answers[2]};
  EXPECT_FALSE(MdnsParseResponse(lo_only, names, self, false));
}

TEST(Mdns, ResponseStaysWithinOnePacket) {
  std::vector<Multiaddr> many;
  // Each TXT string takes about 88 bytes, 52 of them the peer ID, so 60 addresses need over 5000
  // bytes and cannot fit into 1400.
  for (int i = 1; i <= 60; ++i) many.push_back(MA("/ip4/10.0." + std::to_string(i) + ".1/tcp/4001"));
  dns::Message r = MdnsResponse("quillbay-sync", std::string(32, 'i'), IdOf(2), many);
  auto wire = dns::Encode(r);
  ASSERT_TRUE(wire);
  EXPECT_LE(wire->size(), 1400u);
  // The list must be cut, but not to almost nothing; the bounds are loose so that small changes in
  // record overhead do not break the test.
  EXPECT_GT(r.additionals[0].txt.size(), 5u);
  EXPECT_LT(r.additionals[0].txt.size(), many.size());
}

TEST(Mdns, StartRejectsBadOptions) {
  auto h = MakeHost(9);
  ASSERT_TRUE(h);
  auto none = MdnsService::Start(*h, MdnsOptions{.service_name = ""}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "mdns: empty service name");
  // The service name is good here, so only the missing address family can be refused.
  auto neither = MdnsService::Start(*h, MdnsOptions{.service_name = kService, .ipv4 = false, .ipv6 = false}, nullptr);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error(), "mdns: neither IPv4 nor IPv6 enabled");
}

// ---- child processes and namespaces ----

class Child {
 public:
  // Runs argv with stdin and stdout piped (stderr inherited).
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    int in[2], out[2];
    // With O_CLOEXEC the exec closes all four pipe ends, and the child keeps only the dup2 copies,
    // which do not carry the flag. Otherwise a child would hold the write end of its own stdin, or
    // of an earlier child's, and closing ours would never give end of input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      // The pointers refer to the strings in argv, which the forked child has in its own copy of
      // memory until the exec replaces it.
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only if the exec fails. _exit skips the exit handlers and stdio buffers copied
      // from the parent, which would otherwise run or be written twice.
      _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, reads from the child would never report end of output.
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return true;
  }

  ~Child() {
    if (to_ >= 0) close(to_);
    // Once a child has been waited for, its pid may belong to another process, so reaped_ must be
    // checked before the kill. A child still running when a failed ASSERT leaves the test is
    // killed here.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }

  void CloseStdin() {
    if (to_ >= 0) close(to_);
    // Marks the end as closed, so a second call or the destructor does not close a descriptor
    // number that may be in use again.
    to_ = -1;
  }

  // The next line of output, or nullopt at the deadline or end of output.
  std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // Lines already buffered are handed out before the deadline is looked at. If one read brings
      // "a\nb\n", this call returns "a" and the next returns "b" without touching the pipe.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      // A timeout or an interrupting signal leads back to the top, where the time left is worked
      // out afresh.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(from_, tmp, sizeof tmp);
      // At end of output an unfinished last line is dropped.
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // The exit code, killing the child at the deadline (-1 then).
  int Wait(std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    reaped_ = true;
    // Death by a signal also gives -1, the same as running past the deadline.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool reaped_ = false;
  // Output read beyond the last line handed out.
  std::string buf_;
};

// This test binary, by its real path (/proc/self/exe would name `ip` once
// `ip netns exec` runs it).
std::string SelfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the /proc path itself is returned, which still works for a direct
  // exec.
  return ec ? "/proc/self/exe" : p.string();
}

std::vector<std::string> SelfArgs(const std::string& test) {
  // The filter names a single test, and the disabled ones run only when gtest is told to include
  // them.
  return {SelfPath(), "--gtest_filter=" + test, "--gtest_also_run_disabled_tests", "--gtest_brief=1"};
}

bool InNetns() { return std::getenv(kInNetnsEnv) != nullptr; }

// Brings up loopback with multicast in the current (fresh) namespace.
bool LoopbackUpWithMulticast() {
  // The socket carries no traffic; the interface ioctls just need a descriptor.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  // The flags are read first so that the two bits are added without clearing others. A new
  // namespace starts with its loopback down.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// Tells a refused namespace from a failed test: gtest exits with 0 or 1, and a failed exec gives
// 127.
constexpr int kNoNamespace = 77;

// Runs one disabled test of this binary in a fresh network namespace with
// multicast on loopback. The namespace goes away with the process.
int RunInFreshNetns(const std::string& test, std::chrono::seconds limit) {
  pid_t pid = fork();
  if (pid == 0) {
    // unshare changes only the forked child, so the parent stays on the host's network, and the
    // exec that follows keeps the new namespace.
    if (unshare(CLONE_NEWNET) != 0) _exit(kNoNamespace);
    if (!LoopbackUpWithMulticast()) _exit(kNoNamespace);
    setenv(kInNetnsEnv, "1", 1);
    auto args = SelfArgs(test);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    // A hung test is killed and reaped at the limit, then reported as -1, which the caller counts
    // as a failure.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Collects what a service reports.
struct Seen {
  // The service may report from its own thread while the test polls Get.
  std::mutex mu;
  std::map<PeerId, std::vector<Multiaddr>> peers;
  PeerFoundFunc Func() {
    // The callback holds a pointer to this object, so a Seen must outlive the service it was given
    // to. A later report replaces a peer's earlier address list.
    return [this](const PeerId& p, const std::vector<Multiaddr>& a) {
      std::lock_guard g(mu);
      peers[p] = a;
    };
  }
  std::optional<std::vector<Multiaddr>> Get(const PeerId& p) {
    std::lock_guard g(mu);
    auto it = peers.find(p);
    if (it == peers.end()) return std::nullopt;
    // Returns a copy made under the lock, so the caller can use it while new reports come in.
    return it->second;
  }
};

// Starts a and b on one service name and c on another, waits until a and b have found each other,
// then checks that nothing else was reported. v4 selects exactly one address family, so success
// cannot come from the other.
void ExpectTwoServicesFindEachOther(bool v4, const std::string& listen_a, const std::string& listen_b,
                                    bool loopback) {
  auto ha = MakeHost(11, listen_a), hb = MakeHost(12, listen_b), hc = MakeHost(13, listen_a);
  ASSERT_TRUE(ha && hb && hc);
  // Declared before the services so that they are destroyed after them, since the callbacks write
  // here.
  Seen sa, sb, sc;
  MdnsOptions o{.service_name = kService, .query_interval = 1s, .ipv4 = v4, .ipv6 = !v4, .include_loopback = loopback};
  auto a = MdnsService::Start(*ha, o, sa.Func());
  ASSERT_TRUE(a) << a.error();
  auto b = MdnsService::Start(*hb, o, sb.Func());
  ASSERT_TRUE(b) << b.error();
  MdnsOptions other = o;
  other.service_name = "some-other-app";
  auto c = MdnsService::Start(*hc, other, sc.Func());
  ASSERT_TRUE(c) << c.error();

  // Discovery must work both ways before the checks below dereference the results.
  ASSERT_TRUE(Eventually([&] { return sa.Get(hb->Id()) && sb.Get(ha->Id()); }));
  EXPECT_EQ(*sa.Get(hb->Id()), hb->Addrs());
  EXPECT_EQ(*sb.Get(ha->Id()), ha->Addrs());
  // The found address works: a connects to b by it.
  EXPECT_TRUE(ha->Connect(hb->Id(), *sa.Get(hb->Id()), 5s));
  // Neither reports itself, nor the peer of another service.
  EXPECT_FALSE(sa.Get(ha->Id()));
  EXPECT_FALSE(sa.Get(hc->Id()));
  // Isolation is checked from the other side too: c hears the same multicast but must not report
  // a.
  EXPECT_FALSE(sc.Get(ha->Id()));
  EXPECT_TRUE((*a)->Close());
  EXPECT_TRUE((*a)->Close());  // idempotent
}

TEST(DISABLED_MdnsInNetns, TwoServicesOverIpv4) {
  // The guard matters when someone runs the whole binary with disabled tests included, which would
  // otherwise send multicast on the host.
  if (!InNetns()) GTEST_SKIP() << "runs only inside its own network namespace";
  ExpectTwoServicesFindEachOther(true, "/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/0", true);
}

TEST(DISABLED_MdnsInNetns, TwoServicesOverIpv6) {
  if (!InNetns()) GTEST_SKIP() << "runs only inside its own network namespace";
  // Linux loops no IPv6 multicast back over lo, so IPv6 runs over a veth pair
  // made inside this namespace, without loopback.
  for (const char* cmd : {"ip link add qv6a type veth peer name qv6b", "ip link set qv6a up", "ip link set qv6b up",
                          "ip addr add fd00:db8::1/64 dev qv6a nodad", "ip addr add fd00:db8::2/64 dev qv6b nodad"})
    ASSERT_EQ(std::system(cmd), 0) << cmd;
  // Each host listens on one end of the pair. nodad skips duplicate address detection, so the
  // addresses can be bound at once and are not tentative first.
  ExpectTwoServicesFindEachOther(false, "/ip6/fd00:db8::1/tcp/0", "/ip6/fd00:db8::2/tcp/0", false);
}

TEST(MdnsMulticast, TwoServicesFindEachOtherInANamespace) {
  for (const char* t : {"DISABLED_MdnsInNetns.TwoServicesOverIpv4", "DISABLED_MdnsInNetns.TwoServicesOverIpv6"}) {
    int rc = RunInFreshNetns(t, 60s);
    // Skipping also leaves out the remaining variant, which would need the same kind of namespace.
    if (rc == kNoNamespace) GTEST_SKIP() << "the kernel refused a network namespace (needs root or user namespaces)";
    EXPECT_EQ(rc, 0) << t;
  }
}

// ---- interop with js-libp2p across a veth pair ----

std::filesystem::path InteropDir() {
  // Two steps up from tests/p2p/mdns_test.cpp lead to tests/. The path is fixed at compile time,
  // so the source tree must still be there when the test runs.
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "interop";
}

// Shared by two processes: the child makes its key from it, and the parent derives the peer ID it
// expects the js side to report.
constexpr uint8_t kOurSeed = 0x5a;

// Ours, inside the second namespace: waits for the js peer named in the
// environment, prints what it found, and keeps answering until stdin closes.
TEST(DISABLED_MdnsInNetns, InteropOurSide) {
  if (!InNetns()) GTEST_SKIP() << "runs only inside its own network namespace";
  const char* want = std::getenv("QB_MDNS_JS_PEER");
  ASSERT_NE(want, nullptr);
  auto js = PeerId::Decode(want);
  ASSERT_TRUE(js) << js.error();
  HostOptions ho{.listen_addrs = {"/ip4/0.0.0.0/tcp/0"}};
  auto host = Host::Create(KeyFromByte(kOurSeed), ho);
  ASSERT_TRUE(host) << host.error();
  Seen seen;
  auto svc = MdnsService::Start(**host, MdnsOptions{.service_name = kService, .query_interval = 1s}, seen.Func());
  ASSERT_TRUE(svc) << svc.error();
  bool found = false;
  // At most 300 waits of 50 ms, about 15 seconds.
  for (int i = 0; i < 300 && !found; ++i) {
    found = seen.Get(*js).has_value();
    if (!found) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(found) << "the js peer was not discovered";
  const auto addrs = *seen.Get(*js);
  std::string line = "FOUND";
  for (const auto& a : addrs) line += " " + a.ToString();
  std::printf("%s\n", line.c_str());
  // stdout is a pipe here and so fully buffered. Without the flush the parent would wait for this
  // line while this process waits for its stdin to close.
  std::fflush(stdout);
  // The found address is the js peer's veth address and it answers on it.
  EXPECT_TRUE((*host)->Connect(*js, addrs, 10s));
  char c;
  // read returns 0 once the parent closes the pipe. The service has to stay alive until then,
  // because the js peer may not have found it yet.
  while (read(0, &c, 1) > 0) {
  }
}

std::string RandomSuffix() {
  uint8_t b[4];
  RandomBytes(b, sizeof b);
  // Eight hex digits and the terminating zero. The random part keeps runs at the same time from
  // using one another's namespace names.
  char s[9];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return s;
}

// Gives the command's exit code, or -1 if it did not exit normally; its output is thrown away.
int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Two named namespaces joined by a veth pair; both deleted on every exit.
class VethPair {
 public:
  bool Create() {
    const std::string s = RandomSuffix();
    a = "qbma" + s;
    b = "qbmb" + s;
    if (Sh("ip netns add " + a) != 0) return false;
    // Set right after each success, so if a later step fails the destructor deletes just what was
    // made.
    created_a_ = true;
    if (Sh("ip netns add " + b) != 0) return false;
    created_b_ = true;
    // The pair is made inside the first namespace: the host's own links are
    // never touched.
    const std::string ea = "ip netns exec " + a + " ", eb = "ip netns exec " + b + " ";
    return Sh(ea + "ip link add qv0 type veth peer name qv1 netns " + b) == 0 &&
           Sh(ea + "ip addr add 10.203.0.1/24 dev qv0") == 0 && Sh(eb + "ip addr add 10.203.0.2/24 dev qv1") == 0 &&
           Sh(ea + "ip link set lo up") == 0 && Sh(eb + "ip link set lo up") == 0 &&
           Sh(ea + "ip link set qv0 up") == 0 && Sh(eb + "ip link set qv1 up") == 0 &&
           Sh(ea + "ip route add 224.0.0.0/4 dev qv0") == 0 && Sh(eb + "ip route add 224.0.0.0/4 dev qv1") == 0;
  }
  ~VethPair() {
    // Deleting a namespace takes its end of the veth pair with it, so the link needs no clean-up
    // of its own.
    if (created_a_) Sh("ip netns del " + a);
    if (created_b_) Sh("ip netns del " + b);
  }
  std::string a, b;

 private:
  bool created_a_ = false, created_b_ = false;
};

TEST(InteropMdns, JsLibp2pAndOursFindEachOther) {
  if (!std::filesystem::exists(InteropDir() / "node_modules" / "@libp2p" / "mdns"))
    GTEST_SKIP() << "tests/interop not installed";
  if (Sh("ip netns list") != 0) GTEST_SKIP() << "no ip command for network namespaces";
  // Declared before the children, so on any return they are killed first and their namespaces
  // deleted afterwards.
  VethPair net;
  if (!net.Create()) GTEST_SKIP() << "the kernel refused network namespaces or veth links (needs root)";
  // One budget for all the steps up to our side's exit, not 60 seconds for each.
  const auto deadline = std::chrono::steady_clock::now() + 60s;

  Child js;
  ASSERT_TRUE(js.Start({"ip", "netns", "exec", net.a, "node", (InteropDir() / "mdns_peer.mjs").string()}));
  // The first line is a JSON object with the js peer's ID, which our side must be given before it
  // starts.
  auto hello = js.ReadLine(deadline);
  ASSERT_TRUE(hello) << "js peer did not start";
  Json h = ParseJson(*hello);
  ASSERT_TRUE(h.is_object()) << *hello;
  const std::string js_id = JsonString(h, "peer");
  ASSERT_FALSE(js_id.empty()) << *hello;

  Child ours;
  auto args = SelfArgs("DISABLED_MdnsInNetns.InteropOurSide");
  // SelfArgs has already resolved the binary's real path, so "ip netns exec" can be put in front
  // of it.
  args.insert(args.begin(), {"ip", "netns", "exec", net.b});
  // Both variables pass through ip to the test binary: one lifts its namespace guard, the other
  // names the peer to wait for.
  ASSERT_TRUE(ours.Start(args, {{kInNetnsEnv, "1"}, {"QB_MDNS_JS_PEER", js_id}}));

  const std::string our_id = IdOf(kOurSeed).ToString();
  bool js_found_us = false;
  std::string js_addrs;
  // Lines about other peers, or that are not JSON objects, are passed over. The loop also ends at
  // the deadline or when js closes its output, and the check below then fails.
  while (!js_found_us) {
    auto line = js.ReadLine(deadline);
    if (!line) break;
    Json j = ParseJson(*line);
    if (j.is_object() && JsonString(j, "found") == our_id) {
      js_found_us = true;
      js_addrs = DumpJson(j["addrs"]);
    }
  }
  EXPECT_TRUE(js_found_us) << "js-libp2p did not discover our peer";
  EXPECT_NE(js_addrs.find("/ip4/10.203.0.2/tcp/"), std::string::npos) << js_addrs;

  std::optional<std::string> found;
  while ((found = ours.ReadLine(deadline)) && !found->starts_with("FOUND")) {
  }  // gtest's own lines come first
  ASSERT_TRUE(found) << "our service did not discover the js peer";
  EXPECT_TRUE(found->starts_with("FOUND /ip4/10.203.0.1/tcp/")) << *found;
  // Closed only now that both sides have found each other, because it ends the loop that keeps our
  // service answering. The exit code then also covers our side's connection to the js peer.
  ours.CloseStdin();
  EXPECT_EQ(ours.Wait(deadline), 0);
  // The js peer is stopped last, since our side had to connect to it first. It gets 10 seconds of
  // its own, as the shared deadline may be nearly used up, and its exit code is not checked.
  js.CloseStdin();
  js.Wait(std::chrono::steady_clock::now() + 10s);
}

}  // namespace
}  // namespace qb::p2p
