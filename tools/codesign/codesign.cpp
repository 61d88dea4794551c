// Stand-in for the code-signing tool. A signature is a detached CMS (DER) file "<path>.p7s"
// beside the signed file or bundle; for a bundle (a folder) it signs a manifest of every
// entry (kind, SHA-256 or link target, relative path). Verification checks the signature
// over the content, then the signer's chain against the trusted CA: COMPAT_CODESIGN_CA, or
// "codesign-ca.pem" beside the tool.
//
//   codesign --verbose --verify -R=<requirement> <path>   verdict lines "<path>: <verdict>"
//   codesign -dvv <path>                                  details, "Authority=<name>" leaf first
//   codesign --sign <cert.pem> --key <key.pem> [--chain <pem>] <path>
//
// Like the real tool it prints on standard error; exit 0 valid, 1 not signed or invalid,
// 3 the requirement is not satisfied.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The signature sits beside its target rather than inside it, so signing a folder never adds an
// entry to that folder's own manifest.
constexpr const char* kSignatureSuffix = ".p7s";
constexpr const char* kCaEnv = "COMPAT_CODESIGN_CA";
constexpr const char* kCaBesideTool = "codesign-ca.pem";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using Store = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// Folder of the tool as invoked, set in main before any command runs; trustedCaPath falls back to
// it.
std::string toolDir;

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// False when the file cannot be opened or the stream hits a read error; an empty file gives true
// with an empty out.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

// Lowercase hex of the SHA-256 digest, two characters a byte: 0xa5 gives 'a' from 0xa5 >> 4 = 10
// and '5' from 0xa5 & 15, so the result has 64 characters.
std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// What the signature covers: a file's bytes, or a bundle's manifest.
bool signedContent(const std::string& path, std::string& content) {
  std::error_code ec;
  // symlink_status is used, so a path that is itself a link is neither a regular file nor a folder
  // here; it yields no content and verify calls it invalid.
  const auto status = fs::symlink_status(path, ec);
  if (ec) return false;
  if (fs::is_regular_file(status)) return readFile(path, content);
  if (!fs::is_directory(status)) return false;
  std::vector<std::string> lines;
  // Each entry below the folder becomes one line, "link <target> <rel>", "dir - <rel>" or "file
  // <sha256> <rel>", with rel relative to path in forward-slash form; other kinds such as sockets
  // or pipes add no line. Links are recorded, not followed, so retargeting one changes the
  // manifest.
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(path).generic_string();
    const auto st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      lines.push_back("link " + fs::read_symlink(it->path(), ec).generic_string() + " " + rel);
    } else if (fs::is_directory(st)) {
      lines.push_back("dir - " + rel);
    } else if (fs::is_regular_file(st)) {
      std::string data;
      // One unreadable file fails the whole manifest, which verify reports as invalid and sign as
      // missing.
      if (!readFile(it->path().string(), data)) return false;
      lines.push_back("file " + sha256Hex(data) + " " + rel);
    }
  }
  if (ec) return false;
  // Sorting makes the manifest independent of the order the folder is walked, so signing and
  // verifying the same tree produce the same bytes.
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) content += l + "\n";
  return true;
}

// Trailing slashes are dropped so "Thing.app/" and "Thing.app" share "Thing.app.p7s"; a lone "/"
// is kept and gives "/.p7s".
std::string signaturePath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + kSignatureSuffix;
}

Cms loadSignature(const std::string& path) {
  std::string der;
  // A missing signature file and DER that does not parse both give null, which callers report as
  // not signed at all.
  if (!readFile(signaturePath(path), der)) return nullptr;
  Bio bio(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
  return Cms(d2i_CMS_bio(bio.get(), nullptr));
}

std::string trustedCaPath() {
  const char* env = std::getenv(kCaEnv);
  // An empty variable counts as unset.
  if (env && *env) return env;
  return toolDir + "/" + kCaBesideTool;
}

Store trustedStore() {
  Store store(X509_STORE_new());
  const std::string ca = trustedCaPath();
  struct stat st {};
  // A missing or unloadable CA file gives no store at all, so no chain can reach a trusted anchor
  // and verify ends with exit 3.
  if (::stat(ca.c_str(), &st) != 0 || X509_STORE_load_file(store.get(), ca.c_str()) != 1) return nullptr;
  // Code-signing certificates carry no S/MIME usage; the chain is what counts here.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

// Exactly one signer is required; zero or several give null. The returned certificate is borrowed
// from the signer info and lives only as long as cms.
X509* signerCert(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  if (!infos || sk_CMS_SignerInfo_num(infos) != 1) return nullptr;
  // Matches the signer info to its certificate among those the signature carries.
  if (CMS_set1_signers_certs(cms, nullptr, 0) < 0) return nullptr;
  X509* signer = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, 0), nullptr, &signer, nullptr, nullptr);
  return signer;
}

