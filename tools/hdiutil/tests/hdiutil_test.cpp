/*
 * Tests the hdiutil tool end to end by running its binary as root with COMPAT_SYSTEM_ROOT set to a
 * scratch root, so the attachment table and default mount points land under that directory. The
 * fixture's makeImage fills a source folder with an executable, a very long directory name and a
 * relative symlink, then runs the create verb on it. The attach helper runs the attach verb with a
 * fixed set of flags and keeps its output in lastOutput for failure messages. Hand-made images
 * come from rawHeader and imageFromTar, which put a tar stream, a small plist and an encoded
 * trailer one after another. Tests that switch users skip unless the test process runs as root.
 */
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <csignal>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "compat/platform/settings.h"
#include "foundation/process/spawn.h"
#include "foundation/system/unique_fd.h"
#include "foundation/tests/support/scratch_dir.h"
#include "tools/hdiutil/disk_image_format.h"

namespace fs = std::filesystem;

namespace {

// The binary is looked up under TEST_BINARY_DIR, or relative to the current directory when that
// variable is unset.
std::string tool() {
  const char* dir = std::getenv("TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tools/bin/hdiutil";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One raw tar header block (for archives the create verb would never write).
std::string rawHeader(const std::string& name, char type, size_t size, const std::string& link = "") {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), name.size());
  // The ustar fields sit at fixed offsets: mode at 100, size as eleven octal digits at 124, type
  // at 156, link name at 157 and the magic at 257.
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 124, 12, "%011zo", size);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), link.size());
  std::memcpy(h.data() + 257, "ustar", 6);
  // The checksum is summed with its own eight bytes counted as spaces, then written as six octal
  // digits; the NUL from snprintf fills the seventh byte and the eighth stays a space.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

// The data fork length and the plist offset are both the tar size because the plist follows the
// tar directly; a 2048-byte tar gives xmlOffset 2048 and xmlLength 22.
std::string imageFromTar(const std::string& tar) {
  disk_image::Trailer t;
  t.dataForkLength = tar.size();
  t.xmlOffset = tar.size();
  const std::string plist = "<plist><dict/></plist>";
  t.xmlLength = plist.size();
  return tar + plist + disk_image::encodeTrailer(t);
}

class HdiutilTool : public ::testing::Test {
 protected:
  // The EXPECT only checks that the process could be run; the exit status goes back to the caller,
  // who decides whether failure is expected.
  int run(std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), tool());
    std::string out;
    int status = -1;
    EXPECT_TRUE(zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, args, out, status, {"COMPAT_SYSTEM_ROOT=" + root.path()}));
    if (output) *output = out;
    return status;
  }
  int attach(const std::string& image, const std::string& mp) {
    std::string out;
    const int status = run({"attach", image, "-noverify", "-noautoopen", "-nobrowse", "-noautofsck", "-readonly",
                            "-quiet", "-mountpoint", mp},
                           &out);
    lastOutput = out;
    return status;
  }
  std::string makeImage() {
    work.write("src/Installer.app/Contents/MacOS/installer", "#!/bin/sh\n");
    fs::permissions(work.sub("src/Installer.app/Contents/MacOS/installer"), fs::perms(0755));
    work.write("src/Installer.app/Contents/Info.plist", "<plist/>");
    // The path of 120 characters plus "/file.txt" is longer than the 100-byte name field of a tar
    // header, so the round trip also covers long names.
    const std::string deep(120, 'd');
    work.write("src/" + deep + "/file.txt", "deep");
    // The link target is relative, and the round-trip test reads it back unchanged.
    fs::create_symlink("Installer.app/Contents/MacOS/installer", work.sub("src/launcher"));
    const std::string image = work.sub("Setup_AB12_CD34.dmg");
    EXPECT_EQ(run({"create", "-srcfolder", work.sub("src"), "-volname", "Setup", image}), 0);
    return image;
  }

  ScratchDir root, work;
  std::string lastOutput;
};

