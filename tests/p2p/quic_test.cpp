/*
 * Checks the QUIC transport from single datagrams up to whole hosts, with all traffic on loopback.
 * Certificate tests build X.509 certificates with chosen flaws, feed them to the verifier, then
 * present a forged one in real handshakes from either end. Datagram tests cover splitting
 * coalesced receives and batching sends, first on plain sockets and then under a live stream. Host
 * tests connect hosts from MakeHost or Host::Create and push echoes, resets, limits and closes
 * through them. Raw endpoints run on an IoThread, and sends and closes on them are posted to it;
 * hosts are called straight from the test thread.
 */
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "core/endpoints.h"
#include "core/unique_fd.h"
#include "p2p/host.h"
#include "p2p/quic/quic_endpoint.h"
#include "p2p/quic/quic_tls.h"
#include "p2p_test_util.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;
using testing::EchoHandler;
using testing::Eventually;
using testing::KeyFromByte;
using testing::MakeHost;
using testing::Pattern;

constexpr const char* kEcho = "/quillbay/sync/1.0.0";
// Port 0 lets the kernel pick a free port, so hosts never fight over one; the port really bound is
// read back through QuicAddrs.
constexpr const char* kQuic4 = "/ip4/127.0.0.1/udp/0/quic-v1";

// Keeps the order of Addrs() and drops other transports. The result is empty for a host without a
// QUIC listener, so a caller that takes element 0 needs a host that has one.
std::vector<Multiaddr> QuicAddrs(Host& h) {
  std::vector<Multiaddr> out;
  for (const auto& a : h.Addrs())
    if (IsQuicAddr(a)) out.push_back(a);
  return out;
}

struct QuicPairCase {
  const char* name;
  const char* listen;
};

class QuicPairTest : public ::testing::TestWithParam<QuicPairCase> {};

TEST_P(QuicPairTest, StreamsIdentifyPingAndClose) {
  auto a = MakeHost(1, GetParam().listen);
  auto b = MakeHost(2, GetParam().listen);
  ASSERT_TRUE(a && b);
  b->SetStreamHandler(kEcho, EchoHandler);
  const auto addrs = QuicAddrs(*b);
  ASSERT_EQ(addrs.size(), 1u);
  // The port 0 asked for must have been replaced by the bound one, or the dial below would have
  // nowhere to go.
  EXPECT_NE(QuicEndpointOf(addrs[0])->port(), 0);

  auto st = a->Connect(b->Id(), addrs, 10s);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(a->ConnectednessTo(b->Id()), Connectedness::kConnected);
  // In a TLS 1.3 handshake the dialling side finishes first. The listener still has to receive the
  // client's certificate and final message, so b may lag behind a's Connect.
  EXPECT_TRUE(Eventually([&] { return b->ConnectednessTo(a->Id()) == Connectedness::kConnected; }));
  EXPECT_EQ(a->ConnectedPeers(), std::vector<PeerId>{b->Id()});
  EXPECT_EQ(b->ConnectedPeers(), std::vector<PeerId>{a->Id()});
  auto conns = a->Connections(b->Id());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].remote, addrs[0]);
  EXPECT_TRUE(conns[0].outbound);
  auto back_conns = b->Connections(a->Id());
  ASSERT_EQ(back_conns.size(), 1u);
  EXPECT_TRUE(IsQuicAddr(back_conns[0].remote)) << back_conns[0].remote.ToString();
  EXPECT_FALSE(back_conns[0].outbound);

  // Size 0 checks that a stream which carries only its end is echoed as empty, and 10 << 20
  // (10,485,760 bytes) needs many packets and flow control updates.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{300 * 1024}, size_t{10 << 20}}) {
    auto back = testing::Exchange(*a, b->Id(), kEcho, Pattern(size));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, Pattern(size)) << "size " << size;
  }

  EXPECT_TRUE(Eventually([&] {
    auto p = a->Peers().Protocols(b->Id());
    return std::find(p.begin(), p.end(), kEcho) != p.end();
  }));
  EXPECT_EQ(a->Peers().AgentVersion(b->Id()), "quillbay-test");
  EXPECT_TRUE(Eventually([&] { return !b->Peers().Protocols(a->Id()).empty(); }));
  auto rtt = a->Ping(b->Id(), 5s);
  ASSERT_TRUE(rtt) << rtt.error();
  auto rtt2 = b->Ping(a->Id(), 5s);
  ASSERT_TRUE(rtt2) << rtt2.error();

  // The connection is up, but b has no handler under this name, so it is the protocol negotiation
  // on the new stream that fails.
  auto none = a->NewStream(b->Id(), "/nobody/1.0.0", 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "protocols not supported");

  // Closing the host tells the peer at once.
  b->Close();
  EXPECT_TRUE(Eventually([&] { return a->ConnectednessTo(b->Id()) == Connectedness::kNotConnected; }));
  // A new stream to a disconnected peer makes the host dial again, and here nobody listens any
  // more. The 2 s limit bounds the attempt.
  EXPECT_FALSE(a->NewStream(b->Id(), kEcho, 2s));
}

INSTANTIATE_TEST_SUITE_P(Loopback, QuicPairTest,
                         ::testing::Values(QuicPairCase{"ip4", "/ip4/127.0.0.1/udp/0/quic-v1"},
                                           QuicPairCase{"ip6", "/ip6/::1/udp/0/quic-v1"}),
                         [](const auto& info) { return std::string(info.param.name); });


