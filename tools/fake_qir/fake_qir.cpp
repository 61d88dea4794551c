// Stand-in for the package-installation library: the entries of app/qir/qir_interface.h with
// outcomes scripted by a control file. FAKE_QIR_CONTROL names the file; it is read at every
// call, one "key=value" a line:
//
//   create_status=<int>      result of qir_createLibraryRef (default 0)
//   info_status=<int>        result of qir_getInstalledPackagesInfo (default 0)
//   installed_version=<text> version of the installed core package "OLUC" (default none)
//   installed_xml=<text>     the whole installed-packages text instead (one line)
//   start_status=<int>       status of the start entries (default 0)
//   progress=<steps>         callbacks made by the start entries, comma-separated
//                            "kind[:progress[:errorCode[:retryable[:subErrorCode]]]]"
//   result_text=<text>       result text of qir_getInstallStatus (default "<install_result/>")
//   calls_log=<path>         every call is appended there as one line
//
// The library's own version is 3.1.0.
//
// FAKE_QIR_PAYLOAD names a folder laid out as the machine's folders are (below the system root,
// COMPAT_SYSTEM_ROOT): a start entry that ends with the status installed copies it over the
// system root first, as the real library installs the packages, and logs "placed <path>" for
// each file. Without a system root it places nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/qir/qir_interface.h"

namespace {

// The library's version, where the installer reads the version of a library: the info property
// list embedded in its "__info_plist" section.
__attribute__((section("__info_plist"), used)) const char kInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.orvix.qir</string>"
    "<key>CFBundleVersion</key><string>3.1.0</string></dict></plist>";

using Control = std::map<std::string, std::string>;

Control readControl() {
  Control control;
  const char* path = std::getenv("FAKE_QIR_CONTROL");
  if (!path || !*path) return control;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    control[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return control;
}

int intValue(const Control& control, const char* key, int fallback) {
  const auto it = control.find(key);
  return it == control.end() || it->second.empty() ? fallback : std::atoi(it->second.c_str());
}

std::string textValue(const Control& control, const char* key, const std::string& fallback = "") {
  const auto it = control.find(key);
  return it == control.end() ? fallback : it->second;
}

void logCall(const Control& control, const std::string& line) {
  const std::string path = textValue(control, "calls_log");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

std::string orNull(const char* text) { return text ? text : "(null)"; }

struct Ref {
  std::string applicationFolder;
  std::string installedText;
};

// Makes the scripted callbacks; stops early when the installer answers cancel.
// The last answer, kQirAnswerCancel when the installer cancelled.
int32_t runProgress(const Control& control, const QirStartParams* params) {
  std::stringstream steps(textValue(control, "progress"));
  for (std::string step; std::getline(steps, step, ',');) {
    if (step.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream parts(step);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    QirProgressInfo info{};
    info.kind = std::atoi(fields[0].c_str());
    if (fields.size() > 1) info.progress = static_cast<float>(std::atof(fields[1].c_str()));
    if (fields.size() > 2) info.errorCode = std::atoi(fields[2].c_str());
    if (fields.size() > 3) info.retryable = static_cast<uint8_t>(std::atoi(fields[3].c_str()));
    if (fields.size() > 4) info.subErrorCode = std::atoi(fields[4].c_str());
    const int32_t answer = params->progressCallback ? params->progressCallback(&info) : 0;
    logCall(control, "callback kind=" + std::to_string(info.kind) + " answer=" + std::to_string(answer) +
                         " proxyUser=" + orNull(info.proxyUserName));
    if (answer == kQirAnswerCancel) return answer;
  }
  return kQirAnswerContinue;
}

// Copies the payload's files over the system root, keeping their modes.
void placePayload(const Control& control) {
  const char* payload = std::getenv("FAKE_QIR_PAYLOAD");
  const char* root = std::getenv("COMPAT_SYSTEM_ROOT");
  if (!payload || !*payload || !root || !*root) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(payload, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path target = fs::path(root) / fs::relative(it->path(), payload, ec);
    fs::create_directories(target.parent_path(), ec);
    if (fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec))
      logCall(control, "placed " + target.string());
  }
}

int32_t start(const QirStartParams* params, const char* dataXml, void** outSlot, const char* entry) {
  const Control control = readControl();
  if (!params) return 1;
  logCall(control, std::string(entry) + " mode=" + std::to_string(params->installerMode) +
                       " data=" + orNull(dataXml) + " proxyUser=" + orNull(params->proxyUserName) +
                       " xml=" + orNull(params->applicationXml));
  if (outSlot) *outSlot = nullptr;
  const bool cancelled = runProgress(control, params) == kQirAnswerCancel;
  const int32_t status = intValue(control, "start_status", kQirStatusInstalled);
  if (status == kQirStatusInstalled && !cancelled) placePayload(control);
  return status;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int qir_createLibraryRef(QirLibraryRef* ref, const char* applicationFolder) {
  const Control control = readControl();
  logCall(control, "createLibraryRef " + orNull(applicationFolder));
  if (!ref) return 1;
  const int status = intValue(control, "create_status", 0);
  if (status != 0) return status;
  *ref = new Ref{applicationFolder ? applicationFolder : "", ""};
  return 0;
}

__attribute__((visibility("default"))) int qir_getInstalledPackagesInfo(QirLibraryRef ref, const char** text) {
  const Control control = readControl();
  logCall(control, "getInstalledPackagesInfo");
  if (!ref || !text) return 1;
  const int status = intValue(control, "info_status", 0);
  if (status != 0) return status;
  auto* self = static_cast<Ref*>(ref);
  if (control.count("installed_xml")) {
    self->installedText = textValue(control, "installed_xml");
  } else {
    self->installedText = "<package_installation_info>";
    const std::string version = textValue(control, "installed_version");
    if (!version.empty())
      self->installedText += "<installed_package_element><name>OLUC</name><version>" + version +
                             "</version></installed_package_element>";
    self->installedText += "</package_installation_info>";
  }
  *text = self->installedText.c_str();
  return 0;
}

__attribute__((visibility("default"))) void qir_freeLibraryRef(QirLibraryRef* ref) {
  logCall(readControl(), "freeLibraryRef");
  if (!ref) return;
  delete static_cast<Ref*>(*ref);
  *ref = nullptr;
}

__attribute__((visibility("default"))) int32_t qir_startWorkflow(const QirStartParams* params, void** outSlot) {
  return start(params, nullptr, outSlot, "startWorkflow");
}

__attribute__((visibility("default"))) int32_t qir_startWorkflowWithData(const QirStartParams* params,
                                                                         const char* dataXml, void** outSlot) {
  return start(params, dataXml, outSlot, "startWorkflowWithData");
}

__attribute__((visibility("default"))) void qir_getInstallStatus(char** text) {
  const Control control = readControl();
  logCall(control, "getInstallStatus");
  if (!text) return;
  *text = strdup(textValue(control, "result_text", "<install_result/>").c_str());
}

__attribute__((visibility("default"))) void qir_freeString(char** text) {
  logCall(readControl(), "freeString");
  if (!text) return;
  std::free(*text);
  *text = nullptr;
}

}  // extern "C"
