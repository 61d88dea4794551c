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
//
// Those places are what the toolkit takes by name; what it connects to and reads besides cannot
// be listed to refuse, so a root process also:
// - counts a console user it cannot establish (no login uid, one the password database does not
//   know) as not root;
// - gives the toolkit an environment built from a list of what it may have (toolkitMayHave),
//   with a fixed PATH of the system's folders, never root's environment less what is refused;
// - connects only to the X display of a server proven root's on the very connection: the
//   connection is made where no abstract socket or network is reachable, so it can only be the
//   display's socket by path (where no such place can be made, only once the server, reached by
//   that path, is proven to hold the abstract socket of the same name itself); that socket and
//   each folder above it are root's alone, and the peer's credentials are root's. A display on
//   another host, or by TCP, is refused unopened;
// - takes the display's settings only from a settings manager of root's, and no module that the
//   settings name by a path, then or later.
#pragma once

#include <functional>
#include <optional>
#include <string>

typedef struct _GdkDisplay GdkDisplay;
typedef struct _XDisplay Display;

namespace ui::gtkwin {

// An environment variable's value, empty when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// What the refusal's advice names: the console user, what root's environment points at (a home
// or authority file that is not root's), or the display itself.
enum class RootDisplayCause { kConsole, kEnvironment, kDisplay };

struct RootDisplayRefusal {
  std::string reason;  // empty when the display may be opened
  RootDisplayCause cause = RootDisplayCause::kDisplay;
  explicit operator bool() const { return !reason.empty(); }
};

// Why this process must not open its display, or no refusal when it may: never one when the
// process's effective uid is not 0. `environment` answers the variables the toolkit would read.
RootDisplayRefusal rootDisplayRefusal(const EnvironmentLookup& environment);
// The same for this process's own environment.
RootDisplayRefusal rootDisplayRefusal();

// The line a refused windowed installation writes to its error output.
std::string rootDisplayRefusalMessage(const RootDisplayRefusal& refusal);

// Whether a root process's toolkit may have the environment variable `name`: the display, the
// home, the locale and the places rootDisplayRefusal checked, and the installer's own settings
// and its tools' test controls, which no library of the toolkit reads.
bool toolkitMayHave(const std::string& name);
// Clears every variable of this process's environment that the toolkit may not have, and sets
// PATH to the system's folders. Root's alone: the toolkit, its libraries and the web processes
// read the process's environment whenever they like. Safe while other threads read the
// environment: it is replaced whole, and what a reader walks stays as it was.
void keepOnlyToolkitEnvironment();

// The socket by path of the local X display `display` names (":<n>[.<screen>]" or
// "unix:<n>[.<screen>]"), or a refusal for any other display.
RootDisplayRefusal displaySocketPath(const std::string& display, std::string& path);
// Whether the connection `fd` reaches a server of root's: a socket by path that only root can
// change, whose peer's credentials are root's.
RootDisplayRefusal displayConnectionRefusal(int fd);
// The same for a connection of its own to the socket at `path`, made and closed before any
// library connects: also a refusal when the socket cannot be reached.
RootDisplayRefusal displayServerRefusal(const std::string& path);
// Whether the display's settings are published by root's: the settings selection of each screen
// owned by nobody or by a client whose process is root's.
RootDisplayRefusal displaySettingsRefusal(Display* display);

// Opens $DISPLAY for a root process, before the toolkit is initialised, and makes it the
// toolkit's default: nullptr with `refusal` set when the display is not root's, nullptr with no
// refusal when it cannot be opened.
GdkDisplay* openRootDisplay(RootDisplayRefusal& refusal);
// Once the toolkit is initialised on that display: the modules the display's settings named then
// (none by a path) stay the ones it has, whatever the settings say later.
void keepDisplayModules();

}  // namespace ui::gtkwin
