// Small helpers shared by the p2p tests: deterministic keys, patterned
// payloads and hosts on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "p2p/host.h"

namespace qb::p2p::testing {

inline PrivateKey KeyFromByte(uint8_t b) {
  Bytes seed(32, b);
  auto k = PrivateKey::FromSeed(seed);
  EXPECT_TRUE(k.has_value());
  return *k;
}

inline Bytes Pattern(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i * 31 + size) & 0xff);
  return b;
}

// Limits wide enough that one peer's hundred concurrent streams are all served.
inline ResourceLimits RoomyLimits() {
  ResourceLimits l;
  l.max_inbound_per_conn = 128;
  l.max_queued = 128;
  l.max_queued_per_peer = 128;
  l.strikes = 1000;
  return l;
}

inline std::unique_ptr<Host> MakeHost(uint8_t seed, const std::string& listen = "/ip4/127.0.0.1/tcp/0",
                                      ResourceLimits limits = {}) {
  HostOptions o;
  o.listen_addrs = {listen};
  o.limits = limits;
  o.agent_version = "quillbay-test";
  auto h = Host::Create(KeyFromByte(seed), o);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error());
  return h ? std::move(*h) : nullptr;
}

// Reads one message to its end and sends it back, as the sync protocol's
// one-message-per-stream use does in each direction.
inline void EchoHandler(Stream s) {
  auto data = s.ReadAll(16 << 20);
  if (!data) return;
  if (!s.Write(*data)) return;
  (void)s.Close();
}

// Sends `msg` on a new stream of `protocol`, half-closes, and reads the reply.
inline Result<Bytes> Exchange(Host& h, const PeerId& peer, const std::string& protocol, const Bytes& msg,
                              std::chrono::seconds timeout = std::chrono::seconds(30)) {
  auto s = h.NewStream(peer, protocol, timeout);
  if (!s) return std::unexpected(s.error());
  if (auto st = s->Write(msg); !st) return std::unexpected(st.error());
  if (auto st = s->CloseWrite(); !st) return std::unexpected(st.error());
  auto back = s->ReadAll(16 << 20);
  (void)s->Close();
  return back;
}

// Polls `cond` every 10 ms for up to five seconds.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace qb::p2p::testing
