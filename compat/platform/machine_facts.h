// The machine's firmware identity (what the Mac's platform registry answers): serial number,
// hardware UUID and manufacturer, read for real from the files Linux keeps for them in
// /sys/class/dmi/id. Tests point the folder at files of their own.
#pragma once

#include <optional>
#include <string>

namespace compat::machine {

// The folder of the identity files; "/sys/class/dmi/id" unless a test set another.
std::string identityFolder();
// Replaces the folder; an empty text restores the real one.
void setIdentityFolder(const std::string& folder);

// True when the identity folder exists (the registry can be asked at all).
bool identityAvailable();
// The first line of the named identity file without trailing blanks; empty optional when the
// file is missing or unreadable (the serial and UUID are readable by root only).
std::optional<std::string> serialNumber();   // product_serial
std::optional<std::string> hardwareUuid();   // product_uuid
std::optional<std::string> manufacturer();   // sys_vendor

}  // namespace compat::machine
