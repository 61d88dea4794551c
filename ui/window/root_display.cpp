#include "ui/window/root_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <vector>

#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"
#include "compat/platform/settings.h"
#include "foundation/files/private_copy.h"

namespace ui::gtkwin {
namespace {

// Places read when the variable naming them is unset, below HOME.
struct HomePlace {
  const char* variable;  // nullptr: always read
  const char* below;
};
const HomePlace kHomePlaces[] = {
    {"XDG_CONFIG_HOME", ".config"}, {"XDG_DATA_HOME", ".local/share"}, {"XDG_CACHE_HOME", ".cache"},
    {"XAUTHORITY", ".Xauthority"},  {nullptr, ".themes"},             {nullptr, ".icons"},
};

// Variables naming one place each.
const char* const kPlaces[] = {"XAUTHORITY", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};

// Variables naming ":"-separated lists of folders or files something loads or reads: the toolkit
// and its image loaders, the I/O modules and settings schemas, cursors, fonts, and the media
// framework and graphics drivers of the web views' processes.
const char* const kPlaceLists[] = {
    "XDG_DATA_DIRS",         "XDG_CONFIG_DIRS",      "GTK_PATH",           "GTK_EXE_PREFIX",
    "GTK_DATA_PREFIX",       "GTK_IM_MODULE_FILE",   "GDK_PIXBUF_MODULEDIR", "GDK_PIXBUF_MODULE_FILE",
    "GIO_MODULE_DIR",        "GIO_EXTRA_MODULES",    "GSETTINGS_SCHEMA_DIR", "XCURSOR_PATH",
    "FONTCONFIG_FILE",       "FONTCONFIG_PATH",      "GST_PLUGIN_PATH",    "GST_PLUGIN_PATH_1_0",
    "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SCANNER", "GST_REGISTRY",
    "GST_REGISTRY_1_0",      "LIBGL_DRIVERS_PATH",   "__EGL_VENDOR_LIBRARY_DIRS", "__EGL_VENDOR_LIBRARY_FILENAMES",
};

// Variables that name modules, a theme or an input method whatever their folders.
const char* const kUnset[] = {"GTK_MODULES", "GTK3_MODULES", "GTK_THEME", "GTK_IM_MODULE"};

// Bus addresses the toolkit connects to.
const char* const kBuses[] = {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"};

bool hasDotComponent(const std::string& path) {
  size_t at = 0;
  while (at <= path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string component = path.substr(at, end - at);
    if (component == "." || component == "..") return true;
    at = end + 1;
  }
  return false;
}

// True when only root can change what stands at the absolute `path`, or, when nothing does,
// only root could make it there. Looked at without following a link, never opened.
bool rootsAlone(const std::string& path) {
  if (path.empty() || path[0] != '/' || hasDotComponent(path)) return false;
  std::string place = path;
  while (place.size() > 1 && place.back() == '/') place.pop_back();
  struct stat st {};
  while (!compat::nolinks::status(place, st, false)) {
    if (errno != ENOENT || place == "/") return false;
    const size_t slash = place.rfind('/');
    place = slash == 0 ? "/" : place.substr(0, slash);
  }
  return zuvu::files::changeableOnlyByRoot(place);
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = std::min(text.find(separator, at), text.size());
    if (end > at) parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

std::string changeable(const std::string& what, const std::string& path) {
  return what + " (" + path + ") can be changed by another user";
}

RootDisplayRefusal refusal(std::string reason, RootDisplayCause cause) { return {std::move(reason), cause}; }

// True when every address of a bus address list is one root alone serves.
bool rootsBus(const std::string& addresses) {
  for (const std::string& address : split(addresses, ';')) {
    if (address == "disabled:") continue;
    if (address.rfind("unix:", 0) != 0) return false;
    std::string path;
    for (const std::string& entry : split(address.substr(5), ',')) {
      if (entry.rfind("path=", 0) == 0) path = entry.substr(5);
      // Any other way of naming the socket (abstract, dir, tmpdir, runtime) cannot be looked at.
      else if (entry.rfind("guid=", 0) != 0) return false;
    }
    // An escaped path is not taken apart here.
    if (path.empty() || path.find('%') != std::string::npos || !rootsAlone(path)) return false;
  }
  return true;
}

}  // namespace

RootDisplayRefusal rootDisplayRefusal(const EnvironmentLookup& environment) {
  if (::geteuid() != 0) return {};
  const auto value = [&environment](const char* name) {
    std::optional<std::string> text = environment(name);
    return text ? *text : std::string();
  };
  const auto& settings = compat::Settings::instance();
  if (!settings.consoleUserKnown()) return refusal("the user at the console is not known", RootDisplayCause::kConsole);
  if (const auto& console = settings.consoleUser(); console && console->uid != 0)
    return refusal("the user at the console is " + console->name + ", not root", RootDisplayCause::kConsole);

  const auto environmental = [](std::string reason) { return refusal(std::move(reason), RootDisplayCause::kEnvironment); };
  std::string home = value("HOME");
  if (home.empty())
    if (const auto root = compat::lookupUser(uid_t{0})) home = root->home;
  if (!rootsAlone(home)) return environmental(changeable("HOME", home));
  for (const HomePlace& place : kHomePlaces) {
    if (place.variable && !value(place.variable).empty()) continue;
    const std::string path = home + "/" + place.below;
    if (!rootsAlone(path)) return environmental(path + " can be changed by another user");
  }
  for (const char* name : kPlaces)
    if (const std::string path = value(name); !path.empty() && !rootsAlone(path))
      return environmental(changeable(name, path));
  for (const char* name : kPlaceLists)
    for (const std::string& path : split(value(name), ':'))
      if (!rootsAlone(path)) return environmental(changeable(name, path));
  if (const std::string wayland = value("WAYLAND_DISPLAY"); wayland.find('/') != std::string::npos && !rootsAlone(wayland))
    return environmental(changeable("WAYLAND_DISPLAY", wayland));
  for (const char* name : kUnset)
    if (!value(name).empty()) return environmental(std::string(name) + " is set");
  for (const char* name : kBuses)
    if (const std::string bus = value(name); !bus.empty() && !rootsBus(bus))
      return environmental(std::string(name) + " (" + bus + ") names a bus that is not root's alone");
  return {};
}

RootDisplayRefusal rootDisplayRefusal() {
  return rootDisplayRefusal([](const char* name) -> std::optional<std::string> {
    const char* text = std::getenv(name);
    return text ? std::optional<std::string>(text) : std::nullopt;
  });
}

std::string rootDisplayRefusalMessage(const RootDisplayRefusal& refused) {
  std::string advice;
  switch (refused.cause) {
    case RootDisplayCause::kConsole:
      advice = "Run the installer as the user at the console, who is asked for the administrator's password, or as root "
               "with --mode=silent beside its packages.";
      break;
    case RootDisplayCause::kEnvironment:
      advice = "Run it as root with root's own home and X authority file (su -, or sudo -i), or with --mode=silent "
               "beside its packages.";
      break;
    case RootDisplayCause::kDisplay:
      advice = "Run it as root on a display that root's own X server serves, with no settings manager of another "
               "user's, or with --mode=silent beside its packages.";
      break;
  }
  return "The windowed installation does not run as root here: " + refused.reason +
         ". The window's toolkit would take modules, themes and settings from what another user can change. " + advice +
         "\n";
}

namespace {

// What a root process's toolkit may have besides the display: the home, the locale and the
// places and buses rootDisplayRefusal checked; the sanitizers' and the proxies' settings; the
// installer's own settings and the test controls of its stand-in tools (names ending in "_" are
// prefixes). None is read by a library of the toolkit's.
constexpr const char* kToolkitMayHave[] = {
    "DISPLAY", "HOME", "XAUTHORITY", "LANG", "LANGUAGE", "LC_", "TZ", "TMPDIR", "XDG_SESSION_TYPE",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
    "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE",
    "http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
    "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
    "COMPAT_", "QEV_SERVICE_", "TELVOR_", "ZYN_", "PKEXEC_", "INSTALLER_TEST_", "FILE_UTILS_", "COMM_BRIDGE_",
    "UI_TEST_", "PAGE_SHOTS", "PACING_RATE", "TEST_BINARY_DIR", "STANDIN_RECORD",
    "BROWSER_STANDIN_", "DESKTOP_STANDIN_", "BRAKT_SETUP_", "SKARN_SETUP_", "FAKE_QIR_", "LCT_STANDIN_",
    "LAUNCHCTL_RECORD", "VIVUZO_ZIDUZEZ_", "ZYNU_STANDIN_", "INSTALL_HELPER_",
};

// The PATH the toolkit starts its helpers from (the session bus's launcher, say): the system's.
constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// The folder of the local X displays' sockets, each "X<display number>".
constexpr const char* kDisplaySockets = "/tmp/.X11-unix/X";

// True when `text` is a display or screen number.
bool number(const std::string& text) {
  return !text.empty() && text.size() < 10 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when the socket at the absolute `path` is root's and no user but root can replace it: each
// folder on the way root's and writable by nobody else, or sticky (as /tmp and /tmp/.X11-unix
// are, where a user may add names but not move root's), reached through no link. The socket's
// own mode is who may connect, not who may change it.
bool rootsSocket(const std::string& path) {
  if (path.empty() || path[0] != '/' || hasDotComponent(path)) return false;
  struct stat st {};
  for (size_t slash = 0; slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    if (!compat::nolinks::status(folder, st, false) || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)))
      return false;
  }
  return compat::nolinks::status(path, st, false) && S_ISSOCK(st.st_mode) && st.st_uid == 0;
}

RootDisplayRefusal displayRefusal(std::string reason) { return refusal(std::move(reason), RootDisplayCause::kDisplay); }

// True when every process that /proc/<pid>/status shows is root's by every id it has.
bool rootsProcess(long pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    long id = -1;
    int count = 0;
    while (ids >> id) {
      if (id != 0) return false;
      ++count;
    }
    return count == 4;
  }
  return false;
}

// The process id of the client that made the X resource `xid`, as the server knows it; -1 when
// it does not (a client by TCP, a server without the extension).
long clientProcess(Display* display, XID xid) {
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XResQueryExtension(display, &event, &error) || !XResQueryVersion(display, &major, &minor) ||
      (major < 1 || (major == 1 && minor < 2)))
    return -1;
  XResClientIdSpec spec{xid, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return -1;
  long pid = -1;
  for (long i = 0; i < count; ++i)
    if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&values[i]);
  XResClientIdsDestroy(count, values);
  return pid;
}

// The modules the display's settings name for the toolkit, as GDK read them at its opening.
std::string settingsModules(GdkDisplay* display) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_STRING);
  std::string modules;
  if (gdk_screen_get_setting(gdk_display_get_default_screen(display), "gtk-modules", &value) &&
      g_value_get_string(&value))
    modules = g_value_get_string(&value);
  g_value_unset(&value);
  return modules;
}

