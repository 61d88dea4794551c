/*
 * Tests DiskImageUtils::mountDMG and unmountDMG with the system root and tools folder of the
 * process-wide compat::Settings pointed at scratch folders, and Settings reset after each test.
 * One test builds a real image with the built hdiutil tool and attaches it. It then attaches the
 * same image again under a differently spelled path and expects the existing mount point back.
 * Another checks that an unreadable image fails. A table-driven test swaps in a shell script whose
 * attach always fails and whose info prints chosen text, so each listing of attached images is
 * parsed in turn.
 */
#include "foundation/files/disk_image.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "compat/platform/settings.h"
#include "foundation/log/log_levels.h"
#include "foundation/process/spawn.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Built tools live below TEST_BINARY_DIR when it is set, otherwise below the current directory.
std::string builtTools() {
  const char* dir = std::getenv("TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tools/bin";
}

class DiskImageTest : public ::testing::Test {
 protected:
  // Settings is a singleton, so every test redirects it before any call and TearDown resets it;
  // without the reset, later tests would inherit these folders.
  void SetUp() override {
    compat::Settings::instance().setSystemRoot(root.path());
    compat::Settings::instance().setToolsDir(builtTools());
  }
  void TearDown() override { compat::Settings::instance().reset(); }

  // Packs a folder holding one file into an image by running hdiutil create as root. EXPECT is
  // used instead of ASSERT because gtest's ASSERT macros can only be used in functions returning
  // void.
  std::string makeImage() {
    work.write("src/Payload.pkg", "package bytes");
    const std::string image = work.sub("assets/Payload.dmg");
    fs::create_directories(work.sub("assets"));
    int status = -1;
    EXPECT_TRUE(zuvu::proc::spawnAndWait(zuvu::proc::RunAs::kRoot, 
        {builtTools() + "/hdiutil", "create", "-srcfolder", work.sub("src"), image}, status));
    EXPECT_EQ(status, 0);
    return image;
  }

  // Installs a stand-in tool whose attach always fails and whose info prints text.
  void fakeToolPrinting(const std::string& text) {
    // The script prints the file and exits 0 when its first argument is info, and exits 1 for
    // anything else, so every attach fails and mountDMG has to fall back to the listing.
    const std::string out = work.write("info.txt", text);
    const std::string script = work.write(
        "faketools/hdiutil", "#!/bin/sh\nif [ \"$1\" = info ]; then cat \"" + out + "\"; exit 0; fi\nexit 1\n");
    // owner_all replaces the mode with owner read, write and execute, which makes the script
    // runnable.
    fs::permissions(script, fs::perms::owner_all);
    // From here on, calls find the script instead of the built tool.
    compat::Settings::instance().setToolsDir(work.sub("faketools"));
  }

  // root is the system root; work holds the source folder, images, mount points and the script.
  ScratchDir root, work;
};

TEST_F(DiskImageTest, AttachHereThenFindItAttachedElsewhere) {
  const std::string image = makeImage();
  const std::string mp = work.sub("mnt/first");
  std::string at;
  bool here = false;
  // here comes back true when this call did the attaching itself.
  ASSERT_TRUE(DiskImageUtils::mountDMG(image, mp, at, true, here));
  EXPECT_EQ(at, mp);
  EXPECT_TRUE(here);
  EXPECT_TRUE(fs::exists(mp + "/Payload.pkg"));

  LogCapture log;
  // Named differently, it is still the same image.
  const std::string sameImage = work.path() + "/assets/../assets/./Payload.dmg";
  // The second attach fails because the image is already attached. mountDMG logs the note at error
  // level, finds the first mount point in the listing and returns it with here set to false.
  ASSERT_TRUE(DiskImageUtils::mountDMG(sameImage, work.sub("mnt/second"), at, true, here));
  EXPECT_EQ(at, mp);
  EXPECT_FALSE(here);
  EXPECT_TRUE(log.contains("NOTE Failed to mount the package dmg. checking if already mounted...",
                           zuvu::LOG_LEVEL_ERROR));

  EXPECT_TRUE(DiskImageUtils::unmountDMG(mp));
  EXPECT_FALSE(fs::exists(mp + "/Payload.pkg"));
  // Nothing is mounted at mp any more, so a second unmount fails and is logged.
  EXPECT_FALSE(DiskImageUtils::unmountDMG(mp));
  EXPECT_TRUE(log.contains("Error Failed to unmount", zuvu::LOG_LEVEL_ERROR));
}

TEST_F(DiskImageTest, ImageThatCannotBeAttachedLeavesAttachedAtEmpty) {
  // 4096 bytes of 'x' are not an image, so the attach fails and there is no listing entry to fall
  // back to.
  const std::string bad = work.write("bad.dmg", std::string(4096, 'x'));
  std::string at = "stale";
  bool here = true;
  EXPECT_FALSE(DiskImageUtils::mountDMG(bad, work.sub("mnt"), at, true, here));
  EXPECT_TRUE(at.empty());
  EXPECT_TRUE(here);  // untouched on failure
}

TEST_F(DiskImageTest, UnusableListsOfAttachedImagesGiveFalse) {
  const std::string image = "/images/a.dmg";
  const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string at;
  } cases[] = {
      {"not-xml", "hdiutil: info failed", false, ""},
      {"root-array", head + "<array/></plist>", false, ""},
      {"images-not-array", head + "<dict><key>images</key><string>x</string></dict></plist>", false, ""},
      {"entities-not-array",
       head + "<dict><key>images</key><array><dict><key>image-path</key><string>/images/a.dmg</string>"
              "<key>system-entities</key><string/></dict></array></dict></plist>",
       false, ""},
      {"first-with-mount-point",
       head + "<dict><key>images</key><array>"
              "<string>noise</string>"
              "<dict><key>image-path</key><string>/images/b.dmg</string><key>system-entities</key><array><dict>"
              "<key>mount-point</key><string>/wrong</string></dict></array></dict>"
              "<dict><key>image-path</key><string>/images//a.dmg/</string><key>system-entities</key><array>"
              "<dict><key>dev-entry</key><string>/dev/disk3</string></dict>"
              "<dict><key>dev-entry</key><string>/dev/disk3s1</string><key>mount-point</key>"
              "<string>/Volumes/A</string></dict></array></dict></array></dict></plist>",
       true, "/Volumes/A"},
      {"no-match", head + "<dict><key>images</key><array/></dict></plist>", false, ""},
  };
  // The cases are: a listing that is not XML; a root that is not a dictionary; images that is not
  // an array; system-entities that is not an array. In "first-with-mount-point" the string entry
  // is skipped and b.dmg does not match. "/images//a.dmg/" matches "/images/a.dmg" once the
  // doubled and trailing slashes are normalised. Within it, the entity with only a dev-entry is
  // passed over for the first one that has a mount-point. An empty images array matches nothing.
  for (const auto& c : cases) {
    fakeToolPrinting(c.text);
    std::string at = "stale";
    bool here = true;
    // "/mnt/x" is never created, because the script makes every attach fail.
    EXPECT_EQ(DiskImageUtils::mountDMG(image, "/mnt/x", at, true, here), c.ok) << c.name;
    EXPECT_EQ(at, c.at) << c.name;
    // here is cleared only when the lookup succeeds; on failure it stays true, as set above.
    EXPECT_EQ(here, !c.ok) << c.name;
  }
}

}  // namespace
