#include "compat/keychain/keychain.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "compat/platform/bounded_wait.h"
#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "compat/platform/termination.h"
#include "compat/platform/tests/huge_reads.h"
#include "compat/platform/tests/planted_links.h"

namespace compat::keychain {
namespace {

namespace fs = std::filesystem;

// Wall time fixed at one instant; sleeping advances the steady clock at once.
class FixedClock : public compat::FakeClock {
 public:
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(900);
  }
};

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kcXXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ + "/home");
    fs::create_directories(dir_ + "/root");
    Settings::instance().setHomeRoot(dir_ + "/home");
    Settings::instance().setSystemRoot(dir_ + "/root");
    clearFaults();
  }
  void TearDown() override {
    clearFaults();
    Settings::instance().reset();
    fs::remove_all(dir_);
  }

  static ItemAttributes Attributes(const std::string& service, const std::string& account) {
    return ItemAttributes{service, account, "note", std::nullopt};
  }
  static int32_t Create(Domain domain, const std::string& service, const std::string& account,
                        const std::string& data) {
    Keychain keychain;
    const int32_t status = copyDomainDefault(domain, keychain);
    if (status != kSuccess) return status;
    return createItem(keychain, Attributes(service, account), data, Access{"label", {}});
  }
  static Match Find(const std::string& service, const std::string& account) {
    std::vector<Match> matches;
    EXPECT_EQ(copyMatching(Query{service, account, false}, matches), kSuccess);
    return matches.empty() ? Match{} : matches.front();
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
  }

  std::string dir_;
  FixedClock clock_;
  ScopedClock scopedClock_{&clock_};
};

TEST_F(KeychainTest, ItemsAreSealedPrivateAndCarryWholeSecondDates) {
  ASSERT_EQ(Create(kUserDomain, "Svc", "Acct", "secret-value-123"), kSuccess);
  const Match match = Find("Svc", "Acct");
  EXPECT_EQ(match.data, "secret-value-123");
  EXPECT_EQ(match.attributes.type, "note");
  EXPECT_EQ(match.attributes.modificationSeconds, 1700000000);
  EXPECT_EQ(match.ref.domain, kUserDomain);

  const std::string folder = dir_ + "/home/Library/Keychains";
  EXPECT_EQ(storePath(kUserDomain), folder + "/login.keychain-db");
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(storePath(kUserDomain)), 0600u);
  EXPECT_EQ(ModeOf(keyPath(kUserDomain)), 0600u);
  const std::string sealed = ReadFile(storePath(kUserDomain));
  EXPECT_EQ(sealed.find("secret-value-123"), std::string::npos);
  EXPECT_EQ(sealed.find("Acct"), std::string::npos);

  ItemAttributes attributes;
  EXPECT_EQ(copyAttributes(match.ref, attributes), kSuccess);
  EXPECT_EQ(attributes.account, "Acct");
}

TEST_F(KeychainTest, CreateModifyAndDeleteFollowThePlatformStatuses) {
  ASSERT_EQ(Create(kUserDomain, "Svc", "Acct", "one"), kSuccess);
  EXPECT_EQ(Create(kUserDomain, "Svc", "Acct", "two"), kDuplicateItem);
  ASSERT_EQ(Create(kUserDomain, "Svc", "Other", "x"), kSuccess);

  const Match match = Find("Svc", "Acct");
  clock_.advance(std::chrono::seconds(5));  // the wall clock stays; only intervals move
  EXPECT_EQ(modifyItem(match.ref, Attributes("Svc", "Acct"), "three"), kSuccess);
  EXPECT_EQ(Find("Svc", "Acct").data, "three");
  EXPECT_EQ(modifyItem(match.ref, Attributes("Svc", "Other"), "clash"), kDuplicateItem);

  EXPECT_EQ(deleteMatching("Svc", "Acct"), kSuccess);
  EXPECT_EQ(deleteMatching("Svc", "Acct"), kItemNotFound);
  std::vector<Match> matches;
  EXPECT_EQ(copyMatching(Query{"Svc", "Acct", false}, matches), kItemNotFound);
  EXPECT_EQ(modifyItem(match.ref, Attributes("Svc", "Acct"), "gone"), kInvalidItemRef);
  EXPECT_EQ(Find("Svc", "Other").data, "x");
}