// The modules the toolkit took at its start: kept by keepDisplayModules.
std::string& startModules() {
  static std::string modules;
  return modules;
}

}  // namespace

bool toolkitMayHave(const std::string& name) {
  for (const std::string allowed : kToolkitMayHave)
    if (allowed.back() == '_' ? name.compare(0, allowed.size(), allowed) == 0 : name == allowed) return true;
  return false;
}

void keepOnlyToolkitEnvironment() {
  if (::geteuid() != 0) return;
  // Other threads may be reading the environment meanwhile: pruned in place (unsetenv moves the
  // entries a reader walks) it could show them a variable twice or not at all. So the new one is
  // made whole and put in place at once, and the former stays as it is for whoever still walks
  // it; each one made is kept for the life of the process, as the C library keeps its own.
  static auto* const made = new std::vector<std::unique_ptr<char*[]>>();
  std::vector<char*> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    const std::string name(*entry, equals ? static_cast<size_t>(equals - *entry) : std::strlen(*entry));
    if (toolkitMayHave(name)) entries.push_back(*entry);
  }
  static const std::string path = std::string("PATH=") + kSystemPath;
  entries.push_back(const_cast<char*>(path.c_str()));
  entries.push_back(nullptr);
  made->push_back(std::make_unique<char*[]>(entries.size()));
  std::copy(entries.begin(), entries.end(), made->back().get());
  __atomic_store_n(&environ, made->back().get(), __ATOMIC_RELEASE);
}

