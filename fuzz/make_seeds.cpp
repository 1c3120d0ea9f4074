// Writes the seed corpus under the directory given (fuzz/corpus): a few
// valid inputs per harness, made by our own encoders. Run by hand after a
// wire format changes; the files are kept in the tree.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "p2p/protocols/identify.h"
#include "p2p/codec/keys.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/mux/multistream.h"
#include "p2p/security/noise_xx.h"
#include "p2p/codec/pb.h"
#include "p2p/codec/peer_id.h"
#include "p2p/codec/varint.h"
#include "p2p/mux/yamux.h"
#include "sync/message.h"

using namespace qb::p2p;
namespace fs = std::filesystem;

namespace {

fs::path g_root;

void Put(const std::string& harness, const std::string& name, ByteView b) {
  fs::create_directories(g_root / harness);
  std::ofstream(g_root / harness / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
void Put(const std::string& harness, const std::string& name, std::string_view s) { Put(harness, name, AsBytes(s)); }
Bytes With(uint8_t first, ByteView rest) {
  Bytes b{first};
  Append(b, rest);
  return b;
}

void SyncSeeds() {
  using namespace qb::sync;
  const VersionVector v = {{"12D3KooWA", 2}, {"12D3KooWB", 1}};
  Put("sync_message", "announce", EncodeMessage(kFileAnnounce, FileAnnouncePayload{"~/.claude/agents/a.md", "ab", v, 1700000000, 12}));
  Put("sync_message", "request", EncodeMessage(kFileRequest, FileRequestPayload{"~/.claude/CLAUDE.md"}));
  Put("sync_message", "data", EncodeMessage(kFileData, FileDataPayload{"~/.claude/x.md", "aGVsbG8=", "ff", v, 5, 5}));
  Put("sync_message", "delete", EncodeMessage(kFileDelete, FileDeletePayload{"~/.claude/y.md", v, 99}));
  Put("sync_message", "sync_request", EncodeMessage(kSyncRequest, SyncRequestPayload{}));
  SyncStatePayload st;
  st.files["~/.claude/a.md"] = FileVersion{"h", 1, 2, v, false, 0};
  st.files["~/.claude/b.md"] = FileVersion{"", 3, 0, v, true, 4};
  Put("sync_message", "sync_state", EncodeMessage(kSyncStateType, st));
}

void VarintSeeds() {
  const uint64_t values[] = {0, 127, 128, 300, 1ull << 35, (1ull << 63) - 1};
  for (uint64_t v : values) {
    Bytes b;
    AppendUvarint(b, v);
    Put("varint", "v" + std::to_string(v), b);
  }
}

void MultiaddrSeeds(const PeerId& id) {
  const std::string addrs[] = {
      "/ip4/127.0.0.1/tcp/4001",
      "/ip6/::1/udp/4001/quic-v1",
      "/dns4/example.test/tcp/443/p2p/" + id.ToString(),
      "/ip4/10.0.0.1/tcp/1/p2p/" + id.ToString() + "/p2p-circuit",
      "/dnsaddr/boot.test",
  };
  int i = 0;
  for (const auto& a : addrs) {
    auto ma = Multiaddr::Parse(a);
    if (!ma) continue;
    Put("multiaddr", "bin" + std::to_string(i), ma->ToBytes());
    Put("multiaddr", "text" + std::to_string(i), a);
    ++i;
  }
}

void ProtobufSeeds(const PrivateKey& key) {
  IdentifyMessage m;
  m.protocol_version = "ipfs/0.1.0";
  m.agent_version = "quillbay";
  m.public_key = key.Public().Marshal();
  m.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001"), *Multiaddr::Parse("/ip6/::1/tcp/4001")};
  m.observed_addr = *Multiaddr::Parse("/ip4/127.0.0.1/tcp/50000");
  m.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", "/quillbay/sync/1.0.0"};
  Put("protobuf", "identify", EncodeIdentify(m));
  Put("protobuf", "public_key", key.Public().Marshal());
  Put("protobuf", "private_key", key.Marshal());
  PbWriter w;  // the Noise handshake payload: identity key and signature
  w.Bytes(1, key.Public().Marshal());
  w.Bytes(2, *key.Sign(AsBytes("noise-libp2p-static-key:")));
  Put("protobuf", "noise_payload", w.data());
}

void PeerIdSeeds(const PeerId& id) {
  Put("peer_id", "text", id.ToString());
  Put("peer_id", "raw", id.Raw());
  Put("peer_id", "base58", "1112");
}

void NoiseSeeds() {
  auto k = *X25519KeyPair::Generate();
  NoiseXX init(true, k, ToBytes("i"));
  Put("noise", "message1", With(0, *init.WriteMessage()));
  Put("noise", "message2_intact", Bytes{1});
  Put("noise", "message2_flip", Bytes{1, 0, 0, 0, 0x40});
  Put("noise", "message3_cut", Bytes{2, 1, 3});
  Put("noise", "transport", With(3, AsBytes("some transport bytes")));
}

void MultistreamSeeds() {
  Bytes dialer = EncodeMultistreamMessage(kMultistreamProtocol);
  Append(dialer, EncodeMultistreamMessage("/mplex/6.7.0"));
  Append(dialer, EncodeMultistreamMessage("/yamux/1.0.0"));
  Put("multistream", "responder", With(0, dialer));
  Bytes listener = EncodeMultistreamMessage(kMultistreamProtocol);
  Append(listener, EncodeMultistreamMessage("na"));
  Append(listener, EncodeMultistreamMessage("/tls/1.0.0"));
  Put("multistream", "initiator", With(1, listener));
  Bytes list = EncodeMultistreamMessage("ls");
  Append(list, EncodeMultistreamMessage(""));
  Put("multistream", "messages", With(2, list));
}

void YamuxSeeds() {
  Bytes frames;
  AppendYamuxHeader(frames, {0, YamuxType::kWindowUpdate, kSyn, 2, 0});
  AppendYamuxHeader(frames, {0, YamuxType::kData, 0, 2, 5});
  Append(frames, AsBytes("hello"));
  AppendYamuxHeader(frames, {0, YamuxType::kWindowUpdate, 0, 2, 4096});
  AppendYamuxHeader(frames, {0, YamuxType::kPing, kSyn, 0, 7});
  AppendYamuxHeader(frames, {0, YamuxType::kData, kFin, 2, 0});
  AppendYamuxHeader(frames, {0, YamuxType::kData, kSyn, 4, 3});
  Append(frames, AsBytes("abc"));
  AppendYamuxHeader(frames, {0, YamuxType::kWindowUpdate, kRst, 4, 0});
  AppendYamuxHeader(frames, {0, YamuxType::kGoAway, 0, 0, 0});
  Put("yamux", "client_streams", With(1, frames));  // a client sees even IDs from the server
  Bytes odd;
  AppendYamuxHeader(odd, {0, YamuxType::kData, kSyn, 1, 4});
  Append(odd, AsBytes("ping"));
  AppendYamuxHeader(odd, {0, YamuxType::kPing, kAck, 0, 1});
  Put("yamux", "server_stream", With(2, odd));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds CORPUS_DIR\n");
    return 2;
  }
  g_root = argv[1];
  Bytes seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i + 1);  // fixed: stable file contents
  const PrivateKey key = *PrivateKey::FromSeed(seed);
  const PeerId id = PeerId::FromPublicKey(key.Public());
  SyncSeeds();
  VarintSeeds();
  MultiaddrSeeds(id);
  ProtobufSeeds(key);
  PeerIdSeeds(id);
  NoiseSeeds();
  MultistreamSeeds();
  YamuxSeeds();
  return 0;
}