// ---- the peer certificate check ----

template <class T, void (*F)(T*)>
struct Free {
  // F is a template argument and not a member, so the deleter has no state. unique_ptr calls it
  // only for a non-null pointer.
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;

// Returns the DER SubjectPublicKeyInfo of a key. Given a null buffer, i2d_PUBKEY allocates one
// itself, which has to go back through OPENSSL_free once the bytes are copied.
Bytes Spki(EVP_PKEY* k) {
  unsigned char* buf = nullptr;
  const int n = i2d_PUBKEY(k, &buf);
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// How a test certificate departs from a good one.
struct CertFlaw {
  bool no_extension = false;
  bool twice = false;                // the extension appears twice
  bool sign_other_spki = false;      // the identity signs another key's SPKI
  bool other_signer = false;         // signed by a key other than the one named
  bool flip_signature = false;
  bool foreign_self_signature = false;  // the certificate is signed by another key
  // Both limits are seconds relative to the moment the certificate is made, negative for the past.
  // The defaults give a window from an hour ago to an hour ahead.
  long not_before = -3600;
  long not_after = 3600;
  std::function<Bytes(const Bytes&)> edit_extension;  // rewrites the SignedKey DER
};

// Builds a self-signed certificate the way libp2p TLS wants it, bending the steps that f names.
// The identity key signs a fixed prefix plus the certificate key's SPKI, which ties the two keys
// together; public key and signature go into an extension, and the certificate key signs the
// whole. With a default CertFlaw the result verifies as the identity. The private key comes back
// as PEM too, so that a flawed certificate can also be used in a real handshake.
QuicCertificate MakeCertWithKey(const PrivateKey& identity, const CertFlaw& f) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  // The second key stands in wherever a flaw needs a key that is not the certificate's own;
  // otherwise it goes unused.
  PkeyPtr other(EVP_EC_gen("P-256"));
  Bytes msg(kLibp2pTlsSignPrefix.begin(), kLibp2pTlsSignPrefix.end());
  Append(msg, Spki(f.sign_other_spki ? other.get() : key.get()));
  // Only the signature changes hands: the extension below still names the public key of identity,
  // so the verifier checks it against the wrong key.
  const PrivateKey signer = f.other_signer ? KeyFromByte(0x99) : identity;
  Bytes sig = *signer.Sign(msg);
  // Flipping one bit keeps the length and the encoding right, so only the signature check itself
  // can notice.
  if (f.flip_signature) sig[10] ^= 1;
  Bytes ext = EncodeSignedKey(identity.Public().Marshal(), sig);
  // Runs after signing, so an edit reaches the verifier exactly as written and the certificate
  // signature further down still covers it.
  if (f.edit_extension) ext = f.edit_extension(ext);

  X509Ptr x(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), f.not_before);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), f.not_after);
  X509_set_pubkey(x.get(), key.get());
  if (!f.no_extension) {
    // The final 1 makes OpenSSL read the text as a dotted number only and never look it up as a
    // name.
    ASN1_OBJECT* oid = OBJ_txt2obj(std::string(kLibp2pTlsOid).c_str(), 1);
    ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(oct, ext.data(), static_cast<int>(ext.size()));
    for (int i = 0; i < (f.twice ? 2 : 1); ++i) {
      // The extension is marked critical and takes copies of oid and oct, and X509_add_ext copies
      // e in turn. Each object made here is therefore still ours to free, and the loop can reuse
      // oid and oct for a second round.
      X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, oct);
      X509_add_ext(x.get(), e, -1);
      X509_EXTENSION_free(e);
    }
    ASN1_OCTET_STRING_free(oct);
    ASN1_OBJECT_free(oid);
  }
  // Has to come last, since the signature covers every field set above. The foreign case signs
  // with other while the certificate still names key, so its self-signature cannot match.
  X509_sign(x.get(), f.foreign_self_signature ? other.get() : key.get(), EVP_sha256());
  QuicCertificate out;
  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  out.cert_der.assign(der, der + n);
  OPENSSL_free(der);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x.get());
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text must be copied out before BIO_free.
  long len = BIO_get_mem_data(b, &data);
  out.cert_pem.assign(data, static_cast<size_t>(len));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted and can be loaded
  // without a prompt.
  PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  len = BIO_get_mem_data(b, &data);
  out.key_pem.assign(data, static_cast<size_t>(len));
  BIO_free(b);
  return out;
}

Bytes MakeCert(const PrivateKey& identity, const CertFlaw& f) { return MakeCertWithKey(identity, f).cert_der; }

struct CertCase {
  const char* name;
  CertFlaw flaw;
  // When set, a part of the message that the verifier's error must contain, so each case has to
  // fail for its own reason and not just fail.
  const char* error;  // nullptr: accepted
};

