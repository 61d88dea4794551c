/*
 * Fills the factory registry with lambdas that construct the user-interface implementations on
 * demand. Each factory call creates a new object, owned by the caller through a unique_ptr typed
 * as the core's base class.
 */
#include "ui/register_collaborators.h"

#include <memory>

#include "app/collaborators/collaborator_factories.h"
#include "ui/carousel/onboarding_carousel_manager.h"
#include "ui/messaging/messaging_client_data.h"
#include "ui/survey/survey_manager.h"
#include "ui/view_mediator/view_mediator_silent.h"
#include "ui/view_mediator/view_mediator_ui.h"
#include "ui/window/gtk_window_host.h"

namespace ui {

void registerCollaborators(app::CollaboratorFactories& factories) {
  factories.viewMediatorSilent = [] { return std::unique_ptr<::ViewMediatorBase>(new ViewMediatorSilent); };
  // The windowed mediator shows the GTK window; the toolkit starts only in runUI.
  factories.viewMediatorUI = [](int argc, char** argv) {
    // The windowed mediator takes ownership of the GTK window host, which receives the process
    // arguments.
    return std::unique_ptr<::ViewMediatorBase>(new ViewMediatorUI(std::make_unique<gtkwin::GtkWindowHost>(argc, argv)));
  };
  factories.loadTranslations = [](::ViewMediatorBase& mediator, const std::string& locale) {
    // The GTK window code loads the translations for the given locale into the given mediator.
    gtkwin::loadTranslations(mediator, locale);
  };
  factories.messagingClientData = [] { return std::unique_ptr<::MessagingClientData>(new MessagingClientData); };
  factories.surveyManager = [] { return std::unique_ptr<::SurveyManager>(new SurveyManager); };
  factories.onboardingCarouselManager = [] {
    return std::unique_ptr<::OnboardingCarouselManager>(new OnboardingCarouselManager);
  };
}

}  // namespace ui
