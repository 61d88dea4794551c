/*
 * Builds the hardware summary document and keeps it on disk. FetchHardwareSummary returns the
 * marker file's text when that file is present. Otherwise it fills "os" through osObject and has
 * collectHardwareDetails add the other members probe by probe. It then writes the compact JSON to
 * the installer log subfolder and returns it. A probe in collectHardwareDetails that fails is
 * logged and sets the caller's incomplete flag without stopping the other probes; GetHWSIMDDetails
 * decodes the kSimdFeatures table into feature names and reads the vendor text.
 */
#include "foundation/hardware/hardware_utils.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <exception>
#include <map>

#include "compat/platform/settings.h"
#include "foundation/files/file_utils.h"
#include "foundation/hardware/cpuid.h"
#include "foundation/hardware/hardware_figures.h"
#include "foundation/hardware/hardware_utils_mac.h"
#include "foundation/log/log_folder_permissions.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/system/os_info.h"

namespace {

constexpr const char* kModule = "HardwareUtils";
constexpr const char* kMarkerFile = "HWCheckMarker.trace";
constexpr const char* kSummaryFile = "hardwareConfig.json";
constexpr const char* kDesktopApp = "OLU/Lumora.app";
constexpr const char* kMarkerTag = "checkHardwareRequirements";

constexpr const char* kFetched = "HardwareUtils::FetchHardwareSummary | ";
constexpr const char* kFailed = "In HardwareUtils::FetchHardwareSummary. ";

// Names of GetCurrentOSArchitecture's values in the document.
const char* architectureName(int architecture) {
  switch (architecture) {
    case 0: return "OS_ARCH_X86";
    case 1: return "OS_ARCH_X64";
    case 2: return "OS_ARCH_ARM64";
    default: return nullptr;
  }
}

void log(int level, const std::string& message) { zuvu::utilLog(nullptr, kModule, level, "%s", message.c_str()); }

void fetched(const std::string& what, int level = zuvu::LOG_LEVEL_TRACE) { log(level, kFetched + what); }

void failed(const std::string& what) { log(zuvu::LOG_LEVEL_ERROR, kFailed + what); }

// A line with an error tag, which utilLog does not carry.
void logTagged(int level, const char* tag, const char* message) {
  // An installed callback gets the tag directly; without one, the line falls back to utilLog and
  // the tag is dropped.
  if (LogCallback callback = ZUVUUtils::installedLogCallback()) {
    callback(level, "ZUVUUtils", kModule, "", tag, "%s", message);
    return;
  }
  zuvu::utilLog(nullptr, kModule, level, "%s", message);
}

void flag(bool* incomplete) {
  // Null means the caller does not track completeness; the flag is only ever set here, never
  // cleared.
  if (incomplete) *incomplete = true;
}

// GetCurrentOSArchitecture's value, read once per process.
int cachedArchitecture() {
  // Computed once, on first use. The value starts at 1 and the call's result is ignored, so
  // whatever the call leaves in it is cached for the life of the process.
  static const int architecture = [] {
    int value = 1;
    GetCurrentOSArchitecture(value);
    return value;
  }();
  return architecture;
}

// ---- CPUID feature table ----

enum class Leaf { Standard1, Standard7, Standard7Sub1, Extended1 };
enum class Reg { Eax, Ebx, Ecx, Edx };

// One row of the feature table: the feature is present when the given bit of the given register of
// the given leaf is 1.
struct SimdFeature {
  Leaf leaf;
  Reg reg;
  int bit;
  const char* name;
};

// In the order the names are reported.
constexpr SimdFeature kSimdFeatures[] = {
    {Leaf::Standard1, Reg::Edx, 23, "HW_MMX"},
    {Leaf::Standard1, Reg::Edx, 25, "HW_SSE"},
    {Leaf::Standard1, Reg::Edx, 26, "HW_SSE2"},
    {Leaf::Standard1, Reg::Ecx, 0, "HW_SSE3"},
    {Leaf::Standard1, Reg::Ecx, 9, "HW_SSSE3"},
    {Leaf::Standard1, Reg::Ecx, 19, "HW_SSE41"},
    {Leaf::Standard1, Reg::Ecx, 20, "HW_SSE42"},
    {Leaf::Standard1, Reg::Ecx, 25, "HW_AES"},
    {Leaf::Standard1, Reg::Ecx, 28, "HW_AVX"},
    {Leaf::Standard1, Reg::Ecx, 12, "HW_FMA3"},
    {Leaf::Standard1, Reg::Ecx, 30, "HW_RDRAND"},
    {Leaf::Standard7, Reg::Ebx, 5, "HW_AVX2"},
    {Leaf::Standard7, Reg::Ebx, 3, "HW_BMI1"},
    {Leaf::Standard7, Reg::Ebx, 8, "HW_BMI2"},
    {Leaf::Standard7, Reg::Ebx, 19, "HW_ADX"},
    {Leaf::Standard7, Reg::Ebx, 14, "HW_MPX"},
    {Leaf::Standard7, Reg::Ebx, 29, "HW_SHA"},
    {Leaf::Standard7, Reg::Ebx, 18, "HW_RDSEED"},
    {Leaf::Standard7, Reg::Ecx, 0, "HW_PREFETCHWT1"},
    {Leaf::Standard7, Reg::Ecx, 22, "HW_RDPID"},
    {Leaf::Standard7, Reg::Ebx, 16, "HW_AVX512_F"},
    {Leaf::Standard7, Reg::Ebx, 28, "HW_AVX512_CD"},
    {Leaf::Standard7, Reg::Ebx, 26, "HW_AVX512_PF"},
    {Leaf::Standard7, Reg::Ebx, 27, "HW_AVX512_ER"},
    {Leaf::Standard7, Reg::Ebx, 31, "HW_AVX512_VL"},
    {Leaf::Standard7, Reg::Ebx, 30, "HW_AVX512_BW"},
    {Leaf::Standard7, Reg::Ebx, 17, "HW_AVX512_DQ"},
    {Leaf::Standard7, Reg::Ebx, 21, "HW_AVX512_IFMA"},
    {Leaf::Standard7, Reg::Ecx, 1, "HW_AVX512_VBMI"},
    {Leaf::Standard7, Reg::Ecx, 14, "HW_AVX512_VPOPCNTDQ"},
    {Leaf::Standard7, Reg::Edx, 2, "HW_AVX512_4FMAPS"},
    {Leaf::Standard7, Reg::Edx, 3, "HW_AVX512_4VNNIW"},
    {Leaf::Standard7, Reg::Ecx, 11, "HW_AVX512_VNNI"},
    {Leaf::Standard7, Reg::Ecx, 6, "HW_AVX512_VBMI2"},
    {Leaf::Standard7, Reg::Ecx, 8, "HW_GFNI"},
    {Leaf::Standard7, Reg::Ecx, 9, "HW_VAES"},
    {Leaf::Standard7, Reg::Ecx, 10, "HW_AVX512_VPCLMUL"},
    {Leaf::Standard7, Reg::Ecx, 12, "HW_AVX512_BITALG"},
    {Leaf::Standard7Sub1, Reg::Eax, 5, "HW_AVX512_BF16"},
    {Leaf::Extended1, Reg::Edx, 29, "HW_x64"},
    {Leaf::Extended1, Reg::Ecx, 5, "HW_ABM"},
    {Leaf::Extended1, Reg::Ecx, 6, "HW_SSE4a"},
    {Leaf::Extended1, Reg::Ecx, 16, "HW_FMA4"},
    {Leaf::Extended1, Reg::Ecx, 11, "HW_XOP"},
};

// The switch covers all four Reg values, so the final return is reached only with an out-of-range
// enum value.
uint32_t registerValue(const zuvu::hw::CpuidRegisters& r, Reg reg) {
  switch (reg) {
    case Reg::Eax: return r.eax;
    case Reg::Ebx: return r.ebx;
    case Reg::Ecx: return r.ecx;
    case Reg::Edx: return r.edx;
  }
  return 0;
}

// The members of the document's "os" object; failures leave members out and are logged.
Json::Value osObject() {
  // "type" is always "mac"; each other member is added only when its call succeeds, and a failure
  // here is logged but does not mark the summary incomplete.
  Json::Value os(Json::objectValue);
  os["type"] = "mac";
  OSVersion version;
  if (GetCurrentOSVersion(version)) {
    fetched("fetched current OS version", zuvu::LOG_LEVEL_INFO);
    std::string text;
    if (GetOSVersionStringFromOSVersion(version, text))
      os["version"] = text;
    else
      failed("GetOSVersionStringFromOSVersion API Failed");
    std::string name;
    if (GetCurrentOSName(version, name))
      os["name"] = name;
    else
      failed("GetCurrentOSName API Failed");
  } else {
    failed("GetCurrentOSVersion API Failed");
  }
  // The bitness is stored as text, so 64 becomes "64".
  int bitness = 0;
  if (GetCurrentOSBitness(bitness)) {
    fetched("fetched OS bitness", zuvu::LOG_LEVEL_INFO);
    os["architecture"] = std::to_string(bitness);
  } else {
    failed("GetCurrentOSBitness API Failed");
  }
  int architecture = 0;
  if (GetCurrentOSArchitecture(architecture)) {
    fetched("fetched OS Architecture", zuvu::LOG_LEVEL_INFO);
    if (const char* name = architectureName(architecture)) os["osArch"] = name;
  } else {
    failed("GetCurrentOSArchitecture API Failed");
  }
  return os;
}

// Creates the summary folder when missing and gives it and its parent to the console user.
bool prepareSummaryFolder(const std::string& logs, const std::string& folder, zuvu::Logger* logger) {
  // An existing folder is taken as ready: it is neither created nor secured again.
  if (FileUtils::fileExists(folder)) return true;
  // Made by FileUtils' walker: a link planted in place of one of the shared folders fails it.
  if (!FileUtils::createDirectory(folder, logger != nullptr, logger)) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR,
                  "In HardwareUtils::FetchHardwareSummary. Failed to create directory at path %s", folder.c_str());
    return false;
  }
  // Secured only when a console user is known; without one, the folders stay as they were created.
  if (compat::Settings::instance().consoleUser()) {
    // Owner-writable only, as for the installer log that shares these folders.
    zuvu::secureInstallerLogFolders(logs);
  }
  return true;
}

}  // namespace

