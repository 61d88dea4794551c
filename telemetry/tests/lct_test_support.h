// Test helpers of the log collector workflow: the scripted application context with a maker
// and another signer under a throw-away authority that the code-signing stand-in trusts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/qir/qir_interface.h"
#include "app/tests/states_test_support.h"
#include "foundation/process/spawn.h"
#include "tools/codesign/tests/test_pki.h"

namespace lcttest {

// A file of the build tree.
inline std::string built(const std::string& relative) {
  const char* dir = std::getenv("TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Signs the file at path with the code-signing stand-in; true when it did.
inline bool sign(const std::string& path, const test_pki::Signer& signer) {
  std::string out;
  int status = -1;
  return zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, test_pki::signCommand(built("tools/bin/codesign"), signer, path), out, status) &&
         status == 0;
}

class LctFixture : public statetest::StatesTest {
 protected:
  void SetUp() override {
    StatesTest::SetUp();
    namespace fs = std::filesystem;
    const std::string keys = scratch_.sub("keys");
    const std::string tools = scratch_.sub("tools");
    fs::create_directories(keys);
    fs::create_directories(tools);
    pki_ = test_pki::makePki(keys, kQirSignerIdentity, "Developer ID Application: Other Company (OTHR01)");
    fs::copy_file(built("tools/bin/codesign"), tools + "/codesign");
    fs::copy_file(pki_.caPem, tools + "/codesign-ca.pem");
    compat::Settings::instance().setToolsDir(tools);
    script_.token = "access-token-1";
  }

  test_pki::Pki pki_;
};

}  // namespace lcttest
