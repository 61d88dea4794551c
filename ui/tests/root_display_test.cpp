#include "ui/window/root_display.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "compat/platform/settings.h"
#include "foundation/tests/support/scratch_dir.h"

namespace {

using ui::gtkwin::rootDisplayRefusal;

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
    const char* console;                     // "nobody", "" (nobody at the console), or root
    std::string refusal;                     // a part of the reason; empty when the display opens
  };
  const std::vector<Case> cases = {
      {"root's own, the configuration folders missing", {}, "root", ""},
      {"nobody at the console", {}, "", ""},
      {"root's own places named", {{"XDG_CONFIG_HOME", home + "/config"}, {"XDG_RUNTIME_DIR", home + "/run"},
                                   {"XAUTHORITY", home + "/.Xauthority"}, {"XDG_DATA_DIRS", "/usr/share::/usr/local/share"},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/bus,guid=1234;disabled:"},
                                   {"WAYLAND_DISPLAY", "wayland-0"}, {"GTK_MODULES", ""}},
       "root", ""},
      {"another user at the console", {}, "nobody", "the user at the console is nobody, not root"},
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
    if (console.empty())
      settings.setConsoleUser(std::nullopt);
    else if (console == "nobody")
      settings.setConsoleUser(compat::ConsoleUser{"nobody", 65534, 65534, user});
    else
      settings.setConsoleUser(compat::ConsoleUser{"root", 0, 0, home});
    const std::string refusal = rootDisplayRefusal([&env](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    if (c.refusal.empty())
      EXPECT_EQ(refusal, "");
    else
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
  }
  settings.reset();
}

}  // namespace
