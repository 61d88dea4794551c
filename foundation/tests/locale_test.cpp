/*
 * Tests LocaleUtils: its table of accepted locale spellings, mapping a language tag to a supported
 * locale, and choosing the UI locale from LANGUAGE and LANG. LocaleEnv gives each case a
 * controlled environment and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/locale/locale_utils.h"

namespace {

// Sets the locale variables for one test and puts the old values back.
class LocaleEnv {
 public:
  // Every variable in kNames is saved and unset, so LC_ALL or LC_MESSAGES left by the caller
  // cannot affect a case; a null argument leaves its variable unset.
  LocaleEnv(const char* language, const char* lang) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
    if (language) setenv("LANGUAGE", language, 1);
    if (lang) setenv("LANG", lang, 1);
  }
  ~LocaleEnv() {
    // Variables that were absent before are unset again rather than set to an empty string.
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  static constexpr const char* kNames[] = {"LANGUAGE", "LANG", "LC_ALL", "LC_MESSAGES"};
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(LocaleTable, HoldsEveryFormOfEverySupportedLocale) {
  const auto& table = LocaleUtils::getLocaleTable();
  // One locale appears under several keys; for example, "fr-ca", "fr_ca" and "fr_CA" all give
  // "fr_CA".
  EXPECT_EQ(table.size(), 123u);
  EXPECT_EQ(table.at("fr-ca"), "fr_CA");
  EXPECT_EQ(table.at("fr_ca"), "fr_CA");
  EXPECT_EQ(table.at("fr_CA"), "fr_CA");
  EXPECT_EQ(table.at("en"), "en_US");
  EXPECT_EQ(table.at("es"), "es_ES");
  EXPECT_EQ(table.at("zh"), "zh_CN");
  EXPECT_EQ(table.at("zh-Hant"), "zh_TW");
  EXPECT_EQ(table.count("ar"), 0u);
}

struct MapCase {
  const char* language;
  const char* expected;  // null: cannot be mapped
};

TEST(LocaleMapping, MapsLanguageFormsToSupportedLocales) {
  const MapCase cases[] = {
      {"de-AT", "de_DE"},      {"en-GB", "en_GB"},      {"en-AU", "en_US"},   {"es-419", "es_ES"},
      {"zh-Hant-TW", "zh_TW"}, {"zh-Hans-CN", "zh_CN"}, {"zh_hk", "zh_TW"},   {"pt-BR-x", "pt_BR"},
      {"pt-PT", "pt_BR"},      {"pt_br_x", "pt_BR"},    {"FR-CA", "fr_CA"},   {"nb", "nb_NO"},
      {"ar-AE", nullptr},      {"sw", nullptr},         {"xx_YY", nullptr},   {"", nullptr},
  };
  for (const auto& c : cases) {
    // On failure out must keep its earlier text, so the caller's value survives a tag that cannot
    // be mapped.
    std::string out = "untouched";
    const bool mapped = LocaleUtils::mapToSupportedLocale(c.language, out);
    EXPECT_EQ(mapped, c.expected != nullptr) << c.language;
    EXPECT_EQ(out, c.expected ? c.expected : "untouched") << c.language;
  }
}

struct UiCase {
  const char* language;  // LANGUAGE
  const char* lang;      // LANG
  const char* expected;
};

TEST(UILocale, FollowsThePreferredLanguages) {
  // The region in LANG can change the result for the same language: "ar" gives "en_AE" with ar_EG
  // but "fr_MA" with ar_MA. An unmappable first language passes on to the next one, an empty
  // LANGUAGE falls back to LANG, and with nothing mappable the result is "en_US".
  const UiCase cases[] = {
      {"de_AT:en", "de_AT.UTF-8", "de_DE"},
      {nullptr, "es_419.UTF-8", "es_ES"},
      {"he", "he_IL.UTF-8", "en_IL"},
      {"ar", "ar_EG.UTF-8", "en_AE"},
      {"ar", "ar_MA.UTF-8", "fr_MA"},
      {"ar_AE:fr_CA", nullptr, "fr_CA"},
      {"sw:xx", nullptr, "en_US"},
      {nullptr, "C.UTF-8", "en_US"},
      {nullptr, nullptr, "en_US"},
      {"", "ja_JP.UTF-8", "ja_JP"},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so each case's variables are restored before the next case runs.
    LocaleEnv env(c.language, c.lang);
    std::string out = "stale";
    EXPECT_TRUE(LocaleUtils::getUILocale(out));
    EXPECT_EQ(out, c.expected) << (c.language ? c.language : "-") << " / " << (c.lang ? c.lang : "-");
  }
}

TEST(UILocale, PreferredLanguagesDropEncodingsAndRepeats) {
  LocaleEnv env("pt_BR:de_DE@euro", "pt_BR.UTF-8");
  // Encoding and modifier suffixes are removed, and pt_BR from LANG is not listed a second time.
  EXPECT_EQ(LocaleUtils::preferredLanguages(), (std::vector<std::string>{"pt_BR", "de_DE"}));
  EXPECT_EQ(LocaleUtils::systemLocaleIdentifier(), "pt_BR");
}

}  // namespace
