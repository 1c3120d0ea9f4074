/*
 * Makes and checks the certificates that bind a libp2p identity to a TLS key, and loads our own
 * into GnuTLS. OpenSSL does the X.509 work and the result passes to GnuTLS as PEM text, so the two
 * libraries share no objects. MakeQuicCertificate and VerifyQuicCertificate mirror each other:
 * both rebuild the same message from the prefix and the certificate key's encoding, and both rely
 * on the SignedKey routines, so a change of format on one side must be made on the other.
 */
#include "p2p/quic/quic_tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace qb::p2p {
namespace {

// With the free function as a template argument the deleter has no state, so a pointer can be
// built without passing one.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Lengths below 128 take one byte; longer ones start with 0x80 plus the count of length bytes. So
// 100 gives 64, 200 gives 81 C8 and 300 gives 82 01 2C in hex. The two-byte form ends at 65535,
// which callers must not exceed.
void AppendDerLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xff) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
}

// Reads one DER element of type `tag` at `pos`; its contents.
Result<ByteView> ReadDer(ByteView in, size_t& pos, uint8_t tag) {
  if (pos + 2 > in.size() || in[pos] != tag) return Fail("bad SignedKey encoding");
  size_t len = in[pos + 1];
  pos += 2;
  if (len & 0x80) {
    const size_t nbytes = len & 0x7f;
    // A count of zero is the indefinite form, which DER forbids. Two length bytes cover everything
    // AppendDerLength writes.
    if (nbytes == 0 || nbytes > 2 || pos + nbytes > in.size()) return Fail("bad SignedKey length");
    len = 0;
    for (size_t i = 0; i < nbytes; ++i) len = len << 8 | in[pos + i];
    pos += nbytes;
    // DER lengths are minimal.
    if (len < 0x80 || (nbytes == 2 && len <= 0xff)) return Fail("bad SignedKey length");
  }
  // pos is at most in.size() here, so the subtraction cannot wrap, whereas a sum with len would
  // need its own overflow check.
  if (len > in.size() - pos) return Fail("bad SignedKey length");
  // The result is a view into `in` and is valid only as long as that buffer.
  ByteView out = in.subspan(pos, len);
  pos += len;
  return out;
}

Result<Bytes> SpkiDer(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  // Given a null buf, i2d_PUBKEY allocates the output itself, so it is copied and then released
  // with OPENSSL_free.
  const int n = i2d_PUBKEY(key, &buf);
  if (n <= 0) return Fail("encode certificate key");
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// Only the object selected by `cert` is used, so the other pointer may be null. The private key is
// written unencrypted.
Result<std::string> Pem(bool cert, X509* x, EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return Fail("out of memory");
  const int ok = cert ? PEM_write_bio_X509(bio.get(), x)
                      : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) return Fail("PEM encoding failed");
  char* data = nullptr;
  // data points into memory the BIO owns, so the string has to be copied out before bio is
  // destroyed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Bytes EncodeSignedKey(ByteView public_key, ByteView signature) {
  Bytes body;
  body.push_back(0x04);
  AppendDerLength(body, public_key.size());
  Append(body, public_key);
  body.push_back(0x04);
  AppendDerLength(body, signature.size());
  Append(body, signature);
  // The outer length precedes the contents, so the body is finished first. A 36-byte key and a
  // 64-byte signature give a body of 38 + 66 = 104 bytes, and the output starts with 30 68 in hex.
  Bytes out{0x30};
  AppendDerLength(out, body.size());
  Append(out, body);
  return out;
}

Result<std::pair<Bytes, Bytes>> DecodeSignedKey(ByteView der) {
  size_t pos = 0;
  auto seq = ReadDer(der, pos, 0x30);
  if (!seq) return std::unexpected(seq.error());
  if (pos != der.size()) return Fail("trailing bytes after SignedKey");
  size_t in = 0;
  auto pub = ReadDer(*seq, in, 0x04);
  if (!pub) return std::unexpected(pub.error());
  auto sig = ReadDer(*seq, in, 0x04);
  if (!sig) return std::unexpected(sig.error());
  if (in != seq->size()) return Fail("trailing bytes in SignedKey");
  // pub and sig are views into der; copying them lets the result outlive the input.
  return std::make_pair(Bytes(pub->begin(), pub->end()), Bytes(sig->begin(), sig->end()));
}

