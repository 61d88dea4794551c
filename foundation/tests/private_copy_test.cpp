// The private copies root checks and then uses, and the test of a place only root can change.
// Needs root (as CI runs) for the owners; uid 65534 plays the other user.
#include "foundation/files/private_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PrivateCopyTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners are set as root";
    char folder[] = "/tmp/pcT.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    top_ = folder;
    ::chmod(top_.c_str(), 0755);
  }
  void TearDown() override {
    if (!top_.empty()) fs::remove_all(top_);
  }
  std::string make(const std::string& relative, const std::string& text) {
    const std::string path = top_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  std::string top_;
};

TEST_F(PrivateCopyTest, OnlyRootsOwnChainCountsAsAPlaceOnlyRootChanges) {
  const std::string file = make("root/sub/file", "x");
  EXPECT_TRUE(zuvu::files::changeableOnlyByRoot(file));
  EXPECT_TRUE(zuvu::files::changeableOnlyByRoot(top_ + "/root/sub"));

  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string path;
  } cases[] = {
      {"another user's folder on the way", [&] { ::chown((top_ + "/root").c_str(), kOtherUser, 0); }, file},
      {"another user's file", [&] { ::chown(file.c_str(), kOtherUser, 0); }, file},
      {"a folder others may write", [&] { ::chmod((top_ + "/root/sub").c_str(), 0777); }, file},
      {"a group-writable file", [&] { ::chmod(file.c_str(), 0664); }, file},
      {"a link on the way", [&] { fs::create_directory_symlink(top_ + "/root", top_ + "/hop"); },
       top_ + "/hop/sub/file"},
      {"a relative path", [] {}, "root/sub/file"},
      {"a climb", [] {}, top_ + "/root/../root/sub/file"},
  };
  for (const Case& c : cases) {
    c.setUp();
    EXPECT_FALSE(zuvu::files::changeableOnlyByRoot(c.path)) << c.name;
    ::chown((top_ + "/root").c_str(), 0, 0);
    ::chown(file.c_str(), 0, 0);
    ::chmod((top_ + "/root/sub").c_str(), 0755);
    ::chmod(file.c_str(), 0644);
    fs::remove(top_ + "/hop");
  }
  EXPECT_TRUE(zuvu::files::changeableOnlyByRoot(file));

  // A sticky folder that everyone writes: root's entries in it count, another user's do not,
  // and the sticky folder itself does not.
  const std::string shared = top_ + "/shared";
  fs::create_directories(shared + "/roots");
  fs::create_directories(shared + "/theirs");
  ::chmod(shared.c_str(), 01777);
  ::chown((shared + "/theirs").c_str(), kOtherUser, 0);
  EXPECT_TRUE(zuvu::files::changeableOnlyByRoot(shared + "/roots"));
  EXPECT_FALSE(zuvu::files::changeableOnlyByRoot(shared + "/theirs"));
  EXPECT_FALSE(zuvu::files::changeableOnlyByRoot(shared));
}

TEST_F(PrivateCopyTest, CopiesTheFileAndItsSignatureIntoAFreshPrivateFolder) {
  const std::string item = make("user/item", "content");
  make("user/item.p7s", "signature");
  const std::string base = top_ + "/base";
  fs::create_directories(base);
  const std::string copy = zuvu::files::makePrivateCopy(item, base, ".p7s");
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(readAll(copy), "content");
  EXPECT_EQ(readAll(copy + ".p7s"), "signature");
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(copy).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  zuvu::files::removePrivateCopy(copy, ".p7s");
  EXPECT_FALSE(fs::exists(fs::path(copy).parent_path()));
}

// Nothing is written for what cannot be copied whole: a file mostly of holes, one over the
// bound, a FIFO (which would block), a folder, a missing file.
TEST_F(PrivateCopyTest, RefusesBeforeWritingWhatIsSparseOversizedOrNoFile) {
  const std::string base = top_ + "/base";
  fs::create_directories(base);
  const std::string sparse = make("user/sparse", "head");
  fs::resize_file(sparse, uintmax_t{2} << 30);
  const std::string fifo = top_ + "/user/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {sparse, fifo, top_ + "/user", top_ + "/user/missing"}) {
    EXPECT_EQ(zuvu::files::makePrivateCopy(path, base, ".p7s"), "") << path;
  }
  EXPECT_TRUE(fs::is_empty(base));

  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = 4096;
  st.st_blocks = 8;
  EXPECT_TRUE(zuvu::files::copyableFile(st));
  st.st_size = zuvu::files::kMaxPrivateCopyBytes + 1;
  st.st_blocks = st.st_size / 512 + 1;
  EXPECT_FALSE(zuvu::files::copyableFile(st));
}

}  // namespace
