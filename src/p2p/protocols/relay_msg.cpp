#include "p2p/protocols/relay_msg.h"

#include "p2p/codec/pb.h"
#include "p2p/codec/varint.h"

namespace qb::p2p {
namespace {

void PutPeer(PbWriter& w, uint32_t field, const RelayPeer& p) {
  PbWriter in;
  in.Bytes(1, p.id);
  for (const auto& a : p.addrs) in.Bytes(2, a);
  w.Bytes(field, in.data());
}

void PutLimit(PbWriter& w, uint32_t field, const RelayLimit& l) {
  PbWriter in;
  if (l.duration) in.Varint(1, *l.duration);
  if (l.data) in.Varint(2, *l.data);
  w.Bytes(field, in.data());
}

void PutReservation(PbWriter& w, uint32_t field, const RelayReservationInfo& r) {
  PbWriter in;
  in.Varint(1, r.expire);
  for (const auto& a : r.addrs) in.Bytes(2, a.ToBytes());
  if (!r.voucher.empty()) in.Bytes(3, r.voucher);
  w.Bytes(field, in.data());
}

// Walks a message's fields, calling `f` for each; encoding errors stop it.
template <class F>
Status EachField(ByteView b, F&& f) {
  PbReader r(b);
  PbField fl;
  for (;;) {
    auto more = r.Next(fl);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto st = f(fl); !st) return st;
  }
}

Result<RelayPeer> ParsePeer(ByteView b) {
  RelayPeer p;
  auto st = EachField(b, [&](const PbField& f) -> Status {
    if (f.wire_type != 2) return {};
    if (f.number == 1) p.id.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 2) p.addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    return {};
  });
  if (!st) return std::unexpected(st.error());
  if (p.id.empty()) return Fail("peer without id");
  return p;
}

