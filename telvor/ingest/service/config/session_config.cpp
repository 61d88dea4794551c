/*
 * Builds the session configuration by parsing JSON texts through a tree of member handlers, each
 * bound by reference to the part of the configuration it fills. ConfigParser is the root that
 * overwriteWith hands to applyConfigText, and each handler's table names the child handler for a
 * nested object or array, so control descends the tree as the JSON nests. List and domain-map
 * factories clear their target the moment their member is met, so those are replaced whole, while
 * endpoint maps only gain or update entries.
 */
#include "telvor/ingest/service/config/session_config.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <utility>

#include "telvor/core/http/header_map.h"
#include "telvor/ingest/service/config/member_parser.h"
#include "telvor/ingest/service/service_hosts.h"

namespace telvor::service::config::session {
namespace {

constexpr const char* kModule = "session.config";

// A JSON string literal of `value`, escaped.
std::string quoted(const std::string& value) {
  // Going through the rapidjson writer adds the surrounding quotes and escapes quotes, backslashes
  // and control characters, so a host taken from a setting cannot break the JSON it is spliced
  // into.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  return buffer.GetString();
}

// {"stage": {...}, "prod": {...}} of one service's hosts, each holding a day.
std::string endpoints(ServiceRole role) {
  // Each environment's host is looked up separately, so the stage and prod entries differ whenever
  // their settings do.
  return R"({"stage": {"urn": )" + quoted(serviceHost(role, Environment::stage)) +
         R"(, "ttl": 86400000}, "prod": {"urn": )" + quoted(serviceHost(role, Environment::prod)) +
         R"(, "ttl": 86400000}})";
}

}  // namespace

// The handler tree, each bound to the part of the configuration it fills.

class NetworkParser : public MemberParser {
 public:
  explicit NetworkParser(Config::Reserved::Network& n) { count("pollInterval", &n.pollInterval); }
};

class LogParser : public MemberParser {
 public:
  explicit LogParser(Config::Reserved::Log& l) {
    text("prefix", &l.prefix);
    text("level", [&l](const std::string& v) { l.level = logLevelFromString(v); });
  }
};

class RetryIntervalParser : public JsonDefaultParser {
 public:
  explicit RetryIntervalParser(std::vector<uint64_t>& list) : JsonDefaultParser(true), list(list) {}
  // Only unsigned integer elements arrive here, appended in order, so [30000, 60000] yields
  // exactly those two entries.
  void onUint(const std::string&, uint64_t value) override { list.push_back(value); }

 private:
  std::vector<uint64_t>& list;
};

class ErrorParser : public MemberParser {
 public:
  explicit ErrorParser(Config::Reserved::Error& e) {
    array("retryInterval", [&e](const std::string&) {
      // Clearing when the array is met makes a text that carries retryInterval replace the whole
      // list, while a text without it keeps the current one; if the member appears twice, the last
      // occurrence wins.
      e.retryInterval.clear();
      return std::make_shared<RetryIntervalParser>(e.retryInterval);
    });
  }
};

class FileRotationParser : public MemberParser {
 public:
  explicit FileRotationParser(Config::Reserved::FileRotation& f) {
    count("logFileRotationSize", &f.logFileRotationSize);
    count("logFileRetentionPeriod", &f.logFileRetentionPeriod);
    count("logFolderSize", &f.logFolderSize);
  }
};

// Merges entries: each member names an environment (unknown words land on stage).
class ServiceMapParser : public MemberParser {
 public:
  explicit ServiceMapParser(ServiceMap& map) {
    // The empty key takes every object member; operator[] creates a default entry for an
    // environment not yet present, and existing entries are updated in place, never removed. Two
    // member names that map to the same environment fill the same entry, the later one overwriting
    // the fields it carries.
    object("", [&map](const std::string& key) {
      return std::make_shared<ServiceParser>(map[environmentFromString(key)]);
    });
  }
};

class PermissionParser : public MemberParser {
 public:
  explicit PermissionParser(Config::Reserved::Permission& p) {
    object("endpoint", parserFor<ServiceMapParser>(&p.endpoint));
  }
};

class StringListParser : public JsonDefaultParser {
 public:
  explicit StringListParser(std::vector<std::string>& list) : JsonDefaultParser(true), list(list) {}
  // Lower-cased on the way in so that isAccountTypeAllowed can compare against a lower-cased
  // query.
  void onString(const std::string&, const std::string& value) override { list.push_back(http::toLower(value)); }

 private:
  std::vector<std::string>& list;
};

class RegexListParser : public JsonDefaultParser {
 public:
  explicit RegexListParser(std::vector<boost::regex>& list) : JsonDefaultParser(true), list(list) {}
  // An invalid pattern throws, which ends the parse.
  void onString(const std::string&, const std::string& value) override { list.emplace_back(value); }