// Each case differs from the good certificate by one flaw, and the good one runs through the same
// builder. A refusal is thus due to the flaw and not to how the certificate was put together.
TEST(QuicCertTest, VerifierAcceptsOnlySoundCertificates) {
  const PrivateKey id = KeyFromByte(5);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::vector<CertCase> cases = {
      {"good", {}, nullptr},
      {"no extension", {.no_extension = true}, "lacks the libp2p extension"},
      {"extension twice", {.twice = true}, "repeats the libp2p extension"},
      {"signs another key", {.sign_other_spki = true}, "signature invalid"},
      {"signed by someone else", {.other_signer = true}, "signature invalid"},
      {"flipped signature bit", {.flip_signature = true}, "signature invalid"},
      {"foreign self-signature", {.foreign_self_signature = true}, "self-signature invalid"},
      {"expired", {.not_before = -7200, .not_after = -3600}, "expired"},
      {"not yet valid", {.not_before = 3600, .not_after = 7200}, "not yet valid"},
      {"garbage key",
       {.edit_extension = [](const Bytes&) { return EncodeSignedKey(Bytes{1, 2, 3}, Bytes(64, 1)); }},
       "libp2p extension key"},
      {"trailing byte",
       {.edit_extension =
            [](const Bytes& e) {
              Bytes b = e;
              // The SignedKey stays complete and valid up to its end; only the byte after it is
              // wrong.
              b.push_back(0);
              return b;
            }},
       "trailing bytes"},
      {"not a sequence",
       {.edit_extension =
            [](const Bytes& e) {
              Bytes b = e;
              // 0x31 is the DER tag of a SET where 0x30, a SEQUENCE, belongs. Lengths and contents
              // stay as they were.
              b[0] = 0x31;
              return b;
            }},
       "bad SignedKey"},
  };
  for (const auto& c : cases) {
    const Bytes der = MakeCert(id, c.flaw);
    auto r = VerifyQuicCertificate(der, now);
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, PeerId::FromPublicKey(id.Public())) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
  // Not a certificate at all, and one cut short.
  const Bytes good = MakeCert(id, {});
  // The outer header is consistent, a sequence of three bytes, but what is inside is no
  // certificate.
  EXPECT_FALSE(VerifyQuicCertificate(Bytes{0x30, 0x03, 1, 2, 3}, now));
  EXPECT_FALSE(VerifyQuicCertificate(ByteView(good.data(), good.size() - 1), now));
  Bytes longer = good;
  // A DER parser can stop at the end of the certificate and report success, so the extra byte is
  // only refused if the verifier also compares lengths.
  longer.push_back(0);
  EXPECT_FALSE(VerifyQuicCertificate(longer, now));
}

TEST(QuicCertTest, OurCertificateProvesOurIdentity) {
  const PrivateKey id = KeyFromByte(6);
  auto cert = MakeQuicCertificate(id);
  ASSERT_TRUE(cert) << cert.error();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto peer = VerifyQuicCertificate(cert->cert_der, now);
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(*peer, PeerId::FromPublicKey(id.Public()));
  // Moves the clock instead of the certificate: two years is 63,072,000 seconds, and by then the
  // certificate must have expired. Giving it a longer life would break this check.
  EXPECT_FALSE(VerifyQuicCertificate(cert->cert_der, now + 2L * 365 * 24 * 3600));
}

TEST(QuicCertTest, SignedKeyDecodingIsStrict) {
  // With these sizes the contents take 2 + 36 + 2 + 64 = 104 bytes, below 128, so each length fits
  // in DER's one-byte short form.
  const Bytes pub(36, 0xaa), sig(64, 0xbb);
  const Bytes good = EncodeSignedKey(pub, sig);
  auto d = DecodeSignedKey(good);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->first, pub);
  EXPECT_EQ(d->second, sig);
  // Long enough for the two-byte length form.
  const Bytes big(300, 0xcc);
  // The first string now takes 4 + 300 bytes and the second 2 + 64, so the outer length is 370. It
  // and the inner 300 are both written as 0x82 followed by two bytes.
  auto dbig = DecodeSignedKey(EncodeSignedKey(big, sig));
  ASSERT_TRUE(dbig) << dbig.error();
  EXPECT_EQ(dbig->first, big);

  struct Bad {
    const char* name;
    Bytes der;
  };
  // The smallest good form is 30 06 04 01 00 04 01 00, two octet strings of one byte each. The
  // entries bend it in one place: the first length claims five bytes where three follow, and the
  // non-minimal one spells 6 as 81 06 although a single byte would do. DER allows one encoding per
  // value, so such variants must fail too.
  const std::vector<Bad> bad = {
      {"empty", {}},
      {"length past the end", {0x30, 0x05, 0x04, 0x01, 0x00}},
      {"one octet string", {0x30, 0x03, 0x04, 0x01, 0x00}},
      {"non-minimal length", {0x30, 0x81, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x00}},
      {"indefinite length", {0x30, 0x80, 0x04, 0x01, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00}},
      {"wrong inner tag", {0x30, 0x06, 0x02, 0x01, 0x00, 0x04, 0x01, 0x00}},
      {"three elements", {0x30, 0x09, 0x04, 0x01, 0x00, 0x04, 0x01, 0x00, 0x04, 0x01, 0x00}},
      {"trailing after sequence", {0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x00, 0x00}},
  };
  for (const auto& b : bad) EXPECT_FALSE(DecodeSignedKey(b.der)) << b.name;
}

// ---- forged certificates in real handshakes ----