Result<RelayLimit> ParseLimit(ByteView b) {
  RelayLimit l;
  auto st = EachField(b, [&](const PbField& f) -> Status {
    if (f.wire_type != 0) return {};
    if (f.number == 1) l.duration = static_cast<uint32_t>(f.varint);
    if (f.number == 2) l.data = f.varint;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return l;
}

Result<RelayReservationInfo> ParseReservation(ByteView b) {
  RelayReservationInfo r;
  auto st = EachField(b, [&](const PbField& f) -> Status {
    if (f.number == 1 && f.wire_type == 0) r.expire = f.varint;
    if (f.number == 2 && f.wire_type == 2) {
      // Addresses we cannot read are skipped, as identify does.
      if (auto ma = Multiaddr::FromBytes(f.bytes)) r.addrs.push_back(*ma);
    }
    if (f.number == 3 && f.wire_type == 2) r.voucher.assign(f.bytes.begin(), f.bytes.end());
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return r;
}

Task<Result<HopMessage>> ReadHop(AsyncByteStream& s) {
  auto b = co_await ReadDelimitedMsg(s, kRelayMaxMessage);
  if (!b) co_return std::unexpected(b.error());
  co_return DecodeHop(*b);
}

std::string StatusError(std::string_view what, std::optional<RelayStatus> st) {
  return std::string(what) + " refused: " + std::string(RelayStatusName(st.value_or(RelayStatus::kUnused)));
}

}  // namespace

std::string_view RelayStatusName(RelayStatus s) {
  switch (s) {
    case RelayStatus::kOk: return "OK";
    case RelayStatus::kReservationRefused: return "RESERVATION_REFUSED";
    case RelayStatus::kResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case RelayStatus::kPermissionDenied: return "PERMISSION_DENIED";
    case RelayStatus::kConnectionFailed: return "CONNECTION_FAILED";
    case RelayStatus::kNoReservation: return "NO_RESERVATION";
    case RelayStatus::kMalformedMessage: return "MALFORMED_MESSAGE";
    case RelayStatus::kUnexpectedMessage: return "UNEXPECTED_MESSAGE";
    case RelayStatus::kUnused: break;
  }
  return "UNUSED";
}

namespace {

// Hop and stop messages carry the same kinds of field under different
// numbers (only hop messages have a reservation).
struct CircuitFields {
  const char* what;
  uint64_t max_type;
  uint32_t reservation;  // 0: none
  uint32_t limit;
  uint32_t status;
};
constexpr CircuitFields kHopFields{"hop message", 2, 3, 4, 5};
constexpr CircuitFields kStopFields{"stop message", 1, 0, 3, 4};

template <class Msg>
Bytes EncodeCircuit(const Msg& m, const CircuitFields& f) {
  PbWriter w;
  w.Varint(1, static_cast<uint32_t>(m.type));
  if (m.peer) PutPeer(w, 2, *m.peer);
  if constexpr (requires { m.reservation; })
    if (m.reservation) PutReservation(w, f.reservation, *m.reservation);
  if (m.limit) PutLimit(w, f.limit, *m.limit);
  if (m.status) w.Varint(f.status, static_cast<uint32_t>(*m.status));
  return w.Take();
}

template <class Msg>
Result<Msg> DecodeCircuit(ByteView b, const CircuitFields& fields) {
  Msg m;
  bool has_type = false;
  auto st = EachField(b, [&](const PbField& f) -> Status {
    if (f.number == 1 && f.wire_type == 0) {
      if (f.varint > fields.max_type) return Fail(std::string("unknown ") + fields.what + " type");
      m.type = static_cast<decltype(m.type)>(f.varint);
      has_type = true;
    } else if (f.number == 2 && f.wire_type == 2) {
      auto p = ParsePeer(f.bytes);
      if (!p) return std::unexpected(p.error());
      m.peer = std::move(*p);
    } else if (f.number == fields.limit && f.wire_type == 2) {
      auto l = ParseLimit(f.bytes);
      if (!l) return std::unexpected(l.error());
      m.limit = *l;
    } else if (f.number == fields.status && f.wire_type == 0) {
      m.status = static_cast<RelayStatus>(f.varint);
    } else if constexpr (requires { m.reservation; }) {
      if (f.number == fields.reservation && f.wire_type == 2) {
        auto r = ParseReservation(f.bytes);
        if (!r) return std::unexpected(r.error());
        m.reservation = std::move(*r);
      }
    }
    return {};
  });
  if (!st) return Wrap(fields.what, st.error());
  if (!has_type) return Fail(std::string(fields.what) + ": missing type");
  return m;
}

}  // namespace

Bytes EncodeHop(const HopMessage& m) { return EncodeCircuit(m, kHopFields); }
Result<HopMessage> DecodeHop(ByteView b) { return DecodeCircuit<HopMessage>(b, kHopFields); }
Bytes EncodeStop(const StopMessage& m) { return EncodeCircuit(m, kStopFields); }
Result<StopMessage> DecodeStop(ByteView b) { return DecodeCircuit<StopMessage>(b, kStopFields); }

Task<Result<RelayReserveReply>> HopReserve(AsyncByteStream& s) {
  HopMessage req;
  req.type = HopType::kReserve;
  if (auto st = co_await WriteDelimitedMsg(s, EncodeHop(req)); !st) co_return std::unexpected(st.error());
  auto m = co_await ReadHop(s);
  if (!m) co_return std::unexpected(m.error());
  if (m->type != HopType::kStatus) co_return Fail("reservation: unexpected hop message");
  if (m->status != RelayStatus::kOk) co_return Fail(StatusError("reservation", m->status));
  if (!m->reservation) co_return Fail("reservation: missing reservation");
  co_return RelayReserveReply{std::move(*m->reservation), m->limit};
}

Task<Result<std::optional<RelayLimit>>> HopConnect(AsyncByteStream& s, const PeerId& target) {
  HopMessage req;
  req.type = HopType::kConnect;
  req.peer = RelayPeer{target.Raw(), {}};
  if (auto st = co_await WriteDelimitedMsg(s, EncodeHop(req)); !st) co_return std::unexpected(st.error());
  auto m = co_await ReadHop(s);
  if (!m) co_return std::unexpected(m.error());
  if (m->type != HopType::kStatus) co_return Fail("relay connect: unexpected hop message");
  if (m->status != RelayStatus::kOk) co_return Fail(StatusError("relay connect", m->status));
  co_return m->limit;
}

Task<Result<StopRequest>> StopAccept(AsyncByteStream& s) {
  auto b = co_await ReadDelimitedMsg(s, kRelayMaxMessage);
  if (!b) co_return std::unexpected(b.error());
  auto m = DecodeStop(*b);
  auto refuse = [&](RelayStatus code) -> Task<void> {
    StopMessage r;
    r.type = StopType::kStatus;
    r.status = code;
    (void)co_await WriteDelimitedMsg(s, EncodeStop(r));
  };
  if (!m) {
    co_await refuse(RelayStatus::kMalformedMessage);
    co_return std::unexpected(m.error());
  }
  if (m->type != StopType::kConnect) {
    co_await refuse(RelayStatus::kUnexpectedMessage);
    co_return Fail("stop: unexpected message");
  }
  if (!m->peer) {
    co_await refuse(RelayStatus::kMalformedMessage);
    co_return Fail("stop: missing peer");
  }
  auto initiator = PeerId::FromBytes(m->peer->id);
  if (!initiator) {
    co_await refuse(RelayStatus::kMalformedMessage);
    co_return Wrap("stop", initiator.error());
  }
  StopMessage ok;
  ok.type = StopType::kStatus;
  ok.status = RelayStatus::kOk;
  if (auto st = co_await WriteDelimitedMsg(s, EncodeStop(ok)); !st) co_return std::unexpected(st.error());
  co_return StopRequest{std::move(*initiator), m->limit};
}

bool IsCircuitAddr(const Multiaddr& ma) {
  for (const auto& c : ma.components())
    if (c.proto == Proto::kP2pCircuit) return true;
  return false;
}

Result<CircuitAddr> ParseCircuitAddr(const Multiaddr& ma) {
  const auto& parts = ma.components();
  size_t at = parts.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].proto == Proto::kP2pCircuit) {
      at = i;
      break;
    }
  }
  if (at == parts.size()) return Fail("not a circuit address: " + ma.ToString());
  if (at == 0 || parts[at - 1].proto != Proto::kP2p) return Fail("circuit address without relay peer: " + ma.ToString());
  CircuitAddr out;
  auto relay = PeerId::FromBytes(parts[at - 1].value);
  if (!relay) return Wrap("circuit address", relay.error());
  out.relay = *relay;
  for (size_t i = 0; i + 1 < at; ++i) out.relay_addr = out.relay_addr.With(parts[i]);
  if (at + 1 < parts.size()) {
    if (at + 2 != parts.size() || parts[at + 1].proto != Proto::kP2p)
      return Fail("unsupported circuit address: " + ma.ToString());
    auto target = PeerId::FromBytes(parts[at + 1].value);
    if (!target) return Wrap("circuit address", target.error());
    out.target = *target;
  }
  return out;
}

}  // namespace qb::p2p
