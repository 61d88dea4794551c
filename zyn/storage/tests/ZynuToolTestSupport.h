// The helper tool as tests place it below their roots: the stand-in (which records what it is
// asked) or a script, the folder of request files and the status-notification file. The tool runs
// in another process, so the roots and the request folder go through the environment.
#pragma once

#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn::test {

class ZynuToolPlace {
 public:
  explicit ZynuToolPlace(const ScopedSdkRoots& roots) : roots_(roots) {
    std::filesystem::create_directories(TempFolder());
    std::filesystem::permissions(TempFolder(), std::filesystem::perms::owner_all);
  }

  std::string TempFolder() const { return roots_.Dir() / "tmp"; }
  std::string Maker() const { return roots_.Root() + "/Library/Application Support/Orvix/"; }
  std::string ToolPath() const { return Maker() + "Didiz Ivoredi Redira/Vemm/" + kHelperToolRelativePath; }
  std::string StatusFile() const {
    return roots_.Home() + "/Library/Application Support/Orvix/.orvixstatusnotification";
  }

  // The helper-tool stand-in where the SDK looks for the tool.
  void PlaceStandIn() const {
    namespace fs = std::filesystem;
    const char* build = std::getenv("TEST_BINARY_DIR");
    ASSERT_NE(build, nullptr);
    fs::create_directories(fs::path(ToolPath()).parent_path());
    fs::copy_file(std::string(build) + "/tools/bin/ZYNU", ToolPath(), fs::copy_options::overwrite_existing);
    fs::permissions(ToolPath(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  }
  // A shell script as the tool.
  void PlaceScript(const std::string& body) const {
    std::filesystem::create_directories(std::filesystem::path(ToolPath()).parent_path());
    WriteAll(ToolPath(), "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(ToolPath(), std::filesystem::perms::owner_all);
  }
  // The commands the stand-in recorded, one JSON object each ({"argv": [...], "request": ...}).
  std::vector<Json::Value> Recorded() const {
    std::vector<Json::Value> lines;
    std::ifstream in(std::filesystem::path(ToolPath()).parent_path() / "ZYNU.record");
    for (std::string line; std::getline(in, line);) {
      Json::Value value;
      std::istringstream(line) >> value;
      lines.push_back(value);
    }
    return lines;
  }

 private:
  const ScopedSdkRoots& roots_;
  ScopedEnv tmpDir_{"TMPDIR", TempFolder() + "/"};
  ScopedEnv homeRoot_{"COMPAT_HOME_ROOT", roots_.Home()};
  ScopedEnv systemRoot_{"COMPAT_SYSTEM_ROOT", roots_.Root()};
};

}  // namespace orvix::zyn::test
