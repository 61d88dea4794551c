/*
 * Tests FileUtils folder lookups, path-text helpers, file and folder operations, listings, bundle
 * lookups and SwitchToLoginUser. The fixture makes a fresh temporary folder with root and home
 * below it. It points the process-wide compat::Settings system root, home root, tools folder and
 * console user at them, using the test's own user with its home moved to the temporary one. After
 * each test it resets Settings and removes the folder, so every computed path lands below the
 * temporary folder. RootSideFoldersTest runs only as root and adds another user's home, to check
 * that links or files that user plants are never followed. One test re-runs this binary under a
 * chosen argv[0] to see how the running program's path is resolved.
 */
#include "foundation/files/file_utils.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <unistd.h>

#include "compat/platform/folder_names.h"
#include "compat/platform/settings.h"
#include "compat/platform/termination.h"
#include "compat/platform/tests/huge_reads.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/files/switch_to_login_user.h"
#include "foundation/log/log_levels.h"
#include "foundation/process/spawn.h"
#include "foundation/tests/support/log_capture.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parent folders are created first, and binary mode writes the bytes exactly as given, including
// NUL and high bytes.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// lstat reports a link's own mode, not its target's. The mask keeps the permission, setuid, setgid
// and sticky bits, so 0100755 gives 0755.
int modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

// The folder the build puts the stand-in tools in.
std::string builtToolsDir() {
  // TEST_BINARY_DIR wins only when it is set and non-empty.
  if (const char* dir = std::getenv("TEST_BINARY_DIR"); dir && *dir) return std::string(dir) + "/tools/bin";
  // Run by hand: the test binary lives in <build>/foundation.
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "bin").string();
}

// The plist names the identifier, executable and short version, and sets LSUIElement to true,
// which the bundle tests expect back as the text "true".
std::string infoPlist(const std::string& identifier, const std::string& executable, const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>" + identifier + "</string>\n"
         "  <key>CFBundleExecutable</key>\n  <string>" + executable + "</string>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>" + version + "</string>\n"
         "  <key>LSUIElement</key>\n  <true/>\n"
         "</dict>\n</plist>\n";
}

// A bundle "<folder>/<name>.app" with Info.plist and its executable.
std::string makeBundle(const std::string& folder, const std::string& name, const std::string& identifier,
                       const std::string& version = "1.2.3") {
  // The bundle is laid out as Contents/Info.plist plus Contents/MacOS/<name>, and the plist names
  // the executable after the bundle.
  const std::string bundle = folder + "/" + name + ".app";
  writeText(bundle + "/Contents/Info.plist", infoPlist(identifier, name, version));
  // The executable is a shell script made runnable, so lookups that test for an existing file find
  // it.
  writeText(bundle + "/Contents/MacOS/" + name, "#!/bin/sh\n");
  ::chmod((bundle + "/Contents/MacOS/" + name).c_str(), 0755);
  return bundle;
}

class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer; a
    // null result stops the setup.
    std::string tmpl = (std::filesystem::temp_directory_path() / "file_utils_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    home_ = base_ + "/home";
    fs::create_directories(root_);
    fs::create_directories(home_);
    // Settings is shared by the whole process, so TearDown must reset it.
    auto& s = compat::Settings::instance();
    s.setSystemRoot(root_);
    s.setHomeRoot(home_);
    s.setToolsDir(builtToolsDir());
    // The test's own user at the console, living in the temporary home.
    auto self = compat::lookupUser(geteuid());
    ASSERT_TRUE(self.has_value());
    self->home = home_;
    s.setConsoleUser(self);
  }
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  void TearDown() override {
    compat::Settings::instance().reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // Joins a relative name below the temporary folder.
  std::string path(const std::string& rel) const { return base_ + "/" + rel; }

  std::string base_, root_, home_;
};

// ---- Folder types ----

TEST_F(FileUtilsTest, FolderTypesResolveBelowTheTemporaryRoots) {
  const std::string as = root_ + "/Library/Application Support";
  const std::string uas = home_ + "/Library/Application Support";
  // FolderType values are plain integers. Types 9 and 10 both give the home, and type 17 keeps its
  // "/../" and trailing slash as text. Types left out of this map are checked as unsupported
  // further down.
  const std::map<FolderType, std::string> expected = {
      {0, root_ + "/Applications"},
      {2, as},
      {3, as},
      {9, home_},
      {10, home_},
      {11, home_ + "/Documents"},
      {13, uas},
      {14, root_ + "/Users/Shared"},
      {16, root_ + "/Applications/Utilities"},
      {17, as + "/../LaunchAgents/"},
      {18, root_ + "/private/tmp"},
      {21, as + "/Orvix"},
      {24, uas + "/Orvix"},
      {25, root_ + "/Users/Shared/Orvix"},
      {26, as + "/Orvix/ZUVU"},
      {27, uas + "/Orvix/ZUVU"},
      {28, root_ + "/Users/Shared/Orvix/ZUVU"},
      {29, root_ + "/Applications/Utilities/Orvix Vesk Manager/"},
      {30, as + "/Orvix/ZUVU/Nexlo"},
      {31, uas + "/Orvix/ZUVU/Nexlo"},
      {32, as + "/Orvix/VeskManager/VeskRefs"},
      {33, as + "/Orvix/ODCRefs"},
      {34, as + "/Orvix/ODCRefs"},
      {35, as + "/Orvix/Didiz Ivoredi Redira"},
      {36, as + "/Orvix/Didiz Ivoredi Redira"},
      {37, root_ + "/Applications/Utilities/Dazuz Udurod/"},
      {38, root_ + "/Applications/Utilities/Dazuz Udurod/"},
      {39, root_ + "/Library/Preferences"},
      {40, home_ + "/Library/Preferences"},
      {41, home_ + "/Library/Logs"},
      {42, root_ + "/Library"},
      {43, home_ + "/Library"},
      {44, home_ + "/Desktop"},
      {45, home_ + "/Downloads"},
      {46, as + "/Orvix/Xelt"},
      {47, as + "/Orvix/Xelt"},
  };
  // Each lookup must succeed and replace the "unchanged" text.
  for (const auto& [type, want] : expected) {
    std::string got = "unchanged";
    EXPECT_TRUE(FileUtils::getFolderPath(type, got)) << type;
    EXPECT_EQ(got, want) << "type " << type;
  }
  // The standard folders themselves are made on lookup (the suffixes are not).
  EXPECT_TRUE(fs::is_directory(root_ + "/Applications"));
  EXPECT_TRUE(fs::is_directory(home_ + "/Downloads"));
  EXPECT_FALSE(fs::exists(as + "/Orvix"));
  // Type 41 creates its folders with mode 0700.
  EXPECT_EQ(modeOf(home_ + "/Library/Logs"), 0700);
}

TEST_F(FileUtilsTest, UnsupportedTypesFailAndLeaveThePath) {
  // Unsupported values include negative and very large numbers; each must fail and leave the
  // output as it was.
  for (FolderType type : {1, 4, 5, 6, 7, 8, 12, 15, 48, -1, 1000}) {
    std::string got = "unchanged";
    EXPECT_FALSE(FileUtils::getFolderPath(type, got)) << type;
    EXPECT_EQ(got, "unchanged") << type;
  }
}

TEST_F(FileUtilsTest, Types22And23EqualType21AndType17KeepsDotDot) {
  std::string t21, t22, t23, t17;
  ASSERT_TRUE(FileUtils::getFolderPath(21, t21));
  ASSERT_TRUE(FileUtils::getFolderPath(22, t22));
  ASSERT_TRUE(FileUtils::getFolderPath(23, t23));
  ASSERT_TRUE(FileUtils::getFolderPath(17, t17));
  EXPECT_EQ(t22, t21);
  EXPECT_EQ(t23, t21);
  // Type 17 is returned without normalising, so "/../" and the trailing slash survive.
  EXPECT_NE(t17.find("/../LaunchAgents/"), std::string::npos);
  EXPECT_EQ(t17.back(), '/');
}

TEST_F(FileUtilsTest, Type10WithoutConsoleUserEqualsType9) {
  // With no console user, type 10 falls back to the home root, the same as type 9.
  compat::Settings::instance().setConsoleUser(std::nullopt);
  std::string t9, t10;
  ASSERT_TRUE(FileUtils::getFolderPath(9, t9));
  EXPECT_TRUE(FileUtils::getFolderPath(10, t10));
  EXPECT_EQ(t10, t9);
  EXPECT_EQ(t9, home_);
}