// An io thread of the test's own for raw QUIC endpoints.
struct IoThread {
  // The work guard keeps run() from returning while nothing is queued, which is the state right
  // after the start.
  IoThread() : work(io.get_executor()), thread([this] { io.run(); }) {}
  // Releases the guard, stops the loop and joins before the members are destroyed. Handlers still
  // queued when stop() takes effect may not run, so a test that depends on a posted step waits for
  // it first.
  ~IoThread() {
    work.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  T Run(Task<T> task) {
    // Blocks the caller until the coroutine ends and rethrows what it threw. Called on the io
    // thread itself it would wait forever, as nobody would be left to run the task.
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
  // The declaration order matters: io and the guard must exist before the thread starts to run, so
  // thread stays last.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

// Arguments come by value, since the coroutine may run after the caller's expression has moved on.
// The deadline lives in its frame and so covers the whole dial.
Task<Result<std::shared_ptr<QuicConnection>>> RawDial(asio::any_io_executor ex, asio::ip::udp::endpoint to,
                                                      std::shared_ptr<QuicTlsContext> tls, PeerId expect) {
  Deadline dl(ex, 10s);
  co_return co_await QuicEndpoint::Dial(ex, to, std::move(tls), std::move(expect), dl);
}

TEST(QuicForgedCertTest, HandshakesWithForgedExtensionsFailBothWays) {
  // Claims identity 0x31 but the extension is signed by another key.
  const PrivateKey claimed = KeyFromByte(0x31);
  const PeerId claimed_id = PeerId::FromPublicKey(claimed.Public());
  auto forged = MakeQuicTls(MakeCertWithKey(claimed, {.other_signer = true}));
  ASSERT_TRUE(forged) << forged.error();
  IoThread t;

  // A forged server: our host refuses it as the peer it claims to be.
  std::atomic<int> accepted{0};
  auto server = QuicEndpoint::Listen(t.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, *forged,
                                     [&](std::shared_ptr<QuicConnection> c) {
                                       ++accepted;
                                       c->Close("test");
                                     });
  ASSERT_TRUE(server) << server.error();
  auto a = MakeHost(1, kQuic4);
  ASSERT_TRUE(a);
  const auto ep = (*server)->LocalEndpoint();
  auto st = a->Connect(claimed_id, {QuicMultiaddrOf(ep.address(), ep.port())}, 10s);
  ASSERT_FALSE(st);
  // The text must name the extension signature. A timeout or a refused port would also fail the
  // Connect but would prove nothing about the check.
  EXPECT_NE(st.error().find("libp2p extension signature invalid"), std::string::npos) << st.error();
  EXPECT_EQ(a->ConnectednessTo(claimed_id), Connectedness::kNotConnected);

  // A forged client: our host's listener refuses it and the dial fails.
  const auto b_addr = *QuicEndpointOf(QuicAddrs(*a)[0]);
  auto dialled = t.Run<Result<std::shared_ptr<QuicConnection>>>(RawDial(t.io.get_executor(), b_addr, *forged, a->Id()));
  EXPECT_FALSE(dialled);
  EXPECT_EQ(a->ConnectednessTo(claimed_id), Connectedness::kNotConnected);
  EXPECT_TRUE(a->Connections(claimed_id).empty());

  // A sound certificate from the same raw endpoint is accepted, so the
  // refusals above came from the forgery.
  auto sound = MakeQuicTls(claimed);
  ASSERT_TRUE(sound) << sound.error();
  auto ok = t.Run<Result<std::shared_ptr<QuicConnection>>>(RawDial(t.io.get_executor(), b_addr, *sound, a->Id()));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)->RemotePeer(), a->Id());
  EXPECT_TRUE(Eventually([&] { return a->ConnectednessTo(claimed_id) == Connectedness::kConnected; }));
  // The lambda holds its own shared pointers, so connection and endpoint outlive the test's locals
  // until they have been closed on their own thread.
  asio::post(t.io, [c = *ok, srv = *server] {
    c->Close("done");
    srv->Close();
  });
  // Host a gave up on the certificate before the handshake was complete, so the forged server
  // never had a connection to hand over.
  EXPECT_EQ(accepted.load(), 0);
}

// ---- datagrams: their size by path, and coalesced ones ----

TEST(QuicDatagramTest, CoalescedDatagramsSplitIntoTheirPackets) {
  struct Case {
    const char* name;
    // seg is the segment size reported for a datagram of len bytes, 0 when it was not coalesced.
    // With 3000 and 1200 the pieces are 1200, 1200 and the remaining 600. An empty datagram still
    // gives one call, with an empty piece.
    size_t len, seg;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"one packet", 1000, 0, {1000}},
      {"segment longer than the datagram", 1000, 1200, {1000}},
      {"exact multiple", 2400, 1200, {1200, 1200}},
      {"shorter last", 3000, 1200, {1200, 1200, 600}},
      {"one byte last", 2401, 1200, {1200, 1200, 1}},
      {"empty", 0, 0, {0}},
  };
  for (const auto& c : cases) {
    const Bytes d = Pattern(c.len);
    std::vector<size_t> sizes;
    Bytes joined;
    ForEachSegment(ByteView(d), c.seg, [&](ByteView p) {
      sizes.push_back(p.size());
      joined.insert(joined.end(), p.begin(), p.end());
    });
    EXPECT_EQ(sizes, c.sizes) << c.name;
    // The sizes alone would not show pieces taken from the wrong offset; joined up they must give
    // the datagram back.
    EXPECT_TRUE(joined == d) << c.name;
  }
}

