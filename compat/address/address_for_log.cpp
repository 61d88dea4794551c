#include "compat/address/address_for_log.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace compat {
namespace {

constexpr std::array<std::string_view, 10> kSecretParameters = {
    "access_token", "authorization_code", "client_secret", "code",     "delegated_request_id",
    "device_token", "id_token",           "password",      "refresh_token", "token"};

// How deep addresses carried in parameter values are looked into; a value deeper still is masked
// whole rather than logged unread.
constexpr int kMaxNesting = 4;

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Text read out of the logged address, with where each of its characters starts in the address
// (one entry more than the text: where it ends), so a span found in the text can be masked there.
struct Text {
  std::string chars;
  std::vector<size_t> at;
};

// Characters [begin, end) of `outer` with their percent-escapes decoded once.
Text decoded(const Text& outer, size_t begin, size_t end) {
  Text inner;
  for (size_t i = begin; i < end;) {
    unsigned value = 0;
    const char* hex = outer.chars.data() + i + 1;
    const bool escape = outer.chars[i] == '%' && i + 2 < end &&
                        std::from_chars(hex, hex + 2, value, 16).ptr == hex + 2;
    inner.at.push_back(outer.at[i]);
    if (escape) {
      inner.chars.push_back(static_cast<char>(value));
      i += 3;
    } else {
      inner.chars.push_back(outer.chars[i]);
      ++i;
    }
  }
  inner.at.push_back(outer.at[end]);
  return inner;
}

// A span of the logged address and what it is logged as.
struct Edit {
  size_t begin;
  size_t end;
  std::string_view replacement;
};

void maskAddress(const Text& text, bool nested, int depth, std::vector<Edit>& edits);

// Masks the values of the secret "&"-separated name=value pairs in [begin, end) of `text`, and
// looks into the other values for an address that carries secrets of its own.
void maskParameters(const Text& text, size_t begin, size_t end, int depth, std::vector<Edit>& edits) {
  for (size_t start = begin; start <= end;) {
    const size_t amp = std::min(text.chars.find('&', start), end);
    const size_t equals = text.chars.find('=', start);
    if (equals < amp && equals + 1 < amp) {
      // A name may arrive percent-encoded ("delegated%5Frequest%5Fid"): it is the decoded one that counts.
      if (isSecretParameter(decoded(text, start, equals).chars) || depth >= kMaxNesting) {
        edits.push_back({text.at[equals + 1], text.at[amp], kMaskedValue});
      } else {
        maskAddress(decoded(text, equals + 1, amp), true, depth + 1, edits);
      }
    }
    start = amp + 1;
  }
}

// The user info of the authority goes, secret parameters of the query and fragment are masked. A
// nested address (a parameter's value) has user info only when it names its scheme.
void maskAddress(const Text& text, bool nested, int depth, std::vector<Edit>& edits) {
  const std::string_view url = text.chars;
  // The authority follows the scheme's "://", which must come before any path, query or fragment.
  const size_t scheme = url.find("://");
  const bool hasScheme = scheme != std::string_view::npos && url.find_first_of("/?#") == scheme + 1;
  const size_t start = hasScheme ? scheme + 3 : 0;
  const size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
  if (hasScheme || !nested) {
    // The user info ends at the last "@" of the authority (a password may hold another).
    const size_t at = url.substr(0, authorityEnd).rfind('@');
    if (at != std::string_view::npos && at >= start) edits.push_back({text.at[start], text.at[at + 1], ""});
  }
  const size_t fragment = std::min(url.find('#', authorityEnd), url.size());
  const size_t query = std::min(url.find('?', authorityEnd), fragment);
  if (query < fragment) maskParameters(text, query + 1, fragment, depth, edits);
  if (fragment < url.size()) maskParameters(text, fragment + 1, url.size(), depth, edits);
}

}  // namespace

bool isSecretParameter(std::string_view name) {
  for (std::string_view secret : kSecretParameters)
    if (equalsNoCase(name, secret)) return true;
  return false;
}

std::string addressForLog(std::string_view url) {
  Text whole{std::string(url), std::vector<size_t>(url.size() + 1)};
  for (size_t i = 0; i <= url.size(); ++i) whole.at[i] = i;
  std::vector<Edit> edits;
  maskAddress(whole, false, 0, edits);
  // The edits come in the address's order and do not overlap: each nested one lies in a value
  // that is itself left as it is.
  std::string out;
  out.reserve(url.size());
  size_t copied = 0;
  for (const Edit& edit : edits) {
    out.append(url.substr(copied, edit.begin - copied));
    out.append(edit.replacement);
    copied = edit.end;
  }
  out.append(url.substr(copied));
  return out;
}

}  // namespace compat
