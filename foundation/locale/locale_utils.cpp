/*
 * Maps the user's preferred languages from the environment onto a fixed set of UI locales.
 * getLocaleTable builds, once, a map from accepted spellings to locale names; mapToSupportedLocale
 * tries a language against it in shortened and lower-cased forms; preferredLanguages gathers
 * candidates from LANGUAGE and then LC_ALL, LC_MESSAGES or LANG; getUILocale takes the first
 * candidate that maps, handling Arabic and Hebrew before the table, and falls back to en_US.
 */
#include "foundation/locale/locale_utils.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <strings.h>

namespace {

// Supported UI locales; the first of each language also answers to the bare language code.
constexpr const char* kSupportedLocales[] = {
    "cs_CZ", "da_DK", "de_DE", "el_GR", "en_US", "en_GB", "es_ES", "es_LA", "es_NA", "es_MX", "fi_FI",
    "fr_FR", "fr_CA", "hu_HU", "id_ID", "it_IT", "ja_JP", "ko_KR", "nb_NO", "nl_NL", "pl_PL", "pt_BR",
    "ro_RO", "ru_RU", "sv_SE", "th_TH", "tr_TR", "uk_UA", "vi_VN", "zh_CN", "zh_TW",
};

// Script and region forms of Chinese that the per-locale rule does not produce.
constexpr const char* kExtraKeys[][2] = {
    {"zh-Hans", "zh_CN"}, {"zh-Hant", "zh_TW"}, {"zh-hk", "zh_TW"}, {"zh_HK", "zh_TW"}, {"zh_hk", "zh_TW"},
};

constexpr const char* kDefaultLocale = "en_US";
constexpr const char* kArabicFallback = "en_AE";
constexpr const char* kArabicMaghreb = "fr_MA";
constexpr const char* kHebrewFallback = "en_IL";
constexpr const char* kMaghrebLocales[] = {"ar_DZ", "ar_TN", "ar_MA"};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Writes out only on a hit, which keeps mapToSupportedLocale's promise that out is untouched when
// nothing maps.
bool lookup(const std::string& key, std::string& out) {
  const auto& table = LocaleUtils::getLocaleTable();
  auto it = table.find(key);
  if (it == table.end()) return false;
  out = it->second;
  return true;
}

// "de_AT.UTF-8@euro" -> "de_AT"; empty for the C locale.
std::string stripLocale(std::string s) {
  // With neither '.' nor '@', find_first_of gives npos and substr keeps the whole string.
  s = s.substr(0, s.find_first_of(".@"));
  if (s == "C" || s == "POSIX") return "";
  return s;
}

std::string envLocale() {
  // The first variable that is set and non-empty wins, so LC_ALL overrides LC_MESSAGES, which
  // overrides LANG.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

}  // namespace

const LocaleUtils::LocaleTable& LocaleUtils::getLocaleTable() {
  static const LocaleTable table = [] {
    LocaleTable t;
    for (const char* name : kSupportedLocales) {
      const std::string full = name;
      const std::string lang = full.substr(0, 2);
      const std::string region = lower(full.substr(3));
      // For "en_GB" this adds "en_GB", "en-gb", "en_gb" and "en"; emplace never overwrites, so
      // "en" keeps "en_US" from the earlier entry, and "es" keeps "es_ES".
      t.emplace(full, full);
      t.emplace(lang + "-" + region, full);
      t.emplace(lang + "_" + region, full);
      t.emplace(lang, full);  // keeps the first locale of the language
    }
    for (const auto& extra : kExtraKeys) t.emplace(extra[0], extra[1]);
    return t;
  }();
  return table;
}

bool LocaleUtils::mapToSupportedLocale(const std::string& language, std::string& out) {
  std::string key = language;
  if (lookup(key, out)) return true;
  // Longer tags are cut to seven characters and then five: "zh-Hant-TW" becomes "zh-Hant", which
  // maps to "zh_TW"; "de-DE-1996" fails as "de-DE-1" and "de-DE", then hits as "de-de" below.
  if (key.size() > 7) {
    key.resize(7);
    if (lookup(key, out)) return true;
  }
  if (key.size() > 5) {
    key.resize(5);
    if (lookup(key, out)) return true;
  }
  key = lower(key);
  if (lookup(key, out)) return true;
  // Last resort is the bare language: "pt-PT" has no key in either case, so "pt" gives "pt_BR". A
  // dash is tried before an underscore, and its result is final.
  if (auto dash = key.find('-'); dash != std::string::npos) return lookup(key.substr(0, dash), out);
  if (auto underscore = key.find('_'); underscore != std::string::npos)
    return lookup(key.substr(0, underscore), out);
  return false;
}

std::vector<std::string> LocaleUtils::preferredLanguages() {
  std::vector<std::string> list;
  auto add = [&list](const std::string& raw) {
    std::string entry = stripLocale(raw);
    if (!entry.empty() && std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
  };
  if (const char* language = std::getenv("LANGUAGE")) {
    std::string all = language;
    size_t start = 0;
    // Using <= also handles the piece after a trailing ':'; empty pieces are dropped by add.
    while (start <= all.size()) {
      size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      add(all.substr(start, end - start));
      start = end + 1;
    }
  }
  add(envLocale());
  return list;
}

std::string LocaleUtils::systemLocaleIdentifier() { return stripLocale(envLocale()); }

bool LocaleUtils::getUILocale(std::string& out) {
  out.clear();
  for (const std::string& entry : preferredLanguages()) {
    // Only a bare "ar" entry lands here, since the table has no Arabic locale; a Maghreb system
    // locale selects fr_MA, any other en_AE.
    if (strcasecmp(entry.c_str(), "ar") == 0) {
      const std::string system = systemLocaleIdentifier();
      out = kArabicFallback;
      for (const char* maghreb : kMaghrebLocales)
        if (strcasecmp(system.c_str(), maghreb) == 0) out = kArabicMaghreb;
      break;
    }
    if (strcasecmp(entry.c_str(), "he") == 0) {
      out = kHebrewFallback;
      break;
    }
    if (mapToSupportedLocale(entry, out)) break;
  }
  // Nothing matched, including an empty list, so the default applies and the call still reports
  // true.
  if (out.empty()) out = kDefaultLocale;
  return true;
}
