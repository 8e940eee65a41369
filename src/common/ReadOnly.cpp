/*
 * Picks the one permission class that applies to the effective user, in the order owner, group,
 * others, and tests that class's write bit alone.
 */
#include "common/ReadOnly.h"

#include <unistd.h>
#include <vector>

namespace qrvl {

namespace {

bool inGroup(gid_t group)
{
    // Tested separately because the list from getgroups need not include the effective group.
    if (group == ::getegid())
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<std::size_t>(i)] == group)
            return true;
    return false;
}

} // namespace

bool isReadOnlyForUs(const struct stat& status)
{
    const uid_t us = ::geteuid();
    // The classes do not add up: our own file with mode 0466 is read-only for us, although
    // everyone else may write it.
    if (us == 0 || status.st_uid == us)
        return (status.st_mode & S_IWUSR) == 0;
    if (inGroup(status.st_gid))
        return (status.st_mode & S_IWGRP) == 0;
    return (status.st_mode & S_IWOTH) == 0;
}

bool fileIsReadOnly(const std::filesystem::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && isReadOnlyForUs(status);
}

} // namespace qrvl