bool HardwareUtils::GetHWSIMDDetails(int architecture, std::vector<std::string>& names, std::string& vendor) {
  // CPUID is not probed on Apple silicon; the empty list with true means success with nothing to
  // report, which collectHardwareDetails then flags as incomplete.
  if (architecture == hw_architecture::kAppleSilicon) {
    log(zuvu::LOG_LEVEL_INFO, " Fetching SIMD instructions for Arm Architecture is not supported");
    return true;
  }
  log(zuvu::LOG_LEVEL_INFO, "Detecting CPU SIMD instructions for Non Arm Architecture");
  zuvu::hw::CpuidRegisters leaf0, extended0;
  // A failed read counts as all-zero registers, so the highest leaf reads as 0 and no further leaf
  // is probed.
  if (!zuvu::hw::readCpuid(0, 0, leaf0)) leaf0 = {};
  if (!zuvu::hw::readCpuid(0x80000000u, 0, extended0)) extended0 = {};
  vendor.clear();
  // The 12-byte vendor text comes from EBX, EDX and ECX in that order, each register low byte
  // first.
  for (uint32_t reg : {leaf0.ebx, leaf0.edx, leaf0.ecx})
    for (int i = 0; i < 4; ++i) vendor += static_cast<char>((reg >> (8 * i)) & 0xff);

  // Only leaves at or below the reported maximum are read, and operator[] creates a zeroed entry
  // for the call to fill; a leaf never read has no entry, and the features of its rows are
  // skipped.
  std::map<Leaf, zuvu::hw::CpuidRegisters> leaves;
  if (leaf0.eax >= 1) zuvu::hw::readCpuid(1, 0, leaves[Leaf::Standard1]);
  if (leaf0.eax >= 7) {
    zuvu::hw::readCpuid(7, 0, leaves[Leaf::Standard7]);
    // Sub-leaf 1 of leaf 7 is read whenever leaf 7 is, and it feeds the BF16 row.
    zuvu::hw::readCpuid(7, 1, leaves[Leaf::Standard7Sub1]);
  }
  // The extended maximum comes from leaf 0x80000000; a value of 0x80000008, for example, lets leaf
  // 0x80000001 be read for the HW_x64, ABM, SSE4a, FMA4 and XOP rows.
  if (extended0.eax >= 0x80000001u) zuvu::hw::readCpuid(0x80000001u, 0, leaves[Leaf::Extended1]);

  for (const SimdFeature& feature : kSimdFeatures) {
    auto it = leaves.find(feature.leaf);
    // Example: when bit 28 of leaf 1's ECX is set, the row {Standard1, Ecx, 28} adds "HW_AVX".
    // Names keep the table's order and are appended after whatever the list already held.
    if (it != leaves.end() && (registerValue(it->second, feature.reg) >> feature.bit) & 1u)
      names.emplace_back(feature.name);
  }
  log(zuvu::LOG_LEVEL_INFO, "Detected CPU SIMD instructions for Non Arm Architecture");
  // True when leaf 0 reports at least leaf 1, whether or not any feature matched.
  return leaf0.eax > 0;
}

