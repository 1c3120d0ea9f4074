// Noise XX handshake messages and transport ciphertexts from a peer. The
// first input byte picks what the rest stands for: message 1 read by a
// responder, a change to a genuine message 2 or 3, or a transport frame.
// Anything altered must be refused; nothing may crash.
#include <cstdlib>

#include "p2p/security/noise_xx.h"

using namespace qb::p2p;

namespace {

const X25519KeyPair& InitiatorKey() {
  static const X25519KeyPair k = *X25519KeyPair::Generate();
  return k;
}
const X25519KeyPair& ResponderKey() {
  static const X25519KeyPair k = *X25519KeyPair::Generate();
  return k;
}

// `msg` XOR `mask` (cycled), then cut or padded to the mask's length hint.
Bytes Alter(const Bytes& msg, ByteView mask) {
  Bytes out = msg;
  if (mask.empty()) return out;
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= mask[i % mask.size()];
  const size_t len_hint = mask[0] % 4;  // 0: same length, 1: shorter, 2: longer, 3: same
  if (len_hint == 1 && !out.empty()) out.resize(out.size() - 1 - mask.size() % out.size());
  if (len_hint == 2) out.insert(out.end(), mask.begin(), mask.end());
  return out;
}

void ReadMessage1(ByteView msg) {
  NoiseXX resp(false, ResponderKey(), ToBytes("r"));
  if (!resp.ReadMessage(msg)) return;
  // A low-order ephemeral key passes the read and fails here, as an error.
  (void)resp.WriteMessage();
}

void AlterMessage2(ByteView mask) {
  NoiseXX init(true, InitiatorKey(), ToBytes("i"));
  NoiseXX resp(false, ResponderKey(), ToBytes("payload of the responder"));
  const Bytes m1 = *init.WriteMessage();
  if (!resp.ReadMessage(m1)) std::abort();
  const Bytes m2 = *resp.WriteMessage();
  const Bytes bad = Alter(m2, mask);
  auto got = init.ReadMessage(bad);
  if (bad != m2 && got) std::abort();
  if (bad == m2 && (!got || *got != ToBytes("payload of the responder"))) std::abort();
}

void AlterMessage3(ByteView mask) {
  NoiseXX init(true, InitiatorKey(), ToBytes("payload of the initiator"));
  NoiseXX resp(false, ResponderKey(), ToBytes("r"));
  if (!resp.ReadMessage(*init.WriteMessage())) std::abort();
  if (!init.ReadMessage(*resp.WriteMessage())) std::abort();
  const Bytes m3 = *init.WriteMessage();
  const Bytes bad = Alter(m3, mask);
  auto got = resp.ReadMessage(bad);
  if (bad != m3 && got) std::abort();
  if (bad == m3 && (!got || !resp.Done() || resp.RemoteStatic() != InitiatorKey().pub)) std::abort();
}

void TransportFrame(ByteView in) {
  Key32 key{};
  key[0] = 7;
  CipherState recv;
  recv.SetKey(key);
  // Without the key no input should authenticate.
  if (recv.Decrypt({}, in)) std::abort();
  if (in.size() > kNoiseMaxPlaintext) return;
  CipherState send, recv2;
  send.SetKey(key);
  recv2.SetKey(key);
  Bytes ct;
  if (!send.EncryptAppend(AsBytes("ad"), in, ct)) std::abort();
  if (ct.size() != in.size() + kNoiseTagLen) std::abort();
  Bytes copy = ct;
  if (!recv2.DecryptInPlace(AsBytes("ad"), copy)) std::abort();
  if (!std::equal(in.begin(), in.end(), copy.begin())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: ReadMessage1(rest); break;
    case 1: AlterMessage2(rest); break;
    case 2: AlterMessage3(rest); break;
    default: TransportFrame(rest); break;
  }
  return 0;
}