Result<QuicCertificate> MakeQuicCertificate(const PrivateKey& identity) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail("generate certificate key");
  auto spki = SpkiDer(key.get());
  if (!spki) return std::unexpected(spki.error());
  // Signing the certificate key's encoding ties the extension to this key: copied into a
  // certificate with another key, it would fail verification.
  Bytes msg(kLibp2pTlsSignPrefix.begin(), kLibp2pTlsSignPrefix.end());
  Append(msg, *spki);
  auto sig = identity.Sign(msg);
  if (!sig) return std::unexpected(sig.error());
  const Bytes ext_value = EncodeSignedKey(identity.Public().Marshal(), *sig);

  X509Ptr x(X509_new());
  BnPtr serial(BN_new());
  ObjPtr oid(OBJ_txt2obj(std::string(kLibp2pTlsOid).c_str(), 1));
  OctPtr oct(ASN1_OCTET_STRING_new());
  if (!x || !serial || !oid || !oct) return Fail("out of memory");
  // At most 63 bits keep the serial non-negative and within eight bytes when encoded as a signed
  // integer.
  if (BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())))
    return Fail("certificate serial");
  X509_NAME* name = X509_get_subject_name(x.get());
  const unsigned char cn[] = "libp2p";
  // Version value 2 means X.509 v3, which extensions require. The start an hour back lets a peer
  // with a slightly slow clock accept the certificate at once.
  if (X509_set_version(x.get(), 2) != 1 || !X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600) ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), key.get()) != 1 ||
      ASN1_OCTET_STRING_set(oct.get(), ext_value.data(), static_cast<int>(ext_value.size())) != 1)
    return Fail("build certificate");
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, oct.get()));
  if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) return Fail("certificate extension");
  // The signature covers the whole certificate body, so this must follow every field and the
  // extension.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return Fail("sign certificate");

  QuicCertificate out;
  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) return Fail("encode certificate");
  out.cert_der.assign(der, der + n);
  OPENSSL_free(der);
  auto cert_pem = Pem(true, x.get(), nullptr);
  auto key_pem = Pem(false, nullptr, key.get());
  if (!cert_pem || !key_pem) return Fail("encode certificate");
  out.cert_pem = std::move(*cert_pem);
  out.key_pem = std::move(*key_pem);
  return out;
}

Result<PeerId> VerifyQuicCertificate(ByteView der, int64_t now) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed, so p short of the end means trailing bytes.
  if (!x || p != der.data() + der.size()) return Fail("malformed certificate");
  time_t t = static_cast<time_t>(now);
  // X509_cmp_time returns -1 for a time at or before t, 1 for a later one and 0 on error. Testing
  // for the exact value makes an unreadable date fail both checks.
  if (X509_cmp_time(X509_get0_notBefore(x.get()), &t) != -1) return Fail("certificate not yet valid");
  if (X509_cmp_time(X509_get0_notAfter(x.get()), &t) != 1) return Fail("certificate expired");
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  if (!key) return Fail("certificate key unreadable");
  // The certificate is checked against its own key and no authority is consulted; the identity
  // rests on the extension signature below.
  if (X509_verify(x.get(), key) != 1) return Fail("certificate self-signature invalid");

  ObjPtr oid(OBJ_txt2obj(std::string(kLibp2pTlsOid).c_str(), 1));
  if (!oid) return Fail("out of memory");
  const int idx = X509_get_ext_by_OBJ(x.get(), oid.get(), -1);
  if (idx < 0) return Fail("certificate lacks the libp2p extension");
  // This search starts after idx, so it finds only a second copy, which would leave open which key
  // counts.
  if (X509_get_ext_by_OBJ(x.get(), oid.get(), idx) >= 0) return Fail("certificate repeats the libp2p extension");
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(x.get(), idx));
  auto signed_key = DecodeSignedKey(ByteView(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value))));
  if (!signed_key) return std::unexpected(signed_key.error());
  auto pub = UnmarshalPublicKey(signed_key->first);
  if (!pub) return Wrap("libp2p extension key", pub.error());
  auto spki = SpkiDer(key);
  if (!spki) return std::unexpected(spki.error());
  Bytes msg(kLibp2pTlsSignPrefix.begin(), kLibp2pTlsSignPrefix.end());
  Append(msg, *spki);
  if (!pub->Verify(msg, signed_key->second)) return Fail("libp2p extension signature invalid");
  // This is the identity the certificate proves; whether it is the peer the caller wanted is for
  // the caller to compare.
  return PeerId::FromPublicKey(*pub);
}

Result<std::shared_ptr<QuicTlsContext>> QuicTlsContext::Create(const PrivateKey& identity, VerifyFn verify) {
  auto cert = MakeQuicCertificate(identity);
  if (!cert) return std::unexpected(cert.error());
  return FromCertificate(*cert, verify);
}

Result<std::shared_ptr<QuicTlsContext>> QuicTlsContext::FromCertificate(const QuicCertificate& cert, VerifyFn verify) {
  std::shared_ptr<QuicTlsContext> ctx(new QuicTlsContext());
  if (gnutls_certificate_allocate_credentials(&ctx->cred_) != 0) return Fail("TLS credentials");
  // gnutls_datum_t takes non-const pointers, hence local copies of the two PEM strings. On a
  // failed import the context's destructor frees the credentials.
  std::string cert_pem = cert.cert_pem, key_pem = cert.key_pem;
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert_pem.data()), static_cast<unsigned>(cert_pem.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(key_pem.data()), static_cast<unsigned>(key_pem.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(ctx->cred_, &c, &k, GNUTLS_X509_FMT_PEM); rv < 0)
    return Fail(std::string("TLS certificate: ") + gnutls_strerror(rv));
  gnutls_certificate_set_verify_function(ctx->cred_, verify);
  return ctx;
}

QuicTlsContext::~QuicTlsContext() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

}  // namespace qb::p2p