TEST_F(FileUtilsTest, Type10TakesTheConsoleUsersHome) {
  // Copies the current console user and changes only the home, so the uid stays the test's own.
  auto console = *compat::Settings::instance().consoleUser();
  console.home = path("console-home");
  compat::Settings::instance().setConsoleUser(console);
  std::string t10;
  ASSERT_TRUE(FileUtils::getFolderPath(10, t10));
  EXPECT_EQ(t10, path("console-home"));
}

TEST_F(FileUtilsTest, AFailedLookupGivesNoPathInARootProcessWhateverTheSeamSays) {
  // A file where the system root's Library should be: the lookups of L(x) below it fail.
  writeText(root_ + "/Library", "not a folder");
  // Root never goes on with the bare suffix (from "/" it is the machine's real root), whatever
  // the seam says: every type fails and leaves the output as it was. An ordinary process keeps
  // the lenient rule (the suffix appended to what it had) unless the seam plays root.
  const auto answers = [](bool lenient) {
    // Under the lenient rule, types 21 and 26 must succeed and start with "prefix/Orvix", meaning
    // the suffix was appended to the earlier contents. Otherwise every listed type must fail and
    // leave "prefix" unchanged.
    for (const FolderType type : {21, 2, 26, 39}) {
      std::string path = "prefix";
      const bool ok = FileUtils::getFolderPath(type, path);
      const bool appends = type == 21 || type == 26;  // types 2 and 39 fail in any process
      if (lenient && appends ? (!ok || path.rfind("prefix/Orvix", 0) != 0) : (ok || path != "prefix")) return false;
    }
    return true;
  };
  // Tries the override unset, forced to false and forced to true.
  for (const std::optional<bool> seam : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    SCOPED_TRACE(seam ? (*seam ? "the seam plays root" : "the seam says not root") : "no seam");
    compat::Settings::instance().setRootOverride(seam);
    // This process is lenient only when it is not really root and the override does not play root.
    EXPECT_TRUE(answers(::geteuid() != 0 && !(seam && *seam)));
    // As real root, the same check is repeated as another user through asOtherUser; there only an
    // override playing root removes the leniency.
    if (::geteuid() == 0) {
      const bool lenient = !(seam && *seam);
      EXPECT_TRUE(compat::test::asOtherUser([&] { return answers(lenient); }));
    }
  }
  // Clears the override so later tests see the real identity.
  compat::Settings::instance().setRootOverride(std::nullopt);
}

TEST_F(FileUtilsTest, Type41FailsWhenTheHomePathIsTooLong) {
  // Two 250-character components give a home path over 500 characters, which type 41 must reject
  // before creating anything below it.
  const std::string longHome = path(std::string(250, 'h') + "/" + std::string(250, 'h'));
  fs::create_directories(longHome);
  compat::Settings::instance().setHomeRoot(longHome);
  std::string t41 = "unchanged";
  EXPECT_FALSE(FileUtils::getFolderPath(41, t41));
  EXPECT_EQ(t41, "unchanged");
  EXPECT_FALSE(fs::exists(longHome + "/Library"));
}

TEST_F(FileUtilsTest, Type19IsTheExecutableOutsideABundle) {
  // Outside a bundle, type 19 is the running executable as /proc/self/exe names it, and type 20 is
  // that executable's folder.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string t19, t20;
  ASSERT_TRUE(FileUtils::getFolderPath(19, t19));
  ASSERT_TRUE(FileUtils::getFolderPath(20, t20));
  EXPECT_EQ(t19, exe);
  EXPECT_EQ(t20, fs::path(exe).parent_path().string());
}

// Run inside a copy of this test program: writes types 19 and 20 and whether the bundle is a
// requester's.
TEST(FileUtilsBundleChild, WriteRunningProgramFolders) {
  // Only the parent test sets this variable; a normal run skips this test.
  const char* out = std::getenv("FILE_UTILS_TYPE19_OUT");
  if (!out) GTEST_SKIP() << "only run by Type19IsTheBundleOfABundledProgram";
  std::string t19, t20;
  FileUtils::getFolderPath(19, t19);
  FileUtils::getFolderPath(20, t20);
  // Writes three lines: type 19, type 20, and bundleIsRequesters streamed as 0 or 1.
  std::ofstream(out) << t19 << "\n" << t20 << "\n" << FileUtils::bundleIsRequesters() << "\n";
}

// A program in a bundle has that bundle as type 19. One that root's helper tool started from a
// private copy, named by the path its requester asked for, has the requester's bundle, and
// says so; a private copy named otherwise is taken as it lies.
TEST_F(FileUtilsTest, Type19IsTheBundleOfABundledProgram) {
  // exe is where the copy of this binary is placed, argv0 is the argv[0] it is started with, and
  // the other fields are the expected output lines.
  struct Case {
    const char* name;
    std::string exe, argv0, type19, type20;
    bool requesters;
  } cases[] = {
      {"a bundled program", path("Where/Tool.app/Contents/MacOS/Tool"), path("Where/Tool.app/Contents/MacOS/Tool"),
       path("Where/Tool.app"), path("Where"), false},
      {"a private copy under the requester's name", path("Copies/private.a1b2c3/Tool"),
       path("Asked/Tool.app/Contents/MacOS/Tool"), path("Asked/Tool.app"), path("Asked"), true},
      {"a private copy named otherwise", path("Copies/private.d4e5f6/Tool"), path("Asked/Other"),
       path("Copies/private.d4e5f6/Tool"), path("Copies/private.d4e5f6"), false},
  };
  // In the first case argv[0] and the file agree inside a .app, so the bundle is reported. In the
  // second, a copy in a private.* folder started with an argv[0] inside a .app reports argv[0]'s
  // bundle and requesters true. In the third, an argv[0] outside any bundle leaves the copy's own
  // path.
  for (const Case& c : cases) {
    fs::create_directories(fs::path(c.exe).parent_path());
    fs::create_directories(fs::path(c.argv0).parent_path());
    // The copy is the test binary itself, so the child can run FileUtilsBundleChild.
    fs::copy_file("/proc/self/exe", c.exe);
    ::chmod(c.exe.c_str(), 0755);
    const std::string out = path("type19.txt");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, execl sets argv[0] independently of the file path, and the filter makes only
    // the child test run. _exit(127) reports a failed exec without running the parent's exit
    // handlers.
    if (pid == 0) {
      ::setenv("FILE_UTILS_TYPE19_OUT", out.c_str(), 1);
      ::execl(c.exe.c_str(), c.argv0.c_str(), "--gtest_filter=FileUtilsBundleChild.*", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    // The parent requires a normal exit with status 0 before it reads the output file, which each
    // case overwrites.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << c.name;
    EXPECT_EQ(readText(out), c.type19 + "\n" + c.type20 + "\n" + (c.requesters ? "1" : "0") + "\n") << c.name;
  }
}

TEST_F(FileUtilsTest, CreateStandardFolderMakesTheFolder) {
  std::string p;
  // Type 30 lies below the system root, and createStandardFolder creates the whole chain of
  // folders.
  ASSERT_TRUE(FileUtils::createStandardFolder(30, p, false));
  EXPECT_EQ(p, root_ + "/Library/Application Support/Orvix/ZUVU/Nexlo");
  EXPECT_TRUE(fs::is_directory(p));
  // Existing: true again.
  EXPECT_TRUE(FileUtils::createStandardFolder(30, p, true));
  // Type 12 is unsupported, so there is no folder to create.
  EXPECT_FALSE(FileUtils::createStandardFolder(12, p, false));
}

TEST_F(FileUtilsTest, CreateStandardFolderGivesPerUserOrvixFoldersMode0755) {
  std::string p;
  // Per-user type 27 lies below the home and comes out mode 0755, owned by the console user's uid.
  ASSERT_TRUE(FileUtils::createStandardFolder(27, p, true));
  EXPECT_EQ(p, home_ + "/Library/Application Support/Orvix/ZUVU");
  EXPECT_EQ(modeOf(p), 0755);
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, compat::Settings::instance().consoleUser()->uid);
}

// Root makes the maker's per-user folders for an ordinary console user (uid 65534) whose home
// the test plays: whatever the user planted, nothing is made or handed over outside the home.
class RootSideFoldersTest : public FileUtilsTest {
 protected:
  // Skips unless really root. The temporary folder is opened to 0755 so the other user can reach
  // the home, which makeOtherUsersHome gives to that user. machineSupport_ is created so the tests
  // can check that nothing new appears in it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    FileUtilsTest::SetUp();
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    ASSERT_TRUE(compat::test::makeOtherUsersHome(home_));
    fs::create_directories(machineSupport_);
  }
  bool asUser(const std::function<bool()>& action) { return compat::test::asOtherUser(action); }

  // The machine-level Application Support below the temporary root must stay empty in every case.
  const std::string machineSupport_ = path("root/Library/Application Support");
};

