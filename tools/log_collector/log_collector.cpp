// Stand-in for the family's log collector tool. The installer runs it as
//   "Zaz Erizodada ruve" sourceApp=RIR hostName=LUDI configFile=<path of lctConfig.xml>
// It checks the three arguments (exactly these, in this order, the configuration a readable
// file naming a token file that exists), then writes the marker of the archive it "uploaded",
// "LCT_OrvixLogs_<pid>.zip", into the user's Logs folder below "LCT" ($COMPAT_HOME_ROOT, else
// $HOME, + "/Library/Logs/LCT") and exits with the status in $LCT_STANDIN_EXIT (0 when unset);
// 73 when the archive cannot be written there (a link on the way is refused).
// With $LCT_STANDIN_SLEEP_MS it waits that long first, so a test can see it running.
// With $LCT_STANDIN_HOLD it says it started and waits for the test to let it go.
// Wrong arguments: exit 64, nothing written.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"
#include "compat/platform/root_session.h"
#include "compat/platform/root_state.h"
#include "compat/platform/settings.h"

namespace fs = std::filesystem;

namespace {

constexpr int kUsage = 64;
constexpr int kNoArchive = 73;  // EX_CANTCREAT

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of the attribute value="..." of the first <log id="KEYRIX" ...> element.
std::string tokenPath(const std::string& config) {
  const size_t log = config.find("id=\"KEYRIX\"");
  if (log == std::string::npos) return {};
  const size_t value = config.find("value=\"", log);
  if (value == std::string::npos) return {};
  const size_t end = config.find('"', value + 7);
  return end == std::string::npos ? std::string() : config.substr(value + 7, end - value - 7);
}

}  // namespace

int main(int argc, char** argv) {
  // Run as root, root's own state first, not the one of whoever started it.
  compat::root_session::leaveRequesterSession(compat::root_session::Start::kForAnotherUser, argv);
  if (!compat::root_state::settle()) return 1;
  const std::string configPrefix = "configFile=";
  if (argc != 4 || std::string(argv[1]) != "sourceApp=RIR" || std::string(argv[2]) != "hostName=LUDI" ||
      std::string(argv[3]).rfind(configPrefix, 0) != 0) {
    std::fprintf(stderr, "usage: sourceApp=RIR hostName=LUDI configFile=<path>\n");
    return kUsage;
  }
  const std::string config = readAll(std::string(argv[3]).substr(configPrefix.size()));
  const std::string token = tokenPath(config);
  if (config.find("<logs>") == std::string::npos || token.empty() || !fs::is_regular_file(token)) {
    std::fprintf(stderr, "Zaz Erizodada ruve: unusable configuration\n");
    return kUsage;
  }
  if (const char* wait = std::getenv("LCT_STANDIN_SLEEP_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(wait)));
  // Tests that must see the tool running: it says it started (<hold>.started) and stays until
  // the test lets it go (<hold> exists); the bound only ends a hang.
  if (const char* hold = std::getenv("LCT_STANDIN_HOLD"); hold && *hold) {
    std::ofstream(std::string(hold) + ".started") << ::getpid();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(hold) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The home root is the console user's home, whose logs the tool collects. Through the no-links
  // layer, root makes the archive there as that user, and a link the user planted on the way is
  // refused, not followed.
  compat::Settings& settings = compat::Settings::instance();
  if (std::optional<compat::ConsoleUser> console = settings.consoleUser(); console && console->uid != ::geteuid()) {
    console->home = settings.homeRoot();
    settings.setConsoleUser(console);
  }
  const std::string archive =
      settings.homeRoot() + "/Library/Logs/LCT/LCT_OrvixLogs_" + std::to_string(::getpid()) + ".zip";
  constexpr mode_t kArchiveMode = 0644;
  constexpr mode_t kFolderMode = 0755;
  const compat::OwnedFd file(
      compat::nolinks::openFile(archive, O_WRONLY | O_CREAT | O_TRUNC, kArchiveMode, true, kFolderMode));
  const std::string content = "collected logs\n";
  if (file.get() == -1 || ::write(file.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::fprintf(stderr, "Zaz Erizodada ruve: the archive cannot be written at %s (%s)\n", archive.c_str(),
                 compat::nolinks::causeOf(errno).c_str());
    return kNoArchive;
  }
  const char* status = std::getenv("LCT_STANDIN_EXIT");
  return status ? std::atoi(status) : 0;
}
