// Every outside address the program talks to: a production default fixed at
// build time, overridable through a QUILLBAY_* environment variable (for tests
// and machines without internet). QUILLBAY_SANDBOX=1 selects the safe set:
// no bootstrap peers, no mDNS, loopback listeners, and no outside request
// unless an override names the endpoint.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qb::endpoints {

bool Sandbox();

// Base addresses without a trailing "/"; nullopt when sandboxed and not
// overridden (the caller then makes no request).
std::optional<std::string> GithubApi();  // QUILLBAY_GITHUB_API
std::optional<std::string> GithubRaw();  // QUILLBAY_GITHUB_RAW

// QUILLBAY_BOOTSTRAP: comma-separated multiaddrs; empty means none. Unset:
// the public bootstrap peers (none when sandboxed).
std::vector<std::string> Bootstrap(const std::vector<std::string>& defaults);
// QUILLBAY_MDNS=0 turns mDNS off; sandboxed default is off.
bool MdnsEnabled();
// QUILLBAY_LISTEN: comma-separated multiaddrs. Unset: `defaults`, or
// loopback TCP and QUIC listeners when sandboxed.
std::vector<std::string> ListenAddrs(const std::vector<std::string>& defaults);
// QUILLBAY_RELAYS: comma-separated circuit relay multiaddrs, each ending in
// /p2p/RELAY, to hold reservations with. Unset: none.
std::vector<std::string> Relays();

}  // namespace qb::endpoints
