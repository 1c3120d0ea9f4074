// LAN discovery by multicast DNS, as libp2p peers do it: every interval a PTR
// query for the service name goes to 224.0.0.251 and ff02::fb port 5353 on
// every multicast-capable interface; queries for the service are answered
// with a PTR to this peer's random instance name and one TXT record whose
// strings are "dnsaddr=<multiaddr>/p2p/<peer id>", plus SRV and A/AAAA
// records for DNS-SD tools. The service answers and queries under both the
// bare name (what js-libp2p's serviceTag sends) and "<name>.local" (what
// go-libp2p sends), so either finds it.
//
// Found peers are handed to a callback on a thread of their own, which may
// block; the io thread only reads and writes packets. Our own answers, peers
// without dialable addresses and malformed packets are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "p2p/codec/dns_message.h"
#include "p2p/host.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/codec/peer_id.h"

namespace qb::p2p {

struct MdnsOptions {
  std::string service_name;  // "quillbay-sync"
  std::chrono::seconds query_interval{10};
  bool ipv4 = true, ipv6 = true;
  // Also use loopback interfaces and announce and accept loopback addresses;
  // for peers sharing one machine or network namespace (tests).
  bool include_loopback = false;
};

using PeerFoundFunc = std::function<void(const PeerId&, const std::vector<Multiaddr>&)>;

class MdnsService {
 public:
  static Result<std::unique_ptr<MdnsService>> Start(Host& host, MdnsOptions options, PeerFoundFunc on_found);
  ~MdnsService();
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  // Stops the io and callback threads (waiting for a running callback) and
  // closes the sockets. Idempotent; not to be called from the callback.
  Status Close();

  struct Impl;

 private:
  explicit MdnsService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The pieces of the exchange, pure so they can be tested without sockets.

// The names a service is known by: the name itself, and "<name>.local".
std::vector<std::string> MdnsServiceNames(const std::string& service_name);
// Whether `addr` is worth announcing on, or accepting from, the LAN: an IPv4
// or IPv6 address (not unspecified, multicast or link-local) with a TCP or UDP
// port, loopback only when allowed.
bool MdnsDialable(const Multiaddr& addr, bool allow_loopback);
dns::Message MdnsQuery(const std::vector<std::string>& names);
// The answer to a query for `asked` (one of the service's names). `addrs`
// are announced with "/p2p/<self>" appended; those whose TXT string would
// exceed 255 bytes, or that would overflow one packet, are left out.
dns::Message MdnsResponse(const std::string& asked, const std::string& instance, const PeerId& self,
                          const std::vector<Multiaddr>& addrs);
// A peer announced by a response for one of `names`: the peer ID shared by
// its dnsaddr strings and their addresses (without /p2p), dialable ones only.
// nullopt for other services, `self`, or nothing usable.
std::optional<std::pair<PeerId, std::vector<Multiaddr>>> MdnsParseResponse(const dns::Message& m,
                                                                           const std::vector<std::string>& names,
                                                                           const PeerId& self, bool allow_loopback);

}  // namespace qb::p2p
