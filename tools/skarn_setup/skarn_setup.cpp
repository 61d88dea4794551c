// Stand-in for the async installer engine "Skarn/Setup". It takes the installer's command line
// (--install=1 --driverXML=PATH), reads the driver XML and "installs" the product it names by
// writing a receipt: "<folder of this program>/installed/<productName>.xml", a copy of the
// driver. A driver without <productName> in its <driver> element is refused (exit 4).
//
// SKARN_SETUP_CONTROL (optional) names a folder that scripts and records runs:
//   exit_code      the exit status of every run (default 0; nonzero runs install nothing)
//   runs           one line per run: its arguments after the program path, tab-separated
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "compat/platform/root_session.h"
#include "compat/platform/root_state.h"
#include "tools/standin_support/standin_files.h"

namespace {

using standin::readFile;

// The text of the first <tag> element; empty when there is none.
std::string element(const std::string& xml, const std::string& tag) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const size_t begin = xml.find(open);
  if (begin == std::string::npos) return {};
  const size_t end = xml.find(close, begin + open.size());
  return end == std::string::npos ? std::string() : xml.substr(begin + open.size(), end - begin - open.size());
}

bool plainName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Run as root, root's own state first, not the one of whoever started it.
  compat::root_session::leaveRequesterSession(compat::root_session::Start::kForAnotherUser, argv);
  if (!compat::root_state::settle()) return 1;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* control = std::getenv("SKARN_SETUP_CONTROL");
  const std::string folder = control ? control : "";
  if (!folder.empty()) {
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) line += (i ? "\t" : "") + args[i];
    std::ofstream(folder + "/runs", std::ios::app) << line << "\n";
  }
  std::string driverPath;
  bool install = false;
  for (const std::string& arg : args) {
    if (arg == "--install=1") install = true;
    if (arg.rfind("--driverXML=", 0) == 0) driverPath = arg.substr(12);
  }
  if (!install || driverPath.empty()) {
    std::fprintf(stderr, "usage: Setup --install=1 --driverXML=PATH\n");
    return 2;
  }
  std::string text;
  const int exitCode = !folder.empty() && readFile(folder + "/exit_code", text) ? std::atoi(text.c_str()) : 0;
  if (exitCode != 0) return exitCode;
  std::string driver;
  if (!readFile(driverPath, driver)) {
    std::fprintf(stderr, "Setup: cannot read %s\n", driverPath.c_str());
    return 3;
  }
  const std::string product = element(element(driver, "driver"), "productName");
  if (!plainName(product)) {
    std::fprintf(stderr, "Setup: %s names no product\n", driverPath.c_str());
    return 4;
  }
  std::string self = argv[0];
  self = self.substr(0, self.rfind('/') + 1) + "installed";
  ::mkdir(self.c_str(), 0755);
  std::ofstream(self + "/" + product + ".xml", std::ios::binary) << driver;
  std::printf("Setup: installed %s\n", product.c_str());
  return 0;
}
