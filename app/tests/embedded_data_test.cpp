/*
 * Tests how embedded parameters are found. A text scan picks the first string value after the
 * product-details key. A reader follows a disk image's 512-byte trailer to its property list. The
 * application context locates its own attached image and decodes the base64 value stored there.
 * The image tests build files with craftImage in a scratch folder, while the context tests stage
 * mounted volumes under root_ through StartupTest's runFromImage, attach and volume-lister hooks,
 * each on a fresh context from makeContext.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "app/config/embedded_params.h"
#include "app/tests/preinit_test_support.h"
#include "foundation/strings/base64.h"

namespace {

using namespace apptest;

// The text's raw bytes go to the encoder, and its length is passed as the int32_t the encoder
// takes.
std::string base64(const std::string& text) {
  std::string out;
  utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int32_t>(text.size()), out);
  return out;
}

// An image file of body bytes followed by a trailer that points at (offset, length).
std::string craftImage(const std::string& path, const std::string& body, uint64_t offset, uint64_t length) {
  // Only the four-byte tag at the start and the two fields below are set, so every other trailer
  // byte reads as zero.
  std::string trailer(512, '\0');
  trailer.replace(0, 4, "koly");
  // Writes offset and length as big-endian 64-bit values at bytes 216 and 224. i = 0 takes the top
  // byte (shift 56) and i = 7 the lowest, so offset 12 leaves bytes 216 to 222 zero and sets byte
  // 223 to 12.
  for (int i = 0; i < 8; ++i) {
    trailer[216 + i] = static_cast<char>((offset >> (56 - 8 * i)) & 0xff);
    trailer[224 + i] = static_cast<char>((length >> (56 - 8 * i)) & 0xff);
  }
  // The trailer ends the file, so offsets count from the first byte of body.
  writeText(path, body + trailer);
  return path;
}

TEST(ProductDetailsTest, FindsTheFirstValueAfterTheFirstKey) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
    std::string value;
  };
  // The key is 25 bytes long, which is why the last case uses a shorter text.
  const std::string key = "<key>ProductDetails</key>";
  const Case cases[] = {
      {"plain", "<dict>" + key + "<string>QUJD</string></dict>", true, "QUJD"},
      {"first key wins", key + "<string>b25l</string>" + key + "<string>dHdv</string>", true, "b25l"},
      {"string before the key is ignored", "<string>bm8=</string>" + key + "<string>eWVz</string>", true, "eWVz"},
      {"empty value", key + "<string></string>", true, ""},
      {"no key", "<dict><key>Other</key><string>QUJD</string></dict>", false, ""},
      {"no string after the key", "<string>QUJD</string>" + key + "<integer>1</integer>", false, ""},
      {"no closing tag", key + "<string>QUJD", false, ""},
      {"shorter than 25 bytes", "<string>x</string>", false, ""},
  };
  // The value is compared only for cases that expect a match, since a miss leaves it unspecified
  // here.
  for (const Case& c : cases) {
    std::string value;
    EXPECT_EQ(embedded_params::findProductDetails(c.text, value), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.name;
    }
  }
}

class ImageTrailerTest : public ::testing::Test {
 protected:
  ScratchDir scratch_;
};

TEST_F(ImageTrailerTest, ReadsThePropertyListTheTrailerLocatesUpToItsFirstNul) {
  const std::string plist = productDetailsPlist("QUJD");
  // The property list starts after 12 bytes of volume data and is followed by a NUL and four more
  // bytes. The located length covers those 5 extra bytes, so only stopping at the NUL returns
  // exactly plist.
  const std::string body = "volume-bytes" + plist + std::string("\0tail", 5);
  const std::string image = craftImage(scratch_.sub("a.dmg"), body, 12, plist.size() + 5);
  std::string read;
  int error = 0;
  ASSERT_EQ(embedded_params::readImagePropertyList(image, read, error), embedded_params::PlistRead::kRead);
  EXPECT_EQ(read, plist);
}

TEST_F(ImageTrailerTest, BadTrailersAndMissingFilesFailCleanly) {
  const std::string body(100, 'x');
  struct Case {
    const char* name;
    std::string path;
    embedded_params::PlistRead expected;
  };
  const uint64_t size = body.size() + 512;
  // size is the whole crafted file: 100 body bytes plus the 512-byte trailer. So offset size + 1
  // starts past the end, and offset 10 with length size runs past it. Offset 10 plus ~0 - 5
  // overflows 64 bits, and the test still expects kMalformed. A 300-byte file is shorter than any
  // trailer. A folder also counts as malformed, and only the missing path gives kOpenFailed.
  const Case cases[] = {
      {"truncated file", (writeText(scratch_.sub("short.dmg"), std::string(300, 'x')), scratch_.sub("short.dmg")),
       embedded_params::PlistRead::kMalformed},
      {"offset past the end", craftImage(scratch_.sub("far.dmg"), body, size + 1, 1),
       embedded_params::PlistRead::kMalformed},
      {"length past the end", craftImage(scratch_.sub("long.dmg"), body, 10, size),
       embedded_params::PlistRead::kMalformed},
      {"length that wraps", craftImage(scratch_.sub("wrap.dmg"), body, 10, ~uint64_t{0} - 5),
       embedded_params::PlistRead::kMalformed},
      {"a folder", (std::filesystem::create_directories(scratch_.sub("dir.dmg")), scratch_.sub("dir.dmg")),
       embedded_params::PlistRead::kMalformed},
      {"missing file", scratch_.sub("none.dmg"), embedded_params::PlistRead::kOpenFailed},
  };
  for (const Case& c : cases) {
    // Every failure must clear the out-parameter, so it starts as "stale".
    std::string read = "stale";
    int error = 0;
    EXPECT_EQ(embedded_params::readImagePropertyList(c.path, read, error), c.expected) << c.name;
    EXPECT_TRUE(read.empty()) << c.name;
  }
  // The failed open's errno comes back through error, ENOENT for the missing path.
  std::string read;
  int error = 0;
  embedded_params::readImagePropertyList(scratch_.sub("none.dmg"), read, error);
  EXPECT_EQ(error, ENOENT);
}

TEST_F(ImageTrailerTest, AReadOnlyImageIsReadAndLeftUnchanged) {
  const std::string plist = productDetailsPlist("QUJD");
  // The property list starts at offset 0 and its length holds no NUL, so the whole range is
  // returned.
  const std::string image = craftImage(scratch_.sub("ro.dmg"), plist, 0, plist.size());
  // A read-only file checks that the reader opens without write access, and unchanged modification
  // times, down to nanoseconds, show it wrote nothing.
  ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
  struct stat before {};
  ::stat(image.c_str(), &before);
  std::string read;
  int error = 0;
  EXPECT_EQ(embedded_params::readImagePropertyList(image, read, error), embedded_params::PlistRead::kRead);
  EXPECT_EQ(read, plist);
  struct stat after {};
  ::stat(image.c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

class EmbeddedDataTest : public StartupTest {};

TEST_F(EmbeddedDataTest, RunningFromAnAttachedImageDecodesItsContextParameters) {
  // readEmbeddedData returns the decoded value, so the plist carries base64(json) and the check
  // compares against json itself.
  const std::string json = R"({"sapcode":"KQRT","environment":"stage"})";
  ApplicationContext* context = makeContext();
  // The image is attached as a volume under root_/Volumes with the given name, and the context
  // stores both the image path and that mount path.
  const std::string image = runFromImage("Lumora_Installer.dmg", productDetailsPlist(base64(json)), "Lumora Installer");
  std::string text;
  ASSERT_TRUE(context->readEmbeddedData(text));
  EXPECT_EQ(text, json);
  EXPECT_EQ(context->installerDmgPath, image);
  EXPECT_EQ(context->mountedVolumePath, root_ + "/Volumes/Lumora Installer");
}

TEST_F(EmbeddedDataTest, AnEmptyValueDoesNotDecode) {
  ApplicationContext* context = makeContext();
  runFromImage("empty.dmg", productDetailsPlist(""), "Empty");
  // With the key present but empty, the raw lookup succeeds with an empty value, yet the decoding
  // read fails.
  std::string value = "stale", text;
  EXPECT_TRUE(context->readEmbeddedDataFromDmg(value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(context->readEmbeddedData(text));
}

TEST_F(EmbeddedDataTest, AnImageWithoutTheKeyHasNoEmbeddedData) {
  ApplicationContext* context = makeContext();
  // Without the key the lookup fails, but the image path was still found and kept.
  const std::string image = runFromImage("nokey.dmg", "", "NoKey");
  std::string value;
  EXPECT_FALSE(context->readEmbeddedDataFromDmg(value));
  EXPECT_EQ(context->installerDmgPath, image);
}

TEST_F(EmbeddedDataTest, TheImageMountedAtTheInstallersVolumeIsChosen) {
  ApplicationContext* context = makeContext();
  // Another image is attached first, under a name the volume list puts first.
  const std::string other = scratch_.sub("other");
  writeText(other + "/readme.txt", "other");
  // This volume is attached first and named to sort first, so picking it would show the choice
  // followed list order instead of the installer's own volume.
  attach(makeImage(other, scratch_.sub("images/other.dmg")), "A Other");
  const std::string image = runFromImage("mine.dmg", productDetailsPlist(base64("{}")), "B Mine");
  std::string imagePath, mountPath;
  ASSERT_TRUE(context->getSelfDmgPath("", imagePath, mountPath));
  EXPECT_EQ(imagePath, image);
  EXPECT_EQ(mountPath, root_ + "/Volumes/B Mine");
}

TEST_F(EmbeddedDataTest, TheChildFindsTheVolumeThroughItsSourcePath) {
  ApplicationContext* context = makeContext();
  const std::string image = runFromImage("src.dmg", productDetailsPlist(base64("{}")), "Source");
  // The child runs from a copy elsewhere; the bundle of the same name lies in the source folder.
  app::setMainBundlePathForTesting(bundle_);
  const std::string source = "--sourcePath=" + root_ + "/Volumes/Source";
  const char* argv[] = {"installer", "--pipename=p", source.c_str()};
  context->commandLine.parse(3, argv);
  context->childProcess = true;
  std::string value;
  EXPECT_TRUE(context->readEmbeddedDataFromDmg(value));
  EXPECT_EQ(context->installerDmgPath, image);
}

TEST_F(EmbeddedDataTest, AVolumeThatIsNotRemovableEndsTheSearch) {
  ApplicationContext* context = makeContext();
  runFromImage("fixed.dmg", productDetailsPlist(base64("{}")), "Fixed");
  // The same mount is listed twice, first as not removable. The search stops at that first entry
  // and fails although a removable match follows, and the out-path preset to "stale" is cleared.
  app::setVolumeListerForTesting([this] {
    return std::vector<app::MountedVolume>{{root_ + "/Volumes/Fixed", false}, {root_ + "/Volumes/Fixed", true}};
  });
  std::string imagePath = "stale", mountPath;
  EXPECT_FALSE(context->getSelfDmgPath("", imagePath, mountPath));
  EXPECT_EQ(imagePath, "");
}

TEST_F(EmbeddedDataTest, OutsideTheVolumesFolderAnOldSystemDoesNotLookAtVolumes) {
  ApplicationContext* context = makeContext();
  // Counts how often the volume list is asked for.
  std::atomic<int> listed{0};
  app::setVolumeListerForTesting([&listed] {
    ++listed;
    return std::vector<app::MountedVolume>{};
  });
  auto& facts = compat::Settings::instance().mutableFacts();
  // No image is staged, so the executable is outside the Volumes folder. On 10.11 the lookup fails
  // without listing volumes, and on 10.12 it lists them once.
  facts.osMajor = 10;
  facts.osMinor = 11;
  std::string imagePath, mountPath;
  EXPECT_FALSE(context->getSelfDmgPath("", imagePath, mountPath));
  EXPECT_EQ(listed, 0);

  facts.osMinor = 12;
  EXPECT_FALSE(context->getSelfDmgPath("", imagePath, mountPath));
  EXPECT_EQ(listed, 1);
}

}  // namespace