void HardwareUtils::collectHardwareDetails(Json::Value& document, zuvu::Logger* logger, bool* incomplete) {
  // All the probes sit in one try: an exception skips the remaining probes and keeps the members
  // already added. It is only logged, without setting incomplete, so the caller still writes what
  // was gathered.
  try {
    std::map<std::string, std::string> freeSpace;
    // Volumes need both the free-space map and the system drive; if either fails, "volumes" is
    // left out entirely.
    if (HardwareUtilsMac::GetFreeSpaceOnHD(freeSpace) && !freeSpace.empty()) {
      fetched("fetched free space on HD");
      std::string systemDrive;
      if (HardwareUtilsMac::GetSystemDrive(systemDrive)) {
        fetched("fetched system drive");
        Json::Value volumes(Json::arrayValue);
        for (const auto& [name, free] : freeSpace) {
          Json::Value volume(Json::objectValue);
          volume["name"] = name;
          volume["freeSpaceInGB"] = free;
          volume["isPrimary"] = zuvu::hw::isPrimaryVolume(systemDrive, name) ? "true" : "false";
          volumes.append(volume);
        }
        document["volumes"] = volumes;
      } else {
        failed("GetSystemDrive API Failed");
        flag(incomplete);
      }
    } else {
      failed("GetFreeSpaceOnHD API Failed");
      flag(incomplete);
    }

    std::string ram;
    // An empty text counts as a failure, just as a false return does.
    if (HardwareUtilsMac::GetMachineRAM(ram, logger) && !ram.empty()) {
      fetched("fetched machine RAM");
      document["ramInGB"] = ram;
    } else {
      failed("GetMachineRAM API Failed");
      flag(incomplete);
    }

    std::map<std::string, std::string> cpu;
    if (HardwareUtilsMac::GetCPUDetails(cpu, logger) && !cpu.empty()) {
      fetched("fetched CPU details");
      Json::Value processor(Json::objectValue);
      for (const auto& [key, value] : cpu)
        if (!value.empty()) processor[key] = value;
      std::vector<std::string> names;
      std::string vendor;
      // SIMD details are gathered only when the CPU details succeeded; if they fail, the processor
      // object is still stored.
      if (GetHWSIMDDetails(cachedArchitecture(), names, vendor)) {
        if (names.empty()) {
          fetched("Instruction set list is empty");
          flag(incomplete);
        } else {
          Json::Value set(Json::arrayValue);
          for (const auto& name : names) set.append(name);
          processor["instructionSet"] = set;
        }
        if (!vendor.empty()) processor["vendorName"] = vendor;
        fetched("fetched HW SIMD details");
      } else {
        failed(" HW SIMD details API Failed");
        flag(incomplete);
      }
      document["processor"] = processor;
    } else {
      failed("GetCPUDetails API Failed");
      flag(incomplete);
    }

    char dpi[64];
    // The display scale is narrowed to float and printed with six decimals, so 2 gives "2.000000".
    std::snprintf(dpi, sizeof dpi, "%f",
                  static_cast<double>(static_cast<float>(compat::Settings::instance().facts().displayScale)));
    document["dpiRatio"] = dpi;
    fetched("fetched machine DPI");

    std::vector<std::map<std::string, std::string>> displays;
    std::string openGL;
    if (HardwareUtilsMac::GetGPUDetails(displays, openGL, logger)) {
      fetched("fetched GPU details");
    } else {
      failed("GetGPUDetails API Failed");
      flag(incomplete);
    }
    // openGLVersion and the displays are checked apart from the call's result, so either can still
    // be stored after a failed GPU query if the call left it filled.
    if (!openGL.empty())
      document["openGLVersion"] = openGL;
    else
      flag(incomplete);
    Json::Value displayList(Json::arrayValue);
    for (const auto& display : displays) {
      // Empty display maps are skipped; when none is left, the summary is marked incomplete.
      if (display.empty()) continue;
      Json::Value object(Json::objectValue);
      for (const auto& [key, value] : display) object[key] = value;
      displayList.append(object);
    }
    if (!displayList.empty())
      document["displays"] = displayList;
    else
      flag(incomplete);

    std::string appPath, version;
    // The application's path is the folder path with "OLU/Lumora.app" appended directly. A failure
    // in the folder look-up, the existence check or the version read leaves "oluVersion" out.
    if (FileUtils::getFolderPath(folder_type::kDazuzUdurodApp, appPath)) appPath += kDesktopApp;
    if (!appPath.empty() && FileUtils::fileExists(appPath) && FileUtils::getBundleShortVersion(appPath, version) &&
        !version.empty()) {
      fetched("fetched OLU path");
      document["oluVersion"] = version;
    } else {
      flag(incomplete);
    }
  } catch (const std::exception&) {
    failed("Exception in fetching additional summary.");
  }
}

