#pragma once

// Where the suite's programs find their settings: the registry key that VundSrv and
// VundKfg read (the second one is where 32-bit installations wrote it), and the
// folder of the local database when the key names none.
namespace qv {

inline constexpr const char *kRegistryKey = "SOFTWARE\\Quorvalis";
inline constexpr const char *kRegistryKeyWow = "SOFTWARE\\WOW6432Node\\Quorvalis";
inline constexpr const char *kDefaultDatabaseFolder = "/var/lib/quorvalis/datenDbi";
} // namespace qv