RootDisplayRefusal displaySocketPath(const std::string& display, std::string& path) {
  std::string rest = display;
  if (rest.rfind("unix:", 0) == 0) rest = rest.substr(4);
  const auto foreign = [&display] {
    return displayRefusal("DISPLAY (" + display + ") is not a display of this machine's by its socket");
  };
  if (rest.empty() || rest[0] != ':') return foreign();
  rest = rest.substr(1);
  const size_t dot = rest.find('.');
  const std::string number_ = rest.substr(0, dot);
  if (!number(number_) || (dot != std::string::npos && !number(rest.substr(dot + 1)))) return foreign();
  path = kDisplaySockets + number_;
  if (!rootsSocket(path)) return displayRefusal("the display's socket (" + path + ") is not root's alone");
  return {};
}

RootDisplayRefusal displayConnectionRefusal(int fd) {
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX ||
      length <= offsetof(sockaddr_un, sun_path) || peer.sun_path[0] != '/')
    return displayRefusal("the display's connection is not to a socket by its path");
  const std::string path(peer.sun_path, strnlen(peer.sun_path, length - offsetof(sockaddr_un, sun_path)));
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
    return displayRefusal("the display's server (" + path + ") cannot be told");
  if (credentials.uid != 0)
    return displayRefusal("the display's server (" + path + ") runs as uid " + std::to_string(credentials.uid) + ", not root");
  if (!rootsSocket(path)) return displayRefusal("the display's socket (" + path + ") is not root's alone");
  // The toolkit's other connections and the web processes' reach the display by its name, and the
  // X library takes the abstract socket of the same name first: the server itself must hold it,
  // so that no user can.
  const int twin = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un abstract{};
  abstract.sun_family = AF_UNIX;
  std::memcpy(abstract.sun_path + 1, path.data(), std::min(path.size(), sizeof abstract.sun_path - 1));
  const socklen_t abstractLength =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::min(path.size(), sizeof abstract.sun_path - 1));
  ucred holder{};
  socklen_t holderSize = sizeof holder;
  const bool held = twin >= 0 && ::connect(twin, reinterpret_cast<sockaddr*>(&abstract), abstractLength) == 0 &&
                    ::getsockopt(twin, SOL_SOCKET, SO_PEERCRED, &holder, &holderSize) == 0 && holder.uid == 0 &&
                    holder.pid == credentials.pid;
  if (twin >= 0) ::close(twin);
  if (!held) return displayRefusal("the display's abstract socket (@" + path + ") is not its server's");
  return {};
}