TEST_F(RootSideFoldersTest, NothingIsMadeOutsideTheUsersHome) {
  // ok() and untouched() are checked before and after each case, to prove the root-only folder was
  // not written through a planted link.
  const compat::test::RootOnlyPlace rootOnly(path("root-only"));
  ASSERT_TRUE(rootOnly.ok());
  // "/Orvix" at the machine's real root is what a bare suffix would give.
  const bool realRootHadOne = fs::exists("/Orvix");
  struct Case {
    const char* what;
    std::function<bool()> plant;
  };
  const std::string library = home_ + "/Library";
  const std::string support = library + "/Application Support";
  // Each plant builds Library or Application Support as the user, then puts a link or a plain file
  // where a folder is expected; the last case removes the home altogether.
  const Case cases[] = {
      {"Application Support a link to the machine's",
       [&] { return asUser([&] { return ::mkdir(library.c_str(), 0755) == 0; }) &&
                    compat::test::plantLink(machineSupport_, support); }},
      {"Application Support a link to a root-only folder",
       [&] { return asUser([&] { return ::mkdir(library.c_str(), 0755) == 0; }) &&
                    compat::test::plantLink(rootOnly.folder(), support); }},
      {"the maker's folder a link to a root-only folder",
       [&] { return asUser([&] { return ::mkdir(library.c_str(), 0755) == 0 && ::mkdir(support.c_str(), 0755) == 0; }) &&
                    compat::test::plantLink(rootOnly.folder(), support + "/Orvix"); }},
      {"Library a plain file",
       [&] { return asUser([&] { return ::close(::open(library.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)) == 0; }); }},
      {"no home at all", [&] { return ::rmdir(home_.c_str()) == 0; }},
  };
  // Each case starts from a fresh home owned by the user, plants its trap, and then expects both
  // per-user maker types to fail and leave the output untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_);
    fs::create_directories(home_);
    ASSERT_TRUE(compat::test::makeOtherUsersHome(home_));
    ASSERT_TRUE(c.plant());
    for (const FolderType type : {folder_type::kOrvixUser, folder_type::kZuvuUser}) {
      std::string made = "unchanged";
      EXPECT_FALSE(FileUtils::createStandardFolder(type, made, true)) << made;
      EXPECT_EQ(made, "unchanged");
    }
    // Afterwards nothing may appear in the machine folder or the root-only place, and /Orvix must
    // be as it was before.
    EXPECT_TRUE(compat::test::namesIn(machineSupport_).empty());
    EXPECT_TRUE(rootOnly.untouched());
    EXPECT_EQ(fs::exists("/Orvix"), realRootHadOne);
    // Removes any /Orvix this run created, so a failure here does not affect later runs or the
    // machine.
    if (!realRootHadOne && fs::exists("/Orvix")) fs::remove_all("/Orvix");
    // The "no home at all" case leaves no home to inspect; otherwise every entry in it must still
    // belong to the user.
    if (fs::exists(home_)) {
      EXPECT_TRUE(compat::test::notTheUsers(home_).empty());
    }
  }
}

TEST_F(RootSideFoldersTest, WhatRootMakesInTheHomeIsTheUsers) {
  // The real road: the user's folders and the maker's, all the user's, the maker's mode 0755.
  std::string zuvu;
  // On a clean home, root builds the path to the maker's folder, and each folder it creates must
  // be the user's.
  ASSERT_TRUE(FileUtils::createStandardFolder(folder_type::kZuvuUser, zuvu, true));
  EXPECT_EQ(zuvu, home_ + "/Library/Application Support/Orvix/ZUVU");
  EXPECT_EQ(modeOf(zuvu), 0755);
  // Inherited ownership gives Logs and Deep the owner of the nearest existing parent, the user's
  // Library, so notTheUsers finds nothing.
  ASSERT_TRUE(FileUtils::createDirectory(home_ + "/Library/Logs/Deep", true));
  EXPECT_TRUE(compat::test::notTheUsers(home_).empty());
  // A link the user plants later is removed itself, never followed: each step meets its own
  // link, to the folder of a root-only place of its own or (for the read) to its file.
  struct Step {
    const char* what;
    bool toTheFile;
    std::function<bool(const std::string& link)> done;
  };
  // Each step is a file operation aimed through a link; each must fail rather than act on the
  // place the link leads to.
  const Step steps[] = {
      {"folder made with inherited owner", false, [](auto& l) { return FileUtils::createDirectory(l + "/in", true); }},
      {"folder made", false, [](auto& l) { return FileUtils::createDirectory(l + "/in", false); }},
      {"file written", false, [](auto& l) { return CreateFileWithContentAtPath(l + "/file", "x", nullptr, true); }},
      {"file removed", false, [](auto& l) { return FileUtils::deleteFile(l + "/secret"); }},
      {"tree removed", false, [](auto& l) { return FileUtils::deleteDirectory(l + "/secret", true); }},
      {"renamed", false, [&](auto& l) { return FileUtils::renameDirectory(l + "/secret", zuvu + "/taken"); }},
      {"read", true, [](auto& l) {
         std::string text;
         return FileUtils::readFile(l, text);
       }},
  };
  // n gives each step its own root-only place and link name, so the steps cannot disturb one
  // another.
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const compat::test::RootOnlyPlace rootOnly(path("root-only-" + std::to_string(++n)));
    ASSERT_TRUE(rootOnly.ok());
    const std::string link = zuvu + "/linked-" + std::to_string(n);
    // The read step links straight to the secret file; the other steps link to the root-only
    // folder.
    ASSERT_TRUE(compat::test::plantLink(step.toTheFile ? rootOnly.secret() : rootOnly.folder(), link));
    EXPECT_FALSE(step.done(link));
    // A recursive delete of the link removes the link itself and does not descend into its target,
    // which untouched() then confirms.
    EXPECT_TRUE(FileUtils::deleteDirectory(link, true));
    EXPECT_TRUE(rootOnly.untouched());
  }
}

// Root reads a file of the user's whole only within a bound: one the user made huge (past 4 GiB,
// a hole that costs nothing) is refused unread; a small one is read as ever. Under a cap on the
// address space, so that a broken bound fails at once instead of taking the gigabytes.
TEST_F(RootSideFoldersTest, AFileTheUserMadeHugeIsNotReadWhole) {
  // The files are sparse, so the huge one takes almost no disk space; ReadWatch reports whether
  // its data was ever read.
  ASSERT_TRUE(FileUtils::createDirectory(home_ + "/Library/Logs", true));
  const std::string small = home_ + "/Library/Logs/small";
  const std::string huge = home_ + "/Library/Logs/huge";
  ASSERT_TRUE(compat::test::plantSparseFile(small, 5, "small"));
  ASSERT_TRUE(compat::test::plantSparseFile(huge, compat::test::kHugeFileSize, "huge"));
  const compat::test::ReadWatch watch(huge);
  ASSERT_TRUE(watch.watching());
  std::string text;
  EXPECT_TRUE(FileUtils::readFile(small, text));
  EXPECT_EQ(text, "small");
  text = "before";
  bool read = false;
  int error = 0;
  {
    // The cap lasts only for this block. errno is saved straight after the call, before anything
    // else can change it.
    const compat::test::AddressSpaceCap cap;
    ASSERT_TRUE(cap.set());
    read = FileUtils::readFile(huge, text);
    error = errno;
  }
  EXPECT_FALSE(read);
  // The refusal reports EFBIG, leaves the output text unchanged, and never reads the huge file's
  // contents.
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(text, "before");
  EXPECT_FALSE(watch.read());
  // The bound is root's whatever the seam says: one byte past it is refused all the same.
  const std::string over = home_ + "/Library/Logs/over";
  // One byte past kMaxUserFileRead is refused both with the override saying not root and with it
  // unset, so the bound follows the real identity.
  ASSERT_TRUE(compat::test::plantSparseFile(over, static_cast<off_t>(kMaxUserFileRead) + 1, "over"));
  compat::Settings::instance().setRootOverride(false);
  EXPECT_FALSE(FileUtils::readFile(over, text));
  EXPECT_EQ(text, "before");
  compat::Settings::instance().setRootOverride(std::nullopt);
  EXPECT_FALSE(FileUtils::readFile(over, text));
}

