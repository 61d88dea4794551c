/*
 * Turns JSON text into an ingest Config through a tree of MemberParser subclasses whose
 * constructors register handlers that write straight into the matching part of the Config.
 * ConfigParser is the root that overwriteWith hands to applyConfigText, and each JSON object opens
 * the child parser registered for its key, so the class nesting mirrors the text's nesting. The
 * built-in configuration is parsed from kBuiltInText once, on the first call to defaultConfig, and
 * only afterwards gets its API key and passphrase.
 */
#include "telvor/ingest/service/config/ingest_config.h"

#include <memory>
#include <utility>

#include "telvor/core/crypto/crypto.h"
#include "telvor/core/json/array_parser.h"
#include "telvor/core/utils/string_utils.h"
#include "telvor/ingest/service/config/member_parser.h"

namespace telvor::service::config::ingest {
namespace {

// Module name for the parse-failure log line that applyConfigText writes.
constexpr const char* kModule = "config";
// Setting read by defaultApiKey; when it is not found, the fallback below is used instead.
constexpr const char* kApiKeySetting = "TELVOR_INGEST_API_KEY";
constexpr const char* kDefaultApiKey = "kqiadtb-yfh-mhg";

// The built-in defaults. The API key and the passphrase are settings, filled in after the
// parse, so they never sit in a text that a failed parse would log.
constexpr const char* kBuiltInText = R"({
  "setup": {
    "ingest": {
      "project": "unknown-project-key",
      "environment": "stage",
      "sourceType": "component",
      "sourceCategory": "UNKNOWN",
      "consent": "default"
    }
  },
  "reserved": {
    "validation": {
      "flag": true,
      "rules": {
        "event.workflow": {"required": true, "default": "Unknown"},
        "event.category": {"required": true, "pattern": "^(DESKTOP|WEB|MOBILE|SERVICE|UNKNOWN)$", "default": "UNKNOWN"},
        "event.subcategory": {"required": true, "pattern": "^(?:[A-Z][^\\s]*\\s*)+$", "default": "Unknown"},
        "event.type": {"required": true, "pattern": "^[a-z]+$", "default": "unknown"},
        "event.subtype": {"required": true, "pattern": "^[a-z0-9-]+$", "default": "unknown"}
      }
    },
    "security": {
      "encryptionEnabled": true
    },
    "event": {
      "submitParams": {"batch": true, "auth": true, "validate": "default"},
      "standardKeyPrefixes": ["context.", "env.", "event.", "exp.", "source.", "user.", "entity."],
      "batchSize": 50,
      "batchInterval": 30000,
      "pauseInterval": 300000,
      "orphanInstanceEnabled": true,
      "flushOnStopEnabled": false,
      "metaEventEnabled": true
    },
    "filerotation": {
      "eventFileRotationSize": 10485760,
      "eventFileRetentionPeriod": 2592000000,
      "eventFolderSize": 10737418240,
      "invalidEventFileRotationSize": 10485760,
      "invalidEventFileRetentionPeriod": 2592000000,
      "invalidEventFolderSize": 10737418240
    },
    "heartbeat": {
      "enabled": true,
      "interval": 43200000
    },
    "profiler": {
      "cpuSampleInterval": 3600000,
      "cpuSampleCount": 12,
      "memorySampleInterval": 3600000,
      "memorySampleCount": 12
    },
    "config": {
      "urn": "",
      "ttl": 86400000
    }
  }
})";

}  // namespace

// The handler tree, each bound to the part of the configuration it fills.

class IngestParser : public MemberParser {
 public:
  // Fills setup.ingest: project and apiKey are copied as given, while the four enumerated members
  // are converted from their text by the matching fromString function as each value arrives. The
  // lambdas hold a reference into the Config, so the Config must outlive the parse.
  explicit IngestParser(Config::Setup::Ingest& i) {
    text("project", &i.project);
    text("apiKey", &i.apiKey);
    text("environment", [&i](const std::string& v) { i.environment = environmentFromString(v); });
    text("sourceType", [&i](const std::string& v) { i.sourceType = sourceTypeFromString(v); });
    text("sourceCategory", [&i](const std::string& v) { i.sourceCategory = sourceCategoryFromString(v); });
    text("consent", [&i](const std::string& v) { i.consent = consentFromString(v); });
  }
};

class SetupParser : public MemberParser {
 public:
  // Only the ingest member of setup has a handler; other objects under setup go to
  // JsonDefaultParser.
  explicit SetupParser(Config::Setup& s) { object("ingest", parserFor<IngestParser>(&s.ingest)); }
};

// One rule in progress; it joins the map when its object ends, unless the key already has one.
class ValidationRuleParser : public MemberParser {
 public:
  // The rule starts from ValidationRule's defaults (not required, pattern ".*", empty default), so
  // a rule object that omits a member keeps that default.
  ValidationRuleParser(std::unordered_map<std::string, ValidationRule>& rules, std::string key)
      : rules(rules), key(std::move(key)) {
    flag("required", &rule.required);
    text("pattern", [this](const std::string& v) { rule.pattern = boost::regex(v); });  // throws when invalid
    text("default", &rule.default_);
  }
  // emplace leaves an existing entry in place: overwriting defaultConfig with a text that also
  // sets "event.type" keeps the built-in "^[a-z]+$" rule and drops the new one.
  void onEnd() override { rules.emplace(key, std::move(rule)); }

 private:
  std::unordered_map<std::string, ValidationRule>& rules;
  std::string key;
  ValidationRule rule;
};

