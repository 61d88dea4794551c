// Fetches the onboarding carousel shown while an in-app installer runs.
// The real one lives above this library and is installed through CollaboratorFactories.
#pragma once

#include <string>

class OnboardingCarouselManager {
 public:
  virtual ~OnboardingCarouselManager() = default;
  // Starts fetching the onboarding carousel when it has not started yet.
  virtual void startOnboardingWorkflow() {}
  // Shows the carousel now, or as soon as the fetch ends.
  virtual void showOnboarding() {}
  // The page messages "onboardingRendered" and "onboardingAction", with their JSON data.
  virtual void sendRenderAnalytics(const std::string& /*data*/) {}
  virtual void sendActionAnalytics(const std::string& /*data*/) {}
};