TEST_F(KeychainTest, TheSearchListCoversBothDomains) {
  ASSERT_EQ(Create(kSystemDomain, "Machine Svc", "Acct", "m"), kSuccess);
  ASSERT_EQ(Create(kUserDomain, "User Svc", "Acct", "u"), kSuccess);
  EXPECT_EQ(fs::path(storePath(kSystemDomain)).parent_path(), fs::path(dir_ + "/root/Library/Keychains"));
  EXPECT_EQ(Find("Machine Svc", "Acct").ref.domain, kSystemDomain);

  std::vector<Match> matches;
  ASSERT_EQ(copyMatching(Query{std::nullopt, "Acct", true}, matches), kSuccess);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].attributes.service, "User Svc");
  EXPECT_EQ(matches[1].attributes.service, "Machine Svc");
  EXPECT_EQ(deleteMatching("Machine Svc", "Acct"), kSuccess);
}

TEST_F(KeychainTest, InjectedFaultsAnswerOnceAfterTheirDelay) {
  ASSERT_EQ(Create(kUserDomain, "Svc", "Acct", "v"), kSuccess);
  injectFault(Call::kCopyMatching, kAuthFailed, std::chrono::milliseconds(600));
  const auto before = compat::steadyNow();
  std::vector<Match> matches;
  EXPECT_EQ(copyMatching(Query{"Svc", "Acct", false}, matches), kAuthFailed);
  EXPECT_EQ(compat::steadyNow() - before, std::chrono::milliseconds(600));
  EXPECT_EQ(copyMatching(Query{"Svc", "Acct", false}, matches), kSuccess);

  injectFault(Call::kCreate, kDiskFull);
  EXPECT_EQ(Create(kUserDomain, "Svc", "New", "v"), kDiskFull);
  EXPECT_EQ(copyMatching(Query{"Svc", "New", false}, matches), kItemNotFound);
}

TEST_F(KeychainTest, AccessObjectsAreRecordsKeptWithTheItem) {
  Access access;
  ASSERT_EQ(accessCreate("Stored sign-in data", access), kSuccess);
  size_t count = 0;
  ASSERT_EQ(copyAclList(access, count), kSuccess);
  ASSERT_EQ(count, 1u);
  AclEntry entry;
  ASSERT_EQ(aclCopyContents(access, 0, entry), kSuccess);
  EXPECT_EQ(entry.applications, std::vector<std::string>{});  // the owner only
  entry.promptSelector = 0x40;
  ASSERT_EQ(aclSetContents(access, 0, entry), kSuccess);
  EXPECT_EQ(aclCopyContents(access, 1, entry), kParam);

  Keychain keychain;
  ASSERT_EQ(copyDomainDefault(kUserDomain, keychain), kSuccess);
  ASSERT_EQ(createItem(keychain, Attributes("Svc", "Acct"), "v", access), kSuccess);
  Access copy;
  ASSERT_EQ(itemCopyAccess(Find("Svc", "Acct").ref, copy), kSuccess);
  EXPECT_EQ(copy.label, "Stored sign-in data");
  ASSERT_EQ(copy.entries.size(), 1u);
  EXPECT_EQ(copy.entries[0].promptSelector, 0x40);
}

