// The post-install survey: fetches the questionnaire from the home content service once,
// hands it to the page ("loadSurvey"), keeps the answers the page reports and posts them to
// the service at most once; reports every step as an analytics event. When the questionnaire
// cannot be fetched, an in-app installer shows the onboarding carousel instead.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "app/collaborators/survey_manager.h"
#include "foundation/net/http_connector.h"

namespace ui {

// The survey's states.
enum SurveyState : int32_t {
  kSurveyNone = 0,
  kSurveyFetching = 1,
  kSurveyFetchFailed = 2,
  kSurveyLoaded = 3,    // the questionnaire is in the page
  kSurveyFinished = 4,  // final: nothing is posted any more
};

class SurveyManager : public ::SurveyManager {
 public:
  SurveyManager();
  // Waits for a request still running.
  ~SurveyManager() override;

  // Starts the one fetch when nothing was started yet.
  void startSurveyWorkflow() override;
  // True in every state but kSurveyLoaded.
  bool isSurveyUnavailable() const override;
  // Finishes the survey and posts the stored answers, once; a later call does nothing.
  void sendSurveyData() override;
  // Logs and sets the state; the finished state is never left.
  void setSurveyState(int state) override;
  // The page messages "surveyRendered" (stores the answers; a summary posts them) and
  // "surveyAction".
  void sendSurveyRenderAnalytics(const std::string& data) override;
  void sendSurveyActionAnalytics(const std::string& data) override;

  int32_t state() const;

 private:
  // Builds and sends the questionnaire request; a request that cannot be sent fails at once.
  void fetchSurveyData();
  // Completion of the questionnaire request, on the client's thread.
  void onSurveyResponse(int status, const std::string& body);
  void handleSurveyFetchFailure(int subErrorCode, const std::string& description);
  // The answers POST, on the calling thread.
  void postSurveyAnswers(const std::string& answers);
  void setStateLocked(int32_t state);
  std::string elapsedMs() const;

  // One lock over the state, the answers and the request start: the fetch starts once and
  // the answers go at most once, whichever threads ask.
  mutable std::mutex mutex_;
  int32_t state_ = kSurveyNone;
  std::string surveyData_;
  int64_t requestStart_ = 0;
  // Last: destroyed first, so a running request ends while the fields above still exist.
  HTTPConnector answersClient_;
  HTTPConnector questionnaireClient_;
};

}  // namespace ui
