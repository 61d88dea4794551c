// Installs the helper-process component's implementations in the application core's registry.
#pragma once

namespace app {
struct CollaboratorFactories;
}

namespace install {

// Sets the asset downloader and the compatibility check in factories, and makes this
// component's setup-program runner the process's runner. Called before the application
// context exists.
void registerCollaborators(app::CollaboratorFactories& factories);
// The process channels: the message gateway, the privileged helper tool's client, the
// install-helper handshake and the second-installer channel. Part of registerCollaborators.
void registerChannels(app::CollaboratorFactories& factories);
// The hand-over to the desktop application: the desktop service and application launcher, the
// async products, the product installation through the apps back end and the messaging
// library. Part of registerCollaborators.
void registerHandOver(app::CollaboratorFactories& factories);

}  // namespace install
