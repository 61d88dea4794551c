// Demo helper: makes a throw-away certificate authority with the maker's code signer in a
// folder and signs each file with the code-signing stand-in beside this tool. Prints the
// authority's PEM path, to be trusted through COMPAT_CODESIGN_CA. Never for anything but demos.
//
//   demo_signer <keys folder> <file>...
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/qir/qir_interface.h"
#include "foundation/process/spawn.h"
#include "tools/codesign/tests/test_pki.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: demo_signer <keys folder> <file>...\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const std::string keys = argv[1];
  std::error_code ec;
  fs::create_directories(keys, ec);
  fs::permissions(keys, fs::perms::owner_all, fs::perm_options::replace, ec);
  const test_pki::Pki pki = test_pki::makePki(keys, kQirSignerIdentity, "Demo Other Company");
  const std::string codesign = (fs::canonical("/proc/self/exe").parent_path() / "codesign").string();
  for (int i = 2; i < argc; ++i) {
    std::string output;
    int status = -1;
    if (!zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, test_pki::signCommand(codesign, pki.maker, argv[i]), output, status) || status != 0) {
      std::fprintf(stderr, "demo_signer: could not sign %s: %s\n", argv[i], output.c_str());
      return 1;
    }
  }
  std::printf("%s\n", pki.caPem.c_str());
  return 0;
}
