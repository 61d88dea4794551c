#include "ui/register_collaborators.h"

#include <memory>

#include "app/collaborators/collaborator_factories.h"
#include "ui/messaging/messaging_client_data.h"
#include "ui/view_mediator/view_mediator_silent.h"
#include "ui/view_mediator/view_mediator_ui.h"
#include "ui/view_mediator/window_host.h"

namespace ui {

void registerCollaborators(app::CollaboratorFactories& factories) {
  factories.viewMediatorSilent = [] { return std::unique_ptr<::ViewMediatorBase>(new ViewMediatorSilent); };
  // Until a window toolkit host is built, the windowed mediator runs without a window.
  factories.viewMediatorUI = [](int, char**) {
    return std::unique_ptr<::ViewMediatorBase>(new ViewMediatorUI(makePlainWindowHost()));
  };
  factories.messagingClientData = [] { return std::unique_ptr<::MessagingClientData>(new MessagingClientData); };
}

}  // namespace ui
