// The log collector stand-in run as root for an ordinary user (uid 65534) at the console: its
// archive in the user's Logs folder is made as that user, and a link the user planted on the way
// leads it nowhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "compat/platform/tests/planted_links.h"
#include "foundation/tests/support/scratch_dir.h"
#include "telemetry/tests/lct_test_support.h"

namespace {

namespace fs = std::filesystem;
using compat::test::asOtherUser;

// Runs the stand-in with the user's home as its home root; its exit status, -1 when it did not end.
int runStandIn(const std::string& home, const std::string& config) {
  const std::string tool = lcttest::built("tools/bin/Zaz Erizodada ruve");
  const std::string configArg = "configFile=" + config;
  std::vector<std::string> env = {"COMPAT_HOME_ROOT=" + home, "COMPAT_CONSOLE_USER=nobody", "PATH=/usr/bin:/bin"};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv = {const_cast<char*>(tool.c_str()), const_cast<char*>("sourceApp=RIR"),
                               const_cast<char*>("hostName=LUDI"), const_cast<char*>(configArg.c_str()), nullptr};
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    ::execve(tool.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LogCollectorStandInTest, TheArchiveIsTheUsersAndNoLinkIsFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ScratchDir scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  const std::string token = scratch.write("token", "t");
  const std::string config =
      scratch.write("lctConfig.xml", "<config><logs><log id=\"KEYRIX\" value=\"" + token + "\"/></logs></config>");
  const compat::test::RootOnlyPlace rootOnly(scratch.sub("root-only"));
  ASSERT_TRUE(rootOnly.ok());
  struct Case {
    const char* what;
    std::optional<std::string> link;  // below the home, to the root-only folder
  };
  const Case cases[] = {
      {"the user's own folders", std::nullopt},
      {"LCT a link", "Library/Logs/LCT"},
      {"Logs a link", "Library/Logs"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = scratch.sub("home-" + std::to_string(++n));
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), compat::test::kOtherUid, compat::test::kOtherGid), 0);
    ASSERT_TRUE(asOtherUser([&] { return ::mkdir((home + "/Library").c_str(), 0755) == 0; }));
    if (c.link != std::string("Library/Logs")) {
      ASSERT_TRUE(asOtherUser([&] { return ::mkdir((home + "/Library/Logs").c_str(), 0755) == 0; }));
    }
    if (c.link) {
      ASSERT_TRUE(compat::test::plantLink(rootOnly.folder(), home + "/" + *c.link));
    }

    const int status = runStandIn(home, config);
    EXPECT_TRUE(rootOnly.untouched());
    EXPECT_EQ(compat::test::notTheUsers(home), std::vector<std::string>{});
    if (c.link) {
      EXPECT_EQ(status, 73);
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(compat::test::namesIn(home + "/Library/Logs/LCT").size(), 1u);
    }
  }
}

}  // namespace
