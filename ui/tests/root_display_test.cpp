#include "ui/window/root_display.h"

#include <gdk/gdk.h>

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "compat/platform/settings.h"
#include "foundation/tests/support/scratch_dir.h"
#include "foundation/tests/support/users_listener.h"

namespace {

using ui::gtkwin::RootDisplayCause;
using ui::gtkwin::RootDisplayRefusal;
using ui::gtkwin::rootDisplayRefusal;
using ui::gtkwin::rootDisplayRefusalMessage;

// A root process opens its display only when the console user is root (or nobody is there) and
// everything the toolkit reads is root's alone. Played by an ordinary user (65534), who owns a
// folder with a FIFO, a file and a folder of root's in it; root's home holds no configuration
// folder yet. Each case changes the root-at-the-console environment in one respect.
TEST(RootDisplayTest, OpensOnlyADisplayWhoseEverythingIsRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
  ScratchDir scratch;
  const std::string home = scratch.sub("root-home");
  const std::string user = scratch.sub("user");
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(user + "/roots");
  ASSERT_EQ(::mkfifo((user + "/Xauthority").c_str(), 0600), 0);
  scratch.write("user/bus", "");
  scratch.write("user/.config/gtk-3.0/settings.ini", "[Settings]\ngtk-modules=/nowhere/module.so\n");
  for (const char* mine : {"", "/Xauthority", "/bus", "/.config", "/.config/gtk-3.0", "/.config/gtk-3.0/settings.ini"})
    ASSERT_EQ(::lchown((user + mine).c_str(), 65534, 65534), 0) << mine;
  std::filesystem::create_directories(home + "/config");
  std::filesystem::create_symlink(user + "/Xauthority", home + "/linked-Xauthority");
  // Homes of root's with an entry the toolkit reads that is not.
  const std::string linkedHome = scratch.sub("linked-home");
  std::filesystem::create_directories(linkedHome);
  std::filesystem::create_symlink(user + "/Xauthority", linkedHome + "/.Xauthority");
  const std::string usersConfigHome = scratch.sub("config-home");
  std::filesystem::create_directories(usersConfigHome + "/.config");
  ASSERT_EQ(::chown((usersConfigHome + "/.config").c_str(), 65534, 65534), 0);

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // changes to the root-at-the-console environment
    const char* console;  // "nobody", "" (nobody at the console), "unknown" (a name nobody has), or root
    std::string refusal;  // a part of the reason; empty when the display opens
    RootDisplayCause cause = RootDisplayCause::kEnvironment;
  };
  const std::vector<Case> cases = {
      {"root's own, the configuration folders missing", {}, "root", ""},
      {"nobody at the console", {}, "", ""},
      {"root's own places named", {{"XDG_CONFIG_HOME", home + "/config"}, {"XDG_RUNTIME_DIR", home + "/run"},
                                   {"XAUTHORITY", home + "/.Xauthority"}, {"XDG_DATA_DIRS", "/usr/share::/usr/local/share"},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/bus,guid=1234;disabled:"},
                                   {"WAYLAND_DISPLAY", "wayland-0"}, {"GTK_MODULES", ""}},
       "root", ""},
      {"another user at the console", {}, "nobody", "the user at the console is nobody, not root",
       RootDisplayCause::kConsole},
      {"a console user nobody can tell", {}, "unknown", "the user at the console is not known", RootDisplayCause::kConsole},
      {"HOME the user's (su without -)", {{"HOME", user}}, "root", "HOME (" + user + ") can be changed"},
      {"a folder of root's in the user's", {{"HOME", user + "/roots"}}, "root", "HOME (" + user + "/roots)"},
      {"HOME relative", {{"HOME", "root-home"}}, "root", "HOME (root-home)"},
      {"HOME with ..", {{"HOME", user + "/../root-home"}}, "root", "HOME (" + user + "/../root-home)"},
      {"XAUTHORITY a FIFO of the user's", {{"XAUTHORITY", user + "/Xauthority"}}, "root",
       "XAUTHORITY (" + user + "/Xauthority) can be changed"},
      {"XAUTHORITY a link to it", {{"XAUTHORITY", home + "/linked-Xauthority"}}, "root", "XAUTHORITY ("},
      {"the home's .Xauthority a link to it", {{"HOME", linkedHome}}, "root",
       linkedHome + "/.Xauthority can be changed"},
      {"the home's .config the user's", {{"HOME", usersConfigHome}}, "root", usersConfigHome + "/.config can be"},
      {"XDG_CONFIG_HOME the user's", {{"XDG_CONFIG_HOME", user + "/.config"}}, "root", "XDG_CONFIG_HOME ("},
      {"XDG_DATA_HOME missing in the user's", {{"XDG_DATA_HOME", user + "/share"}}, "root", "XDG_DATA_HOME ("},
      {"XDG_RUNTIME_DIR the user's", {{"XDG_RUNTIME_DIR", user}}, "root", "XDG_RUNTIME_DIR ("},
      {"a user's folder among the data folders", {{"XDG_DATA_DIRS", "/usr/share:" + user}}, "root",
       "XDG_DATA_DIRS (" + user + ")"},
      {"GTK_PATH the user's", {{"GTK_PATH", user}}, "root", "GTK_PATH ("},
      {"GIO_EXTRA_MODULES the user's", {{"GIO_EXTRA_MODULES", user}}, "root", "GIO_EXTRA_MODULES ("},
      {"GTK_MODULES set", {{"GTK_MODULES", "/usr/lib/module.so"}}, "root", "GTK_MODULES is set"},
      {"GTK_THEME set", {{"GTK_THEME", "../../theme"}}, "root", "GTK_THEME is set"},
      {"GTK_IM_MODULE set", {{"GTK_IM_MODULE", "xim"}}, "root", "GTK_IM_MODULE is set"},
      {"the user's bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + user + "/bus"}}, "root",
       "DBUS_SESSION_BUS_ADDRESS (unix:path=" + user + "/bus) names a bus that is not root's alone"},
      {"an abstract bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus-x"}}, "root", "DBUS_SESSION_BUS_ADDRESS ("},
      {"a bus that starts a program", {{"DBUS_SESSION_BUS_ADDRESS", "unixexec:path=/bin/sh"}}, "root",
       "DBUS_SESSION_BUS_ADDRESS ("},
      {"an accessibility bus over TCP", {{"AT_SPI_BUS_ADDRESS", "tcp:host=127.0.0.1,port=1"}}, "root",
       "AT_SPI_BUS_ADDRESS ("},
      {"a Wayland socket of the user's", {{"WAYLAND_DISPLAY", user + "/wayland-0"}}, "root", "WAYLAND_DISPLAY ("},
  };
  auto& settings = compat::Settings::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env{{"HOME", home}};
    for (const auto& [name, value] : c.env) env[name] = value;
    const std::string console = c.console;
    if (console == "unknown") {
      const char* was = std::getenv("COMPAT_CONSOLE_USER");
      const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
      ::setenv("COMPAT_CONSOLE_USER", "no-such-user-at-the-console", 1);
      settings.reset();
      if (saved)
        ::setenv("COMPAT_CONSOLE_USER", saved->c_str(), 1);
      else
        ::unsetenv("COMPAT_CONSOLE_USER");
    } else if (console.empty())
      settings.setConsoleUser(std::nullopt);
    else if (console == "nobody")
      settings.setConsoleUser(compat::ConsoleUser{"nobody", 65534, 65534, user});
    else
      settings.setConsoleUser(compat::ConsoleUser{"root", 0, 0, home});
    const RootDisplayRefusal refusal = rootDisplayRefusal([&env](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal.reason, "");
    } else {
      EXPECT_NE(refusal.reason.find(c.refusal), std::string::npos) << refusal.reason;
      EXPECT_EQ(refusal.cause, c.cause) << refusal.reason;
    }
  }
  settings.reset();
}

