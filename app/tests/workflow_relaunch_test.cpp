// Relaunch from a temporary copy: the clean-up arguments and the copy of the bundle.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/files/file_utils.h"
#include "app/preinit/main_bundle.h"
#include "app/tests/install_test_support.h"
#include "compat/platform/settings.h"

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

// The folders the relaunch logged it made.
std::vector<std::string> loggedFolders(const std::vector<apptest::Line>& lines) {
  std::vector<std::string> folders;
  for (const apptest::Line& line : lines) {
    const std::string prefix = "Temp Location for copying app is ";
    if (line.message.rfind(prefix, 0) == 0) folders.push_back(line.message.substr(prefix.size()));
  }
  return folders;
}

// Two calls in a row must each log their own temporary folder, the two folders must differ, both
// must lie under the system temporary folder, and neither may still exist once its copy has
// failed.
TEST_F(Relaunch, UnbundledProgramIsNotCopiedAndEachAttemptUsesANewFolderThatGoesAgain) {
  // The tests run as a plain executable, which the bundle copy refuses.
  EXPECT_EQ(wm_->copyAppToTempLocation(), "");
  EXPECT_EQ(wm_->copyAppToTempLocation(), "");
  const std::vector<std::string> folders = loggedFolders(recorder_.lines());
  // Exactly two entries means each attempt logged its folder once; indexing the two folders below
  // depends on this assertion stopping the test first.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_NE(folders[0], folders[1]);
  EXPECT_TRUE(recorder_.find("Error while copying app at temp location "));
  for (const std::string& folder : folders) {
    std::string tmp;
    FileUtils::getFolderPath(folder_type::kTmp, tmp);
    // The trailing slash makes this a check that the folder lies inside the temporary folder, not
    // merely that its name begins with the same text.
    EXPECT_EQ(folder.rfind(tmp + "/", 0), 0u) << folder;
    EXPECT_FALSE(fs::exists(folder)) << "a failed copy left " << folder;
    // Removing the folder after the check keeps a failing run from leaving folders behind for
    // later tests.
    fs::remove_all(folder);
  }
}

// A copy made whole whose executable cannot start is removed too: nobody else would.
TEST_F(Relaunch, ACopyThatDoesNotStartIsRemoved) {
  // TEST_BINARY_DIR must be set here, because the tools folder is pointed at the built tools
  // beneath it.
  const char* binaries = std::getenv("TEST_BINARY_DIR");
  ASSERT_NE(binaries, nullptr);
  compat::Settings::instance().setToolsDir(std::string(binaries) + "/tools/bin");
  // The fake bundle's executable is a text file with mode 0644 and no execute bit, so copying the
  // bundle can succeed while starting the copy cannot.
  const std::string bundle = scratch_.sub("dist/Lumora Installer.app");
  fs::create_directories(bundle + "/Contents/MacOS");
  std::ofstream(bundle + "/Contents/MacOS/Install") << "not a program";
  ASSERT_EQ(::chmod((bundle + "/Contents/MacOS/Install").c_str(), 0644), 0);
  app::setMainBundlePathForTesting(bundle);
  ctx_->mountedVolumePath = "/Volumes/Lumora Installer";
  wm_->relaunchFromTempLocation();
  // The override is cleared before any ASSERT, since a failed ASSERT returns early and would leave
  // the bundle path set for later tests.
  app::setMainBundlePathForTesting("");
  // This message shows the copy was made whole, so the missing folder checked below is a removed
  // complete copy and not an unfinished one.
  EXPECT_TRUE(recorder_.find("Copying App Successful at temp location "));
  const std::vector<std::string> folders = loggedFolders(recorder_.lines());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_FALSE(fs::exists(folders[0])) << "a copy that did not start left " << folders[0];
  fs::remove_all(folders[0]);
}

}  // namespace
