// Code from outside the installer that runs inside it, or as root, must be the maker's: these
// check an item's signer and make the private, checked copy that is then loaded.
#pragma once

#include <string>

namespace install {

// True when the item at path carries a valid signature whose signing certificate carries
// exactly identity and whose chain names the maker.
bool isSignedBy(const std::string& path, const std::string& identity);

// Copies the item (a library or a program, with the signature file beside it) into a new
// folder below base that only this user can enter, and checks the copy with isSignedBy. The
// copy's path, or empty when a step fails (an oversized or sparse item among them) or the
// signer is not identity. Checking and then loading or starting the same private copy leaves
// nobody a moment to swap the file in between: whatever root loads or starts from a place
// another user can change goes through here.
std::string makeSignedPrivateCopy(const std::string& item, const std::string& base, const std::string& identity);

}  // namespace install