// The signer's chain, leaf first; trusted says whether it ends in the trusted CA.
std::vector<X509*> buildChain(CMS_ContentInfo* cms, X509_STORE* store, bool& trusted, CertStack& holder) {
  trusted = false;
  std::vector<X509*> chain;
  X509* leaf = signerCert(cms);
  if (!leaf) return chain;
  CertStack certs(CMS_get1_certs(cms));
  // Without a trusted store an empty one is used, so the chain is still assembled from the
  // certificates the signature carries, for display, while trusted stays false.
  Store empty;
  if (!store) {
    empty.reset(X509_STORE_new());
    store = empty.get();
  }
  StoreCtx ctx(X509_STORE_CTX_new());
  // If the context cannot be set up, only the leaf is returned and holder stays empty.
  if (X509_STORE_CTX_init(ctx.get(), store, leaf, certs.get()) != 1) return {leaf};
  trusted = X509_verify_cert(ctx.get()) == 1;
  // holder owns the stack whose certificates go into the vector, so callers must keep it alive
  // while they use the returned pointers; the leaf itself belongs to cms.
  holder.reset(X509_STORE_CTX_get1_chain(ctx.get()));
  if (holder)
    for (int i = 0; i < sk_X509_num(holder.get()); ++i) chain.push_back(sk_X509_value(holder.get(), i));
  // Guarantees at least the leaf when no chain came back.
  if (chain.empty()) chain.push_back(leaf);
  return chain;
}

// First common name of the subject, converted to UTF-8; without one, or when conversion fails, the
// whole subject in one-line form, cut to fit 512 bytes.
std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0) {
      std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
      return out;
    }
  }
  char buf[512];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

// Whether the signature covers exactly the content now on disk (chain not judged here).
bool contentMatches(CMS_ContentInfo* cms, const std::string& content) {
  Bio data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // The detached content is passed in as data; CMS_BINARY matches sign so the bytes are compared
  // exactly, with no line-ending translation. CMS_NO_SIGNER_CERT_VERIFY leaves trust to
  // buildChain.
  return CMS_verify(cms, nullptr, nullptr, data.get(), nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
}

// Checks in order that the path exists, the signature loads, content and a single signer are
// available, the signature matches the content, and the chain ends in the trusted CA. The first
// failure decides the verdict line; exit is 1 for all but the last, 3 for an untrusted chain.
int verify(const std::string& path) {
  std::string content;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    say(path + ": No such file or directory");
    return 1;
  }
  Cms cms = loadSignature(path);
  if (!cms) {
    say(path + ": code object is not signed at all");
    return 1;
  }
  if (!signedContent(path, content) || !signerCert(cms.get()) || !contentMatches(cms.get(), content)) {
    say(path + ": invalid signature (code or signature have been modified)");
    return 1;
  }
  // Printed once the content matches and before trust is judged, so an untrusted signer still
  // shows these two lines followed by the requirement failure.
  say(path + ": valid on disk");
  say(path + ": satisfies its Designated Requirement");
  Store store = trustedStore();
  bool trusted = false;
  CertStack holder;
  // Only the trust flag is used; the chain itself is discarded.
  buildChain(cms.get(), store.get(), trusted, holder);
  if (!trusted) {
    say(path + ": test-requirement: code failed to satisfy specified code requirement(s)");
    return 3;
  }
  say(path + ": explicit requirement satisfied");
  return 0;
}

