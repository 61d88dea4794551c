// Chooses the UI locale of the installer's pages from the user's preferred languages.
#pragma once

#include <map>
#include <string>
#include <vector>

class LocaleUtils {
 public:
  using LocaleTable = std::map<std::string, std::string>;

  LocaleUtils() = delete;

  // The supported UI locale that best matches the user's preferred languages; "en_US" when
  // none does. Always true.
  static bool getUILocale(std::string& out);
  // True, with the supported locale name in out, when language can be mapped; out is left
  // untouched otherwise.
  static bool mapToSupportedLocale(const std::string& language, std::string& out);
  // The table from accepted forms to supported locale names, built on the first call.
  static const LocaleTable& getLocaleTable();

  // The user's preferred languages in order: the entries of LANGUAGE, then the locale of
  // LC_ALL, LC_MESSAGES or LANG; encodings and modifiers are dropped, "C" and "POSIX" skipped.
  static std::vector<std::string> preferredLanguages();
  // The identifier of the current system locale ("ar_EG"), from LC_ALL, LC_MESSAGES or LANG.
  static std::string systemLocaleIdentifier();
};