// Root lists the user's folders (the Trash the bundle search looks in, a folder it removes) as
// the user: a link the user planted there, at the folder or inside it, shows nothing of a
// root-only folder it leads to; the user's own entries are still listed.
TEST_F(RootSideFoldersTest, TheUsersFoldersAreListedAsTheUserFollowingNoLink) {
  const std::string trash = home_ + "/.Trash";
  // The Trash and Old are made as the user with mode 0700, so they belong to the user as a real
  // Trash would.
  const auto makeTrash = [&] {
    return asUser([&] { return ::mkdir(trash.c_str(), 0700) == 0 && ::mkdir((trash + "/Old").c_str(), 0700) == 0; });
  };
  ASSERT_TRUE(makeTrash());
  std::vector<std::string> list;
  // A recursive listing of the real Trash gives only the empty folder Old.
  EXPECT_TRUE(FileUtils::listDirectory(trash, list, true));
  EXPECT_EQ(list, std::vector<std::string>{trash + "/Old"});

  // The link replaces the user's folder `at` (or is added there) and leads to the root-only
  // folder or to the folder holding it; root then lists `listed`, which the link leads into the
  // root-only folder.
  struct Case {
    const char* what;
    std::string at;
    bool toTheRootOnlyFolder;  // else to the folder that holds it
    std::string listed;
  };
  const compat::test::RootOnlyPlace rootOnly(path("root-only"));
  ASSERT_TRUE(rootOnly.ok());
  const Case cases[] = {
      {"the Trash itself a link", trash, true, trash},
      {"a folder in the Trash a link", trash + "/Old/Apps", true, trash + "/Old/Apps"},
      {"a link on the way", trash + "/Old", false, trash + "/Old/root-only"},
  };
  // Each case clears any real folder at `at`, plants its link, and then lists with and without
  // recursion; neither listing may show anything from the root-only folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // symlink_status is used so that a link planted at `at` is not followed when asking whether it
    // is a folder.
    if (fs::is_directory(fs::symlink_status(c.at))) {
      ASSERT_TRUE(FileUtils::deleteDirectory(c.at, true));
    }
    ASSERT_TRUE(compat::test::plantLink(c.toTheRootOnlyFolder ? rootOnly.folder() : base_, c.at));
    for (const bool recursive : {false, true}) {
      list.clear();
      FileUtils::listDirectory(c.listed, list, recursive);
      // gtest streams list.front() only when the expectation fails, which is when the list is
      // non-empty.
      EXPECT_TRUE(list.empty()) << list.front();
    }
    EXPECT_TRUE(rootOnly.untouched());
    // Rebuilds a real Trash holding Old so the next case starts from the same state.
    ASSERT_TRUE(FileUtils::deleteDirectory(trash, true));
    ASSERT_TRUE(makeTrash());
  }
}

TEST_F(FileUtilsTest, GetSystemDirectoryKnowsItsDomains) {
  std::string p = "unchanged";
  // Documents is not in the local domain, Users is not in the user domain, and mask 0 names no
  // domain. None of these failures touch p.
  EXPECT_FALSE(FileUtils::getSystemDirectory(kLocalDomainMask, SystemDirectory::Documents, p));
  EXPECT_FALSE(FileUtils::getSystemDirectory(kUserDomainMask, SystemDirectory::Users, p));
  EXPECT_FALSE(FileUtils::getSystemDirectory(0, SystemDirectory::Library, p));
  EXPECT_EQ(p, "unchanged");
  // The local Users folder lies below the system root, and the home directory comes from the
  // console user's home.
  EXPECT_TRUE(FileUtils::getSystemDirectory(kLocalDomainMask, SystemDirectory::Users, p));
  EXPECT_EQ(p, root_ + "/Users");
  EXPECT_TRUE(FileUtils::getHomeDirectory(p));
  EXPECT_EQ(p, home_);
}

// ---- Path text ----

TEST(FileUtilsPathText, AppendPathComponent) {
  std::string p = "/a/";
  // The join collapses the slashes on both sides, so "/a/" plus "//b" gives "/a/b".
  EXPECT_TRUE(FileUtils::appendPathComponent(p, "//b"));
  EXPECT_EQ(p, "/a/b");
  p = "/a";
  EXPECT_TRUE(FileUtils::appendPathComponent(p, "b/c"));
  EXPECT_EQ(p, "/a/b/c");
  // An empty base or an empty component fails and leaves the path unchanged.
  p = "";
  EXPECT_FALSE(FileUtils::appendPathComponent(p, "b"));
  EXPECT_EQ(p, "");
  p = "/a";
  EXPECT_FALSE(FileUtils::appendPathComponent(p, ""));
  EXPECT_EQ(p, "/a");
}

TEST(FileUtilsPathText, StripLastPathComponentIsDirname) {
  // Works like dirname: "/a" gives "/", "a" gives ".", a trailing slash is ignored, so "/a/b/"
  // gives "/a", and "/" stays "/".
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "/a"}, {"/a", "/"}, {"a", "."}, {"/a/b/", "/a"}, {"/", "/"}, {"a/b", "a"}};
  for (const auto& [in, want] : cases) {
    std::string p = in;
    EXPECT_TRUE(FileUtils::stripLastPathComponent(p)) << in;
    EXPECT_EQ(p, want) << in;
  }
  std::string empty;
  EXPECT_FALSE(FileUtils::stripLastPathComponent(empty));
}

TEST(FileUtilsPathText, GetLastPathComponent) {
  std::string name = "old";
  EXPECT_TRUE(FileUtils::getLastPathComponent("/a/b", name));
  EXPECT_EQ(name, "b");
  // The result is whatever follows the last slash, so a trailing slash gives an empty name.
  EXPECT_TRUE(FileUtils::getLastPathComponent("/a/b/", name));
  EXPECT_EQ(name, "");
  name = "old";
  // With no slash the call still returns true but leaves name unchanged.
  EXPECT_TRUE(FileUtils::getLastPathComponent("plain", name));
  EXPECT_EQ(name, "old");
}

TEST(FileUtilsPathText, ReplaceExtension) {
  EXPECT_EQ(FileUtils::replaceExtension("Qev.log", ".trace"), "Qev.trace");
  // Only the last extension is replaced, and the new one is used as given with no dot added, so
  // "a.b.c" with "x" gives "a.bx"; with no extension the new text is appended.
  EXPECT_EQ(FileUtils::replaceExtension("a.b.c", "x"), "a.bx");
  EXPECT_EQ(FileUtils::replaceExtension("noext", ".debug"), "noext.debug");
}

// ---- Queries ----

TEST_F(FileUtilsTest, QueriesReportModesSizesAndExistence) {
  const std::string f = path("f.txt");
  writeText(f, "hello");
  ::chmod(f.c_str(), 0755);
  std::string text;
  // Permissions come back as decimal text of the mode bits: 0755 is 493, and 01777, sticky bit
  // included, is 1023.
  EXPECT_TRUE(FileUtils::getPosixPermissions(f, text));
  EXPECT_EQ(text, "493");
  const std::string sticky = path("sticky");
  fs::create_directory(sticky);
  ::chmod(sticky.c_str(), 01777);
  EXPECT_TRUE(FileUtils::getPosixPermissions(sticky, text));
  EXPECT_EQ(text, "1023");
  EXPECT_FALSE(FileUtils::getPosixPermissions("", text));
  EXPECT_FALSE(FileUtils::getPosixPermissions(path("missing"), text));

  // A failed size lookup sets the size to 0 instead of leaving the old value.
  int64_t size = 42;
  EXPECT_TRUE(FileUtils::getFileSize(f, size));
  EXPECT_EQ(size, 5);
  size = 42;
  EXPECT_FALSE(FileUtils::getFileSize(path("missing"), size));
  EXPECT_EQ(size, 0);

  bool isDirectory = true;
  EXPECT_TRUE(FileUtils::fileExistsAtPath(f, isDirectory));
  EXPECT_FALSE(isDirectory);
  EXPECT_TRUE(FileUtils::fileExistsAtPath(sticky, isDirectory));
  EXPECT_TRUE(isDirectory);
  // A missing path clears isDirectory as well as returning false.
  isDirectory = true;
  EXPECT_FALSE(FileUtils::fileExistsAtPath(path("missing"), isDirectory));
  EXPECT_FALSE(isDirectory);
  EXPECT_TRUE(FileUtils::fileExists(sticky));
  EXPECT_FALSE(FileUtils::fileExists(path("missing")));
}

