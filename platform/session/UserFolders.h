// The folders a user's programs need before they start, made by the system account when the user
// logs on, as the session's manager makes /run/user/UID on Linux: with NSH_ROOT set, the user's
// run folder (run/user-UID), home (home/UID) and temporary folder (tmp/user-UID), each owned by the
// user with mode 0700. The folders above them are the system account's; home/ and tmp/ are shared
// like /tmp, and so is the pipe folder (run/pipe), made with them. A new folder is made whole at a private name and takes the user's name in one rename;
// whatever another user planted there (a folder, a file, a link) is moved aside in the same folder,
// never followed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>

namespace nsh::session {

// Makes the folders of UID (group GID). True when they stand as described; otherwise ERROR says
// which folder and why. Without NSH_ROOT nothing is made: the system's session manager makes the
// run folder, and home and temporary folders are the user's own business. A caller other than
// root makes them only for its own uid.
bool prepareUserFolders(uid_t uid, gid_t gid, std::string& error);

// For tests: called after each call the maker makes at a user's name (the path of that name), so
// that a stand-in for another user can act between two of them. Empty: nothing is called.
using FolderStepHook = std::function<void(const std::filesystem::path& folder)>;
void setFolderStepHook(FolderStepHook hook);

// The primary group of UID from the account database; UID itself when the account has no entry.
gid_t primaryGroupOf(uid_t uid);

} // namespace nsh::session
