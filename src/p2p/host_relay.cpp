// What the relay client asks of the host: streams to a relay, circuits
// upgraded and kept, and the addresses of our connections.
#include "p2p/host_impl.h"

namespace qb::p2p {

Task<Result<std::shared_ptr<MuxedStream>>> Host::Impl::OpenStreamTo(PeerId peer, std::vector<Multiaddr> addrs,
                                                                    std::string_view protocol, Deadline& dl) {
  if (auto st = co_await ConnectTask(peer, addrs, dl); !st) co_return Wrap("connect to relay", st.error());
  auto session = PickConn(peer);
  if (!session) co_return Fail("connect to relay: no connection");
  auto ys = session->OpenStream();
  if (!ys) co_return std::unexpected(ys.error());
  auto st = *ys;
  dl.OnExpire([st] { st->Reset(); });
  const std::vector<std::string> protos{std::string(protocol)};
  auto sel = co_await SelectProtocol(*st, protos);
  dl.Clear();
  if (!sel) {
    st->Reset();
    co_return Fail(dl.Expired() ? "timeout" : sel.error());
  }
  co_return st;
}

void Host::Impl::AddCircuit(const PeerId& peer, std::shared_ptr<MuxedSession> session, const Multiaddr& remote) {
  AddConn(peer, session, remote, false, true);
  // We are the side a relayed connection reached: we start the upgrade.
  if (opts.hole_punching && !HasDirectConn(peer)) asio::co_spawn(io, punch.Initiate(peer, session), asio::detached);
}

Multiaddr Host::Impl::DialledAddr(const PeerId& peer) {
  if (auto it = conns.find(peer); it != conns.end())
    for (const auto& c : it->second)
      if (c.outbound && !c.limited) return c.remote.WithoutPeerId();
  return {};
}

}  // namespace qb::p2p
