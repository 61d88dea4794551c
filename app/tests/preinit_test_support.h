// Test helpers for start-up: recording analytics fakes, an installer bundle laid out in a
// scratch folder, disk images made and attached with the disk-image stand-in, and the
// package-installation stand-in with its control file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/collaborators/ingest.h"
#include "app/collaborators/lud_manager.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/preinit/main_bundle.h"
#include "app/preinit/mounted_volumes.h"
#include "app/tests/app_test_support.h"
#include "compat/platform/paths.h"
#include "foundation/process/spawn.h"

namespace apptest {

namespace fs = std::filesystem;

struct Event {
  std::string context, subcategory, type, subtype, value;
  int32_t errorCode = 0;
  std::string errorType, errorDescription;
  int32_t subErrorCode = 0;
  std::map<std::string, std::string> fields;
};

// Everything the analytics fakes and the launcher fake saw.
struct Recorded {
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<std::string> serviceEvents;
  std::vector<std::string> launches;
  int initializeCalls = 0;
  bool initializeEsd = false;

  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    serviceEvents.clear();
    launches.clear();
    initializeCalls = 0;
    initializeEsd = false;
  }
  std::vector<Event> eventsOf(const std::string& context) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.context == context) out.push_back(e);
    return out;
  }
};

inline Recorded& recorded() {
  static Recorded r;
  return r;
}

class RecordingIngest : public Ingest {
 public:
  bool sendAnalyticsEvent(const std::string& context, const std::string& subcategory, const std::string& type,
                          const std::string& subtype, const std::string& value,
                          const std::map<std::string, std::string>& fields) override {
    std::lock_guard<std::mutex> lock(recorded().mutex);
    recorded().events.push_back({context, subcategory, type, subtype, value, 0, "", "", 0, fields});
    return true;
  }
  bool sendErrorEvent(const std::string& context, const std::string& subcategory, const std::string& subtype,
                      int32_t code, const std::string& errorType, const std::string& description, int32_t subCode,
                      const std::map<std::string, std::string>& fields) override {
    std::lock_guard<std::mutex> lock(recorded().mutex);
    recorded().events.push_back({context, subcategory, "error", subtype, "", code, errorType, description, subCode, fields});
    return true;
  }
  bool initialize(bool esd) override {
    std::lock_guard<std::mutex> lock(recorded().mutex);
    ++recorded().initializeCalls;
    recorded().initializeEsd = esd;
    return true;
  }
};

class RecordingVod : public VODWrapper {
 public:
  void sendServiceEvent(const std::string&, const std::string& event) override {
    std::lock_guard<std::mutex> lock(recorded().mutex);
    recorded().serviceEvents.push_back(event);
  }
};

class RecordingLud : public LUDManager {
 public:
  bool launchOLU(bool a, bool b, bool c, bool d) override {
    std::lock_guard<std::mutex> lock(recorded().mutex);
    recorded().launches.push_back(std::to_string(a) + std::to_string(b) + std::to_string(c) + std::to_string(d));
    return true;
  }
};

inline std::string testBinaryDir() {
  const char* dir = std::getenv("TEST_BINARY_DIR");
  return dir ? dir : "";
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A property list whose "ProductDetails" string holds value.
inline std::string productDetailsPlist(const std::string& value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>volume-name</key>\n\t<string>Lumora Installer</string>\n"
         "\t<key>ProductDetails</key>\n\t<string>" +
         value + "</string>\n</dict>\n</plist>\n";
}

// The start-up fixture: recording fakes, the stand-in tools, a bundle folder and helpers for
// disk images. The bundle override and the volume lister are put back after every test.
class StartupTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    recorded().clear();
    auto& factories = app::collaboratorFactories();
    factories.ingest = [] { return std::unique_ptr<Ingest>(new RecordingIngest); };
    factories.vodWrapper = [] { return std::unique_ptr<VODWrapper>(new RecordingVod); };
    factories.ludManager = [] { return std::unique_ptr<LUDManager>(new RecordingLud); };
    compat::Settings::instance().setToolsDir(testBinaryDir() + "/tools/bin");
    // A Mac release older than 10.12 would skip the volume search; the default is recent.
    bundle_ = scratch_.sub("dist/Lumora Installer.app");
    makeBundle(bundle_);
    app::setMainBundlePathForTesting(bundle_);
  }
  void TearDown() override {
    for (auto it = attached_.rbegin(); it != attached_.rend(); ++it) {
      int status = 0;
      std::string out;
      zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, {compat::paths::tool("hdiutil"), "detach", *it, "-quiet"}, out, status, toolEnv());
    }
    app::setMainBundlePathForTesting("");
    app::setVolumeListerForTesting(nullptr);
    AppTest::TearDown();
  }

  // Lays out "<path>/Contents/{MacOS,Resources}" with a configuration XML of these keys.
  void makeBundle(const std::string& path, const std::map<std::string, std::string>& config = {}) {
    fs::create_directories(path + "/Contents/MacOS");
    std::string xml = "<config>";
    for (const auto& [k, v] : config) xml += "<" + k + ">" + v + "</" + k + ">";
    xml += "</config>";
    writeText(path + "/Contents/Resources/config.xml", xml);
    writeText(path + "/Contents/Info.plist", "<plist version=\"1.0\"><dict></dict></plist>");
  }
  void setBundleConfig(const std::map<std::string, std::string>& config) { makeBundle(bundle_, config); }

  // Makes an image of the folder src with the disk-image stand-in; the property list is
  // plist when not empty. Returns the image path.
  std::string makeImage(const std::string& src, const std::string& image, const std::string& plist = "") {
    std::vector<std::string> argv{compat::paths::tool("hdiutil"), "create", "-srcfolder", src};
    if (!plist.empty()) {
      const std::string plistFile = image + ".plist";
      writeText(plistFile, plist);
      argv.insert(argv.end(), {"-plist", plistFile});
    }
    argv.push_back(image);
    fs::create_directories(fs::path(image).parent_path());
    int status = -1;
    std::string out;
    EXPECT_TRUE(zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, argv, out, status, toolEnv()));
    EXPECT_EQ(status, 0) << out;
    return image;
  }
  // Attaches the image under the root's Volumes folder; returns the mount point.
  std::string attach(const std::string& image, const std::string& name) {
    const std::string mountPoint = root_ + "/Volumes/" + name;
    int status = -1;
    std::string out;
    EXPECT_TRUE(zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, 
        {compat::paths::tool("hdiutil"), "attach", image, "-mountpoint", mountPoint, "-quiet"}, out, status,
        toolEnv()));
    EXPECT_EQ(status, 0) << out;
    attached_.push_back(mountPoint);
    return mountPoint;
  }
  // An image holding the current bundle, with the plist, attached as volume name; the main
  // bundle then is the copy on the volume. Returns the image path.
  std::string runFromImage(const std::string& imageName, const std::string& plist, const std::string& volume) {
    const std::string image = makeImage(scratch_.sub("dist"), scratch_.sub("images/" + imageName), plist);
    const std::string mountPoint = attach(image, volume);
    app::setMainBundlePathForTesting(mountPoint + "/Lumora Installer.app");
    return image;
  }

  // The disk-image tool keeps its table below the test's system root.
  std::vector<std::string> toolEnv() const { return {"COMPAT_SYSTEM_ROOT=" + root_}; }

  std::string bundle_;
  std::vector<std::string> attached_;
};

}  // namespace apptest
