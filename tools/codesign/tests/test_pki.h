// Test helper: makes a certificate authority and code signers at run time (never checked-in
// keys) and writes them as PEM files.
#pragma once

#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <vector>

namespace test_pki {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline Key makeKey() { return Key(EVP_EC_gen("P-256")); }

inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A certificate for key named cn, issued by issuer/issuerKey (self-signed when null).
inline Cert makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                     long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signerCert = issuer ? issuer : cert.get();
  if (ca) {
    addExt(cert.get(), signerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), signerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), signerCert, NID_key_usage, "critical,digitalSignature");
    addExt(cert.get(), signerCert, NID_ext_key_usage, "codeSigning");
  }
  X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

inline bool writeCert(const std::string& path, X509* cert, const char* mode = "w") {
  FILE* f = std::fopen(path.c_str(), mode);
  if (!f) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  return ok;
}

inline bool writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok;
}

// A signer's files: cert, key and the intermediate chain to hand to `codesign --sign`.
struct Signer {
  std::string cert;
  std::string key;
  std::string chain;
};

// The command that signs file with signer, given the codesign stand-in's path.
inline std::vector<std::string> signCommand(const std::string& codesign, const Signer& signer,
                                            const std::string& file) {
  return {codesign, "--sign", signer.cert, "--key", signer.key, "--chain", signer.chain, file};
}

// A trusted root with an intermediate, a maker signer and another company's signer below it,
// and a signer of an untrusted root; all written into dir.
struct Pki {
  std::string caPem;  // the trusted root, to be configured as the tool's CA
  Signer maker;
  Signer other;
  Signer rogue;
};

inline Signer issue(const std::string& dir, const std::string& tag, const std::string& cn, X509* issuer,
                    EVP_PKEY* issuerKey, X509* intermediate, long serial) {
  Key key = makeKey();
  Cert cert = makeCert(cn, key.get(), issuer, issuerKey, false, serial);
  Signer s{dir + "/" + tag + ".pem", dir + "/" + tag + ".key", dir + "/" + tag + "-chain.pem"};
  writeCert(s.cert, cert.get());
  writeKey(s.key, key.get());
  writeCert(s.chain, intermediate);
  return s;
}

inline Pki makePki(const std::string& dir, const std::string& makerName, const std::string& otherName) {
  Key rootKey = makeKey();
  Cert root = makeCert("Test Root CA", rootKey.get(), nullptr, nullptr, true, 1);
  Key interKey = makeKey();
  Cert inter = makeCert("Test Developer Certification Authority", interKey.get(), root.get(), rootKey.get(), true, 2);
  Key rogueRootKey = makeKey();
  Cert rogueRoot = makeCert("Test Root CA", rogueRootKey.get(), nullptr, nullptr, true, 3);

  Pki pki;
  pki.caPem = dir + "/ca.pem";
  writeCert(pki.caPem, root.get());
  pki.maker = issue(dir, "maker", makerName, inter.get(), interKey.get(), inter.get(), 10);
  pki.other = issue(dir, "other", otherName, inter.get(), interKey.get(), inter.get(), 11);
  pki.rogue = issue(dir, "rogue", makerName, rogueRoot.get(), rogueRootKey.get(), rogueRoot.get(), 12);
  return pki;
}

}  // namespace test_pki
