// The libp2p TLS handshake as QUIC uses it. Each side presents a
// self-signed X.509 certificate for a fresh ECDSA P-256 key carrying the
// libp2p extension (OID 1.3.6.1.4.1.53594.1.1, critical):
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// publicKey is the libp2p PublicKey protobuf of the host's identity and
// signature is that key's signature of "libp2p-tls-handshake:" followed by
// the DER SubjectPublicKeyInfo of the certificate key. A peer's certificate
// is accepted only when it is valid now, its self-signature holds and the
// extension is present once with a valid signature; the peer ID comes from
// the extension's key. ALPN is "libp2p" and both sides must present one.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "p2p/codec/bytes.h"
#include "p2p/codec/keys.h"
#include "p2p/codec/peer_id.h"

namespace qb::p2p {

inline constexpr std::string_view kLibp2pTlsOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kLibp2pTlsSignPrefix = "libp2p-tls-handshake:";
inline constexpr std::string_view kLibp2pAlpn = "libp2p";

// DER of SignedKey, and its strict decoding (minimal lengths, nothing after).
Bytes EncodeSignedKey(ByteView public_key, ByteView signature);
Result<std::pair<Bytes, Bytes>> DecodeSignedKey(ByteView der);

struct QuicCertificate {
  Bytes cert_der;
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

// A certificate for `identity`, valid from an hour ago for a year.
Result<QuicCertificate> MakeQuicCertificate(const PrivateKey& identity);

// Checks a peer's DER certificate at Unix time `now`; the peer it proves.
Result<PeerId> VerifyQuicCertificate(ByteView der, int64_t now);

// GnuTLS certificate credentials holding our certificate; `verify` is
// installed as the credentials' peer verification callback.
class QuicTlsContext {
 public:
  using VerifyFn = int (*)(gnutls_session_t);
  static Result<std::shared_ptr<QuicTlsContext>> Create(const PrivateKey& identity, VerifyFn verify);
  // Credentials for a given certificate (tests present forged ones).
  static Result<std::shared_ptr<QuicTlsContext>> FromCertificate(const QuicCertificate& cert, VerifyFn verify);
  ~QuicTlsContext();
  QuicTlsContext(const QuicTlsContext&) = delete;
  QuicTlsContext& operator=(const QuicTlsContext&) = delete;

  gnutls_certificate_credentials_t credentials() const { return cred_; }

 private:
  QuicTlsContext() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

}  // namespace qb::p2p
