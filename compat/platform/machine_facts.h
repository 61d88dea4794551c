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

// The machine id (/etc/machine-id unless a test set another file), readable by every user; empty
// optional when missing, unreadable or blank.
std::optional<std::string> machineId();
// Replaces the machine-id file; an empty text restores the real one.
void setMachineIdFile(const std::string& path);

// The fact that names this machine to every process alike: the serial number when every user can
// read it, else the machine id. Linux lets only root read the serial, so taking it whenever it can
// be read would give root and user processes of one machine different names.
std::optional<std::string> sharedMachineFact();

}  // namespace compat::machine
