/*
 * Runs the built codesign binary as a child process against a certificate authority and signers
 * generated afresh for each test, then checks its verdict and Authority lines. SetUp fills pki
 * under the keys scratch folder, and files to sign go in work. run prepends the tool path and sets
 * COMPAT_CODESIGN_CA to the given CA file, so each test chooses which authority the tool trusts;
 * verify and sign wrap run with the trusted root.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/process/spawn.h"
#include "foundation/tests/support/scratch_dir.h"
#include "tools/codesign/tests/test_pki.h"

namespace fs = std::filesystem;

namespace {

// Common names for the maker's and the other company's signing certificates.
const char* kMaker = "Developer ID Application: Orvix Systems, Inc. (ORVX123456)";
const char* kOther = "Developer ID Application: Other Company Ltd (OTHR987654)";

std::string tool() {
  const char* dir = std::getenv("TEST_BINARY_DIR");
  // The binary under TEST_BINARY_DIR, else under the current folder.
  return std::string(dir ? dir : ".") + "/tools/bin/codesign";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class CodesignTool : public ::testing::Test {
 protected:
  // Each test gets its own generated authority and signers in a fresh keys folder.
  void SetUp() override { pki = test_pki::makePki(keys.path(), kMaker, kOther); }

  std::string run(std::vector<std::string> args, const std::string& ca) {
    args.insert(args.begin(), tool());
    std::string out;
    int status = -1;
    // Only that the process ran is checked, not its exit status; tests judge by output lines.
    EXPECT_TRUE(zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, args, out, status, {"COMPAT_CODESIGN_CA=" + ca}));
    return out;
  }
  std::string verify(const std::string& path) {
    // "-R=anchor trusted" is accepted and ignored by the tool; trust comes from the CA file alone.
    return run({"--verbose", "--verify", "-R=anchor trusted", path}, pki.caPem);
  }
  void sign(const test_pki::Signer& s, const std::string& path) {
    const std::string out = run({"--sign", s.cert, "--key", s.key, "--chain", s.chain, path}, pki.caPem);
    // The signature file must appear beside path; the tool's output is shown on failure.
    ASSERT_TRUE(fs::exists(path + ".p7s")) << out;
  }

  ScratchDir keys;
  ScratchDir work;
  test_pki::Pki pki;
};

TEST_F(CodesignTool, SignedFileVerifiesAndListsAuthoritiesLeafFirst) {
  const std::string file = work.write("tool.bin", "payload");
  sign(pki.maker, file);
  const std::string out = verify(file);
  EXPECT_NE(out.find(file + ": valid on disk"), std::string::npos) << out;
  EXPECT_NE(out.find(file + ": explicit requirement satisfied"), std::string::npos) << out;

  std::vector<std::string> authorities;
  for (const auto& l : lines(run({"-dvv", file}, pki.caPem)))
    if (l.rfind("Authority=", 0) == 0) authorities.push_back(l.substr(10));
  EXPECT_EQ(authorities,
            (std::vector<std::string>{kMaker, "Test Developer Certification Authority", "Test Root CA"}));
}

TEST_F(CodesignTool, VerdictsOfBadSignatures) {
  const std::string unsigned_ = work.write("unsigned.bin", "x");
  const std::string changed = work.write("changed.bin", "before");
  sign(pki.maker, changed);
  // Rewritten after signing, so the bytes no longer match the signature.
  work.write("changed.bin", "after");
  const std::string rogue = work.write("rogue.bin", "x");
  // Same leaf name, but issued under a second self-signed "Test Root CA" absent from the CA file:
  // content matches, the chain does not, so exit 3.
  sign(pki.rogue, rogue);
  const std::string corrupt = work.write("corrupt.bin", "x");
  // Not DER, so it fails to parse and counts as unsigned.
  work.write("corrupt.bin.p7s", "not a signature");
  struct Case {
    std::string path;
    std::string verdict;
  } cases[] = {{unsigned_, "code object is not signed at all"},
               {changed, "invalid signature (code or signature have been modified)"},
               {rogue, "test-requirement: code failed to satisfy specified code requirement(s)"},
               {corrupt, "code object is not signed at all"},
               {work.sub("missing"), "No such file or directory"}};
  for (const auto& c : cases) {
    const std::string out = verify(c.path);
    EXPECT_NE(out.find(c.path + ": " + c.verdict), std::string::npos) << out;
    EXPECT_EQ(out.find("explicit requirement satisfied"), std::string::npos) << out;
  }
}

TEST_F(CodesignTool, NoConfiguredCaSatisfiesNothing) {
  const std::string file = work.write("tool.bin", "payload");
  sign(pki.maker, file);
  // A CA path with no file behind it leaves the tool no trusted store.
  const std::string out = run({"--verbose", "--verify", "-R=anchor trusted", file}, work.sub("no-ca.pem"));
  EXPECT_EQ(out.find("explicit requirement satisfied"), std::string::npos) << out;
}

TEST_F(CodesignTool, BundleSignatureCoversEveryEntry) {
  const std::string app = work.sub("Thing.app");
  work.write("Thing.app/Contents/MacOS/thing", "exe");
  work.write("Thing.app/Contents/Info.plist", "<plist/>");
  // A relative link inside the bundle, recorded by its target, not followed.
  fs::create_symlink("MacOS/thing", app + "/Contents/current");
  sign(pki.maker, app);
  EXPECT_NE(verify(app).find(app + ": explicit requirement satisfied"), std::string::npos);
  // A trailing slash finds the same "Thing.app.p7s".
  EXPECT_NE(verify(app + "/").find("explicit requirement satisfied"), std::string::npos);

  // A new folder and file add manifest lines, so the signature no longer matches.
  work.write("Thing.app/Contents/Resources/extra", "added");
  EXPECT_NE(verify(app).find("invalid signature"), std::string::npos);
  fs::remove_all(app + "/Contents/Resources");
  fs::remove(app + "/Contents/current");
  // Same entries as when signed, only the link target differs, which alone changes the manifest.
  fs::create_symlink("/etc/passwd", app + "/Contents/current");
  EXPECT_NE(verify(app).find("invalid signature"), std::string::npos);
}

}  // namespace