TEST_F(HdiutilTool, CreateWritesTarPlistAndKolyTrailer) {
  const std::string bytes = readAll(makeImage());
  ASSERT_GT(bytes.size(), 512u);
  const std::string trailer = bytes.substr(bytes.size() - 512);
  EXPECT_EQ(trailer.substr(0, 4), "koly");
  // Reads a big-endian 64-bit field of the trailer at the given offset.
  auto be64 = [&](size_t off) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(trailer[off + i]);
    return v;
  };
  // Offsets 216 and 224 of the trailer hold where the plist starts and how long it is.
  const std::string plist = bytes.substr(be64(216), be64(224));
  EXPECT_NE(plist.find("<key>volume-name</key>"), std::string::npos) << plist;
  EXPECT_NE(plist.find("<string>Setup</string>"), std::string::npos);
  // The plist has to end exactly where the 512-byte trailer begins.
  EXPECT_EQ(be64(216) + be64(224) + 512, bytes.size());
}

TEST_F(HdiutilTool, AttachInfoDetachRoundTrip) {
  const std::string image = makeImage();
  const std::string mp = work.sub("mnt/setup");
  ASSERT_EQ(attach(image, mp), 0) << lastOutput;
  EXPECT_EQ(readAll(mp + "/" + std::string(120, 'd') + "/file.txt"), "deep");
  EXPECT_EQ(fs::read_symlink(mp + "/launcher"), "Installer.app/Contents/MacOS/installer");
  struct stat st {};
  ASSERT_EQ(::stat((mp + "/Installer.app/Contents/MacOS/installer").c_str(), &st), 0);
  // The file was written 0755, so the read-only attach strips only the write bits.
  EXPECT_EQ(st.st_mode & 0777, 0555u);  // executable, and read-only

  std::string plist;
  ASSERT_EQ(run({"info", "-plist"}, &plist), 0);
  // The tab counts tie this check to the nesting depth of the info -plist output.
  EXPECT_NE(plist.find("<key>image-path</key>\n\t\t\t<string>" + image + "</string>"), std::string::npos) << plist;
  EXPECT_NE(plist.find("<key>mount-point</key>\n\t\t\t\t\t<string>" + mp + "</string>"), std::string::npos);
  EXPECT_NE(plist.find("<string>/dev/disk2s1</string>"), std::string::npos);

  // Already attached: a second attach fails and the first stays.
  EXPECT_NE(attach(image, work.sub("mnt/other")), 0);
  // The failed second attach must leave nothing at the other mount point.
  EXPECT_FALSE(fs::exists(work.sub("mnt/other/launcher")));

  EXPECT_EQ(run({"detach", mp, "-quiet"}), 0);
  EXPECT_FALSE(fs::exists(mp));
  ASSERT_EQ(run({"info", "-plist"}, &plist), 0);
  EXPECT_EQ(plist.find(image), std::string::npos);
  // Once the mount point is gone, detaching it again must fail.
  EXPECT_NE(run({"detach", mp, "-quiet"}), 0);
}