 private:
  std::vector<boost::regex>& list;
};

class AccountTypeDomainAllowListParser : public MemberParser {
 public:
  explicit AccountTypeDomainAllowListParser(std::unordered_map<std::string, std::vector<boost::regex>>& map) {
    array("", [&map](const std::string& key) {
      // Keys are lower-cased, so "Type3" and "type3" share one entry; clearing it per member makes
      // the later of such members replace the earlier one's patterns.
      std::vector<boost::regex>& entry = map[http::toLower(key)];
      entry.clear();
      return std::make_shared<RegexListParser>(entry);
    });
  }
};

class IdentityParser : public MemberParser {
 public:
  explicit IdentityParser(Config::Reserved::Identity& i) {
    object("endpoint", parserFor<ServiceMapParser>(&i.endpoint));
    array("accountTypeAllowList", [&i](const std::string&) {
      // Cleared only when the text carries the member, so a text without it keeps the current
      // list.
      i.accountTypeAllowList.clear();
      return std::make_shared<StringListParser>(i.accountTypeAllowList);
    });
    object("accountTypeDomainAllowList", [&i](const std::string&) {
      // The whole map is cleared, so account types absent from the new text lose their patterns
      // and are then allowed any domain.
      i.accountTypeDomainAllowList.clear();
      return std::make_shared<AccountTypeDomainAllowListParser>(i.accountTypeDomainAllowList);
    });
  }
};

class LegacyFeedbackParser : public MemberParser {
 public:
  explicit LegacyFeedbackParser(Config::Reserved::Feedback::Legacy& l) {
    object("policy", parserFor<ServiceMapParser>(&l.policy));
    object("localization", parserFor<ServiceMapParser>(&l.localization));
  }
};

class FeedbackParser : public MemberParser {
 public:
  explicit FeedbackParser(Config::Reserved::Feedback& f) {
    object("legacy", parserFor<LegacyFeedbackParser>(&f.legacy));
  }
};

class ReservedParser : public MemberParser {
 public:
  explicit ReservedParser(Config::Reserved& r) {
    object("network", parserFor<NetworkParser>(&r.network));
    object("log", parserFor<LogParser>(&r.log));
    object("error", parserFor<ErrorParser>(&r.error));
    object("filerotation", parserFor<FileRotationParser>(&r.filerotation));
    object("permission", parserFor<PermissionParser>(&r.permission));
    object("identity", parserFor<IdentityParser>(&r.identity));
    object("feedback", parserFor<FeedbackParser>(&r.feedback));
    // reserved.config.ttl here is the refresh period the session provider schedules by.
    object("config", parserFor<ServiceParser>(&r.config));
  }
};

class ConfigParser : public MemberParser {
 public:
  explicit ConfigParser(Config& c) { object("reserved", parserFor<ReservedParser>(&c.reserved)); }
};

// Members hold their defaults before the body runs, so the text is applied over the empty
// configuration.
Config::Config(const std::string& text) { overwriteWith(text); }

Config& Config::overwriteWith(const std::string& text) {
  // The root handler is bound to *this and lives only for this call; a parse error stops it
  // midway, with the earlier members already applied.
  applyConfigText(kModule, text, std::make_shared<ConfigParser>(*this));
  return *this;
}

std::string builtInText() {
  // Computed once because both legacy feedback maps use the same endpoints.
  const std::string feedback = endpoints(ServiceRole::feedback);
  return R"({
  "reserved": {
    "network": {"pollInterval": 30000},
    "log": {"prefix": "telvor", "level": "info"},
    "error": {"retryInterval": [30000, 60000, 300000, 900000]},
    "filerotation": {
      "logFileRotationSize": 104857600,
      "logFileRetentionPeriod": 7776000000,
      "logFolderSize": 1073741824
    },
    "permission": {"endpoint": )" +
         endpoints(ServiceRole::permission) + R"(},
    "identity": {
      "endpoint": )" +
         endpoints(ServiceRole::identity) + R"(,
      "accountTypeAllowList": ["type1", "type2", "type2e", "type3"],
      "accountTypeDomainAllowList": {"type3": ["^orvix\\.com$"]}
    },
    "feedback": {"legacy": {"policy": )" +
         feedback + R"(, "localization": )" + feedback + R"(}},
    "config": {"urn": "", "ttl": 86400000}
  }
})";
}

Config defaultConfig() {
  // A function-local static is initialised once, even under concurrent first calls, so the hosts
  // are read at that moment and later setting changes never reach it; each call returns a copy.
  static const Config builtIn(builtInText());
  return builtIn;
}

}  // namespace telvor::service::config::session
