// Installs the sign-in client's implementations in the application core's registry.
#pragma once

namespace app {
struct CollaboratorFactories;
}

namespace signin_client {

// Sets the user profile: the sign-in client object with its SDK wrapper. Called before the
// application context exists.
void registerCollaborators(app::CollaboratorFactories& factories);

}  // namespace signin_client
