// Whether a root process may open the display it was started with. The GUI toolkit takes modules,
// themes, icons, cursors, input methods and settings from the display (any client of a display
// may own its settings selection and publish them) and from the home and folders it runs with,
// and any client of a display can read and drive every window on it. So a root process opens a
// display only when that display and everything the toolkit reads are root's alone; otherwise the
// windowed installation as root does not start. Everything the decision looks at is here:
//
// - The console user: root, or nobody at the console (compat::Settings::consoleUser).
// - Places that must be root's alone (reached from "/" through no link, each folder on the way
//   and the place itself owned by root and writable by nobody else; a missing one counts when
//   its nearest existing folder is root's alone, as only root could make it there). Looked at,
//   never opened: a FIFO or a device there is never read.
//   - HOME (root's password entry's when unset), and below it what the toolkit and the X library
//     read when the variable naming it is unset: ".config", ".local/share", ".cache", ".themes",
//     ".icons" and ".Xauthority".
//   - XAUTHORITY, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR.
//   - Each entry of the lists of folders and files the toolkit, its image loaders, the I/O
//     modules, fonts, cursors and the web views' media framework load from (kPlaceLists in the
//     source: XDG_DATA_DIRS, XDG_CONFIG_DIRS, GTK_PATH, GIO_EXTRA_MODULES, ...).
//   - WAYLAND_DISPLAY when it names a socket by path.
// - Variables that must be unset, as they name modules, a theme or an input method for the
//   toolkit to take whatever their folders: GTK_MODULES, GTK3_MODULES, GTK_THEME, GTK_IM_MODULE.
// - Bus addresses the toolkit connects to (DBUS_SESSION_BUS_ADDRESS, AT_SPI_BUS_ADDRESS): unset,
//   "disabled:", or "unix:path=" sockets that are root's alone; any other transport (an abstract
//   socket, TCP, a program to start) cannot be told to be root's and refuses.
// An empty variable counts as unset, as the toolkit takes it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ui::gtkwin {

// An environment variable's value, empty when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// Why this process must not open its display, or empty when it may: always empty when the
// process's effective uid is not 0. `environment` answers the variables the toolkit would read.
std::string rootDisplayRefusal(const EnvironmentLookup& environment);
// The same for this process's own environment.
std::string rootDisplayRefusal();

// The line a refused windowed installation writes to its error output for `reason`.
std::string rootDisplayRefusalMessage(const std::string& reason);

}  // namespace ui::gtkwin
