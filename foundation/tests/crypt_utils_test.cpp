/*
 * Tests reading a signed file's certificate chain, and the company test on that chain. Each test
 * makes a scratch key set and copies the built signing tool, with the test CA beside it, into a
 * scratch tools folder that the settings point to. getCANameChain returns false when it finds a
 * chain, filling it leaf first with names joined by "{|}". It returns true with an empty chain
 * when the item is missing, unsigned, untrusted, or when the tool is absent.
 */
#include "foundation/crypto/crypt_utils.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "compat/platform/settings.h"
#include "foundation/log/log_levels.h"
#include "foundation/process/spawn.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/scratch_dir.h"
#include "tools/codesign/tests/test_pki.h"

namespace fs = std::filesystem;

namespace {

const char* kMaker = "Developer ID Application: Orvix Systems, Inc. (ORVX123456)";
const char* kOther = "Developer ID Application: Other Company Ltd (OTHR987654)";

// Falls back to the current folder when TEST_BINARY_DIR is unset.
std::string builtTool(const std::string& name) {
  const char* dir = std::getenv("TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tools/bin/" + name;
}

class CryptUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key set must exist before the CA file can be copied beside the tool.
    pki = test_pki::makePki(keys.path(), kMaker, kOther);
    // The tool finds its trusted CA beside itself in the tools folder.
    fs::create_directories(tools.path());
    fs::copy_file(builtTool("codesign"), tools.sub("codesign"));
    fs::copy_file(pki.caPem, tools.sub("codesign-ca.pem"));
    compat::Settings::instance().setToolsDir(tools.path());
  }
  // Resets the tools folder so that later tests do not use this test's scratch folder.
  void TearDown() override { compat::Settings::instance().reset(); }

  std::string signedFile(const std::string& name, const test_pki::Signer& signer) {
    const std::string path = work.write(name, "library bytes");
    std::string out;
    int status = -1;
    // Signs as root with the built tool, not the copy, so the sign step does not depend on the
    // settings.
    EXPECT_TRUE(zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, test_pki::signCommand(builtTool("codesign"), signer, path), out, status));
    EXPECT_EQ(status, 0) << out;
    return path;
  }

  ScratchDir keys, tools, work;
  test_pki::Pki pki;
};

TEST_F(CryptUtilsTest, MakerSignatureGivesChainLeafFirstAndPassesCompanyTest) {
  const std::string path = signedFile("maker.so", pki.maker);
  std::string chain = "stale";
  // A false return means a chain was found. The "stale" value is replaced by the three names:
  // leaf, intermediate, then root.
  EXPECT_FALSE(CryptUtils::getCANameChain(path, chain));
  EXPECT_EQ(chain, std::string(kMaker) + "{|}Test Developer Certification Authority{|}Test Root CA");
  EXPECT_TRUE(CryptUtils::isOrvixCertificateChain(chain));
}

TEST_F(CryptUtilsTest, AnotherCompanysSignatureVerifiesButFailsCompanyTest) {
  std::string chain;
  EXPECT_FALSE(CryptUtils::getCANameChain(signedFile("other.so", pki.other), chain));
  EXPECT_FALSE(CryptUtils::isOrvixCertificateChain(chain));
}

TEST_F(CryptUtilsTest, NoChainForMissingUnsignedOrUntrustedItems) {
  const std::string unsignedPath = work.write("plain.so", "x");
  const std::string rogue = signedFile("rogue.so", pki.rogue);
  for (const std::string& path : {work.sub("missing.so"), unsignedPath, rogue}) {
    LogCapture log;
    std::string chain = "stale";
    // A true return means no chain, and the previous value is cleared even then.
    EXPECT_TRUE(CryptUtils::getCANameChain(path, chain)) << path;
    EXPECT_TRUE(chain.empty());
    // A missing item runs no tool and logs nothing here; the others log the verdicts.
    const bool missing = path == work.sub("missing.so");
    EXPECT_EQ(log.contains("Certificate validation failed. CodeSign verify output: ", zuvu::LOG_LEVEL_ERROR),
              !missing);
    if (path == unsignedPath) {
      EXPECT_TRUE(log.contains(": code object is not signed at all"));
    }
  }
}

TEST_F(CryptUtilsTest, MissingToolGivesNoChain) {
  const std::string path = signedFile("maker.so", pki.maker);
  compat::Settings::instance().setToolsDir(work.sub("no-tools"));
  std::string chain;
  // With the tool folder pointing at an empty path, no verify runs and no chain is given.
  EXPECT_TRUE(CryptUtils::getCANameChain(path, chain));
  EXPECT_TRUE(chain.empty());
}

TEST(CryptUtilsCompany, CaseCommasAndFullStopsAreIgnoredWholeNamesOnly) {
  struct Case {
    const char* chain;
    bool accepted;
  } cases[] = {
      {"Developer ID Application: ORVIX SYSTEMS, INC. (X1){|}Root", true},
      {"Orvix Systems Incorporated", true},
      {"Developer ID Application: Orvix, Inc. (X1)", true},
      {"orvix inc", true},
      {"Leaf{|}Orvix Systems Inc.{|}Root", true},
      {"Developer ID Application: Orvix Incubator LLC (X2)", false},
      {"Developer ID Application: NeoOrvix Inc (X3)", false},
      {"Developer ID Application: Other Company Ltd (X4)", false},
      {"", false},
  };
  // Case, commas and full stops do not matter, but the maker's name must stand as a whole word. A
  // longer word that starts or ends with that name is refused.
  for (const auto& c : cases) EXPECT_EQ(CryptUtils::isOrvixCertificateChain(c.chain), c.accepted) << c.chain;
}

}  // namespace
