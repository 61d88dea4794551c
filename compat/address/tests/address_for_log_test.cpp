#include "compat/address/address_for_log.h"

#include <gtest/gtest.h>

namespace compat {
namespace {

struct Case {
  const char* url;
  const char* logged;
};

TEST(AddressForLogTest, UserInfoGoesAndSecretValuesAreMasked) {
  const Case cases[] = {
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
      // secret query values, whatever the case of their names; the others stay
      {"https://h.example/wait?x=1&delegated_request_id=req-1&y=2",
       "https://h.example/wait?x=1&delegated_request_id=****&y=2"},
      {"https://h.example/end?code=abc&state=s", "https://h.example/end?code=****&state=s"},
      {"https://h.example/p?Device_Token=t&ACCESS_TOKEN=a&refresh_token=r&id_token=i&token=k",
       "https://h.example/p?Device_Token=****&ACCESS_TOKEN=****&refresh_token=****&id_token=****&token=****"},
      {"https://h.example/p?password=pw&client_secret=cs&authorization_code=c",
       "https://h.example/p?password=****&client_secret=****&authorization_code=****"},
      {"https://h.example/p?codes=1&xcode=2&code", "https://h.example/p?codes=****&xcode=****&code"},
      {"https://h.example/p?code=&a=&&b", "https://h.example/p?code=&a=&&b"},
      {"https://h.example/p?code=a=b", "https://h.example/p?code=****"},
      // fragments carry parameters too
      {"https://h.example/cb#access_token=a&state=s", "https://h.example/cb#access_token=****&state=s"},
      {"https://h.example/p?code=1#code=2", "https://h.example/p?code=****#code=****"},
      {"https://h.example/p#frag?code=1", "https://h.example/p#frag?code=****"},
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

// A secret's name may arrive percent-encoded, and an address carried in a parameter's value (a
// redirect address) carries secrets of its own, encoded once or more.
TEST(AddressForLogTest, EncodedNamesAndAddressesInValuesAreMaskedToo) {
  const Case cases[] = {
      // encoded names, in either case of hex digit
      {"https://h/wait?delegated%5Frequest%5Fid=r1", "https://h/wait?delegated%5Frequest%5Fid=****"},
      {"https://h/wait?%64elegated_request_id=r1&x=%64", "https://h/wait?%64elegated_request_id=****&x=%64"},
      {"https://h/p?%63%6F%44%65=c#%74oken=t", "https://h/p?%63%6F%44%65=****#%74oken=****"},
      // an escape that is no escape decodes to nothing else
      {"https://h/p?to%=1&to%6=2&%zzto=3&%74%6F%6Ben=4", "https://h/p?to%=1&to%6=2&%zzto=3&%74%6F%6Ben=****"},
      // an address in a value, encoded or not; its other values and its path stay
      {"https://h/a?redirect_uri=https%3A%2F%2Fh%2Fp%3Fcode%3DSECRET",
       "https://h/a?redirect_uri=https%3A%2F%2Fh%2Fp%3Fcode%3D****"},
      {"https://h/a?next=https://h/p?state=s%26code%3DX%23access_token%3DY&z=1",
       "https://h/a?next=https://h/p?state=s%26code%3D****%23access_token%3D****&z=1"},
      {"https://h/a?next=%2Fcb%3Ftoken%3Dt%26lang%3Den", "https://h/a?next=%2Fcb%3Ftoken%3D****%26lang%3Den"},
      {"https://h/a#u=https%3a%2f%2fh%2fp%3fdevice_token%3dD", "https://h/a#u=https%3a%2f%2fh%2fp%3fdevice_token%3d****"},
      // encoded twice: the inner address's own value is decoded again
      {"https://h/a?u=https%3A%2F%2Fh%2Fb%3Fv%3Dhttps%253A%252F%252Fh%252Fc%253Fcode%253DZ",
       "https://h/a?u=https%3A%2F%2Fh%2Fb%3Fv%3Dhttps%253A%252F%252Fh%252Fc%253Fcode%253D****"},
      // the user info of an address in a value goes, that of an address without scheme is no user info
      {"host.example/p?u=https://user:pw@other.example", "host.example/p?u=https://other.example"},
      {"https://h/p?u=https%3A%2F%2Fuser%3Apw%40other.example%2Fx", "https://h/p?u=https%3A%2F%2Fother.example%2Fx"},
      {"https://h/p?mail=a%40b.example&to=a@b", "https://h/p?mail=a%40b.example&to=a@b"},
      // values that are no address stay
      {"https://h/p?q=a%3Db&r=%26&s=", "https://h/p?q=a%3Db&r=%26&s="},
      // too deep to read is masked whole
      {"https://h/p?a=x?b=x?c=x?d=x?e=x?f=x", "https://h/p?a=x?b=x?c=x?d=x?e=****"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressForLog(c.url), c.logged) << c.url;
}

// A secret hides as well as it can: encoded more than once, behind a scheme-relative address,
// in a fragment's route, or under a name nobody listed.
TEST(AddressForLogTest, SecretsHiddenDeeperAreMaskedToo) {
  const Case cases[] = {
      // encoded twice or more: names and addresses in values are read fully decoded
      {"https://h/p?%2563ode=1&%252563ode=2", "https://h/p?%2563ode=****&%252563ode=****"},
      {"https://h/a?next=https%253A%252F%252Fh%252Fp%253Fcode%253DX%2526lang%253Den",
       "https://h/a?next=https%253A%252F%252Fh%252Fp%253Fcode%253D****%2526lang%253Den"},
      {"https://h/a?next=%25252Fcb%25253Ftoken%25253DT", "https://h/a?next=%25252Fcb%25253Ftoken%25253D****"},
      {"https://h/a?u=https%253A%252F%252Fuser%253Apw%2540o.example%252Fx",
       "https://h/a?u=https%253A%252F%252Fo.example%252Fx"},
      // read once per level, a secret's "&" encoded one level deeper still belongs to it
      {"https://h/a?u=https%3A%2F%2Fh%2Fp%3Fcode%3Dab%2526cd", "https://h/a?u=https%3A%2F%2Fh%2Fp%3Fcode%3D****"},
      // still decoding after eight rounds: masked whole, name or value
      {"https://h/p?%25252525252525252541=1&q=%25252525252525252541&r=%252541",
       "https://h/p?%25252525252525252541=****&q=****&r=%252541"},
      // scheme-relative addresses, at the top and in values
      {"//user:pw@host.example/p?x=1", "//host.example/p?x=1"},
      {"//user:pw@host.example", "//host.example"},
      {"https://h/p?u=//user:pw@o.example/x&v=1", "https://h/p?u=//o.example/x&v=1"},
      {"https://h/p?u=%2F%2Fuser%3Apw%40o.example", "https://h/p?u=%2F%2Fo.example"},
      {"https://h/p?u=%252F%252Fuser%253Apw%2540o.example", "https://h/p?u=%252F%252Fo.example"},
      {"https://h/p?path=/a@b", "https://h/p?path=/a@b"},
      // a fragment's route carries a query of its own
      {"https://h/app#/cb?code=X&state=s", "https://h/app#/cb?code=****&state=s"},
      {"https://h/app#/cb?state=s&access_token=T&lang=en", "https://h/app#/cb?state=s&access_token=****&lang=en"},
      {"https://h/app#/r?x=1&next=%2Fcb%3Ftoken%3Dt", "https://h/app#/r?x=1&next=%2Fcb%3Ftoken%3D****"},
      {"https://h/p?next=%2Fapp%23%2Fcb%3Fcode%3DC", "https://h/p?next=%2Fapp%23%2Fcb%3Fcode%3D****"},
      // names outside any list, whatever their case and separators
      {"https://h/p?api_key=1&apikey=2&Secret=3&passwd=4&bearer_token=5&sig=6&session=7",
       "https://h/p?api_key=****&apikey=****&Secret=****&passwd=****&bearer_token=****&sig=****&session=****"},
      {"https://h/p?X-Amz-Signature=1&oauth_verifier=2&client_credentials=3&pwd=4&jwt=5&PHPSESSID=6",
       "https://h/p?X-Amz-Signature=****&oauth_verifier=****&client_credentials=****&pwd=****&jwt=****&PHPSESSID=****"},
      // what the logs are for stays: scheme, host, port, path and the harmless values
      {"https://user:pw@keys.example:8443/token/v4/auth?client_id=c&state=s&lang=en&page=2",
       "https://keys.example:8443/token/v4/auth?client_id=c&state=s&lang=en&page=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressForLog(c.url), c.logged) << c.url;
}

// Secrets also ride under short or protocol names, after ";" instead of "&", as a path segment's
// parameters, and in a fragment route whose "?" and "=" are percent-encoded.
TEST(AddressForLogTest, SecretCarriersOfEveryShapeAreMasked) {
  const Case cases[] = {
      // names that hold none of the longer parts
      {"https://h/p?pw=1&new_pw=2&sid=3&SID=4&user_sid=5&APISID=6",
       "https://h/p?pw=****&new_pw=****&sid=****&SID=****&user_sid=****&APISID=****"},
      {"https://h/p?ticket=1&otp=2&totp=3&hmac=4&X-Hmac-Sha256=5&SAMLResponse=6&SAMLRequest=7",
       "https://h/p?ticket=****&otp=****&totp=****&hmac=****&X-Hmac-Sha256=****&SAMLResponse=****&SAMLRequest=****"},
      // words that only hold "sid" stay readable, and so do the usual harmless names
      {"https://h/p?side=left&sidebar=open&inside=1&consider=2&president=3",
       "https://h/p?side=left&sidebar=open&inside=1&consider=2&president=3"},
      {"https://h/p?id=1&lang=en&page=2&sort=asc&q=shoes&v=3&os=mac&platform=x64&locale=fr_FR",
       "https://h/p?id=1&lang=en&page=2&sort=asc&q=shoes&v=3&os=mac&platform=x64&locale=fr_FR"},
      // ";" separates pairs as "&" does, in the query and the fragment
      {"https://h/p?a=1;token=t;b=2", "https://h/p?a=1;token=****;b=2"},
      {"https://h/p?lang=en&x=1;pw=p&sid=s", "https://h/p?lang=en&x=1;pw=****&sid=****"},
      {"https://h/cb#state=s;access_token=a", "https://h/cb#state=s;access_token=****"},
      // a path segment's parameters, in any segment, the path going on after them
      {"https://h/p;jsessionid=J", "https://h/p;jsessionid=****"},
      {"https://h/a;jsessionid=J/b?lang=en", "https://h/a;jsessionid=****/b?lang=en"},
      {"https://h/a;v=1;sid=S;x=2/b;ticket=T#top", "https://h/a;v=1;sid=****;x=2/b;ticket=****#top"},
      {"/cb;jsessionid=J", "/cb;jsessionid=****"},
      {"https://h/a;b/c;d=e", "https://h/a;b/c;d=e"},
      {"https://h/p?u=https%3A%2F%2Fo%2Fx%3Bjsessionid%3DJ", "https://h/p?u=https%3A%2F%2Fo%2Fx%3Bjsessionid%3D****"},
      // a fragment route whose "?" and "=" are percent-encoded, once or more
      {"https://h/app#/cb%3Fcode%3DC%26state%3Ds", "https://h/app#/cb%3Fcode%3D****%26state%3Ds"},
      {"https://h/app#/cb%3Fstate%3Ds%26access_token%3DA", "https://h/app#/cb%3Fstate%3Ds%26access_token%3D****"},
      {"https://h/app#/cb%253Fcode%253DC", "https://h/app#/cb%253Fcode%253D****"},
      {"https://h/app#code%3DC", "https://h/app#code%3D****"},
      {"https://h/app#/cb%3Fstate%3Ds%26lang%3Den", "https://h/app#/cb%3Fstate%3Ds%26lang%3Den"},
      {"https://h/app#%2525252525252525252541", "https://h/app#****"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressForLog(c.url), c.logged) << c.url;
}

// A named setting's value is logged by the same rule as a parameter of an address.
TEST(AddressForLogTest, SettingValuesFollowTheSameRule) {
  const struct {
    const char* name;
    const char* value;
    const char* logged;
  } cases[] = {
      {"ProxyPassword", "s3cret", "****"},
      {"ProxyPw", "s3cret", "****"},
      {"ServiceSid", "s-1", "****"},
      {"apiKey", "k-1", "****"},
      {"client_secret", "", ""},
      {"environment", "stage", "stage"},
      {"ServiceBaseUrl", "https://user:pw@h.example/p?token=t&lang=en", "https://h.example/p?token=****&lang=en"},
      {"redirect", "//user:pw@h.example/cb#/r?code=c", "//h.example/cb#/r?code=****"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueForLog(c.name, c.value), c.logged) << c.name;
}

}  // namespace
}  // namespace compat