TEST_F(FileUtilsTest, CaseSensitivityComesFromThePlatformFacts) {
  // Case sensitivity is taken from the Settings facts, false by default, not probed on disk; only
  // the path's existence is checked.
  bool cs = true;
  EXPECT_TRUE(FileUtils::isVolumeCaseSensitive(base_, cs));
  EXPECT_FALSE(cs);
  compat::Settings::instance().mutableFacts().caseSensitiveVolume = true;
  EXPECT_TRUE(FileUtils::isVolumeCaseSensitive(base_, cs));
  EXPECT_TRUE(cs);
  EXPECT_FALSE(FileUtils::isVolumeCaseSensitive(path("missing"), cs));
}

// ---- Volumes and safety ----

TEST_F(FileUtilsTest, MountPointsAndVolumeRoots) {
  std::string mp;
  // Empty and relative paths fail. "/proc/self/status" gives its mount, "/proc", and a missing
  // path uses its nearest existing parent.
  EXPECT_FALSE(FileUtils::getMountPoint("", mp));
  EXPECT_FALSE(FileUtils::getMountPoint("relative/path", mp));
  EXPECT_TRUE(FileUtils::getMountPoint("/", mp));
  EXPECT_EQ(mp, "/");
  EXPECT_TRUE(FileUtils::getMountPoint("/proc/self/status", mp));
  EXPECT_EQ(mp, "/proc");
  // A missing path asks for its nearest existing parent.
  std::string mpBase, mpMissing;
  ASSERT_TRUE(FileUtils::getMountPoint(base_, mpBase));
  ASSERT_TRUE(FileUtils::getMountPoint(path("missing/deeper"), mpMissing));
  EXPECT_EQ(mpMissing, mpBase);
  // isVolumeRoot compares exact text, so "/proc/" with a trailing slash is not a volume root.
  EXPECT_TRUE(FileUtils::isVolumeRoot("/"));
  EXPECT_TRUE(FileUtils::isVolumeRoot("/proc"));
  EXPECT_FALSE(FileUtils::isVolumeRoot("/proc/"));
  EXPECT_FALSE(FileUtils::isVolumeRoot(path("missing")));
}

TEST_F(FileUtilsTest, SpecialPaths) {
  // Each special path is logged as a warning with its reason, under the module name FileUtils.
  LogCapture log;
  EXPECT_TRUE(FileUtils::isSpecialPath("/"));
  EXPECT_TRUE(log.contains("Path / is a special path: Volume Root", zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(FileUtils::isSpecialPath("/usr/local"));
  EXPECT_TRUE(log.contains("Path /usr/local is a special path: System path", zuvu::LOG_LEVEL_WARN));
  EXPECT_EQ(log.lines().back().module, "FileUtils");
  // The mapped system folders below root_, and the home itself, are special. The Applications
  // folder with a trailing slash, and Library/Logs, are not.
  EXPECT_TRUE(FileUtils::isSpecialPath(root_ + "/Library/Application Support"));
  EXPECT_TRUE(FileUtils::isSpecialPath(root_ + "/private"));
  EXPECT_TRUE(FileUtils::isSpecialPath(home_));
  EXPECT_FALSE(FileUtils::isSpecialPath(root_ + "/Applications/"));
  EXPECT_FALSE(FileUtils::isSpecialPath(root_ + "/Library/Logs"));
  // The Mac-only folders are mapped; the real ones of this machine are not on the list.
  EXPECT_FALSE(FileUtils::isSpecialPath("/Applications"));
  EXPECT_FALSE(FileUtils::isSpecialPath(base_));
}

TEST_F(FileUtilsTest, CheckPathLinksOnRealLinks) {
  const std::string real = path("real");
  const std::string file = real + "/file";
  writeText(file, "x");
  // The second argument turns on the walk over parent folders and the third the hard-link count,
  // as the cases below show; a link at the path itself is always reported.
  EXPECT_EQ(FileUtils::checkPathLinks(file, true, true), kPathNoLink);

  const std::string link = path("link");
  fs::create_symlink(file, link);
  EXPECT_EQ(FileUtils::checkPathLinks(link, true, true), kPathIsSymlink);
  EXPECT_EQ(FileUtils::checkPathLinks(link, false, false), kPathIsSymlink);
  EXPECT_TRUE(FileUtils::isSymlink(link));
  EXPECT_FALSE(FileUtils::isSymlink(file));

  // A path whose parent folder (here two levels up) is a link.
  const std::string linkedParent = path("linked-dir");
  fs::create_directories(real + "/sub");
  writeText(real + "/sub/inner", "y");
  fs::create_directory_symlink(real, linkedParent);
  // The linked folder two levels up is found only when the parent walk is on, and it is found even
  // for a leaf that does not exist yet.
  EXPECT_EQ(FileUtils::checkPathLinks(linkedParent + "/sub/inner", true, false), kParentIsSymlink);
  EXPECT_EQ(FileUtils::checkPathLinks(linkedParent + "/sub/inner", false, false), kPathNoLink);
  EXPECT_EQ(FileUtils::checkPathLinks(linkedParent + "/not-yet", true, false), kParentIsSymlink);

  // A second hard link.
  fs::create_hard_link(file, path("hard"));
  // A link count of 2 is reported only when the third argument is true.
  EXPECT_EQ(FileUtils::checkPathLinks(file, true, true), kPathHasHardLinks);
  EXPECT_EQ(FileUtils::checkPathLinks(file, true, false), kPathNoLink);

  // The walk stops at "/var": nothing at or above it is tested.
  EXPECT_EQ(FileUtils::checkPathLinks("/var/folders/zz/T/file", true, false), kPathNoLink);
  EXPECT_EQ(FileUtils::checkPathLinks("relative/name", true, false), kPathNoLink);
}

// ---- Folders ----

TEST_F(FileUtilsTest, CreateDirectoryWithInheritedOwnership) {
  LogCapture log;
  const std::string parent = path("parent");
  fs::create_directory(parent);
  const std::string deep = parent + "/a/b/c";
  // Creates every missing level. Each new folder gets mode 0775 and the owner and group of the
  // nearest existing parent, and both are logged.
  ASSERT_TRUE(FileUtils::createDirectory(deep, true));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(modeOf(parent + "/a"), 0775);
  EXPECT_EQ(modeOf(deep), 0775);
  EXPECT_TRUE(log.contains(" shouldSetPermission is true, parent folder found  =  " + parent + " ",
                           zuvu::LOG_LEVEL_INFO));
  struct stat st{};
  ASSERT_EQ(::stat(parent.c_str(), &st), 0);
  EXPECT_TRUE(log.contains("shouldSetPermission is true,owner =" + std::to_string(st.st_uid) +
                               ",group =" + std::to_string(st.st_gid),
                           zuvu::LOG_LEVEL_INFO));
  // findExistingParentDirectory returns the deepest existing ancestor, or the path itself when it
  // exists.
  EXPECT_EQ(FileUtils::findExistingParentDirectory(parent + "/x/y"), parent);
  EXPECT_EQ(FileUtils::findExistingParentDirectory(deep), deep);
}

TEST_F(FileUtilsTest, CreateDirectoryFailureIsLogged) {
  LogCapture log;
  writeText(path("file"), "x");
  // A folder below a plain file cannot be made, and the error is logged; creating a folder that
  // already exists succeeds.
  EXPECT_FALSE(FileUtils::createDirectoryRecursive(path("file/sub")));
  EXPECT_TRUE(log.contains("Failed to create directory at path ex " + path("file/sub") + " ", zuvu::LOG_LEVEL_ERROR));
  EXPECT_FALSE(FileUtils::createDirectoryRecursive(path("file/sub"), nullptr, true));
  EXPECT_TRUE(FileUtils::createDirectoryRecursive(path("plain/x")));
  EXPECT_TRUE(FileUtils::createDirectoryRecursive(path("plain/x")));  // already there
}

TEST_F(FileUtilsTest, NonRecursiveDeleteOfANonEmptyFolderFails) {
  LogCapture log;
  const std::string folder = path("full");
  writeText(folder + "/one", "1");
  // A non-recursive delete of a non-empty folder fails, leaves the file in place and writes no log
  // line.
  EXPECT_FALSE(FileUtils::deleteDirectory(folder, false, nullptr, true, true));
  EXPECT_TRUE(fs::exists(folder + "/one"));
  EXPECT_TRUE(log.lines().empty());
  // Nor when its listing stopped at a termination signal: a folder not listed is not empty.
  compat::termination::record(SIGTERM);
  EXPECT_FALSE(FileUtils::deleteDirectory(folder, false, nullptr, true, true));
  compat::termination::resetForTesting();
  EXPECT_TRUE(fs::exists(folder + "/one"));

  // deleteDirectory also removes a plain file, and logs the path together with "Recursive: 0".
  EXPECT_TRUE(FileUtils::deleteDirectory(folder + "/one", false, nullptr, true, true));
  EXPECT_FALSE(fs::exists(folder + "/one"));
  EXPECT_TRUE(log.contains("Successfully deleted directory from path: " + folder + "/one. Recursive: 0",
                           zuvu::LOG_LEVEL_INFO));
  EXPECT_TRUE(FileUtils::deleteDirectory(folder, false, nullptr, false, true));  // now empty
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(FileUtilsTest, RecursiveDeleteAndFailures) {
  LogCapture log;
  writeText(path("tree/a/b/c"), "x");
  fs::create_symlink(base_, path("tree/a/loop"));
  // The link to base_ inside the tree is removed as a link, not followed, so base_ survives the
  // recursive delete.
  EXPECT_TRUE(FileUtils::deleteDirectory(path("tree"), true, nullptr, true, true));
  EXPECT_FALSE(fs::exists(path("tree")));
  EXPECT_TRUE(fs::exists(base_));  // the link was removed, not followed
  EXPECT_TRUE(log.contains("Recursive: 1"));
  // An empty path fails; a missing path fails and logs a warning.
  EXPECT_FALSE(FileUtils::deleteDirectory("", true));
  EXPECT_FALSE(FileUtils::deleteDirectory(path("missing"), true));
  EXPECT_TRUE(log.contains("Failed to remove file. Error: ", zuvu::LOG_LEVEL_WARN));
}

TEST_F(FileUtilsTest, DeleteRefusesTheMappedApplicationsFolder) {
  LogCapture log;
  std::string apps;
  // Type 0 maps to root_/Applications, which isSpecialPath lists exactly, so the delete is refused
  // with both warnings.
  ASSERT_TRUE(FileUtils::getFolderPath(0, apps));
  EXPECT_FALSE(FileUtils::deleteDirectory(apps, true, nullptr, false, true));
  EXPECT_TRUE(fs::is_directory(apps));
  EXPECT_TRUE(log.contains("Path " + apps + " is a special path: System path", zuvu::LOG_LEVEL_WARN));
  EXPECT_TRUE(log.contains("Directory to delete: " + apps + " is a special path, skipping.", zuvu::LOG_LEVEL_WARN));
  // With a trailing slash the special-path test does not refuse it.
  EXPECT_TRUE(FileUtils::deleteDirectory(apps + "/", true, nullptr, false, true));
  EXPECT_FALSE(fs::exists(apps));
}

TEST_F(FileUtilsTest, DeleteLogsToTheGivenLogger) {
  // A logger with no targets: the message goes to it, so the process-wide sink sees nothing.
  LogCapture log;
  // The named logger has no targets, so the delete's log line goes nowhere and the capture stays
  // empty.
  zuvu::Logger logger("nobody-listens");
  writeText(path("f"), "x");
  EXPECT_TRUE(FileUtils::deleteDirectory(path("f"), false, &logger, true, false));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileUtilsTest, RenameDirectory) {
  LogCapture log;
  fs::create_directory(path("from"));
  EXPECT_TRUE(FileUtils::renameDirectory(path("from"), path("to")));
  EXPECT_TRUE(fs::is_directory(path("to")));
  EXPECT_FALSE(FileUtils::renameDirectory(path("from"), path("again")));
  // The error text carries the errno value and its message, here 2 for a missing source.
  EXPECT_TRUE(log.contains("Failed to rename Error code (2:No such file or directory) the directory from " +
                               path("from") + " to " + path("again") + ".",
                           zuvu::LOG_LEVEL_ERROR));
}

// ---- Files ----

TEST_F(FileUtilsTest, DeleteFile) {
  // A missing file counts as deleted, and a dangling link is removed as a link.
  EXPECT_TRUE(FileUtils::deleteFile(path("missing")));
  writeText(path("f"), "x");
  EXPECT_TRUE(FileUtils::deleteFile(path("f")));
  EXPECT_FALSE(fs::exists(path("f")));
  fs::create_symlink(path("nowhere"), path("dangling"));
  EXPECT_TRUE(FileUtils::deleteFile(path("dangling")));
  EXPECT_FALSE(fs::is_symlink(path("dangling")));
  writeText(path("full/x"), "x");
  // A non-empty folder cannot be removed as a file.
  EXPECT_FALSE(FileUtils::deleteFile(path("full")));
}

TEST_F(FileUtilsTest, CreateFileReplacesALinkAtTheTarget) {
  const std::string victim = path("victim");
  writeText(victim, "keep");
  const std::string target = path("out/target.txt");
  fs::create_directories(path("out"));
  fs::create_symlink(victim, target);
  // The link at the target is replaced by a regular file, and the file the link pointed to keeps
  // its text.
  ASSERT_TRUE(CreateFileWithContentAtPath(target, "new content", nullptr, false));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(readText(target), "new content");
  EXPECT_EQ(readText(victim), "keep");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path("out")), fs::directory_iterator{}), 1);
}

