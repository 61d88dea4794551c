// The user interface's part of the installer's start-up: installs its managers in the
// application core's registry before the application context exists.
#pragma once

namespace app {
struct CollaboratorFactories;
}

namespace ui {

// Sets the view mediators (windowed and silent) and the messaging-client data.
void registerCollaborators(app::CollaboratorFactories& factories);

}  // namespace ui
