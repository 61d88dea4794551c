// The part of the identity service's profile answer that events carry: who the signed-in user
// is, their first service account, their languages and marketing permissions. Plain values:
// a fresh record has every string and list empty.
#pragma once

#include <string>
#include <vector>

namespace telvor::service::keyrix {

struct ServiceAccount {
  std::string ident;
  std::string serviceCode;
  std::string serviceLevel;
  std::string serviceStatus;
};

struct Profile {
  std::string account_type;
  std::vector<std::string> preferred_languages;  // the first one is the user's language
  std::vector<ServiceAccount> serviceAccounts;   // the first one is reported
  std::string userId;
  std::string name;
  std::string mrktPerm;
  std::string mrktPermEmail;
  std::string email;
};

}  // namespace telvor::service::keyrix
