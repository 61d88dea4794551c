// The onboarding carousel of an in-app installer: fetches the carousel content from the home
// content service once, keeps it as page JSON and hands it to the page ("loadOnboarding") once
// the page asks for it, with a spinner while it is still on its way; turns the page's
// carousel messages into analytics events.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "app/collaborators/onboarding_carousel_manager.h"
#include "foundation/net/http_connector.h"

namespace ui {

// The manager's states; there is no way back.
enum OnboardingState : int32_t {
  kOnboardingNone = 0,
  kOnboardingFetching = 1,
  kOnboardingFailed = 2,   // the content is the failure page JSON
  kOnboardingFetched = 3,
  kOnboardingShown = 4,    // "loadOnboarding" was sent
};

class OnboardingCarouselManager : public ::OnboardingCarouselManager {
 public:
  OnboardingCarouselManager();
  // Waits for a request still running.
  ~OnboardingCarouselManager() override;

  // Starts the one fetch when nothing was started yet. Any thread.
  void startOnboardingWorkflow() override;
  // Shows the carousel now, or the spinner and the carousel as soon as the fetch ends (starting
  // the fetch when none was started); nothing once it was shown. Any thread.
  void showOnboarding() override;
  // The page messages "onboardingRendered" and "onboardingAction"; no manager state.
  void sendRenderAnalytics(const std::string& data) override;
  void sendActionAnalytics(const std::string& data) override;

  // The service address with the placeholders filled in.
  std::string getOnboardingUrl() const;
  int32_t state() const;

 private:
  // Builds and sends the request; a request that cannot be sent ends the fetch at once.
  void fetchOnboardingData();
  // Completion of the request, on the client's thread.
  void onOnboardingResponse(int status, const std::string& body);
  // The fetch event with its elapsed time and extra fields.
  void sendFetchEvent(const std::map<std::string, std::string>& extra);
  // Ends the fetch with its content; sends the carousel when it was asked for. Caller holds
  // mutex_.
  void finishFetchLocked(int32_t state, std::string content);
  void setStateLocked(int32_t state);

  // One lock over the state, the show request and the content: a show request that arrives
  // while the response is handled is never lost, and the carousel is sent once.
  mutable std::mutex mutex_;
  int32_t state_ = kOnboardingNone;
  bool showRequested_ = false;
  std::string content_;
  int64_t fetchStart_ = 0;
  // Last: destroyed first, so a running request ends while the fields above still exist.
  HTTPConnector client_;
};

}  // namespace ui
