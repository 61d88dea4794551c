// Service addresses as log lines may show them. The installer and both SDKs log the addresses
// they talk to, and their logs are kept in readable files and uploaded: one rule keeps the
// credentials and secrets an address can carry out of all of them.
#pragma once

#include <string>
#include <string_view>

namespace compat {

// What a secret value is replaced by.
inline constexpr const char* kMaskedValue = "****";

// True for a parameter (of a query, a fragment or a path segment) whose value may be a secret.
// The rule does not rest on a list of known names, which every new service outgrows: a name is
// secret when it contains, anywhere and without regard to ASCII case, any of "token", "key",
// "secret", "pass", "pw", "sig", "sess", "auth", "code", "cred", "jwt", "otp", "hmac", "ticket",
// "saml" or "delegat", or "sid" where no lower-case letter follows it (so "api_key", "apikey",
// "passwd", "pwd", "bearer_token", "sig", "PHPSESSID", "oauth_verifier", "totp", "SAMLResponse",
// "sid", "APISID" and "delegated_request_id" all are, and "side" or "consider" is not). It masks
// some harmless values too ("keyword", "country_code", "upward"), which is the cheaper mistake:
// the host, the path and the other values still show. `name` is taken as already
// percent-decoded.
bool isSecretParameter(std::string_view name);

// `url` without the user name and password of its authority, and with the non-empty value of
// every secret parameter replaced by kMaskedValue; everything else (scheme, host, port, path,
// other values) stays as given. Parameters are name=value pairs separated by "&" or ";", in the
// query, in the fragment and after the first ";" of a path segment ("/p;jsessionid=..."). Text
// without "://" is taken as starting with its authority; "//" starts a scheme-relative one. A
// fragment is read as parameters as it stands (in a route such as "#/cb?code=..." the route
// stays in the first name, which the rule of names still catches), and as the address it
// decodes to, once and fully ("#/cb%3Fcode%3D..." is the route "/cb?code=..."). A parameter's
// name counts percent-decoded until it no longer changes. A parameter's value is itself read as
// an address (a redirect address, say), both decoded once per level and decoded until it no
// longer changes: what either reading finds is masked where it stands in `url`, and the user
// info of an address in it that names its scheme or starts with "//" goes. A name, value or
// fragment that still decodes to something new after a few rounds, or a value nested deeper
// than a few levels, is masked whole.
std::string addressForLog(std::string_view url);

// The value of a named setting as log lines may show it, by the same rule: kMaskedValue when the
// name is a secret's (isSecretParameter) and the value is not empty; otherwise the value read
// as an address (addressForLog), so that the user info and the secret parameters it may carry go.
std::string valueForLog(std::string_view name, std::string_view value);

}  // namespace compat