TEST_F(KeychainTest, UnsafeOrUnreadableStoresAreRefusedAndNeverReplaced) {
  ASSERT_EQ(Create(kUserDomain, "Svc", "Acct", "v"), kSuccess);
  const std::string sealed = ReadFile(storePath(kUserDomain));

  // Without its key the store cannot be read, and a write does not start it over.
  fs::rename(keyPath(kUserDomain), keyPath(kUserDomain) + ".away");
  std::vector<Match> matches;
  EXPECT_EQ(copyMatching(Query{"Svc", "Acct", false}, matches), kItemNotFound);
  EXPECT_EQ(Create(kUserDomain, "Svc", "New", "v"), kNoDefaultKeychain);
  EXPECT_EQ(ReadFile(storePath(kUserDomain)), sealed);
  fs::rename(keyPath(kUserDomain) + ".away", keyPath(kUserDomain));

  // A damaged store is refused the same way.
  std::ofstream(storePath(kUserDomain), std::ios::binary | std::ios::trunc) << sealed.substr(0, sealed.size() - 1);
  Keychain keychain;
  EXPECT_EQ(copyDomainDefault(kUserDomain, keychain), kNoDefaultKeychain);

  // A store folder that is a link leads nowhere.
  fs::remove_all(dir_ + "/home/Library/Keychains");
  fs::create_directories(dir_ + "/elsewhere");
  fs::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/home/Library/Keychains");
  EXPECT_EQ(copyDomainDefault(kUserDomain, keychain), kNoDefaultKeychain);
  EXPECT_TRUE(fs::is_empty(dir_ + "/elsewhere"));
}

// A root process keeps the console user's keychain as that user: the folder and every file of
// the store are the user's, and a link the user plants at the lock, the store or the key (or in
// place of the folder) is never followed to a root-only file.
TEST_F(KeychainTest, InTheUsersHomeRootKeepsTheStoreAsTheUserAndFollowsNoLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string home = dir_ + "/home";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(test::makeOtherUsersHome(home));
  test::RootOnlyPlace place(dir_ + "/rootonly");
  ASSERT_TRUE(place.ok());
  const std::string folder = home + "/Library/Keychains";

  ASSERT_EQ(Create(kUserDomain, "Svc", "Acct", "v"), kSuccess);
  EXPECT_EQ(test::notTheUsers(home, true), std::vector<std::string>{});
  EXPECT_EQ(Find("Svc", "Acct").data, "v");
  const std::string names[] = {"login.keychain-db.lock", "login.keychain-db", "login.keychain-db.key"};
  for (const std::string& name : names) {
    for (const test::Plant plant : test::kPlants) {
      SCOPED_TRACE(name + ": " + test::nameOf(plant));
      fs::remove_all(home + "/Library");
      ASSERT_TRUE(test::asOtherUser([&] { return fs::create_directories(folder) && ::chmod(folder.c_str(), 0700) == 0; }));
      ASSERT_FALSE(test::plantFor(plant, folder, name, place).empty());
      EXPECT_NE(Create(kUserDomain, "Svc", "Other", "v"), kSuccess);
      EXPECT_TRUE(place.untouched());
    }
  }
}

// A store or key the user made huge (past 4 GiB, a hole that costs nothing) is refused unread as
// no store of ours, and never replaced: a root process reads the user's store whole only within
// a bound. Under a cap on the address space, so that a broken bound fails at once instead of
// taking the gigabytes.
TEST_F(KeychainTest, AStoreTheUserMadeHugeIsRefusedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string home = dir_ + "/home";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(test::makeOtherUsersHome(home));
  for (const bool key : {false, true}) {
    SCOPED_TRACE(key ? "the key" : "the store");
    fs::remove_all(home + "/Library");
    ASSERT_EQ(Create(kUserDomain, "Svc", "Acct", "v"), kSuccess);
    const std::string path = key ? keyPath(kUserDomain) : storePath(kUserDomain);
    ASSERT_TRUE(test::asOtherUser([&] { return ::unlink(path.c_str()) == 0; }));
    ASSERT_TRUE(test::plantSparseFile(path, test::kHugeFileSize));
    const test::ReadWatch watch(path);
    ASSERT_TRUE(watch.watching());
    {
      const test::AddressSpaceCap cap;
      ASSERT_TRUE(cap.set());
      Keychain keychain;
      EXPECT_EQ(copyDomainDefault(kUserDomain, keychain), kNoDefaultKeychain);
      EXPECT_NE(Create(kUserDomain, "Svc", "Other", "v"), kSuccess);
    }
    EXPECT_FALSE(watch.read());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, test::kHugeFileSize);
  }
}