// The advice names the cause: the console user, root's environment (a sudo that kept the user's
// home or authority file), or the display.
TEST(RootDisplayTest, TheAdviceNamesTheCause) {
  const struct {
    RootDisplayCause cause;
    const char* advice;
  } cases[] = {
      {RootDisplayCause::kConsole, "Run the installer as the user at the console"},
      {RootDisplayCause::kEnvironment, "with root's own home and X authority file"},
      {RootDisplayCause::kDisplay, "on a display that root's own X server serves"},
  };
  for (const auto& c : cases) {
    const std::string message = rootDisplayRefusalMessage({"why", c.cause});
    EXPECT_EQ(message.rfind("The windowed installation does not run as root here: why. ", 0), 0u) << message;
    EXPECT_NE(message.find(c.advice), std::string::npos) << message;
    for (const auto& other : cases) {
      if (other.cause == c.cause) continue;
      EXPECT_EQ(message.find(other.advice), std::string::npos) << message;
    }
  }
}

// A root process's toolkit gets only what it may have: variables that name files or modules its
// libraries read (a compose file, here a FIFO that would hold the run; locale data; drivers; a
// backend; the TLS library's configuration; the loader's preloads) never reach it, whatever they
// are, and PATH is the system's. The installer's own settings and the locale stay. A thread
// walking the environment meanwhile sees it as it was, never one pruned under its walk.
TEST(RootDisplayTest, TheToolkitStartsWithOnlyWhatItMayHave) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
  ScratchDir scratch;
  const std::string fifo = scratch.sub("compose");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> saved;
  for (char** entry = environ; *entry; ++entry) saved.emplace_back(*entry);
  const std::map<std::string, std::string> dropped = {
      {"XCOMPOSEFILE", fifo}, {"XLOCALEDIR", scratch.path()}, {"XENVIRONMENT", fifo},
      {"FONTCONFIG_SYSROOT", scratch.path()}, {"LIBVA_DRIVERS_PATH", scratch.path()}, {"GDK_BACKEND", "broadway"},
      {"BROADWAY_DISPLAY", ":5"}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + fifo}, {"OPENSSL_CONF", fifo},
      {"LD_PRELOAD", scratch.sub("preload.so")}, {"WAYLAND_DISPLAY", "wayland-0"}, {"GTK_PATH", scratch.path()},
      {"SOMETHING_NEW", "1"},
  };
  const std::map<std::string, std::string> kept = {
      {"LANG", "de_DE.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}, {"DISPLAY", ":7"}, {"HOME", "/root"},
      {"COMPAT_HOME_ROOT", scratch.path()}, {"XAUTHORITY", "/root/.Xauthority"}, {"TMPDIR", scratch.path()},
  };
  for (const auto& [name, value] : dropped) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& [name, value] : kept) ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("PATH", (scratch.path() + ":/usr/bin").c_str(), 1);
  // What a thread that reads the environment meanwhile walks: it stays whole.
  char** const walked = environ;
  std::vector<std::string> walkedEntries;
  for (char** entry = walked; *entry; ++entry) walkedEntries.emplace_back(*entry);
  ui::gtkwin::keepOnlyToolkitEnvironment();
  bool whole = walked[walkedEntries.size()] == nullptr;
  for (size_t i = 0; i < walkedEntries.size() && whole; ++i) whole = walked[i] && walked[i] == walkedEntries[i];
  std::map<std::string, std::string> after;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    after[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
  }
  ::clearenv();
  for (const std::string& entry : saved) {
    const size_t equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  EXPECT_TRUE(whole);
  for (const auto& [name, value] : dropped) EXPECT_EQ(after.count(name), 0u) << name;
  for (const auto& [name, value] : kept) EXPECT_EQ(after[name], value) << name;
  EXPECT_EQ(after["PATH"], "/usr/sbin:/usr/bin:/sbin:/bin");
  for (const auto& [name, value] : after) EXPECT_TRUE(ui::gtkwin::toolkitMayHave(name) || name == "PATH") << name;
}

