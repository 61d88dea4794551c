// Fetches the post-install survey and posts the user's answers.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the interface holds no operation of its own yet.
#pragma once

class SurveyManager {
 public:
  virtual ~SurveyManager() = default;
};