// Two writers take turns at the store's lock and neither loses the other's items. The wait for
// the lock is bounded on the real clock here; a change it refused (kIO, nothing written) is
// (or its default store, kNoDefaultKeychain) is asked again, so a slow machine makes the test slower, never wrong.
TEST_F(KeychainTest, WritersInTwoProcessesLoseNothing) {
  constexpr int kItems = 15;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    if (children[c] == 0) {
      compat::setClock(nullptr);
      bool ok = true;
      for (int i = 0; i < kItems; ++i) {
        int32_t status = kIO;
        for (int attempt = 0; attempt < 1000 && (status == kIO || status == kNoDefaultKeychain); ++attempt) {
          status = Create(kUserDomain, "Svc", "p" + std::to_string(c) + "-" + std::to_string(i), "v");
        }
        ok = ok && status == kSuccess;
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<Match> matches;
  ASSERT_EQ(copyMatching(Query{"Svc", std::nullopt, true}, matches), kSuccess);
  EXPECT_EQ(matches.size(), 2u * kItems);
}

// The user whose home holds the user's store (uid 65534) holds its lock for ever: a root call
// waits for it at most the bound on the test's clock, and not at all once a termination signal
// was recorded; a read goes on without the lock and a change answers kIO, writing nothing (the
// search list's read covers the system store too, whose lock is free). The
// holder lets go after 30 s of real time, so a wait without a bound fails here instead of hanging.
TEST_F(KeychainTest, ALockTheUserHoldsIsWaitedForWithinTheBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string home = dir_ + "/home";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(test::makeOtherUsersHome(home));
  ASSERT_EQ(Create(kUserDomain, "Svc", "Acct", "v"), kSuccess);
  Keychain keychain;
  ASSERT_EQ(copyDomainDefault(kUserDomain, keychain), kSuccess);
  const std::string store = ReadFile(storePath(kUserDomain));

  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string lock = storePath(kUserDomain) + ".lock";
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(held[0]);
    ::close(release[1]);
    const bool taken = ::setgroups(0, nullptr) == 0 && ::setgid(test::kOtherGid) == 0 &&
                       ::setuid(test::kOtherUid) == 0 && [&] {
                         const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
                         return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
                       }();
    const char word = taken ? 'y' : 'n';
    (void)!::write(held[1], &word, 1);
    pollfd until{release[0], POLLIN, 0};
    ::poll(&until, 1, 30000);
    ::_exit(0);
  }
  ::close(held[1]);
  ::close(release[0]);
  char word = 0;
  ASSERT_EQ(::read(held[0], &word, 1), 1);
  EXPECT_EQ(word, 'y');

  struct Case {
    const char* what;
    bool terminating;
    std::chrono::milliseconds waited;
  };
  const Case cases[] = {
      {"held", false, compat::kLockWaitSlice * compat::kLockWaitSlices},
      {"held, the process ending", true, std::chrono::milliseconds::zero()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    compat::termination::resetForTesting();
    if (c.terminating) compat::termination::record(SIGTERM);
    for (const bool change : {false, true}) {
      SCOPED_TRACE(change ? "a change" : "a read");
      const auto before = clock_.now();
      if (change) {
        EXPECT_EQ(createItem(keychain, Attributes("Svc", "Other"), "w", Access{"label", {}}), kIO);
      } else {
        EXPECT_EQ(Find("Svc", "Acct").data, "v");
      }
      EXPECT_EQ(clock_.now() - before, c.waited);
    }
    EXPECT_TRUE(ReadFile(storePath(kUserDomain)) == store) << "the store was changed";
  }
  compat::termination::resetForTesting();
  ::close(release[1]);
  ::close(held[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  // Free again: the change is made.
  EXPECT_EQ(Create(kUserDomain, "Svc", "Other", "w"), kSuccess);
}

}  // namespace
}  // namespace compat::keychain