class ValidationRulesParser : public MemberParser {
 public:
  explicit ValidationRulesParser(std::unordered_map<std::string, ValidationRule>& rules) {
    // The empty key matches any member name in find, so each member of rules, such as
    // "event.workflow", gets its own ValidationRuleParser carrying that name as the map key.
    object("", [&rules](const std::string& key) { return std::make_shared<ValidationRuleParser>(rules, key); });
  }
};

class ValidationParser : public MemberParser {
 public:
  explicit ValidationParser(Config::Reserved::Validation& v) {
    flag("flag", &v.flag);
    object("rules", parserFor<ValidationRulesParser>(&v.rules));
  }
};

class SecurityParser : public MemberParser {
 public:
  explicit SecurityParser(Config::Reserved::Security& s) {
    flag("encryptionEnabled", &s.encryptionEnabled);
    text("encryptionPassphrase", &s.encryptionPassphrase);
  }
};

class SubmitParamsParser : public MemberParser {
 public:
  explicit SubmitParamsParser(Config::Reserved::Event::SubmitParams& p) {
    flag("batch", &p.batch);
    flag("auth", &p.auth);
    // validate is registered in both the flag and the text tables, so a JSON true or false maps to
    // true_ or false_, and a string such as "default" goes through triBoolFromString.
    flag("validate", [&p](bool v) { p.validate = v ? TriBool::true_ : TriBool::false_; });
    text("validate", [&p](const std::string& v) { p.validate = triBoolFromString(v); });
  }
};

class EventParser : public MemberParser {
 public:
  explicit EventParser(Config::Reserved::Event& e) {
    flag("orphanInstanceEnabled", &e.orphanInstanceEnabled);
    flag("flushOnStopEnabled", &e.flushOnStopEnabled);
    flag("metaEventEnabled", &e.metaEventEnabled);
    count("batchSize", &e.batchSize);
    count("batchInterval", &e.batchInterval);
    count("pauseInterval", &e.pauseInterval);
    object("submitParams", parserFor<SubmitParamsParser>(&e.submitParams));
    // The key is ignored; prefixes are added to whatever the vector already holds, so a text
    // applied over defaultConfig lists its prefixes after the seven built-in ones.
    array("standardKeyPrefixes", [&e](const std::string&) {
      return std::make_shared<ArrayParser<std::string>>(&e.standardKeyPrefixes);
    });
  }
};

class FileRotationParser : public MemberParser {
 public:
  explicit FileRotationParser(Config::Reserved::FileRotation& f) {
    count("eventFileRotationSize", &f.eventFileRotationSize);
    count("invalidEventFileRotationSize", &f.invalidEventFileRotationSize);
    count("eventFileRetentionPeriod", &f.eventFileRetentionPeriod);
    count("invalidEventFileRetentionPeriod", &f.invalidEventFileRetentionPeriod);
    count("eventFolderSize", &f.eventFolderSize);
    count("invalidEventFolderSize", &f.invalidEventFolderSize);
  }
};

class HeartbeatParser : public MemberParser {
 public:
  explicit HeartbeatParser(Config::Reserved::Heartbeat& h) {
    flag("enabled", &h.enabled);
    count("interval", &h.interval);
    text("urn", &h.urn);
  }
};

class ProfilerParser : public MemberParser {
 public:
  explicit ProfilerParser(Config::Reserved::Profiler& p) {
    count("cpuSampleInterval", &p.cpuSampleInterval);
    count("cpuSampleCount", &p.cpuSampleCount);
    count("memorySampleInterval", &p.memorySampleInterval);
    count("memorySampleCount", &p.memorySampleCount);
  }
};

class ReservedParser : public MemberParser {
 public:
  explicit ReservedParser(Config::Reserved& r) {
    object("validation", parserFor<ValidationParser>(&r.validation));
    object("security", parserFor<SecurityParser>(&r.security));
    object("event", parserFor<EventParser>(&r.event));
    object("filerotation", parserFor<FileRotationParser>(&r.filerotation));
    object("heartbeat", parserFor<HeartbeatParser>(&r.heartbeat));
    object("profiler", parserFor<ProfilerParser>(&r.profiler));
    // Read by the shared ServiceParser; ttl here is the configuration's refresh period, 86400000
    // ms, or 24 hours, in the built-in text.
    object("config", parserFor<ServiceParser>(&r.config));
  }
};

class ConfigParser : public MemberParser {
 public:
  explicit ConfigParser(Config& c) {
    object("setup", parserFor<SetupParser>(&c.setup));
    object("reserved", parserFor<ReservedParser>(&c.reserved));
  }
};

// Members absent from `text` keep their in-class defaults, for example environment prod rather
// than the built-in text's stage.
Config::Config(const std::string& text) { overwriteWith(text); }

Config& Config::overwriteWith(const std::string& text) {
  applyConfigText(kModule, text, std::make_shared<ConfigParser>(*this));
  return *this;
}

std::string defaultApiKey() {
  std::string value;
  // getEnv reports whether the setting was found and fills value; only then is value returned.
  return utils::getEnv(kApiKeySetting, value) ? value : kDefaultApiKey;
}

Config makeBuiltInConfig() {
  // Parsed before the key and passphrase are set, so the text that applyConfigText would log on a
  // failure never carries them.
  Config config(kBuiltInText);
  config.setup.ingest.apiKey = defaultApiKey();
  config.reserved.security.encryptionPassphrase = crypto::defaultPassphrase();
  return config;
}

Config defaultConfig() {
  // A function-local static, initialised once in a thread-safe way; later changes to the settings
  // reach makeBuiltInConfig but not this copy, and each call returns a fresh copy.
  static const Config builtIn = makeBuiltInConfig();
  return builtIn;
}

}  // namespace telvor::service::config::ingest