TEST(QuicDatagramTest, SegmentSizeComesFromTheGroControlMessage) {
  // Control messages as recvmsg fills them: none, another kind, GRO alone,
  // GRO after another kind.
  auto build = [](std::vector<std::pair<int, int>> msgs, std::vector<char>& space) {
    // The returned msghdr points into this buffer, so it belongs to the caller and must outlive
    // the header. CMSG_SPACE counts header, value and padding for each message.
    space.assign(msgs.size() * CMSG_SPACE(sizeof(int)) + 1, 0);
    msghdr m{};
    if (msgs.empty()) return m;
    m.msg_control = space.data();
    m.msg_controllen = msgs.size() * CMSG_SPACE(sizeof(int));
    cmsghdr* cm = CMSG_FIRSTHDR(&m);
    for (auto [type, value] : msgs) {
      cm->cmsg_level = type == UDP_GRO ? SOL_UDP : SOL_IP;
      cm->cmsg_type = type;
      // CMSG_LEN leaves out the padding behind the value, unlike CMSG_SPACE above; the reader
      // takes the size of the value from it.
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &value, sizeof value);
      cm = CMSG_NXTHDR(&m, cm);
    }
    return m;
  };
  std::vector<char> space;
  EXPECT_EQ(GroSegmentSize(build({}, space)), 0u);
  // The value would pass as a segment size, so a reader that ignores the message type returns 1452
  // here and fails.
  EXPECT_EQ(GroSegmentSize(build({{IP_TOS, 1452}}, space)), 0u);
  EXPECT_EQ(GroSegmentSize(build({{UDP_GRO, 1452}}, space)), 1452u);
  // The reader has to step over the first message and not judge by that one alone.
  EXPECT_EQ(GroSegmentSize(build({{IP_TOS, 7}, {UDP_GRO, 1200}}, space)), 1200u);
  EXPECT_EQ(GroSegmentSize(build({{UDP_GRO, 0}}, space)), 0u);
}

// A UDP socket bound to a free loopback port, whose address goes to `at`;
// not valid when the port cannot be had.
UniqueFd LoopbackUdp(sockaddr_in& at) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  // Binding to port 0 makes the kernel choose; getsockname then overwrites at with the port it
  // chose, which senders need.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
    return UniqueFd(-1);
  return fd;
}