// Only a display of this machine's, by the number its socket has, is taken: one on another host
// or by TCP, a protocol named, or a socket that is not root's alone is refused before anything
// connects.
TEST(RootDisplayTest, TakesOnlyALocalDisplayWhoseSocketIsRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "the socket's owner is looked at as root";
  // A display number without a socket; root's alone where it would be made only while
  // /tmp/.X11-unix is missing, so it is looked at in the refusal's text only.
  int free = 4000;
  std::error_code error;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(free), error)) ++free;
  const std::string missing = "/tmp/.X11-unix/X" + std::to_string(free);
  const struct {
    std::string display;
    std::string refusal;  // a part of it
  } cases[] = {
      {"localhost:0", "DISPLAY (localhost:0) is not a display of this machine's by its socket"},
      {"127.0.0.1:3.0", "DISPLAY (127.0.0.1:3.0) is not"},
      {"tcp/localhost:0", "DISPLAY (tcp/localhost:0) is not"},
      {"unix/:0", "DISPLAY (unix/:0) is not"},
      {"/tmp/.X11-unix/X0", "DISPLAY (/tmp/.X11-unix/X0) is not"},
      {"", "DISPLAY () is not"},
      {":", "DISPLAY (:) is not"},
      {":0.x", "DISPLAY (:0.x) is not"},
      {":" + std::to_string(free), "the display's socket (" + missing + ") is not root's alone"},
      {"unix:" + std::to_string(free) + ".0", "the display's socket (" + missing + ") is not root's alone"},
  };
  for (const auto& c : cases) {
    std::string path;
    const RootDisplayRefusal refusal = ui::gtkwin::displaySocketPath(c.display, path);
    EXPECT_NE(refusal.reason.find(c.refusal), std::string::npos) << c.display << ": " << refusal.reason;
    EXPECT_EQ(refusal.cause, RootDisplayCause::kDisplay);
  }
  // The display the tests run on, when it is a root server's local one.
  const char* display = std::getenv("DISPLAY");
  if (display && display[0] == ':') {
    std::string path;
    const std::string number = std::string(display + 1).substr(0, std::string(display + 1).find('.'));
    struct stat st {};
    const std::string socket = "/tmp/.X11-unix/X" + number;
    if (::lstat(socket.c_str(), &st) == 0 && st.st_uid == 0) {
      EXPECT_EQ(ui::gtkwin::displaySocketPath(display, path).reason, "");
      EXPECT_EQ(path, socket);
    }
  }
}

