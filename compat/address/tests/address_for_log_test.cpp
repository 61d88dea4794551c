#include "compat/address/address_for_log.h"

#include <gtest/gtest.h>

namespace compat {
namespace {

TEST(AddressForLogTest, UserInfoGoesAndSecretValuesAreMasked) {
  const struct {
    const char* url;
    const char* logged;
  } cases[] = {
      // user info
      {"https://user:secret@host.example/p", "https://host.example/p"},
      {"http://user@host.example:8080", "http://host.example:8080"},
      {"https://a:b@c@host.example/x", "https://host.example/x"},
      {"https://user:pw@host.example?q=1", "https://host.example?q=1"},
      {"https://user:pw@host.example#top", "https://host.example#top"},
      {"user:pw@host.example/p", "host.example/p"},
      // an "@" outside the authority is no user info
      {"https://host.example/a@b", "https://host.example/a@b"},
      {"https://host.example/p?mail=a@b.example", "https://host.example/p?mail=a@b.example"},
      {"https://host.example/p#a@b", "https://host.example/p#a@b"},
      {"host.example/p?u=https://user:pw@other.example", "host.example/p?u=https://user:pw@other.example"},
      // secret query values, whatever the case of their names; the others stay
      {"https://h.example/wait?x=1&delegated_request_id=req-1&y=2",
       "https://h.example/wait?x=1&delegated_request_id=****&y=2"},
      {"https://h.example/end?code=abc&state=s", "https://h.example/end?code=****&state=s"},
      {"https://h.example/p?Device_Token=t&ACCESS_TOKEN=a&refresh_token=r&id_token=i&token=k",
       "https://h.example/p?Device_Token=****&ACCESS_TOKEN=****&refresh_token=****&id_token=****&token=****"},
      {"https://h.example/p?password=pw&client_secret=cs&authorization_code=c",
       "https://h.example/p?password=****&client_secret=****&authorization_code=****"},
      {"https://h.example/p?codes=1&xcode=2&code", "https://h.example/p?codes=1&xcode=2&code"},
      {"https://h.example/p?code=&a=&&b", "https://h.example/p?code=&a=&&b"},
      {"https://h.example/p?code=a=b", "https://h.example/p?code=****"},
      // fragments carry parameters too
      {"https://h.example/cb#access_token=a&state=s", "https://h.example/cb#access_token=****&state=s"},
      {"https://h.example/p?code=1#code=2", "https://h.example/p?code=****#code=****"},
      {"https://h.example/p#frag?code=1", "https://h.example/p#frag?code=1"},
      // odd addresses
      {"", ""},
      {"?", "?"},
      {"#", "#"},
      {"@", ""},
      {"https://", "https://"},
      {"https://@", "https://"},
      {"no scheme here", "no scheme here"},
      {"/relative/path?token=t", "/relative/path?token=****"},
      {"mailto:user@host.example", "host.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressForLog(c.url), c.logged) << c.url;
}

}  // namespace
}  // namespace compat