RootDisplayRefusal displayServerRefusal(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return displayRefusal("the display's socket (" + path + ") cannot be reached");
  std::memcpy(address.sun_path, path.data(), path.size());
  const compat::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return displayRefusal("the display's socket (" + path + ") cannot be reached");
  // Nothing is written: the server only sees a client come and go.
  return displayConnectionRefusal(fd.get());
}

RootDisplayRefusal displaySettingsRefusal(Display* display) {
  for (int screen = 0; screen < ScreenCount(display); ++screen) {
    const std::string name = "_XSETTINGS_S" + std::to_string(screen);
    const Atom selection = XInternAtom(display, name.c_str(), False);
    const Window owner = XGetSelectionOwner(display, selection);
    if (owner == None) continue;
    const long pid = clientProcess(display, owner);
    // The owner looked at is still the one: its client was connected all the while.
    if (!rootsProcess(pid) || XGetSelectionOwner(display, selection) != owner)
      return displayRefusal("the display's settings (" + name + ") are published by a client that is not root's");
  }
  return {};
}

GdkDisplay* openRootDisplay(RootDisplayRefusal& refused) {
  refused = {};
  const char* named = std::getenv("DISPLAY");
  // No display named: nothing is reached, and the run says it has no display.
  if (!named || !*named) return nullptr;
  std::string path;
  if (refused = displaySocketPath(named, path); refused) return nullptr;
  gdk_set_allowed_backends("x11");
  // The X library tries the display's abstract socket first, which any user can bind while no
  // server holds it, and may fall back to TCP: in a network namespace of its own this thread
  // reaches neither, only the socket by its path. The connection is checked below either way.
  const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const bool apart = own >= 0 && ::unshare(CLONE_NEWNET) == 0;
  // Without a namespace (root lacking CAP_SYS_ADMIN, as in many containers) the library would hand
  // its authority cookie to whoever holds the abstract name: it connects only once the server,
  // reached here by the socket's path, is proven to hold that name itself.
  if (!apart && (refused = displayServerRefusal(path))) {
    if (own >= 0) ::close(own);
    return nullptr;
  }
  GdkDisplay* display = gdk_display_open(nullptr);
  if (apart && ::setns(own, CLONE_NEWNET) != 0) {
    // This thread, and every thread it starts, would have no network.
    if (display) gdk_display_close(display);
    ::close(own);
    refused = displayRefusal("the window's thread cannot return to its network");
    return nullptr;
  }
  if (own >= 0) ::close(own);
  if (!display) return nullptr;
  Display* x = gdk_x11_display_get_xdisplay(display);
  if (!(refused = displayConnectionRefusal(ConnectionNumber(x))))
    if (!(refused = displaySettingsRefusal(x))) {
      // What GDK read of the settings at its opening, which the toolkit's start takes its modules
      // from: a module by a path could be anyone's.
      const std::string modules = settingsModules(display);
      if (modules.find('/') != std::string::npos)
        refused = displayRefusal("the display's settings name a module by its path (" + modules + ")");
      startModules() = modules;
    }
  if (refused) {
    gdk_display_close(display);
    return nullptr;
  }
  gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
  return display;
}

void keepDisplayModules() {
  // A value the application set is one the display's settings no longer change.
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-modules", startModules().empty() ? nullptr : startModules().c_str(), nullptr);
}

}  // namespace ui::gtkwin
