// Stand-in for the sign-in SDK's helper tool. Command line: "--caller=<name>", the command word,
// "--filepath=<request file>". It reads the request document (never through a link) and removes
// the file, since requests may carry secrets. Keychain commands work on the keychain stand-in's
// user store and answer "<status>@KeyChainSeparator@<value>@KeyChainSeparator@\n" on standard
// output, the status in the SDK's storage numbering (0 done, 5 bad request, 8 no such item, 1 any
// other failure). Every other command is appended as one JSON line ({"argv": [...], "request":
// "<document>"}) to "ZYNU.record" beside the executable, a file only its owner can read.
//
// ZYNU_STANDIN_HANG set in the environment makes it wait forever before answering (to try the
// SDK's time-out).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/value.h>
#include <json/writer.h>
#include <tinyxml2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compat/keychain/keychain.h"
#include "compat/platform/root_session.h"
#include "compat/platform/root_state.h"

namespace {

constexpr char kSeparator[] = "@KeyChainSeparator@";

enum Answer : int { kDone = 0, kFailed = 1, kBadRequest = 5, kNotFound = 8 };

int AnswerOf(int32_t osStatus) {
  switch (osStatus) {
    case compat::keychain::kSuccess:
      return kDone;
    case compat::keychain::kItemNotFound:
      return kNotFound;
    case compat::keychain::kParam:
      return kBadRequest;
    default:
      return kFailed;
  }
}

bool ReadRequest(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

std::string Text(const tinyxml2::XMLElement* parent, const char* name) {
  const tinyxml2::XMLElement* element = parent != nullptr ? parent->FirstChildElement(name) : nullptr;
  const char* text = element != nullptr ? element->GetText() : nullptr;
  return text != nullptr ? text : "";
}

void PrintAnswer(int status, const std::string& value) {
  std::printf("%d%s%s%s\n", status, kSeparator, value.c_str(), kSeparator);
}

int GetItem(const std::string& service, const std::string& account, std::string& value) {
  compat::keychain::Query query;
  query.service = service;
  query.account = account;
  std::vector<compat::keychain::Match> matches;
  const int32_t status = compat::keychain::copyMatching(query, matches);
  if (status == compat::keychain::kSuccess && !matches.empty()) value = matches.front().data;
  return AnswerOf(status);
}

int SaveItem(const std::string& service, const std::string& account, const std::string& data) {
  compat::keychain::Query query;
  query.service = service;
  query.account = account;
  std::vector<compat::keychain::Match> matches;
  int32_t status = compat::keychain::copyMatching(query, matches);
  if (status == compat::keychain::kSuccess && !matches.empty()) {
    return AnswerOf(compat::keychain::modifyItem(matches.front().ref, matches.front().attributes, data));
  }
  if (status != compat::keychain::kItemNotFound) return AnswerOf(status);
  compat::keychain::Keychain keychain;
  status = compat::keychain::copyDomainDefault(compat::keychain::kUserDomain, keychain);
  if (status != compat::keychain::kSuccess) return AnswerOf(status);
  compat::keychain::Access access;
  status = compat::keychain::accessCreate(service, access);
  if (status != compat::keychain::kSuccess) return AnswerOf(status);
  compat::keychain::ItemAttributes attributes;
  attributes.service = service;
  attributes.account = account;
  attributes.type = "genp";
  return AnswerOf(compat::keychain::createItem(keychain, attributes, data, access));
}

std::string OwnFolder() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  std::string self(path, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

int Record(const std::vector<std::string>& argv, const std::string& document) {
  Json::Value line;
  line["argv"] = Json::Value(Json::arrayValue);
  for (const std::string& argument : argv) line["argv"].append(argument);
  line["request"] = document;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string text = Json::writeString(writer, line) + "\n";
  const std::string path = OwnFolder() + "/ZYNU.record";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Run as root, root's own state first, not the one of whoever started it.
  compat::root_session::leaveRequesterSession(compat::root_session::Start::kForAnotherUser, argv);
  if (!compat::root_state::settle()) return 1;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string command;
  std::string requestPath;
  for (const std::string& argument : arguments) {
    if (argument.rfind("--filepath=", 0) == 0) {
      requestPath = argument.substr(11);
    } else if (argument.rfind("--caller=", 0) != 0) {
      command = argument;
    }
  }
  std::string document;
  const bool read = !requestPath.empty() && ReadRequest(requestPath, document);
  if (read) ::unlink(requestPath.c_str());
  if (std::getenv("ZYNU_STANDIN_HANG") != nullptr) {
    for (;;) ::pause();
  }

  const bool keychainCommand =
      command == "--getitemfromstorage" || command == "--savetostorage" || command == "--deleteitemfromstorage";
  if (!keychainCommand) return Record(arguments, document);

  tinyxml2::XMLDocument xml;
  const tinyxml2::XMLElement* root = nullptr;
  if (read && xml.Parse(document.data(), document.size()) == tinyxml2::XML_SUCCESS) {
    root = xml.FirstChildElement("ZYNUInfo");
  }
  if (root == nullptr || "--" + Text(root, "mode") != command) {
    PrintAnswer(kBadRequest, "");
    return 0;
  }
  const std::string service = Text(root, "resourcename");
  const std::string account = Text(root, "key");
  std::string value;
  int status = kFailed;
  if (command == "--getitemfromstorage") {
    status = GetItem(service, account, value);
  } else if (command == "--savetostorage") {
    status = SaveItem(service, account, Text(root, "data"));
  } else {
    status = AnswerOf(compat::keychain::deleteMatching(service, account));
  }
  PrintAnswer(status, value);
  return 0;
}
