#pragma once

// The section "Main" of settings.ini: its keys, their defaults, the thread-default table
// and the strict number conversion used to read them back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qrvl {

class CustomIniFile;

inline constexpr const char* kSectionMain = "Main";
inline constexpr const char* kKeyPathToSkyrim = "PathToSkyrim";
inline constexpr const char* kKeyBackupWarn = "BackupWarn";
inline constexpr const char* kKeyLanguage = "Language";
inline constexpr const char* kKeyDDSThreads = "DDSThreads";
inline constexpr const char* kKeyNIFThreads = "NIFThreads";
inline constexpr const char* kKeyBSAoption = "BSAoption";
inline constexpr const char* kKeyTreatFolder = "TreatFolder";
inline constexpr const char* kKeyMSN = "MSN";
// The edition runs are for when the game folder does not tell: "0" original, "1" special.
inline constexpr const char* kKeyGameEdition = "GameEdition";
// Kept originals: "1" keeps what a run replaces; the cap of all kept originals in MiB.
inline constexpr const char* kKeyKeepOriginals = "KeepOriginals";
// "1" (the default): Special Edition runs write BC7 where the original edition's write DXT5.
inline constexpr const char* kKeyUseBC7 = "UseBC7";
inline constexpr const char* kKeyKeptOriginalsCap = "KeptOriginalsCapMB";
inline constexpr std::int32_t kDefaultKeptOriginalsCapMB = 2048;
// The longest the mesh tool may take over one mesh, in seconds.
inline constexpr const char* kKeyMeshToolTimeLimit = "MeshToolTimeLimit";
// The address of the shared exclusion list; the default is kDefaultBaseListUrl
// (app/ProjectAddresses.h). Read at each update, never written by the program.
inline constexpr const char* kKeyBaseListUrl = "BaseListUrl";
// "1" once the legacy data folder was taken over; it is never read again.
inline constexpr const char* kKeyLegacyMigrated = "LegacyMigrated";

// The entries of the boxes whose index the settings store.
inline constexpr const char* kDDSThreadEntries[] = {"1", "2", "4", "6", "8"};
inline constexpr const char* kNIFThreadEntries[] = {"1", "2", "3", "5", "7"};
inline constexpr int kBSAoptionCount = 3;
inline constexpr int kDefaultBSAoption = 1; // "DDS Only"

// Strict text to number: an optional sign and decimal digits, nothing else (no blanks),
// within 32 bits. nullopt otherwise. Thread-safe.
std::optional<std::int32_t> strToInt(std::string_view text);
std::string intToStr(std::int64_t value);

struct ThreadDefaults {
    int dds = 0; // entry index of the DDS thread box
    int nif = 0; // entry index of the NIF thread box
};
// The default entries for a processor count (0 counts as 1, 9 and more like 9).
ThreadDefaults threadDefaultsFor(unsigned processors);

// The stored choices as the boxes and menu items show them. An index of -1 means the
// box shows no entry (a stored value that is not a number or is out of range).
struct StoredChoices {
    int ddsThreads = -1;
    int nifThreads = -1;
    int bsaOption = -1;
    bool standalone = false; // "TreatFolder" is "2"
    bool msn = false;        // "MSN" is "1"
};
// Reads "DDSThreads", "NIFThreads", "BSAoption", "TreatFolder" and "MSN" with their
// defaults. Writes nothing.
StoredChoices readStoredChoices(CustomIniFile& settings, unsigned processors);

// "KeepOriginals" is "1".
bool readKeepOriginals(CustomIniFile& settings);
// "UseBC7" is not "0".
bool readUseBC7(CustomIniFile& settings);
// The cap of all kept originals in bytes; a missing, non-numeric or negative value gives
// the default.
std::int64_t readKeptOriginalsCap(CustomIniFile& settings);
// The mesh tool's time limit in milliseconds; 0 (the worker's own ten minutes) when the
// value is missing, not a number or not positive.
std::int64_t readMeshToolTimeLimit(CustomIniFile& settings);

} // namespace qrvl
