// The outcome of a web workflow as the hosting application hands it back: which run it was and
// the URL at which it ended, whose query carries the result. Part of the SDK's public interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvix::zyn {

// One event observed while a workflow ran.
class WorkflowResultEvent {
 public:
  WorkflowResultEvent(int32_t code, int32_t kind, int32_t value, std::string text1, std::string text2,
                      std::string text3);

  // -1 marks an error.
  int32_t GetCode() const { return code_; }
  // Kinds 8, 15 and 16 report their errors as failures.
  int32_t GetKind() const { return kind_; }
  int32_t GetValue() const { return value_; }
  const std::string& GetText1() const { return text1_; }
  const std::string& GetText2() const { return text2_; }
  const std::string& GetText3() const { return text3_; }

 private:
  int32_t code_;
  int32_t kind_;
  int32_t value_;
  std::string text1_;
  std::string text2_;
  std::string text3_;
};

class WorkflowResult {
 public:
  // The five texts; no second result URL, the flag clear, no events.
  WorkflowResult(std::string id, std::string instanceId, std::string version, std::string type,
                 std::string resultUrl);

  const std::string& GetId() const { return id_; }
  const std::string& GetInstanceId() const { return instanceId_; }
  const std::string& GetVersion() const { return version_; }
  const std::string& GetType() const { return type_; }
  // The intercept URL followed by the result query.
  const std::string& GetResultUrl() const { return resultUrl_; }
  // A second result URL the controller continues with when synchronised sign-in is on.
  const std::string& GetExtraText() const { return extraText_; }
  // Asks the controller to re-check the signed-in principal.
  bool GetFlag() const { return flag_; }
  const std::vector<WorkflowResultEvent>& GetEvents() const { return events_; }

  // The only change after construction.
  void SetResultUrl(const std::string& resultUrl) { resultUrl_ = resultUrl; }

 private:
  std::string id_;
  std::string instanceId_;
  std::string version_;
  std::string type_;
  std::string resultUrl_;
  std::string extraText_;
  bool flag_ = false;
  std::vector<WorkflowResultEvent> events_;
};

// Results the controller builds itself for sign-in changes that no browser reported (version
// "1", type "MOCKED_WORKFLOW", the instance id equal to the id). Made once, on first use.
const WorkflowResult& DeviceTokenAddedResult();
// The controller appends the form-encoded cached user id to a copy's result URL.
const WorkflowResult& DeviceTokenInvalidatedResult();
// Continues a finished workflow whose result URL asks for a sign-out.
const WorkflowResult& SignoutUserWithoutConfirmationResult();
// Starts a sign-in on request.
const WorkflowResult& SigninUserResult();

}  // namespace orvix::zyn
