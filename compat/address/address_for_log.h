// Service addresses as log lines may show them. The installer and both SDKs log the addresses
// they talk to, and their logs are kept in readable files and uploaded: one rule keeps the
// credentials and secrets an address can carry out of all of them.
#pragma once

#include <string>
#include <string_view>

namespace compat {

// What a secret value is replaced by.
inline constexpr const char* kMaskedValue = "****";

// True for a query or fragment parameter whose value is a secret: it lets whoever holds it act
// for the user (tokens, authorisation codes, the delegated request id that polls for one,
// passwords and client secrets). Names compare without regard to ASCII case; `name` is taken
// as already percent-decoded.
bool isSecretParameter(std::string_view name);

// `url` without the user name and password of its authority, and with the non-empty value of
// every secret parameter of its query and fragment replaced by kMaskedValue; everything else
// stays as given. Text without "://" is taken as starting with its authority. A parameter's name
// counts as percent-decoded. A parameter's value is itself read, percent-decoded, as an address
// (a redirect address, say): its secret values are masked where they stand in `url` and the user
// info of an address in it that names its scheme goes; a value nested deeper than a few levels
// is masked whole.
std::string addressForLog(std::string_view url);

}  // namespace compat
