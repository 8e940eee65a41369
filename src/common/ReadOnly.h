#pragma once

// The one rule for every file of the user that a run would replace (textures, meshes,
// archives): a file without the write bit that applies to the user running us is
// read-only and left alone. Replacing it by a rename would succeed, since a rename
// needs only the folder's write bit, so each writer asks first.

#include <filesystem>
#include <sys/stat.h>

namespace qrvl {

// The owner's write bit when we own the file (or are the superuser, who owns what he
// touches), the group's when we are in its group, else the others' bit.
bool isReadOnlyForUs(const struct stat& status);

// The same for a path (a link is followed). False when it cannot be examined: whoever
// reads the file then names that failure with its own reason.
bool fileIsReadOnly(const std::filesystem::path& path);

} // namespace qrvl