bool HardwareUtils::FetchHardwareSummary(std::string& text, zuvu::Logger* logger, bool* incomplete) {
  log(zuvu::LOG_LEVEL_INFO, "Inside HardwareUtils::FetchHardwareSummary");
  try {
    std::string logs, folder;
    // folder and marker are composed even when the look-up fails, but they are used only when
    // haveFolder is true.
    bool haveFolder = FileUtils::getFolderPath(folder_type::kUserLogs, logs);
    folder = logs + zuvu::kInstallerLogSubfolder;
    const std::string marker = folder + "/" + kMarkerFile;
    if (haveFolder && FileUtils::fileExists(marker)) {
      logTagged(zuvu::LOG_LEVEL_INFO, kMarkerTag, "Loading local file HWCheckMarker.trace...");
      std::string content;
      // A marker that cannot be read falls through to a fresh collection.
      if (FileUtils::readFile(marker, content)) {
        text = content;
        return true;
      }
    }

    Json::Value document(Json::objectValue);
    document["os"] = osObject();
    collectHardwareDetails(document, logger, incomplete);

    // The compact form: one line without blanks, then a newline.
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    text = Json::writeString(writer, document) + "\n";

    // The file is written only when the log folder is known and ready; a failed write is only
    // logged, and the function still returns true with text filled.
    if (haveFolder && prepareSummaryFolder(logs, folder, logger)) {
      if (!CreateFileWithContentAtPath(folder + "/" + kSummaryFile, text, logger, true))
        failed("CreateFileWithContentAtPath API Failed");
    }
    return true;
  } catch (const std::exception&) {
    // An exception thrown after the summary was built still gives false, although text already
    // holds the summary.
    failed("Exception in fetching summary.");
    return false;
  }
}