// Trust is not judged here, so any loadable signature with one signer returns 0, listing as much
// of the chain as was built.
int display(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    say(path + ": No such file or directory");
    return 1;
  }
  Cms cms = loadSignature(path);
  if (!cms || !signerCert(cms.get())) {
    say(path + ": code object is not signed at all");
    return 1;
  }
  const bool bundle = fs::is_directory(fs::symlink_status(path, ec));
  say("Executable=" + path);
  // The last path component: "dir/tool.bin" gives "tool.bin".
  say("Identifier=" + fs::path(path).filename().string());
  say(std::string("Format=") + (bundle ? "bundle" : "generic"));
  Store store = trustedStore();
  bool trusted = false;
  CertStack holder;
  // Leaf first, then each issuer up the built chain.
  for (X509* cert : buildChain(cms.get(), store.get(), trusted, holder)) say("Authority=" + commonName(cert));
  return 0;
}

Cert readCert(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Reads the identity, collects optional extra certificates, computes the same content verify will
// compute, and writes a detached DER signature beside path, replacing any earlier one.
int sign(const std::string& certPath, const std::string& keyPath, const std::string& chainPath,
         const std::string& path) {
  Cert cert = readCert(certPath);
  Bio keyBio(BIO_new_file(keyPath.c_str(), "r"));
  Key key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert || !key) {
    say("error: cannot read the signing identity");
    return 1;
  }
  CertStack chain(sk_X509_new_null());
  if (!chainPath.empty()) {
    Bio bio(BIO_new_file(chainPath.c_str(), "r"));
    // Reads certificates until the first PEM block that does not parse; a chain file that cannot
    // be opened adds none.
    while (bio) {
      X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (!c) break;
      sk_X509_push(chain.get(), c);
    }
    // Ending the loop leaves a parse error on the OpenSSL error queue; it is expected and cleared.
    ERR_clear_error();
  }
  std::string content;
  // Any failure to build the content, such as a link or a missing path, is reported as a missing
  // file.
  if (!signedContent(path, content)) {
    say(path + ": No such file or directory");
    return 1;
  }
  Bio data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // CMS_DETACHED keeps the content out of the signature; the chain certificates are embedded so
  // verify can build the chain from the signature alone.
  Cms cms(CMS_sign(cert.get(), key.get(), chain.get(), data.get(), CMS_DETACHED | CMS_BINARY));
  if (!cms) {
    say(path + ": signing failed");
    return 1;
  }
  Bio out(BIO_new_file(signaturePath(path).c_str(), "wb"));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) {
    say(path + ": cannot write the signature");
    return 1;
  }
  say(path + ": signed");
  return 0;
}

int usage() {
  say("usage: codesign --verbose --verify [-R=<requirement>] <path>\n"
      "       codesign -dvv <path>\n"
      "       codesign --sign <cert.pem> --key <key.pem> [--chain <pem>] <path>");
  // Exit 2 marks bad arguments, apart from the verdict codes 1 and 3.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A bare program name has no folder in argv[0], so "." is used.
  toolDir = fs::path(argv[0]).parent_path().string();
  if (toolDir.empty()) toolDir = ".";
  std::vector<std::string> args(argv + 1, argv + argc);
  bool doVerify = false, doDisplay = false;
  std::string certPath, keyPath, chainPath, path;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and skips over it; false when the option is
    // last.
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (a == "--verify" || a == "-v") {
      doVerify = true;
    } else if (a == "--verbose" || a.rfind("--verbose=", 0) == 0 || a.rfind("-R=", 0) == 0) {
      // Verbosity does not change the verdict lines; the only requirement is a trusted anchor.
    } else if (a == "-R") {
      std::string ignored;
      // A separate "-R" value is consumed and ignored, like "-R=<requirement>".
      if (!value(ignored)) return usage();
    } else if (a == "-d" || a == "-dv" || a == "-dvv" || a == "--display") {
      doDisplay = true;
    } else if (a == "--sign" || a == "-s") {
      if (!value(certPath)) return usage();
    } else if (a == "--key") {
      if (!value(keyPath)) return usage();
    } else if (a == "--chain") {
      if (!value(chainPath)) return usage();
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (path.empty()) {
      path = a;
    } else {
      // Exactly one path is allowed; a second is an error.
      return usage();
    }
  }
  if (path.empty()) return usage();
  // Signing takes precedence whenever --sign was given, even alongside --verify or -d; verify is
  // then checked before display.
  if (!certPath.empty()) return sign(certPath, keyPath, chainPath, path);
  if (doVerify) return verify(path);
  if (doDisplay) return display(path);
  return usage();
}
