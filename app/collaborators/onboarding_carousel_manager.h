// Fetches the onboarding carousel shown while an in-app installer runs.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the interface holds no operation of its own yet.
#pragma once

class OnboardingCarouselManager {
 public:
  virtual ~OnboardingCarouselManager() = default;
  // Starts fetching the onboarding carousel when it has not started yet.
  virtual void startOnboardingWorkflow() {}
};