TEST(QuicDatagramTest, KernelCoalescesSegmentedSendsAndWeSplitThemBack) {
  sockaddr_in at{};
  const UniqueFd rx = LoopbackUdp(at);
  const UniqueFd tx(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_TRUE(rx);
  ASSERT_TRUE(tx);
  const int on = 1;
  if (::setsockopt(rx.get(), SOL_UDP, UDP_GRO, &on, sizeof on) != 0) GTEST_SKIP() << "no UDP GRO in this kernel";

  // At a segment size of 1000 this makes three full packets and one of 500, so the short tail is
  // covered too.
  const Bytes sent = Pattern(3500);
  iovec iov{const_cast<uint8_t*>(sent.data()), sent.size()};
  msghdr out{};
  out.msg_name = &at;
  out.msg_namelen = sizeof at;
  out.msg_iov = &iov;
  out.msg_iovlen = 1;
  // The CMSG macros treat this storage as a cmsghdr, which a plain char array is not aligned for.
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
  out.msg_control = ctrl;
  out.msg_controllen = sizeof ctrl;
  cmsghdr* cm = CMSG_FIRSTHDR(&out);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // The kernel takes the segment size for sending as 16 bits but reports it on receipt as an int,
  // so the two control buffers differ in size.
  const uint16_t seg = 1000;
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  if (::sendmsg(tx.get(), &out, 0) < 0) GTEST_SKIP() << "no UDP segmentation offload in this kernel";

  pollfd p{rx.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  Bytes buf(65536);
  iovec riov{buf.data(), buf.size()};
  msghdr in{};
  in.msg_iov = &riov;
  in.msg_iovlen = 1;
  alignas(cmsghdr) char rctrl[CMSG_SPACE(sizeof(int))];
  in.msg_control = rctrl;
  in.msg_controllen = sizeof rctrl;
  const ssize_t n = ::recvmsg(rx.get(), &in, 0);
  // One recvmsg returns all four packets as a single run of bytes; without GRO on the socket it
  // would return the first 1000 only.
  ASSERT_EQ(n, 3500);
  EXPECT_EQ(GroSegmentSize(in), 1000u);
  std::vector<Bytes> packets;
  ForEachSegment(ByteView(buf.data(), static_cast<size_t>(n)), GroSegmentSize(in),
                 [&](ByteView pkt) { packets.emplace_back(pkt.begin(), pkt.end()); });
  ASSERT_EQ(packets.size(), 4u);
  for (size_t i = 0; i < packets.size(); ++i)
    EXPECT_TRUE(packets[i] == Bytes(sent.begin() + static_cast<ptrdiff_t>(i * 1000),
                                    sent.begin() + static_cast<ptrdiff_t>(std::min<size_t>(sent.size(), (i + 1) * 1000))))
        << "packet " << i;
}

TEST(QuicDatagramTest, OnlyPathsInsideThisHostTakeLargeDatagrams) {
  using asio::ip::make_address;
  const size_t v4 = LoopbackPayload({make_address("127.0.0.1"), 4001});
  EXPECT_GT(v4, 1452u);
  EXPECT_LE(v4, 65507u);  // the most an IPv4 UDP datagram carries
  EXPECT_EQ(LoopbackPayload({make_address("127.0.0.2"), 4001}), v4);
  for (const char* far : {"192.0.2.1", "10.1.2.3", "2001:db8::1", "fe80::1"})
    EXPECT_EQ(LoopbackPayload({make_address(far), 4001}), 0u) << far;
  // A result of 0 is let through, for a machine without IPv6 loopback; the bounds apply only when
  // there is a size.
  if (const size_t v6 = LoopbackPayload({make_address("::1"), 4001})) {
    EXPECT_GT(v6, 1452u);
    // The UDP length field has 16 bits and counts its own 8-byte header: 65535 - 8 = 65527.
    EXPECT_LE(v6, 65527u);
  }
}

TEST(QuicDatagramTest, RefusedSegmentationFallsBackToSinglePackets) {
  sockaddr_in at{};
  const UniqueFd rx = LoopbackUdp(at);
  ASSERT_TRUE(rx);
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), ntohs(at.sin_port));
  auto tls = MakeQuicTls(KeyFromByte(0x43));
  ASSERT_TRUE(tls);
  IoThread t;
  // No peer ever connects. The endpoint is here for its socket and its SendBatch, and the plain
  // socket rx plays the other end.
  auto ep = QuicEndpoint::Listen(t.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, *tls,
                                 [](std::shared_ptr<QuicConnection>) {});
  ASSERT_TRUE(ep) << ep.error();
  const Bytes batch = Pattern(3500);
  // The packets that arrive, in order, after one SendBatch of `batch`.
  auto send_and_receive = [&] {
    std::promise<void> done;
    // The lambda borrows locals by reference, which holds because the wait on done below comes
    // before they can go away.
    asio::post(t.io, [&] {
      (*ep)->SendBatch(to, batch.data(), batch.size(), 1000);
      done.set_value();
    });
    done.get_future().get();
    std::vector<Bytes> got;
    Bytes buf(65536);
    pollfd p{rx.get(), POLLIN, 0};
    // rx has not asked for GRO, so each recv returns one packet even when the batch was sent
    // segmented. The loop ends at four packets or after five seconds of silence.
    while (got.size() < 4 && ::poll(&p, 1, 5000) == 1) {
      const ssize_t n = ::recv(rx.get(), buf.data(), buf.size(), 0);
      if (n < 0) break;
      got.emplace_back(buf.begin(), buf.begin() + n);
    }
    return got;
  };
  const std::vector<Bytes> want = {Bytes(batch.begin(), batch.begin() + 1000),
                                   Bytes(batch.begin() + 1000, batch.begin() + 2000),
                                   Bytes(batch.begin() + 2000, batch.begin() + 3000),
                                   Bytes(batch.begin() + 3000, batch.end())};
  EXPECT_TRUE(send_and_receive() == want);
  // Sockets without checksums may not segment: the kernel refuses, and the
  // same packets go out one by one from then on.
  const int on = 1;
  ASSERT_EQ(::setsockopt((*ep)->NativeHandle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  // This is the batch that meets the refusal. It must still arrive whole, so the fallback has to
  // resend the same packets and not only switch modes for the next call.
  EXPECT_TRUE(send_and_receive() == want);
  EXPECT_FALSE((*ep)->SendsSegmented());
  // Sends once more with segmentation already off, to show that the single-packet path works by
  // itself.
  EXPECT_TRUE(send_and_receive() == want);
  asio::post(t.io, [e = *ep] { e->Close(); });
}

// Packets held to a small size go out in segmented batches and come in
// coalesced; the stream's bytes arrive whole and in order all the same.
TEST(QuicDatagramTest, SmallPacketsInBatchesCarryAStreamIntact) {
  // 4 MiB in packets of at most 1200 bytes takes about 3,500 of them or more, enough for batches
  // to form.
  constexpr size_t kSize = 4 << 20;
  QuicLimits small;
  small.max_packet = 1200;
  auto tls_a = MakeQuicTls(KeyFromByte(0x41));
  auto tls_b = MakeQuicTls(KeyFromByte(0x42));
  ASSERT_TRUE(tls_a && tls_b);
  IoThread t;
  std::promise<Bytes> received;
  std::vector<std::shared_ptr<QuicConnection>> held;  // on the io thread
  auto server = QuicEndpoint::Listen(
      t.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, *tls_b,
      [&](std::shared_ptr<QuicConnection> c) {
        // Both the accept callback and the dialling coroutine run on the one io thread, so held
        // needs no lock. It keeps the connections alive until they are closed below.
        held.push_back(c);
        c->Start(
            [&](std::shared_ptr<MuxedStream> s) {
              // co_spawn keeps the lambda, and with it the captured stream, until the coroutine
              // ends. Nobody waits on the detached coroutine itself; its result travels through
              // the promise.
              asio::co_spawn(
                  t.io,
                  [&received, s]() -> Task<void> {
                    Bytes all, buf(64 * 1024);
                    for (;;) {
                      auto n = co_await s->ReadSome(buf);
                      // An error ends the loop just like a clean end. A broken stream then shows
                      // as a content mismatch and not as a test that hangs.
                      if (!n || *n == 0) break;
                      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
                    }
                    received.set_value(std::move(all));
                  },
                  asio::detached);
            },
            [](const Error&) {});
      },
      small);
  ASSERT_TRUE(server) << server.error();
  const auto to = (*server)->LocalEndpoint();
  const PeerId b_id = PeerId::FromPublicKey(KeyFromByte(0x42).Public());
  // The closure is a temporary that lasts until the full expression ends. Run has waited for the
  // coroutine by then, so the references it captured stay valid throughout.
  auto sent = t.Run<Status>([&]() -> Task<Status> {
    Deadline dl(t.io.get_executor(), 10s);
    auto c = co_await QuicEndpoint::Dial(t.io.get_executor(), to, *tls_a, b_id, dl, small);
    if (!c) co_return Fail(c.error());
    held.push_back(*c);
    (*c)->Start([](std::shared_ptr<MuxedStream>) {}, [](const Error&) {});
    auto s = (*c)->OpenStream();
    if (!s) co_return Fail(s.error());
    if (auto st = co_await (*s)->WriteAll(Pattern(kSize)); !st) co_return st;
    // The receiver reads until the stream ends, so without this close its promise would never be
    // set.
    co_return (*s)->CloseWrite();
  }());
  ASSERT_TRUE(sent) << sent.error();
  auto f = received.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get() == Pattern(kSize));
  std::promise<uint64_t> coalesced;
  asio::post(t.io, [&] {
    // Read on the io thread, where the endpoint does its work, and before it is closed.
    const uint64_t n = (*server)->CoalescedDatagrams();
    for (auto& c : held) c->Close("done");
    held.clear();
    (*server)->Close();
    coalesced.set_value(n);  // last: the test's locals go once it is set
  });
  const uint64_t n = coalesced.get_future().get();
  // Where the kernel offers no GRO the count may be 0; the stream check above still holds there.
  if ((*server)->ReceivesCoalesced()) {
    EXPECT_GT(n, 0u);
  }
}

// ---- hosts over QUIC ----

TEST(QuicHostTest, PeerIdIsVerifiedAndBadAddressesFallThrough) {
  auto a = MakeHost(1, kQuic4);
  auto b = MakeHost(2, kQuic4);
  auto c = MakeHost(3, kQuic4);
  ASSERT_TRUE(a && b && c);
  // b's address but c's ID: b cannot prove it is c.
  auto st = a->Connect(c->Id(), QuicAddrs(*b), 10s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("peer ID mismatch"), std::string::npos) << st.error();
  EXPECT_EQ(a->ConnectednessTo(c->Id()), Connectedness::kNotConnected);
  // The proven ID was b's, yet the failed dial must not leave a connection to b behind either.
  EXPECT_EQ(a->ConnectednessTo(b->Id()), Connectedness::kNotConnected);

  // The wrong peer's address first, then the right one: the second wins.
  std::vector<Multiaddr> addrs = QuicAddrs(*c);
  for (const auto& x : QuicAddrs(*b)) addrs.push_back(x);
  st = a->Connect(b->Id(), addrs, 10s);
  ASSERT_TRUE(st) << st.error();
  auto conns = a->Connections(b->Id());
  ASSERT_EQ(conns.size(), 1u);
  // Shows which address won: the one that is b's, not the one tried for c.
  EXPECT_EQ(conns[0].remote, QuicAddrs(*b)[0]);
  EXPECT_EQ(a->ConnectednessTo(c->Id()), Connectedness::kNotConnected);
}

class QuicStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = MakeHost(1, kQuic4);
    b_ = MakeHost(2, kQuic4, testing::RoomyLimits());  // one peer's hundred streams at once
    ASSERT_TRUE(a_ && b_);
    b_->SetStreamHandler(kEcho, EchoHandler);
    auto st = a_->Connect(b_->Id(), QuicAddrs(*b_), 10s);
    ASSERT_TRUE(st) << st.error();
  }

  std::unique_ptr<Host> a_, b_;
};

