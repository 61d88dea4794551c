// Relaunch from a temporary copy: the clean-up arguments and the copy of the bundle.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/tests/install_test_support.h"

namespace fs = std::filesystem;

namespace {

using insttest::InstallTest;

using Relaunch = InstallTest;

TEST_F(Relaunch, ArgumentsAreVolumeParentAndDiskImageOfANormalRunOnly) {
  const std::string pid = "--parentPID=" + std::to_string(::getpid());
  struct Case {
    const char* mount;
    const char* image;
    InstallerMode mode;
    bool built;
    std::vector<std::string> arguments;
  } cases[] = {
      {"", "/Users/u/Downloads/Install.dmg", kInstallerModeNormal, false, {}},
      {"/Volumes/Install", "/Users/u/Downloads/Install.dmg", kInstallerModeNormal, true,
       {"--volumeName=/Volumes/Install", pid, "--deleteDmgPath=/Users/u/Downloads/Install.dmg"}},
      {"/Volumes/Install", "/Users/u/Downloads/Install.dmg", kInstallerModeEsd, true,
       {"--volumeName=/Volumes/Install", pid}},
      {"/Volumes/Install", "", kInstallerModeNormal, true, {"--volumeName=/Volumes/Install", pid}},
  };
  for (const Case& c : cases) {
    ctx_->mountedVolumePath = c.mount;
    ctx_->installerDmgPath = c.image;
    ctx_->installerMode = c.mode;
    std::vector<std::string> arguments;
    EXPECT_EQ(wm_->buildTempRelaunchArguments(arguments), c.built) << c.mount;
    EXPECT_EQ(arguments, c.arguments) << c.mount;
  }
  EXPECT_TRUE(recorder_.find("Could not get mount path for unmounting"));
}

TEST_F(Relaunch, UnbundledProgramIsNotCopiedAndEachAttemptUsesANewFolder) {
  // The tests run as a plain executable, which the bundle copy refuses.
  EXPECT_EQ(wm_->copyAppToTempLocation(), "");
  EXPECT_EQ(wm_->copyAppToTempLocation(), "");
  std::vector<std::string> folders;
  for (const apptest::Line& line : recorder_.lines()) {
    const std::string prefix = "Temp Location for copying app is ";
    if (line.message.rfind(prefix, 0) == 0) folders.push_back(line.message.substr(prefix.size()));
  }
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_NE(folders[0], folders[1]);
  EXPECT_TRUE(recorder_.find("Error while copying app at temp location "));
  for (const std::string& folder : folders) {
    EXPECT_EQ(folder.rfind("/tmp/", 0), 0u) << folder;
    fs::remove_all(folder);
  }
}

}  // namespace
