// Where an installation stands (state, pending UI action, error, flags, progress, screen), and
// the byte images in which parent and child send it to each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Size of each fixed error text, terminating zero included.
inline constexpr size_t kWorkflowTextSize = 100;
// Size of the fixed part of a workflow-data image; the detail text follows it.
inline constexpr size_t kWorkflowDataImageSize = 264;
// Size of a progress image.
inline constexpr size_t kProgressDataImageSize = 12;

struct WorkflowData {
  int32_t state = 0;      // WorkflowStateKey
  int32_t uiAction = 0;   // UIAction
  int32_t subAction = 0;  // WorkflowSubAction
  int32_t errorCode = 0;  // InstallerErrorCode of the last error; the workflow's result
  uint8_t errorFlag = 0;  // the flag given with the last error; also the dialog's button set
  char errorCodeText[kWorkflowTextSize] = {};
  char errorDescription[kWorkflowTextSize] = {};
  std::string errorDetail;
  uint8_t installCancelled = 0;
  uint8_t quitConfirmationShown = 0;
  uint8_t oluInstallPerformed = 0;
  uint8_t installHelperLaunched = 0;
  float progress = 0;  // desktop-application install progress, percent
  int32_t screen = 0;  // WorkflowScreen

  // Clears both fixed texts and the detail; every other field keeps its value.
  void reset();
};

// Minutes left and overall progress as the parent's UI computes them.
struct ProgressData {
  int32_t minutesLeftMin = 0;
  int32_t minutesLeftMax = 0;
  int32_t overallProgress = 0;

  bool operator==(const ProgressData&) const = default;
};

// Clears all of field and copies text into it, cut so that a terminating zero remains.
void setWorkflowText(char (&field)[kWorkflowTextSize], const std::string& text);
// The text of a fixed field, up to its first zero.
std::string workflowText(const char (&field)[kWorkflowTextSize]);

// True when the two records agree in every field the other process acts on (progress is
// not one of them).
bool isWorkflowDataUnchanged(const WorkflowData& current, const WorkflowData& lastSent);

// The 264-byte image of data in host byte order, reserved bytes zero, followed by the
// detail text's bytes.
std::string workflowDataToImage(const WorkflowData& data);
// Reads an image made by workflowDataToImage into out (the bytes after the fixed part become
// the detail); the fixed texts keep a terminating zero. False, out untouched, for fewer than
// 264 bytes.
bool workflowDataFromImage(const std::string& image, WorkflowData& out);

// The 12-byte image of progress in host byte order.
std::string progressDataToImage(const ProgressData& progress);
// Reads a progress image; false, out untouched, unless it is exactly 12 bytes.
bool progressDataFromImage(const std::string& image, ProgressData& out);