// Each side writes on a thread of its own while it reads. If both wrote everything first, flow
// control could fill up in both directions and neither would get as far as reading.
TEST_F(QuicStreamsTest, TenMiBBothWaysAtOnceOnOneStream) {
  constexpr size_t kSize = 10 << 20;
  std::promise<bool> got;
  b_->SetStreamHandler("/duplex", [&](Stream s) {
    std::thread writer([&] {
      (void)s.Write(Pattern(kSize + 1));
      (void)s.CloseWrite();
    });
    // The limit leaves ten bytes to spare, so surplus data shows as a mismatch and not as a limit
    // error.
    auto in = s.ReadAll(kSize + 10);
    writer.join();
    got.set_value(in && *in == Pattern(kSize));
    (void)s.Close();
  });
  auto s = a_->NewStream(b_->Id(), "/duplex", 10s);
  ASSERT_TRUE(s) << s.error();
  std::thread writer([&] {
    (void)s->Write(Pattern(kSize));
    (void)s->CloseWrite();
  });
  auto in = s->ReadAll(kSize + 10);
  writer.join();
  ASSERT_TRUE(in) << in.error();
  EXPECT_TRUE(*in == Pattern(kSize + 1));
  (void)s->Close();
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(QuicStreamsTest, ManyConcurrentStreams) {
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 100; ++i) {
    ts.emplace_back([&, i] {
      // Lengths run from 10000 to 10000 + 97 * 99 = 19603, all different, so an answer mixed up
      // between streams is caught by its size.
      auto back = testing::Exchange(*a_, b_->Id(), kEcho, Pattern(10000 + 97 * i));
      if (back && *back == Pattern(10000 + 97 * i)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 100);
  // A hundred threads asking at once must share the connection from SetUp and not dial again.
  EXPECT_EQ(a_->Connections(b_->Id()).size(), 1u);
}

TEST_F(QuicStreamsTest, ResetReachesTheOtherSideBothWays) {
  // The handler resets after the first byte: our read fails.
  b_->SetStreamHandler("/reset-me", [](Stream s) {
    uint8_t one;
    (void)s.Read(std::span<uint8_t>(&one, 1));
    s.Reset();
  });
  auto s = a_->NewStream(b_->Id(), "/reset-me", 10s);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->Write(Pattern(100)));
  auto in = s->ReadAll(1 << 20);
  // A reset must surface as an error; passing it off as a normal end would hand the caller cut-off
  // data as complete.
  EXPECT_FALSE(in);
  s->Reset();

  // We reset: the handler's read fails instead of seeing an end.
  std::promise<std::string> seen;
  b_->SetStreamHandler("/reset-you", [&](Stream h) {
    // Turns the outcome into text, so a read that wrongly succeeds shows how many bytes it took
    // for the whole stream.
    auto r = h.ReadAll(1 << 20);
    seen.set_value(r ? "end after " + std::to_string(r->size()) : "error: " + r.error());
  });
  auto t = a_->NewStream(b_->Id(), "/reset-you", 10s);
  ASSERT_TRUE(t) << t.error();
  ASSERT_TRUE(t->Write(Pattern(1000)));
  t->Reset();
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // Searching backwards from position 0 can only match at the very start, so this tests for the
  // prefix.
  EXPECT_EQ(f.get().rfind("error:", 0), 0u);

  // The connection carries on.
  auto back = testing::Exchange(*a_, b_->Id(), kEcho, Pattern(5000));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, Pattern(5000));
}

TEST_F(QuicStreamsTest, ReadLimitResetsTheStream) {
  b_->SetStreamHandler("/flood", [](Stream s) {
    (void)s.Write(Pattern(200000));
    (void)s.Close();
  });
  auto s = a_->NewStream(b_->Id(), "/flood", 10s);
  ASSERT_TRUE(s) << s.error();
  // The handler sends twice the limit. The read must fail outright and not return the first 100000
  // bytes as if they were all.
  auto in = s->ReadAll(100000);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error(), "read limit exceeded");
}

