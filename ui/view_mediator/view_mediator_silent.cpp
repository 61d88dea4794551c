/*
 * Relays a windowless mediator's native-to-page messages to the parent's mediator, but only in a
 * child process with a message gateway; otherwise drops them.
 */
#include "ui/view_mediator/view_mediator_silent.h"

#include "app/collaborators/message_gateway.h"
#include "app/context/application_context.h"
#include "ui/view_mediator/mediator_services.h"

namespace ui {

void ViewMediatorSilent::sendMessageToView(const std::string& name, const std::string& data) {
  ApplicationContext* ctx = context();
  if (!ctx || !ctx->childProcess || !ctx->messageGateway) return;
  ctx->messageGateway->sendMessageToOtherViewMediator(name, data, false);
}

}  // namespace ui
