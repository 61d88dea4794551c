/*
 * Registers a factory that gives the application core a new SignInUserProfile, as its user
 * profile, on each call.
 */
#include "signin-client/register_collaborators.h"

#include "app/collaborators/collaborator_factories.h"
#include "signin-client/signin_user_profile.h"

namespace signin_client {

void registerCollaborators(app::CollaboratorFactories& factories) {
  factories.userProfile = [] { return std::unique_ptr<::UserProfile>(new SignInUserProfile); };
}

}  // namespace signin_client