namespace {

// The address of the socket `name`, by its path or abstract; its length.
socklen_t addressOf(const std::string& name, bool abstract, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
}

int unixSocket(const std::string& name, bool abstract) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address;
  const socklen_t length = addressOf(name, abstract, address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return -1;
  return fd;
}

int connectUnix(const std::string& name, bool abstract) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address;
  const socklen_t length = addressOf(name, abstract, address);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The very connection the toolkit uses decides: only a socket by path that root alone can
// change, whose server is root's and holds the abstract socket of that name too (the one the
// toolkit's other connections and the web processes take first). Played by uid 65534: a server
// of the user's on the abstract socket, by TCP, and by a path in a folder of root's (bound there
// by root, served by the user); a server of root's on a socket in the user's folder, and one
// whose abstract twin the user holds. Each is refused; root's server on root's socket, also
// below a sticky folder of root's as /tmp/.X11-unix is, is taken.
TEST(RootDisplayTest, ConnectsOnlyToARootServerBehindRootsSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
  ScratchDir scratch;
  const std::string roots = scratch.sub("roots");
  const std::string users = scratch.sub("users");
  const std::string sticky = scratch.sub("sticky");
  for (const std::string& folder : {roots, users, sticky}) std::filesystem::create_directories(folder);
  ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string abstractName = scratch.sub("abstract-X0");

  UsersListener abstract(unixSocket(abstractName, true));
  int port = 0;
  int tcpFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(tcpFd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  socklen_t length = sizeof loopback;
  ASSERT_EQ(::getsockname(tcpFd, reinterpret_cast<sockaddr*>(&loopback), &length), 0);
  port = ntohs(loopback.sin_port);
  UsersListener tcp(tcpFd);
  UsersListener usersServer(unixSocket(roots + "/X1", false));
  ASSERT_TRUE(abstract.ready() && tcp.ready() && usersServer.ready());

  // Root's own servers: this process listens, on the socket by path and on its abstract twin,
  // as an X server does; one whose twin the user holds.
  UsersListener usersTwin(unixSocket(roots + "/X5", true));
  ASSERT_TRUE(usersTwin.ready());
  std::vector<int> rootsSockets;
  for (const std::string& path : {users + "/X2", roots + "/X3", sticky + "/X4", roots + "/X5"}) {
    rootsSockets.push_back(unixSocket(path, false));
    if (path != roots + "/X5") rootsSockets.push_back(unixSocket(path, true));
  }
  for (int fd : rootsSockets) ASSERT_TRUE(fd >= 0 && ::listen(fd, 4) == 0);
  // Every user may connect, as to an X server's socket: who may change it is the folders' say.
  for (const std::string& path : {roots + "/X3", sticky + "/X4"}) ASSERT_EQ(::chmod(path.c_str(), 0777), 0);

  const auto tcpConnection = [port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? fd : -1;
  };
  const struct {
    const char* name;
    int fd;
    std::string refusal;  // a part of it; empty when taken
  } cases[] = {
      {"the user's abstract socket", connectUnix(abstractName, true), "is not to a socket by its path"},
      {"the user's server by TCP", tcpConnection(), "is not to a socket by its path"},
      {"the user's server on root's socket", connectUnix(roots + "/X1", false),
       "the display's server (" + roots + "/X1) runs as uid 65534, not root"},
      {"root's server on a socket in the user's folder", connectUnix(users + "/X2", false),
       "the display's socket (" + users + "/X2) is not root's alone"},
      {"root's server whose abstract twin the user holds", connectUnix(roots + "/X5", false),
       "the display's abstract socket (@" + roots + "/X5) is not its server's"},
      {"root's server on root's socket", connectUnix(roots + "/X3", false), ""},
      {"root's server below a sticky folder of root's", connectUnix(sticky + "/X4", false), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.fd, 0);
    const RootDisplayRefusal refusal = ui::gtkwin::displayConnectionRefusal(c.fd);
    if (c.refusal.empty())
      EXPECT_EQ(refusal.reason, "");
    else
      EXPECT_NE(refusal.reason.find(c.refusal), std::string::npos) << refusal.reason;
    ::close(c.fd);
  }
  for (int fd : rootsSockets) ::close(fd);
}

}  // namespace

namespace {

// Ends the calling process with `code` when `ok` is false.
void need(bool ok, int code) {
  if (!ok) ::_exit(code);
}

// Where root cannot have a network namespace of its own (no CAP_SYS_ADMIN, as in many
// containers), the X library reaches the display's abstract socket first: with root's server on
// its socket by path and uid 65534 holding the abstract name, the display is refused before
// anything is written to the user's socket (the cookie would be). Played in a process with a
// mount and network namespace of its own (its own /tmp, so nothing of the machine's display is
// touched), which then gives up CAP_SYS_ADMIN.
TEST(RootDisplayTest, WithoutANamespaceTheUsersAbstractSocketGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t played = ::fork();
  ASSERT_GE(played, 0);
  if (played == 0) {
    ::close(result[0]);
    need(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0,
         77);
    const std::string socket = "/tmp/.X11-unix/X7";
    need(::mkdir("/tmp/.X11-unix", 0755) == 0 && ::chmod("/tmp/.X11-unix", 01777) == 0, 2);
    // Root's server, by the socket's path only.
    const int server = unixSocket(socket, false);
    need(server >= 0 && ::listen(server, 4) == 0 && ::chmod(socket.c_str(), 0777) == 0, 3);
    // The user's listener on the abstract name: it reports how many bytes each connection brought
    // before its client closed it or it took them, and then closes the connection.
    int ready[2], reports[2];
    need(::pipe(ready) == 0 && ::pipe(reports) == 0, 4);
    const pid_t user = ::fork();
    if (user == 0) {
      ::close(ready[0]);
      ::close(reports[0]);
      need(::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
               ::setresuid(65534, 65534, 65534) == 0,
           1);
      const int listener = unixSocket(socket, true);
      need(listener >= 0 && ::listen(listener, 4) == 0, 1);
      const char one = 1;
      need(::write(ready[1], &one, 1) == 1, 1);
      for (;;) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        char bytes[4096];
        const ssize_t got = ::read(connection, bytes, sizeof bytes);
        const long count = got > 0 ? got : 0;
        need(::write(reports[1], &count, sizeof count) == sizeof count, 1);
        ::close(connection);
      }
    }
    ::close(ready[1]);
    ::close(reports[1]);
    char one = 0;
    need(user > 0 && ::read(ready[0], &one, 1) == 1, 5);
    // CAP_SYS_ADMIN given up: no namespace of its own any more.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[2]{};
    need(::syscall(SYS_capget, &header, capabilities) == 0, 6);
    capabilities[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
    need(::syscall(SYS_capset, &header, capabilities) == 0 && ::unshare(CLONE_NEWNET) != 0, 6);
    ::setenv("DISPLAY", ":7", 1);
    RootDisplayRefusal refusal;
    GdkDisplay* opened = ui::gtkwin::openRootDisplay(refusal);
    ::kill(user, SIGKILL);
    ::waitpid(user, nullptr, 0);
    long received = 0, count = 0;
    while (::read(reports[0], &count, sizeof count) == sizeof count) received += count;
    const std::string report = std::to_string(received) + " " + std::to_string(opened != nullptr) + " " + refusal.reason;
    need(::write(result[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()), 8);
    ::_exit(0);
  }
  ::close(result[1]);
  std::string report;
  char buffer[512];
  for (ssize_t got; (got = ::read(result[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(got));
  ::close(result[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(played, &status, 0), played);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount and network namespace for the play";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(report, "0 0 the display's abstract socket (@/tmp/.X11-unix/X7) is not its server's");
}

// Root's own display, the one the tests run on when a root server serves it, opens: reached by
// its socket's path from a network namespace of its own, its server and the holder of its
// abstract twin root's, no settings manager of another user's.
TEST(RootDisplayTest, OpensRootsOwnDisplay) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
  const char* display = std::getenv("DISPLAY");
  std::string path;
  if (!display || ui::gtkwin::displaySocketPath(display, path)) GTEST_SKIP() << "no local display of root's";
  if (gdk_display_get_default()) GTEST_SKIP() << "the toolkit has a display already";
  RootDisplayRefusal refusal;
  GdkDisplay* opened = ui::gtkwin::openRootDisplay(refusal);
  EXPECT_EQ(refusal.reason, "");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(gdk_display_get_default(), opened);
  gdk_display_close(opened);
}

}  // namespace
