#include "compat/address/address_for_log.h"

#include <algorithm>
#include <array>

namespace compat {
namespace {

constexpr std::array<std::string_view, 10> kSecretParameters = {
    "access_token", "authorization_code", "client_secret", "code",     "delegated_request_id",
    "device_token", "id_token",           "password",      "refresh_token", "token"};

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Appends the "&"-separated name=value pairs of a query or fragment with secret values masked.
void appendMasked(std::string_view pairs, std::string& out) {
  for (size_t start = 0;;) {
    const size_t amp = std::min(pairs.find('&', start), pairs.size());
    const std::string_view piece = pairs.substr(start, amp - start);
    const size_t equals = piece.find('=');
    if (equals != std::string_view::npos && equals + 1 < piece.size() && isSecretParameter(piece.substr(0, equals))) {
      out.append(piece.substr(0, equals + 1));
      out.append(kMaskedValue);
    } else {
      out.append(piece);
    }
    if (amp == pairs.size()) return;
    out.push_back('&');
    start = amp + 1;
  }
}

}  // namespace

bool isSecretParameter(std::string_view name) {
  for (std::string_view secret : kSecretParameters)
    if (equalsNoCase(name, secret)) return true;
  return false;
}

std::string addressForLog(std::string_view url) {
  // The authority follows the scheme's "://", which must come before any path, query or fragment.
  const size_t scheme = url.find("://");
  const size_t start = scheme != std::string_view::npos && url.find_first_of("/?#") == scheme + 1 ? scheme + 3 : 0;
  const size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
  // The user info ends at the last "@" of the authority (a password may hold another).
  const size_t at = url.substr(0, authorityEnd).rfind('@');
  const size_t host = at != std::string_view::npos && at >= start ? at + 1 : start;

  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, start));
  const size_t fragment = std::min(url.find('#', authorityEnd), url.size());
  const size_t query = std::min(url.find('?', authorityEnd), fragment);
  out.append(url.substr(host, query - host));
  if (query < fragment) {
    out.push_back('?');
    appendMasked(url.substr(query + 1, fragment - query - 1), out);
  }
  if (fragment < url.size()) {
    out.push_back('#');
    appendMasked(url.substr(fragment + 1), out);
  }
  return out;
}

}  // namespace compat