// An installer run by an ordinary user must find the image that root attached for it.
TEST_F(HdiutilTool, InfoListsImagesThatRootAttachedToAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach as one user and list as another";
  const std::string image = makeImage();
  ASSERT_EQ(run({"attach", image, "-quiet"}), 0);
  // The user can reach the system root, as on a real machine.
  fs::permissions(root.path(), fs::perms(0755));
  ScratchDir out;
  fs::permissions(out.path(), fs::perms(0777));
  const std::string listing = out.sub("info.plist");
  // The listing file is opened by the test and passed as the child's stdout, so the spawned user
  // never has to open it.
  zuvu::UniqueFd fd(::open(listing.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  // The user is played as the console user of a root process.
  compat::Settings::instance().setRootOverride(true);
  compat::Settings::instance().setConsoleUser(compat::ConsoleUser{"nobody", 65534, 65534, "/"});
  zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kConsoleUser);
  options.stdoutFd = fd.get();
  options.extraEnv = {"COMPAT_SYSTEM_ROOT=" + root.path()};
  const pid_t pid = zuvu::proc::spawnWith({tool(), "info", "-plist"}, options);
  // Reset right after the spawn and before any assertion can return, so later tests do not inherit
  // the console-user override.
  compat::Settings::instance().reset();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(zuvu::proc::waitExit(pid), 0);
  EXPECT_NE(readAll(listing).find("<string>" + image + "</string>"), std::string::npos) << readAll(listing);
  // The attach gave no mount point, so the detach uses the default one under the root's Volumes.
  EXPECT_EQ(run({"detach", root.sub("Volumes/Setup")}), 0);
}

// The attachment table is the machine's and every user may read it; none may hold root's
// attach or detach by locking it.
TEST_F(HdiutilTool, AUserWhoLocksTheTableHoldsNoAttachOrDetach) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and an ordinary user";
  const std::string image = makeImage();
  const std::string mp = work.sub("mnt/setup");
  ASSERT_EQ(attach(image, mp), 0) << lastOutput;
  fs::permissions(root.path(), fs::perms(0755));
  const std::string table = root.sub("private/var/run/hdiutil-attachments");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The user locks every file of the tool's they can open, and keeps the locks.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int held = 0;
    for (const std::string& name : {table, table + ".lock"}) {
      const int fd = ::open(name.c_str(), O_RDONLY);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;
    }
    // The number of locks taken, 0 to 2, is sent as one digit; the parent blocks on it so the
    // detach starts only once the locks are in place.
    const char c = static_cast<char>('0' + held);
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  // Without a bound of its own, the tool would wait for the user: a minute turns a hang into a
  // failure.
  zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
  options.extraEnv = {"COMPAT_SYSTEM_ROOT=" + root.path()};
  const pid_t detacher = zuvu::proc::spawnWith({tool(), "detach", mp, "-quiet"}, options);
  ASSERT_GT(detacher, 0);
  int status = -1;
  bool signaled = false;
  // The predicate never asks for an early stop, so only the child's exit or the 60-second bound
  // ends the wait.
  const auto end = zuvu::proc::waitWithin(detacher, 60000, [] { return false; }, status, signaled);
  // The detacher and the holder are killed and reaped before the assertion, so a failure leaves no
  // paused child behind.
  if (end != zuvu::proc::WaitEnd::kEnded) ::kill(detacher, SIGKILL);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_EQ(end, zuvu::proc::WaitEnd::kEnded) << "the detach waited for the user's lock (" << held << " held)";
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(mp));
}

TEST_F(HdiutilTool, AttachWithoutMountPointUsesVolumesBelowRoot) {
  const std::string image = makeImage();
  // With no mount point given, the volume name decides the mount point under the root's Volumes.
  ASSERT_EQ(run({"attach", image, "-quiet"}), 0);
  EXPECT_TRUE(fs::exists(root.sub("Volumes/Setup/launcher")));
  EXPECT_EQ(run({"detach", root.sub("Volumes/Setup")}), 0);
}

TEST_F(HdiutilTool, HostileOrDamagedImagesAreRefusedWithoutWritingOutside) {
  const std::string outside = work.sub("outside");
  fs::create_directories(outside);
  // Data is padded to a 512-byte boundary: one byte gets 511 zeros, 2000 bytes get 48 and empty
  // data gets none.
  auto entry = [](const std::string& name, char type, const std::string& data, const std::string& link = "") {
    std::string e = rawHeader(name, type, data.size(), link) + data;
    e.append((512 - data.size() % 512) % 512, '\0');
    return e;
  };
  // Two zero blocks mark the end of a tar archive.
  const std::string end(1024, '\0');
  // The cases are a parent-relative name, an absolute path, a symlink to the outside folder with a
  // file written through it, an entry cut off after its header and 512 of its 2000 data bytes, and
  // 2048 bytes with no trailer.
  struct Case {
    const char* name;
    std::string image;
  } cases[] = {
      {"dotdot", imageFromTar(entry("../outside/evil", '0', "x") + end)},
      {"absolute", imageFromTar(entry(outside + "/evil", '0', "x") + end)},
      {"through-link", imageFromTar(entry("hop", '2', "", outside) + entry("hop/evil", '0', "x") + end)},
      {"truncated", imageFromTar(entry("a", '0', std::string(2000, 'a')).substr(0, 1024))},
      {"no-trailer", std::string(2048, 'z')},
  };
  for (const auto& c : cases) {
    const std::string image = work.write(std::string(c.name) + ".dmg", c.image);
    const std::string mp = work.sub(std::string("mnt-") + c.name);
    EXPECT_NE(attach(image, mp), 0) << c.name;
    EXPECT_FALSE(fs::exists(outside + "/evil")) << c.name;
    std::string plist;
    // The status of info is not checked; the test only requires that the refused image is absent
    // from the listing.
    run({"info", "-plist"}, &plist);
    EXPECT_EQ(plist.find(image), std::string::npos) << c.name;
  }
}

}  // namespace
