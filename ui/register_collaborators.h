// The user interface's part of the installer's start-up: installs its managers in the
// application core's registry before the application context exists.
#pragma once

namespace app {
struct CollaboratorFactories;
}

namespace ui {

// Sets the view mediators (windowed and silent), the messaging-client data, the survey and
// the onboarding carousel.
void registerCollaborators(app::CollaboratorFactories& factories);

}  // namespace ui