TEST_F(FileUtilsTest, CreateFileRefusesALinkedParent) {
  fs::create_directories(path("real"));
  fs::create_directory_symlink(path("real"), path("linked"));
  // By default a linked parent folder is refused and nothing is written; passing true as the last
  // argument skips that check.
  EXPECT_FALSE(CreateFileWithContentAtPath(path("linked/file"), "x", nullptr, false));
  EXPECT_FALSE(fs::exists(path("real/file")));
  // Callers that skip the check write through it.
  EXPECT_TRUE(CreateFileWithContentAtPath(path("linked/file"), "x", nullptr, true));
  EXPECT_EQ(readText(path("real/file")), "x");
}

TEST_F(FileUtilsTest, CreateFileWritesAndReplaces) {
  // An empty path fails. The bytes, including NUL and 0xff, round-trip exactly, and empty content
  // empties the file.
  EXPECT_FALSE(CreateFileWithContentAtPath("", "x"));
  const std::string f = path("f.bin");
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(CreateFileWithContentAtPath(f, bytes));
  EXPECT_EQ(readText(f), bytes);
  ASSERT_TRUE(CreateFileWithContentAtPath(f, ""));
  EXPECT_EQ(readText(f), "");
  // A missing parent folder is not created, and a folder cannot be overwritten as a file.
  EXPECT_FALSE(CreateFileWithContentAtPath(path("no/such/folder/f"), "x"));
  fs::create_directories(path("dir"));
  EXPECT_FALSE(CreateFileWithContentAtPath(path("dir"), "x"));
}

TEST_F(FileUtilsTest, CopyFile) {
  LogCapture log;
  writeText(path("src.txt"), "one");
  ::chmod(path("src.txt").c_str(), 0640);
  // Parent folders of the destination are created and the source mode 0640 is kept.
  ASSERT_TRUE(FileUtils::copyFile(path("src.txt"), path("new/parent/dst.txt"), false));
  EXPECT_EQ(readText(path("new/parent/dst.txt")), "one");
  EXPECT_EQ(modeOf(path("new/parent/dst.txt")), 0640);

  writeText(path("src.txt"), "two");
  // An existing destination is kept and the failure logged unless the third argument is true,
  // which replaces it.
  EXPECT_FALSE(FileUtils::copyFile(path("src.txt"), path("new/parent/dst.txt"), false));
  EXPECT_TRUE(log.contains("Error Failed to copy src file '" + path("src.txt") + "' to dst file '" +
                               path("new/parent/dst.txt") + "'.",
                           zuvu::LOG_LEVEL_ERROR));
  EXPECT_TRUE(FileUtils::copyFile(path("src.txt"), path("new/parent/dst.txt"), true));
  EXPECT_EQ(readText(path("new/parent/dst.txt")), "two");

  // A folder tree, with its links as links.
  writeText(path("tree/a/b.txt"), "b");
  fs::create_symlink("a/b.txt", path("tree/link"));
  // A folder tree is copied with its links kept as the same relative links.
  ASSERT_TRUE(FileUtils::copyFile(path("tree"), path("copy"), true));
  EXPECT_EQ(readText(path("copy/a/b.txt")), "b");
  EXPECT_TRUE(fs::is_symlink(path("copy/link")));
  EXPECT_EQ(fs::read_symlink(path("copy/link")).string(), "a/b.txt");
  EXPECT_FALSE(FileUtils::copyFile(path("missing"), path("x"), true));
}

TEST_F(FileUtilsTest, CopyFileReportsAnUndeletableDestination) {
  LogCapture log;
  writeText(path("src.txt"), "one");
  // The destination is a non-empty folder, so removing it before the copy fails and is reported.
  writeText(path("dst/inside"), "x");  // a non-empty folder cannot be removed by remove(3)
  EXPECT_FALSE(FileUtils::copyFile(path("src.txt"), path("dst"), true));
  EXPECT_TRUE(log.contains("Unable to delete destination file '" + path("dst") + "'.", zuvu::LOG_LEVEL_ERROR));
}

