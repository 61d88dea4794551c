// The view mediator of a process without a window: the silent or stub installer, and the
// elevated child, whose every native-to-page message goes to the parent's mediator and whose
// page messages, relayed by the parent, run the common handler here.
#pragma once

#include <string>

#include "ui/view_mediator/view_mediator_base.h"

namespace ui {

class ViewMediatorSilent : public ViewMediatorBase {
 public:
  // In the elevated child, hands the message unchanged to the gateway for the parent's
  // mediator; elsewhere drops it without a trace.
  void sendMessageToView(const std::string& name, const std::string& data) override;
};

}  // namespace ui
