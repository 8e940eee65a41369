#pragma once

// The program's folders and the two folder helpers every run uses.
// Every folder path here ends with "/".

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qrvl {

// A folder the operating system cannot name; what() is the translated message for the user.
class FolderLookupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kNoAppDataText = "Could not find User's AppData folder location.";
inline constexpr const char* kNoDocumentsText = "Could not find MyDocuments folder location.";

// The XDG data home (stands in for the local application-data folder). Throws
// FolderLookupError(Translate(kNoAppDataText)) when it cannot be named.
std::string GetLocalAppDataFolder();
// The XDG documents folder (stands in for My Documents). Throws
// FolderLookupError(Translate(kNoDocumentsText)).
std::string GetDocumentsFolder();
// The folder of the running executable. Throws FolderLookupError when unknown.
std::string GetProgramFolder();

// Appends "/" when missing (an empty text stays empty).
std::string withTrailingSlash(std::string_view folder);

// Wildcard match of a file name: "*" any run, "?" one character, letters without regard
// to (ASCII) case; "*.*" matches every name, with or without a dot. Thread-safe.
bool matchesMask(std::string_view name, std::string_view mask);

// Appends to list the full paths of the files (not folders; symbolic links to files
// count as files) in folder whose names match mask, then, when recursive, those of every
// subfolder whose name does not begin with "." (symbolic links to folders are followed,
// as mod managers deploy whole mods that way; each real folder is walked once, so a
// link loop ends), depth first; a folder's own files come before its subfolders'.
// Entries appear in the order the directory lists them. list is neither cleared nor
// sorted; a folder that cannot be read adds nothing. Dead temporary files of ours
// (common/TempFiles.h) met on the way are settled; live ones are never listed. Never
// throws for file-system reasons.
void FindFiles(std::string_view folder, std::string_view mask, bool recursive, std::vector<std::string>& list);

// The row name's note for a file reached through a symbolic link (to it or to a folder
// above it): " -> " and the real path where the file lives; empty when path is real.
std::string realPathNote(const std::string& path);
// The same for a path whose canonical form is already known (`real`, empty when it could
// not be resolved).
std::string realPathNote(const std::string& path, const std::filesystem::path& real);

// Deletes a file, or a folder with everything in it, silently: errors are ignored and
// what cannot be deleted stays. A symbolic link is removed as a link: nothing outside
// the tree is followed or touched. Nothing happens when path names nothing.
void DeleteFolderTree(std::string_view path);

// Every folder below root reached by the named folders, each step matched without
// regard to case (the program names "Data", "textures", "meshes"; the disk may hold
// "data" or "Textures"). Each result ends with "/"; several on-disk spellings of one
// step give several results, in directory order. Empty when none exists.
std::vector<std::string> foldersAnyCase(std::string_view root, const std::vector<std::string>& steps);

} // namespace qrvl