TEST_F(FileUtilsTest, DittoCopiesAFolderTree) {
  // The built ditto must exist, or nothing in this test means anything.
  ASSERT_EQ(::access((builtToolsDir() + "/ditto").c_str(), X_OK), 0) << "ditto stand-in not built";
  writeText(path("src/bin/tool"), "#!/bin/sh\n");
  ::chmod(path("src/bin/tool").c_str(), 0751);
  writeText(path("src/data/readme"), "text");
  ::chmod(path("src/data").c_str(), 0700);
  fs::create_symlink("../data/readme", path("src/bin/readme-link"));
  // Missing destination parents are created, and modes and relative links are kept.
  ASSERT_TRUE(FileUtils::dittoCopy(path("src"), path("dst/deep/copy")));
  EXPECT_EQ(modeOf(path("dst/deep/copy/bin/tool")), 0751);
  EXPECT_EQ(modeOf(path("dst/deep/copy/data")), 0700);
  EXPECT_EQ(readText(path("dst/deep/copy/data/readme")), "text");
  EXPECT_TRUE(fs::is_symlink(path("dst/deep/copy/bin/readme-link")));
  EXPECT_EQ(fs::read_symlink(path("dst/deep/copy/bin/readme-link")).string(), "../data/readme");
  // Into an existing folder: merged.
  writeText(path("src/data/more"), "more");
  // Copying into an existing copy merges in the new file.
  ASSERT_TRUE(FileUtils::dittoCopy(path("src"), path("dst/deep/copy")));
  EXPECT_EQ(readText(path("dst/deep/copy/data/more")), "more");
}

TEST_F(FileUtilsTest, DittoRefusesMissingSourcesAndMissingTool) {
  writeText(path("file"), "x");
  // The source must be an existing folder; a plain file or a missing path fails.
  EXPECT_FALSE(FileUtils::dittoCopy(path("file"), path("dst")));
  EXPECT_FALSE(FileUtils::dittoCopy(path("missing"), path("dst")));
  fs::create_directories(path("src"));
  // With no ditto in the tools folder the copy fails and creates nothing.
  compat::Settings::instance().setToolsDir(path("no-tools"));
  EXPECT_FALSE(FileUtils::dittoCopy(path("src"), path("dst")));
  EXPECT_FALSE(fs::exists(path("dst")));
}

TEST_F(FileUtilsTest, DittoToolReportsFailure) {
  const std::string ditto = builtToolsDir() + "/ditto";
  int status = -1;
  // Running the built ditto directly, a missing source or too few arguments exits with status 1.
  ASSERT_TRUE(zuvu::proc::spawnAndWait(zuvu::proc::RunAs::kRoot, {ditto, "--noqtn", path("missing"), path("dst")}, status));
  EXPECT_EQ(status, 1);
  ASSERT_TRUE(zuvu::proc::spawnAndWait(zuvu::proc::RunAs::kRoot, {ditto, "--noqtn"}, status));
  EXPECT_EQ(status, 1);
}

TEST_F(FileUtilsTest, ReadFile) {
  std::string text = "unchanged";
  // A missing file fails and leaves the text unchanged.
  EXPECT_FALSE(FileUtils::readFile(path("missing"), text));
  EXPECT_EQ(text, "unchanged");
  writeText(path("utf8"), "caf\xc3\xa9\n");
  EXPECT_TRUE(FileUtils::readFile(path("utf8"), text));
  EXPECT_EQ(text, "caf\xc3\xa9\n");
  // Not UTF-8: read again with the encoding detected.
  writeText(path("latin"), "caf\xe9 \x80");
  EXPECT_TRUE(FileUtils::readFile(path("latin"), text));
  EXPECT_EQ(text, "caf\xc3\xa9 \xe2\x82\xac");
  // Text starting with the ff fe byte-order mark is decoded as UTF-16 and returned as UTF-8.
  writeText(path("utf16"), std::string("\xff\xfe" "A\0\xe9\0", 6));
  EXPECT_TRUE(FileUtils::readFile(path("utf16"), text));
  EXPECT_EQ(text, "A\xc3\xa9");
  fs::create_directories(path("dir"));
  text = "unchanged";
  // A folder cannot be read; the text stays unchanged.
  EXPECT_FALSE(FileUtils::readFile(path("dir"), text));
  EXPECT_EQ(text, "unchanged");
}

// ---- Listing ----

TEST_F(FileUtilsTest, NonRecursiveListingListsOnlyFiles) {
  writeText(path("list/file.txt"), "x");
  writeText(path("list/sub/inner.txt"), "y");
  // The listing appends to what the vector already holds; non-recursively, only plain files are
  // listed, not sub-folders.
  std::vector<std::string> list = {"kept"};
  EXPECT_TRUE(FileUtils::listDirectory(path("list"), list, false));
  EXPECT_EQ(list, (std::vector<std::string>{"kept", path("list/file.txt")}));
}

TEST_F(FileUtilsTest, RecursiveListingIsDepthFirst) {
  writeText(path("list/a.txt"), "x");
  writeText(path("list/b/c.txt"), "y");
  writeText(path("list/b/d/e.log"), "z");
  std::vector<std::string> list;
  // Recursive listing gives folders and files depth-first in name order, and a trailing slash on
  // the folder is kept as the single separator. A missing folder gives true and an empty list.
  EXPECT_TRUE(FileUtils::listDirectory(path("list") + "/", list, true));
  const std::string l = path("list") + "/";
  EXPECT_EQ(list, (std::vector<std::string>{l + "a.txt", l + "b", l + "b/c.txt", l + "b/d", l + "b/d/e.log"}));
  list.clear();
  EXPECT_TRUE(FileUtils::listDirectory(path("missing"), list, true));
  EXPECT_TRUE(list.empty());
}

// A listing reads at most the cap of a folder's entries: one that stopped there says so, as a
// check of every entry (the bundle's, as root) must not pass on a part of them.
TEST_F(FileUtilsTest, AListingPastTheCapOfAFolderSaysSo) {
  struct Case {
    const char* what;
    // An empty name means the listed folder itself is filled.
    const char* filled;  // the folder given more entries than the cap, below "list"
    bool recursive;
    bool whole;
  };
  const Case cases[] = {
      {"the folder itself", "", false, false},
      {"a sub-folder, listed", "sub", true, false},
      {"a sub-folder, not listed", "sub", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path("list"));
    const std::string filled = *c.filled ? path("list/") + c.filled : path("list");
    fs::create_directories(filled);
    // Creates kFolderEntryCap + 1 entries, one more than a listing reads.
    for (size_t i = 0; i <= compat::kFolderEntryCap; ++i) std::ofstream(filled + "/f" + std::to_string(i)).close();
    std::vector<std::string> list;
    // The result is false only when a folder the listing actually read went over the cap; an
    // over-full sub-folder that is not descended into does not count.
    EXPECT_EQ(FileUtils::listDirectory(path("list"), list, c.recursive), c.whole);
  }
}

TEST_F(FileUtilsTest, ListFilesWithExtension) {
  writeText(path("logs/a.log"), "x");
  writeText(path("logs/a.LOG"), "x");
  writeText(path("logs/.log"), "x");
  writeText(path("logs/b.txt"), "x");
  writeText(path("logs/Old.log/inner.log"), "x");
  std::vector<std::string> list;
  // The match is case-sensitive and accepts the extension with or without a dot. A bare ".log" is
  // not matched, and non-recursively the folder Old.log is skipped.
  EXPECT_TRUE(FileUtils::listFilesWithExtension(path("logs"), "log", list, false));
  EXPECT_EQ(list, (std::vector<std::string>{path("logs/a.log")}));
  list.clear();
  EXPECT_TRUE(FileUtils::listFilesWithExtension(path("logs"), ".log", list, true));
  // Recursively the folder Old.log and its contents are listed too; 'O' sorts before 'a' in byte
  // order, so they come first.
  EXPECT_EQ(list, (std::vector<std::string>{path("logs/Old.log"), path("logs/Old.log/inner.log"), path("logs/a.log")}));
}

// ---- Bundles ----

