// Fetches the post-install survey and posts the user's answers.
// The real one lives above this library and is installed through CollaboratorFactories.
#pragma once

#include <string>

class SurveyManager {
 public:
  virtual ~SurveyManager() = default;
  // Starts fetching the survey when none was fetched yet.
  virtual void startSurveyWorkflow() {}
  // True unless the survey data was fetched.
  virtual bool isSurveyUnavailable() const { return true; }
  // Posts the user's answers unless there are none.
  virtual void sendSurveyData() {}
  // Sets the survey's state (4: all questions answered).
  virtual void setSurveyState(int /*state*/) {}
  // The page messages "surveyRendered" and "surveyAction", with their JSON data.
  virtual void sendSurveyRenderAnalytics(const std::string& /*data*/) {}
  virtual void sendSurveyActionAnalytics(const std::string& /*data*/) {}
};
