/*
 * Turns WorkflowData and ProgressData into fixed-layout byte images for the other process and
 * reads them back, with helpers for the 100-byte text fields. The writer starts from a zeroed
 * image and copies each field's raw bytes to the offsets below in host byte order, then appends
 * the variable-length detail. The reader checks the size, copies the fields back and forces a
 * terminating zero into each text. isWorkflowDataUnchanged compares two records in every field
 * except progress.
 */
#include "app/workflow/workflow_data.h"

#include <algorithm>
#include <cstring>

namespace {

// Offsets of the fields in the workflow-data image. The image is laid out by these numbers,
// never by the struct: the other process reads exactly these bytes.
constexpr size_t kStateOffset = 0;
constexpr size_t kUIActionOffset = 4;
constexpr size_t kSubActionOffset = 8;
constexpr size_t kErrorCodeOffset = 12;
constexpr size_t kErrorFlagOffset = 16;
// errorFlag takes one byte at 16, so the code text runs 17..116 and the description 117..216.
constexpr size_t kErrorCodeTextOffset = 17;
constexpr size_t kErrorDescriptionOffset = 117;
// 217..223 reserved; 224..247 the detail's place, zero in the image.
constexpr size_t kInstallCancelledOffset = 248;
constexpr size_t kQuitConfirmationShownOffset = 249;
constexpr size_t kOluInstallPerformedOffset = 250;
constexpr size_t kInstallHelperLaunchedOffset = 251;
// progress is a 4-byte float at 252..255 (checked by the static_assert below), and screen fills
// 256..259.
constexpr size_t kProgressOffset = 252;
constexpr size_t kScreenOffset = 256;
// 260..263 reserved.

constexpr size_t kMinutesLeftMinOffset = 0;
// These offsets belong to the separate 12-byte progress image: three 32-bit fields at 0, 4 and 8.
constexpr size_t kMinutesLeftMaxOffset = 4;
constexpr size_t kOverallProgressOffset = 8;

static_assert(sizeof(float) == 4, "progress travels as a 32-bit float");
// 117 + 100 = 217, which is at most 224. If kWorkflowTextSize grew past 107, the build would fail
// instead of letting the description run into the detail's place.
static_assert(kErrorDescriptionOffset + kWorkflowTextSize <= 224, "texts end before the detail's place");

template <typename T>
void put(std::string& image, size_t offset, T value) {
  // The field's own type sets the width, so uint8_t flags write one byte and int32_t fields write
  // four. Nothing checks bounds; every offset lies inside the fixed part.
  std::memcpy(image.data() + offset, &value, sizeof value);
}

template <typename T>
T get(const std::string& image, size_t offset) {
  // Callers read only after checking that the image holds the whole fixed part, so every offset is
  // in range.
  T value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

// Used only when reading. When writing, fields go out whole, and text set through setWorkflowText
// already ends in a zero.
void readText(const std::string& image, size_t offset, char (&field)[kWorkflowTextSize]) {
  std::memcpy(field, image.data() + offset, kWorkflowTextSize);
  // The other process may send a full field; reading it as text must stop inside it.
  field[kWorkflowTextSize - 1] = '\0';
}

}  // namespace

void WorkflowData::reset() {
  std::memset(errorCodeText, 0, sizeof errorCodeText);
  std::memset(errorDescription, 0, sizeof errorDescription);
  errorDetail.clear();
}

void setWorkflowText(char (&field)[kWorkflowTextSize], const std::string& text) {
  std::memset(field, 0, kWorkflowTextSize);
  // A 150-character text keeps its first 99 characters, and byte 99 stays zero from the memset. An
  // empty text leaves the field all zeros.
  std::memcpy(field, text.data(), std::min(text.size(), kWorkflowTextSize - 1));
}

std::string workflowText(const char (&field)[kWorkflowTextSize]) {
  // strnlen stops at 100, so a field with no zero gives all 100 bytes instead of reading past the
  // array.
  return std::string(field, strnlen(field, kWorkflowTextSize));
}

bool isWorkflowDataUnchanged(const WorkflowData& current, const WorkflowData& lastSent) {
  // memcmp compares all 100 bytes, including those after the terminator. setWorkflowText zeroes
  // the whole field, so equal texts set through it compare equal.
  return current.state == lastSent.state && current.uiAction == lastSent.uiAction &&
         current.subAction == lastSent.subAction && current.errorCode == lastSent.errorCode &&
         current.errorFlag == lastSent.errorFlag &&
         std::memcmp(current.errorCodeText, lastSent.errorCodeText, kWorkflowTextSize) == 0 &&
         std::memcmp(current.errorDescription, lastSent.errorDescription, kWorkflowTextSize) == 0 &&
         current.installCancelled == lastSent.installCancelled &&
         current.quitConfirmationShown == lastSent.quitConfirmationShown && current.screen == lastSent.screen &&
         current.errorDetail == lastSent.errorDetail && current.oluInstallPerformed == lastSent.oluInstallPerformed &&
         current.installHelperLaunched == lastSent.installHelperLaunched;
}

std::string workflowDataToImage(const WorkflowData& data) {
  // The image is zero-filled first, so the reserved ranges 217..223, 224..247 and 260..263 go out
  // as zeros.
  std::string image(kWorkflowDataImageSize, '\0');
  put(image, kStateOffset, data.state);
  put(image, kUIActionOffset, data.uiAction);
  put(image, kSubActionOffset, data.subAction);
  put(image, kErrorCodeOffset, data.errorCode);
  put(image, kErrorFlagOffset, data.errorFlag);
  std::memcpy(image.data() + kErrorCodeTextOffset, data.errorCodeText, kWorkflowTextSize);
  std::memcpy(image.data() + kErrorDescriptionOffset, data.errorDescription, kWorkflowTextSize);
  put(image, kInstallCancelledOffset, data.installCancelled);
  put(image, kQuitConfirmationShownOffset, data.quitConfirmationShown);
  put(image, kOluInstallPerformedOffset, data.oluInstallPerformed);
  put(image, kInstallHelperLaunchedOffset, data.installHelperLaunched);
  put(image, kProgressOffset, data.progress);
  put(image, kScreenOffset, data.screen);
  // The detail has no length field: it is everything after byte 264, so it must come last in the
  // image.
  image += data.errorDetail;
  return image;
}

bool workflowDataFromImage(const std::string& image, WorkflowData& out) {
  // The function returns before any assignment, so a short image leaves out untouched.
  if (image.size() < kWorkflowDataImageSize) return false;
  out.state = get<int32_t>(image, kStateOffset);
  out.uiAction = get<int32_t>(image, kUIActionOffset);
  out.subAction = get<int32_t>(image, kSubActionOffset);
  out.errorCode = get<int32_t>(image, kErrorCodeOffset);
  // The flag bytes are read back as they are, so a nonzero value other than 1 is kept, not turned
  // into 1.
  out.errorFlag = get<uint8_t>(image, kErrorFlagOffset);
  readText(image, kErrorCodeTextOffset, out.errorCodeText);
  readText(image, kErrorDescriptionOffset, out.errorDescription);
  out.installCancelled = get<uint8_t>(image, kInstallCancelledOffset);
  out.quitConfirmationShown = get<uint8_t>(image, kQuitConfirmationShownOffset);
  out.oluInstallPerformed = get<uint8_t>(image, kOluInstallPerformedOffset);
  out.installHelperLaunched = get<uint8_t>(image, kInstallHelperLaunchedOffset);
  out.progress = get<float>(image, kProgressOffset);
  out.screen = get<int32_t>(image, kScreenOffset);
  // An image of exactly 264 bytes gives an empty detail.
  out.errorDetail = image.substr(kWorkflowDataImageSize);
  return true;
}

std::string progressDataToImage(const ProgressData& progress) {
  std::string image(kProgressDataImageSize, '\0');
  put(image, kMinutesLeftMinOffset, progress.minutesLeftMin);
  put(image, kMinutesLeftMaxOffset, progress.minutesLeftMax);
  put(image, kOverallProgressOffset, progress.overallProgress);
  return image;
}

bool progressDataFromImage(const std::string& image, ProgressData& out) {
  // Extra bytes are rejected here as well, since nothing follows the progress fields.
  if (image.size() != kProgressDataImageSize) return false;
  out.minutesLeftMin = get<int32_t>(image, kMinutesLeftMinOffset);
  out.minutesLeftMax = get<int32_t>(image, kMinutesLeftMaxOffset);
  out.overallProgress = get<int32_t>(image, kOverallProgressOffset);
  return true;
}