TEST_F(QuicStreamsTest, ClosePeerEndsTheConnectionOnBothSidesAndRedialWorks) {
  // Waits until b has seen the connection. Otherwise the later check for b's side could pass
  // simply because b had not registered it yet.
  EXPECT_TRUE(Eventually([&] { return b_->ConnectednessTo(a_->Id()) == Connectedness::kConnected; }));
  a_->ClosePeer(b_->Id());
  EXPECT_TRUE(Eventually([&] { return a_->ConnectednessTo(b_->Id()) == Connectedness::kNotConnected; }));
  EXPECT_TRUE(Eventually([&] { return b_->ConnectednessTo(a_->Id()) == Connectedness::kNotConnected; }));
  // The peer store kept the address: a new stream dials again.
  auto back = testing::Exchange(*a_, b_->Id(), kEcho, Pattern(777));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, Pattern(777));
}

TEST(QuicHostTest, TcpAndQuicSideBySide) {
  HostOptions o;
  o.listen_addrs = {"/ip4/127.0.0.1/tcp/0", kQuic4, "/ip6/::1/udp/0/quic-v1"};
  auto b = Host::Create(KeyFromByte(2), o);
  ASSERT_TRUE(b) << b.error();
  (*b)->SetStreamHandler(kEcho, EchoHandler);
  size_t quic = 0, tcp = 0;
  // The conditional yields one of the two counters itself, not a copy, so the increment lands on
  // the chosen one.
  for (const auto& a : (*b)->Addrs()) (IsQuicAddr(a) ? quic : tcp)++;
  EXPECT_EQ(quic, 2u);
  EXPECT_EQ(tcp, 1u);
  // A dialler that knows only the QUIC addresses reaches it over QUIC.
  auto a = MakeHost(1, kQuic4);
  ASSERT_TRUE(a);
  auto back_st = a->Connect((*b)->Id(), QuicAddrs(**b), 10s);
  ASSERT_TRUE(back_st) << back_st.error();
  auto back = testing::Exchange(*a, (*b)->Id(), kEcho, Pattern(4321));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, Pattern(4321));
  // One connection only, and the next line checks its address: reaching the host by TCP as well
  // would show here.
  ASSERT_EQ(a->Connections((*b)->Id()).size(), 1u);
  EXPECT_TRUE(IsQuicAddr(a->Connections((*b)->Id())[0].remote));
}

TEST(QuicHostTest, SandboxListensOnLoopbackQuicToo) {
  const char* listen = std::getenv("QUILLBAY_LISTEN");
  // Copies the value at once, since changing the environment may invalidate the pointer that
  // getenv returned.
  const std::string saved = listen ? listen : "";
  ::unsetenv("QUILLBAY_LISTEN");
  ::setenv("QUILLBAY_SANDBOX", "1", 1);
  HostOptions o;
  o.listen_addrs = endpoints::ListenAddrs({"/ip4/0.0.0.0/udp/0/quic-v1"});
  // The setting is needed only while ListenAddrs runs. It is put back right after, and only if it
  // was set before, so that unset and empty stay distinct for later tests.
  if (listen) ::setenv("QUILLBAY_LISTEN", saved.c_str(), 1);
  auto h = Host::Create(KeyFromByte(9), o);
  ASSERT_TRUE(h) << h.error();
  const auto quic = QuicAddrs(**h);
  // The one wildcard address asked for has become two, and the loop checks that each of them is
  // loopback.
  ASSERT_EQ(quic.size(), 2u);
  for (const auto& a : quic) EXPECT_TRUE(QuicEndpointOf(a)->address().is_loopback()) << a.ToString();
}

}  // namespace
}  // namespace qb::p2p
