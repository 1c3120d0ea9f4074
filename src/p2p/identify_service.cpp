/*
 * Exchanges identify records over streams of a multiplexed session. Serve writes the host's
 * record, with the peer's address as we see it, on a stream already negotiated. Request opens its
 * own stream, selects the protocol, reads and decodes one message, and hands the record to the
 * host. Its failures go to the log or end quietly; the caller gets no result.
 */
#include "p2p/identify_service.h"

#include <chrono>
#include <string>
#include <vector>

#include "core/log.h"
#include "p2p/codec/keys.h"
#include "p2p/codec/varint.h"
#include "p2p/mux/multistream.h"
#include "p2p/transport/deadline.h"
#include "p2p/transport/delimited.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;

// Covers protocol selection and reading the record together in Request, not each on its own.
constexpr auto kIdentifyLimit = 30s;

}  // namespace

Task<void> IdentifyService::Serve(std::shared_ptr<MuxedStream> st, Multiaddr observed) {
  IdentifyMessage m = host_.OwnRecord();
  // An empty address means the connection wasn't found, so the field stays unset.
  if (!observed.empty()) m.observed_addr = std::move(observed);
  if (auto w = co_await WriteDelimitedMsg(*st, EncodeIdentify(m)); !w) {
    st->Reset();
    co_return;
  }
  (void)st->CloseWrite();
}

Task<void> IdentifyService::Request(PeerId peer, std::shared_ptr<MuxedSession> session, bool relayed) {
  auto ys = session->OpenStream();
  if (!ys) co_return;
  auto st = *ys;
  Deadline dl(host_.Executor(), kIdentifyLimit);
  dl.OnExpire([st] { st->Reset(); });
  const std::vector<std::string> protos{std::string(kIdentifyProtocol)};
  auto sel = co_await SelectProtocol(*st, protos);
  if (!sel) {
    st->Reset();
    co_return;
  }
  auto msg = co_await ReadDelimitedMsg(*st, kIdentifyMaxMessage);
  // Stopped as soon as the read is over; decoding never waits.
  dl.Clear();
  (void)st->CloseWrite();
  if (!msg) {
    st->Reset();
    Logf("p2p: identify {} failed: {}", peer.ToString(), msg.error());
    co_return;
  }
  auto m = DecodeIdentify(*msg);
  if (!m) {
    Logf("p2p: identify {} failed: {}", peer.ToString(), m.error());
    co_return;
  }
  if (!m->public_key.empty()) {
    auto pub = UnmarshalPublicKey(m->public_key);
    if (!pub || !peer.MatchesPublicKey(*pub)) {
      Logf("p2p: identify {} failed: public key does not match the peer", peer.ToString());
      co_return;
    }
  }
  host_.Identified(peer, *m, relayed);
}

}  // namespace qb::p2p
