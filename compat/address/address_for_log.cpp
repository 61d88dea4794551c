#include "compat/address/address_for_log.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace compat {
namespace {

// Parts of a parameter's name that mark its value as a secret, wherever they stand in it.
constexpr std::array<std::string_view, 16> kSecretNameParts = {
    "token", "key", "secret", "pass", "pw",   "sig",    "sess", "auth",
    "code",  "cred", "jwt",   "otp",  "hmac", "ticket", "saml", "delegat"};

// A session id's part, which ordinary words hold too ("side", "consider"): it counts where no
// lower-case letter follows it ("sid", "SID", "user_sid", "APISID", "sidCookie").
constexpr std::string_view kSessionIdPart = "sid";

// What separates the name=value pairs of a query, a fragment or a path segment's parameters.
constexpr std::string_view kPairSeparators = "&;";

// How deep addresses carried in parameter values are looked into; a value deeper still is masked
// whole rather than logged unread.
constexpr int kMaxNesting = 4;

// How many times a name or a value is percent-decoded before it counts as read; one that still
// changes after that many rounds is taken as hiding something.
constexpr int kMaxDecodeRounds = 8;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsNoCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

bool holdsSessionId(std::string_view name) {
  for (auto it = name.begin();; ++it) {
    it = std::search(it, name.end(), kSessionIdPart.begin(), kSessionIdPart.end(),
                     [](char a, char b) { return lower(a) == b; });
    if (it == name.end()) return false;
    const auto after = it + kSessionIdPart.size();
    if (after == name.end() || *after < 'a' || *after > 'z') return true;
  }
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

// `text` decoded again and again until it no longer changes; false when it still changes after
// kMaxDecodeRounds rounds.
bool decodedFully(Text& text) {
  for (int round = 0; round < kMaxDecodeRounds; ++round) {
    Text next = decoded(text, 0, text.chars.size());
    if (next.chars == text.chars) return true;
    text = std::move(next);
  }
  return false;
}

// A span of the logged address and what it is logged as.
struct Edit {
  size_t begin;
  size_t end;
  std::string_view replacement;
};

void maskAddress(const Text& text, bool nested, int depth, std::vector<Edit>& edits);

// Masks the values of the secret name=value pairs ("&"- or ";"-separated) in [begin, end) of
// `text`, and looks into the other values for an address that carries secrets of its own.
void maskParameters(const Text& text, size_t begin, size_t end, int depth, std::vector<Edit>& edits) {
  for (size_t start = begin; start <= end;) {
    const size_t amp = std::min(text.chars.find_first_of(kPairSeparators, start), end);
    const size_t equals = text.chars.find('=', start);
    if (equals < amp && equals + 1 < amp) {
      // A name may arrive percent-encoded, once or more ("delegated%5Frequest%5Fid"): it is the
      // decoded one that counts.
      Text name = decoded(text, start, equals);
      if (!decodedFully(name) || isSecretParameter(name.chars) || depth >= kMaxNesting) {
        edits.push_back({text.at[equals + 1], text.at[amp], kMaskedValue});
      } else {
        // A value is read as each level of its encoding gives it, and as it reads fully decoded
        // (an address encoded twice over); whatever either reading finds is masked.
        const Text once = decoded(text, equals + 1, amp);
        maskAddress(once, true, depth + 1, edits);
        Text full = once;
        if (!decodedFully(full)) {
          edits.push_back({text.at[equals + 1], text.at[amp], kMaskedValue});
        } else if (full.chars != once.chars) {
          maskAddress(full, true, depth + 1, edits);
        }
      }
    }
    start = amp + 1;
  }
}

// A fragment is read as parameters as it stands, and as the route it decodes to, once and fully:
// "#/cb%3Fcode%3DX" is the route "/cb?code=X" to the page that reads it.
void maskFragment(const Text& text, size_t begin, size_t end, int depth, std::vector<Edit>& edits) {
  maskParameters(text, begin, end, depth, edits);
  if (depth >= kMaxNesting) return;
  const Text once = decoded(text, begin, end);
  if (once.chars == text.chars.substr(begin, end - begin)) return;
  Text full = once;
  if (!decodedFully(full)) {
    edits.push_back({text.at[begin], text.at[end], kMaskedValue});
    return;
  }
  for (const Text* route : std::array<const Text*, 2>{&once, &full}) {
    maskAddress(*route, true, depth + 1, edits);
    maskParameters(*route, 0, route->chars.size(), depth + 1, edits);
  }
}

// The user info of the authority goes; secret parameters of the path's segments
// ("/p;jsessionid=..."), of the query and of the fragment are masked. A nested address (a
// parameter's value) has user info only when it names its scheme or starts with "//".
void maskAddress(const Text& text, bool nested, int depth, std::vector<Edit>& edits) {
  const std::string_view url = text.chars;
  // The authority follows the scheme's "://", which must come before any path, query or fragment,
  // or the "//" that starts a scheme-relative address.
  const size_t scheme = url.find("://");
  const bool hasScheme = scheme != std::string_view::npos && url.find_first_of("/?#") == scheme + 1;
  const bool schemeRelative = !hasScheme && url.substr(0, 2) == "//";
  const size_t start = hasScheme ? scheme + 3 : schemeRelative ? 2 : 0;
  const size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
  if (hasScheme || schemeRelative || !nested) {
    // The user info ends at the last "@" of the authority (a password may hold another).
    const size_t at = url.substr(0, authorityEnd).rfind('@');
    if (at != std::string_view::npos && at >= start) edits.push_back({text.at[start], text.at[at + 1], ""});
  }
  const size_t fragment = std::min(url.find('#', authorityEnd), url.size());
  const size_t query = std::min(url.find('?', authorityEnd), fragment);
  // A segment's parameters run from its first ";" to its end.
  for (size_t segment = authorityEnd; segment < query;) {
    const size_t segmentEnd = std::min(url.find('/', segment + 1), query);
    const size_t semicolon = url.find(';', segment);
    if (semicolon < segmentEnd) maskParameters(text, semicolon + 1, segmentEnd, depth, edits);
    segment = segmentEnd;
  }
  if (query < fragment) maskParameters(text, query + 1, fragment, depth, edits);
  // A fragment's route ("#/cb?code=...") comes as parameters too: its query's first name is
  // "/cb?code", which holds the secret's part, and its values are read as the others are.
  if (fragment < url.size()) maskFragment(text, fragment + 1, url.size(), depth, edits);
}

}  // namespace

bool isSecretParameter(std::string_view name) {
  return holdsSessionId(name) ||
         std::any_of(kSecretNameParts.begin(), kSecretNameParts.end(),
                     [name](std::string_view part) { return containsNoCase(name, part); });
}

std::string addressForLog(std::string_view url) {
  Text whole{std::string(url), std::vector<size_t>(url.size() + 1)};
  for (size_t i = 0; i <= url.size(); ++i) whole.at[i] = i;
  std::vector<Edit> edits;
  maskAddress(whole, false, 0, edits);
  // Two readings of one value may find the same span or overlapping ones: they become one edit,
  // masked when any of them masks.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::vector<Edit> merged;
  for (const Edit& edit : edits) {
    if (!merged.empty() && edit.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, edit.end);
      if (!edit.replacement.empty()) merged.back().replacement = edit.replacement;
    } else {
      merged.push_back(edit);
    }
  }
  std::string out;
  out.reserve(url.size());
  size_t copied = 0;
  for (const Edit& edit : merged) {
    out.append(url.substr(copied, edit.begin - copied));
    out.append(edit.replacement);
    copied = edit.end;
  }
  out.append(url.substr(copied));
  return out;
}

std::string valueForLog(std::string_view name, std::string_view value) {
  if (!value.empty() && isSecretParameter(name)) return kMaskedValue;
  return addressForLog(value);
}

}  // namespace compat
