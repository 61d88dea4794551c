#include "ui/window/root_display.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

#include "compat/platform/no_links.h"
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

std::string rootDisplayRefusal(const EnvironmentLookup& environment) {
  if (::geteuid() != 0) return {};
  const auto value = [&environment](const char* name) {
    std::optional<std::string> text = environment(name);
    return text ? *text : std::string();
  };
  if (const auto& console = compat::Settings::instance().consoleUser(); console && console->uid != 0)
    return "the user at the console is " + console->name + ", not root";

  std::string home = value("HOME");
  if (home.empty())
    if (const auto root = compat::lookupUser(uid_t{0})) home = root->home;
  if (!rootsAlone(home)) return changeable("HOME", home);
  for (const HomePlace& place : kHomePlaces) {
    if (place.variable && !value(place.variable).empty()) continue;
    const std::string path = home + "/" + place.below;
    if (!rootsAlone(path)) return path + " can be changed by another user";
  }
  for (const char* name : kPlaces)
    if (const std::string path = value(name); !path.empty() && !rootsAlone(path)) return changeable(name, path);
  for (const char* name : kPlaceLists)
    for (const std::string& path : split(value(name), ':'))
      if (!rootsAlone(path)) return changeable(name, path);
  if (const std::string wayland = value("WAYLAND_DISPLAY"); wayland.find('/') != std::string::npos && !rootsAlone(wayland))
    return changeable("WAYLAND_DISPLAY", wayland);
  for (const char* name : kUnset)
    if (!value(name).empty()) return std::string(name) + " is set";
  for (const char* name : kBuses)
    if (const std::string bus = value(name); !bus.empty() && !rootsBus(bus))
      return std::string(name) + " (" + bus + ") names a bus that is not root's alone";
  return {};
}

std::string rootDisplayRefusal() {
  return rootDisplayRefusal([](const char* name) -> std::optional<std::string> {
    const char* text = std::getenv(name);
    return text ? std::optional<std::string>(text) : std::nullopt;
  });
}

std::string rootDisplayRefusalMessage(const std::string& reason) {
  return "The windowed installation does not run as root here: " + reason +
         ". The window's toolkit would take modules, themes and settings from what another user can change. "
         "Run the installer as the user at the console, who is asked for the administrator's password, or as root "
         "with --mode=silent beside its packages.\n";
}

}  // namespace ui::gtkwin
