/*
 * Negotiates which protocol a stream will speak, from either end. Every message passes through the
 * same encoder and reader, so framing rules live in one place. An initiator either uses
 * SelectProtocol, which can try several names, or sends EncodeProposal itself and later calls
 * ReadSelection for a single one. The responder runs HandleProtocolSelect. After success the
 * stream stands just past the last negotiation message, ready for the protocol's own data.
 */
#include "p2p/mux/multistream.h"

#include "p2p/codec/varint.h"

namespace qb::p2p {

// The length counts the newline: "na" becomes 3, 'n', 'a', '\n', four bytes in all.
Bytes EncodeMultistreamMessage(std::string_view text) {
  Bytes out;
  AppendUvarint(out, text.size() + 1);
  Append(out, AsBytes(text));
  out.push_back('\n');
  return out;
}

Task<Result<std::string>> ReadMultistreamMessage(AsyncByteStream& s) {
  // Byte by byte for the length, so nothing past this message is consumed.
  uint8_t lenbuf[kMaxUvarintLen];
  size_t n = 0;
  uint64_t len = 0;
  for (;;) {
    // Two varint bytes carry 14 bits, up to 16383, which is more than the 1024 limit needs. A
    // length that wants a third byte is refused without reading it.
    if (n == 2) co_return Fail("multistream: message too long");
    if (auto st = co_await ReadExact(s, std::span<uint8_t>(lenbuf + n, 1)); !st)
      co_return Fail("multistream: " + st.error());
    ++n;
    size_t used = 0;
    const auto vs = DecodeUvarint(ByteView(lenbuf, n), len, used);
    if (vs == VarintStatus::kOk) break;
    if (vs == VarintStatus::kInvalid) co_return Fail("multistream: bad length");
  }
  // Zero is refused because even an empty text has its newline, and msg.back() below needs a byte.
  // As the newline counts, the longest text is 1023 bytes.
  if (len == 0 || len > kMultistreamMaxMessage) co_return Fail("multistream: bad message length");
  std::string msg(static_cast<size_t>(len), '\0');
  if (auto st = co_await ReadExact(s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(msg.data()), msg.size())); !st)
    co_return Fail("multistream: " + st.error());
  if (msg.back() != '\n') co_return Fail("multistream: message without newline");
  msg.pop_back();
  co_return msg;
}

Bytes EncodeProposal(std::string_view protocol) {
  Bytes out = EncodeMultistreamMessage(kMultistreamProtocol);
  Append(out, EncodeMultistreamMessage(protocol));
  return out;
}

// Reads exactly two messages, header then answer, so it must run before anything else reads from
// the stream.
Task<Status> ReadSelection(AsyncByteStream& s, std::string_view protocol) {
  auto header = co_await ReadMultistreamMessage(s);
  if (!header) co_return std::unexpected(header.error());
  if (*header != kMultistreamProtocol) co_return Fail("multistream: unexpected header \"" + *header + "\"");
  auto reply = co_await ReadMultistreamMessage(s);
  if (!reply) co_return std::unexpected(reply.error());
  if (*reply == protocol) co_return Status{};
  if (*reply == "na") co_return Fail("protocols not supported");
  co_return Fail("multistream: unexpected reply \"" + *reply + "\"");
}

// With "/a" and "/b" against a peer that knows only "/b": header and "/a" go out, header and "na"
// come back, "/b" goes out and its echo makes "/b" the result.
Task<Result<std::string>> SelectProtocol(AsyncByteStream& s, const std::vector<std::string>& protocols) {
  if (protocols.empty()) co_return Fail("multistream: no protocols to propose");
  if (auto st = co_await s.WriteAll(EncodeProposal(protocols[0])); !st) co_return Fail("multistream: " + st.error());
  auto header = co_await ReadMultistreamMessage(s);
  if (!header) co_return std::unexpected(header.error());
  if (*header != kMultistreamProtocol) co_return Fail("multistream: unexpected header \"" + *header + "\"");
  for (size_t i = 0; i < protocols.size(); ++i) {
    // The first proposal already went out with the header.
    if (i > 0) {
      if (auto st = co_await s.WriteAll(EncodeMultistreamMessage(protocols[i])); !st)
        co_return Fail("multistream: " + st.error());
    }
    auto reply = co_await ReadMultistreamMessage(s);
    if (!reply) co_return std::unexpected(reply.error());
    if (*reply == protocols[i]) co_return protocols[i];
    if (*reply != "na") co_return Fail("multistream: unexpected reply \"" + *reply + "\"");
  }
  co_return Fail("protocols not supported");
}

Task<Result<std::string>> HandleProtocolSelect(AsyncByteStream& s,
                                               const std::function<bool(std::string_view)>& supported) {
  // Sent without waiting for the initiator's header, which spares a round trip.
  if (auto st = co_await s.WriteAll(EncodeMultistreamMessage(kMultistreamProtocol)); !st)
    co_return Fail("multistream: " + st.error());
  auto header = co_await ReadMultistreamMessage(s);
  if (!header) co_return std::unexpected(header.error());
  if (*header != kMultistreamProtocol) co_return Fail("multistream: unexpected header \"" + *header + "\"");
  // Bounds how long a peer can keep proposing: the sixteenth refusal is still answered with "na",
  // then the call fails.
  for (int tries = 0; tries < 16; ++tries) {
    auto proposal = co_await ReadMultistreamMessage(s);
    if (!proposal) co_return std::unexpected(proposal.error());
    // "ls" and the empty text are answered "na" without asking supported, so neither can be chosen
    // as a protocol.
    if (!proposal->empty() && *proposal != "ls" && supported(*proposal)) {
      if (auto st = co_await s.WriteAll(EncodeMultistreamMessage(*proposal)); !st)
        co_return Fail("multistream: " + st.error());
      co_return std::move(*proposal);
    }
    if (auto st = co_await s.WriteAll(EncodeMultistreamMessage("na")); !st)
      co_return Fail("multistream: " + st.error());
  }
  co_return Fail("multistream: too many refused proposals");
}

}  // namespace qb::p2p
