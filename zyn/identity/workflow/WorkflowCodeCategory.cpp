/*
 * Maps workflow code values to their texts through a fixed table and builds error codes that all
 * point at one shared category object, so any two workflow codes compare by value alone.
 */
#include "zyn/identity/workflow/WorkflowCodeCategory.h"

namespace orvix::zyncontroller {
namespace {

struct CodeText {
  int value;
  const char* text;
};

// Values are not contiguous, so message() scans every entry. The first match wins, which means
// each value should appear only once.
constexpr CodeText kCodeTexts[] = {
    {0, "BROWSER_NAV_ERROR"},
    {1, "BROWSER_NAV_ERROR_WITH_EC"},
    {2, "SERVER_ERROR"},
    {3, "SERVER_ERROR_RESIDUAL"},
    {4, "SERVER_ERROR_WITH_EC"},
    {5, "SERVER_ERROR_RESIDUAL_WITH_EC"},
    {6, "DATA_ERROR"},
    {7, "STORAGE_ERROR"},
    {8, "GENERIC_ERROR"},
    {9, "MACHINE_OFFLINE"},
    {10, "MACHINE_OFFLINE_RESIDUAL"},
    {11, "MACHINE_OFFLINE_WITH_EC"},
    {12, "MACHINE_OFFLINE_RESIDUAL_WITH_EC"},
    {30, "PROXY_AUTH_REQUIRED_SYSTEM_PREF"},
    {31, "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL"},
    {33, "KEYRIX_RESILIENCE_SIGNIN"},
    {37, "SYSTEM_ERROR"},
    {38, "SYSTEM_ERROR_RESIDUAL"},
};

constexpr char kUnsupported[] = "UNSUPPORTED";

// Constant-initialised, so codes can be made from any static constructor.
constinit const WorkflowCodeCategory kCategory;

}  // namespace

const char* WorkflowCodeCategory::name() const noexcept { return "WorkflowCode"; }

std::string WorkflowCodeCategory::message(int value) const {
  for (const CodeText& entry : kCodeTexts) {
    if (entry.value == value) return entry.text;
  }
  return kUnsupported;
}

// Every code refers to the single kCategory, so a code made here equals another code built with
// the same value.
std::error_code MakeWorkflowErrorCode(int value) noexcept { return std::error_code(value, kCategory); }

}  // namespace orvix::zyncontroller
