// Fetches the post-install survey and posts the user's answers.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the interface holds no operation of its own yet.
#pragma once

class SurveyManager {
 public:
  virtual ~SurveyManager() = default;
  // Starts fetching the survey when none was fetched yet.
  virtual void startSurveyWorkflow() {}
  // True unless the survey data was fetched.
  virtual bool isSurveyUnavailable() const { return true; }
  // Posts the user's answers unless there are none.
  virtual void sendSurveyData() {}
};
