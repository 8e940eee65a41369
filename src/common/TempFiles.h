#pragma once

// Our temporary files beside the files we replace, and what a kill leaves of them.
//
//   .NAME.qrvl-tmp-PID-XXXXXX   new content being written (incomplete until renamed)
//   .NAME.qrvl-put-PID-XXXXXX   complete new content of NAME, being copied into NAME in
//                               place (NAME has other hard links that must see it too)
//
// PID is the writer's process id. A file of either kind whose writer is gone is dead:
// a "tmp" one is removed; a "put" one is finished (copied into NAME, then removed), since
// NAME may already hold part of it. Files of a living process are never touched. Every
// temporary file or folder of ours has such a name: the writers' files, the hard links of
// kept originals and undo, the packer's archive and backup, the private folders of
// preview copies (a dead "tmp" folder goes with everything in it, links not followed).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qrvl {

struct TempFileName {
    std::string target; // NAME, in the same folder
    pid_t pid = 0;
    bool inPlace = false; // a "put" file
};

// The name a writer in this process uses for a new temporary file beside target (the
// last six characters are for mkstemp).
std::string tempFilePattern(std::string_view targetName, bool inPlace = false);

// The same name completed with six random letters and digits, for writers that cannot
// use mkstemp (a hard link); try another when it exists.
std::string randomTempName(std::string_view targetName, bool inPlace = false);

// Parses one of our names; nullopt for any other name.
std::optional<TempFileName> parseTempFileName(std::string_view name);

// True when no process with that id exists any more.
bool processGone(pid_t pid);

// When name (an entry of the open folder dirFd) is a dead temporary file of ours, removes
// or finishes it and returns true; returns false for every other name, touching nothing.
bool settleDeadTempFile(int dirFd, std::string_view name);

// Settles every dead temporary file directly in folder (not below it); returns how many.
int settleDeadTempFiles(const std::filesystem::path& folder);

// The same in folder and every folder below it, links not followed, dot-folders included
// (start-up settles the whole data folder this way); returns how many.
int settleDeadTempFilesBelow(const std::filesystem::path& folder);

// Copies the whole content of fd `from` (from its start) into fd `to` from its start and
// cuts `to` to that length, then flushes it. Returns 0 or the errno of the failure.
int copyContentInPlace(int from, int to);

} // namespace qrvl