TEST_F(FileUtilsTest, FindsApplicationsByBundleIdentifier) {
  const std::string apps = root_ + "/Applications";
  // Bundles are found in Applications and in Applications/Utilities by their CFBundleIdentifier.
  const std::string top = makeBundle(apps, "Top", "com.orvix.top");
  const std::string util = makeBundle(apps + "/Utilities", "Util", "com.orvix.util");
  std::string p = "unchanged";
  EXPECT_TRUE(FileUtils::getAppPathForBundleIdentifier("com.orvix.top", p));
  EXPECT_EQ(p, top);
  EXPECT_TRUE(FileUtils::getAppPathForBundleIdentifier("com.orvix.util", p));
  EXPECT_EQ(p, util);
  p = "unchanged";
  // An unknown or empty identifier fails and leaves the path unchanged.
  EXPECT_FALSE(FileUtils::getAppPathForBundleIdentifier("com.orvix.none", p));
  EXPECT_FALSE(FileUtils::getAppPathForBundleIdentifier("", p));
  EXPECT_EQ(p, "unchanged");
}

TEST_F(FileUtilsTest, AnApplicationOnlyInTheTrashIsNotFound) {
  // Bundles in the user's .Trash or a volume's .Trashes are skipped.
  makeBundle(home_ + "/.Trash", "Gone", "com.orvix.gone");
  makeBundle(root_ + "/Applications/.Trashes", "AlsoGone", "com.orvix.alsogone");
  std::string p = "unchanged";
  EXPECT_FALSE(FileUtils::getAppPathForBundleIdentifier("com.orvix.gone", p));
  EXPECT_FALSE(FileUtils::getAppPathForBundleIdentifier("com.orvix.alsogone", p));
  EXPECT_EQ(p, "unchanged");
  // A copy outside the Trash is found.
  const std::string live = makeBundle(root_ + "/Applications", "Gone", "com.orvix.gone");
  EXPECT_TRUE(FileUtils::getAppPathForBundleIdentifier("com.orvix.gone", p));
  EXPECT_EQ(p, live);
}

TEST_F(FileUtilsTest, BundleExecutableAndShortVersion) {
  const std::string bundle = makeBundle(path("b"), "Thing", "com.orvix.thing", "4.5.6");
  std::string exe, version;
  // The executable path comes from CFBundleExecutable, and LSUIElement's <true/> is reported as
  // "true".
  EXPECT_TRUE(FileUtils::getBundleExecutablePath(bundle, exe));
  EXPECT_EQ(exe, bundle + "/Contents/MacOS/Thing");
  EXPECT_TRUE(FileUtils::getBundleShortVersion(bundle, version));
  EXPECT_EQ(version, "4.5.6");
  std::string value;
  EXPECT_TRUE(FileUtils::getBundleInfoValue(bundle, "LSUIElement", value));
  EXPECT_EQ(value, "true");

  // Without Info.plist: no version, and the executable is taken from the bundle's name.
  fs::remove(bundle + "/Contents/Info.plist");
  version = "unchanged";
  EXPECT_FALSE(FileUtils::getBundleShortVersion(bundle, version));
  EXPECT_EQ(version, "unchanged");
  // Without Info.plist the executable name falls back to the bundle's name, Thing.app to Thing,
  // and succeeds only while that file exists.
  EXPECT_TRUE(FileUtils::getBundleExecutablePath(bundle, exe));
  fs::remove(bundle + "/Contents/MacOS/Thing");
  EXPECT_FALSE(FileUtils::getBundleExecutablePath(bundle, exe));
  EXPECT_FALSE(FileUtils::getBundleExecutablePath(path("missing.app"), exe));

  // An Info.plist that is not a dictionary.
  writeText(bundle + "/Contents/Info.plist", "<plist><array/></plist>");
  // A plist whose root is not a dictionary, or text that is not XML, gives no version.
  EXPECT_FALSE(FileUtils::getBundleShortVersion(bundle, version));
  writeText(bundle + "/Contents/Info.plist", "not xml at all");
  EXPECT_FALSE(FileUtils::getBundleShortVersion(bundle, version));
}

// ---- SwitchToLoginUser ----

TEST_F(FileUtilsTest, SwitchToLoginUserChangesNothingForTheConsoleUserItself) {
  // The process already runs as the console user, so nothing is switched and the saved uid is -1.
  SwitchToLoginUser outer;
  EXPECT_EQ(outer.savedEffectiveUid(), -1);
  EXPECT_FALSE(SwitchToLoginUser::isSwitched());
  {
    SwitchToLoginUser inner;  // recursive lock: no dead-lock on the same thread
    EXPECT_EQ(inner.savedEffectiveUid(), -1);
  }
}

TEST_F(FileUtilsTest, SwitchToLoginUserSwitchesARootProcess) {
  // Runs only as root with a user named nobody, whose home below the temporary folder must be
  // reachable by that user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto nobody = compat::lookupUser("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  // The console user's home must be reachable by that user.
  const std::string consoleHome = path("nobody-home");
  fs::create_directories(consoleHome);
  ::chmod(base_.c_str(), 0755);
  ASSERT_EQ(::chown(consoleHome.c_str(), nobody->uid, nobody->gid), 0);
  nobody->home = consoleHome;
  compat::Settings::instance().setConsoleUser(nobody);
  // The optional lets the test end the switched scope at a chosen point with reset().
  std::optional<SwitchToLoginUser> guard;
  guard.emplace();
  EXPECT_EQ(guard->savedEffectiveUid(), 0);
  // The calling thread's file identity is the user's; the process's effective ids stay root's.
  EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), nobody->uid);
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_TRUE(SwitchToLoginUser::isSwitched());
  {
    SwitchToLoginUser nested;  // finds the thread already switched
    EXPECT_EQ(nested.savedEffectiveUid(), -1);
  }
  EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), nobody->uid);
  // Per-user folders resolve as the console user, and are made by that user.
  std::string docs;
  // Documents is created while switched, so it is owned by nobody's uid and gid.
  EXPECT_TRUE(FileUtils::getFolderPath(11, docs));
  EXPECT_EQ(docs, consoleHome + "/Documents");
  struct stat st{};
  ASSERT_EQ(::stat(docs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->uid);
  EXPECT_EQ(st.st_gid, nobody->gid);  // the user's group, not root's
  // Another thread's scope waits until this one has ended.
  std::atomic<bool> otherRan{false};
  // The other thread's scope blocks until the guard is released. The 50 ms sleep gives it time to
  // run, so otherRan still being false shows it is waiting.
  std::thread other([&] {
    SwitchToLoginUser theirs;
    otherRan = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(otherRan.load());
  guard.reset();
  other.join();
  EXPECT_TRUE(otherRan.load());
  // After both scopes end, the file-system uid and gid are back to root's.
  EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), 0u);
  EXPECT_EQ(static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))), 0u);
  EXPECT_FALSE(SwitchToLoginUser::isSwitched());
  // Type 9 outside a switched scope of the test itself: the guard inside switches again.
  std::string home;
  // getFolderPath switches to the console user for type 9 itself and restores root afterwards.
  EXPECT_TRUE(FileUtils::getFolderPath(9, home));
  EXPECT_EQ(home, consoleHome);
  EXPECT_EQ(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))), 0u);
}

// While one thread's scope acts as the console user, what another thread makes at the same time
// is root's: the switch is the calling thread's alone.
TEST_F(FileUtilsTest, ASwitchToTheLoginUserIsTheCallingThreadsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ::chmod(base_.c_str(), 0755);
  const std::string consoleHome = path("nobody-home");
  fs::create_directories(consoleHome);
  ASSERT_TRUE(compat::test::makeOtherUsersHome(consoleHome));
  const std::string open = path("open");
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  // O_EXCL makes sure the file is newly created by this call, so its owner shows the identity of
  // the thread that made it.
  const auto make = [](const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  // Started before the scope: a thread started inside it would inherit the switched identity.
  std::promise<void> switched;
  std::promise<void> madeIt;
  // The thread waits for `switched`, so it creates its file while the other thread's scope is
  // active.
  std::thread other([&] {
    switched.get_future().wait();
    EXPECT_TRUE(make(open + "/by-another-thread"));
    madeIt.set_value();
  });
  {
    // The scope is held until the other thread has made its file, so both files are created while
    // the switch is in force.
    SwitchToLoginUser asConsoleUser;
    EXPECT_TRUE(make(open + "/by-the-switched-thread"));
    switched.set_value();
    madeIt.get_future().wait();
  }
  other.join();
  struct stat st {};
  ASSERT_EQ(::stat((open + "/by-the-switched-thread").c_str(), &st), 0);
  // The switched thread's file belongs to the other user; the other thread's file belongs to root,
  // uid and gid 0.
  EXPECT_EQ(st.st_uid, compat::test::kOtherUid);
  ASSERT_EQ(::stat((open + "/by-another-thread").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

}  // namespace
