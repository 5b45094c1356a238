// Where the suite keeps its files at run time. One variable decides every path: NSH_ROOT. When it
// is set everything lives below it (tests and the demo); unset, the system's places are used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace nsh::paths {

// The folder named by NSH_ROOT, or nothing when the variable is unset or empty.
std::optional<std::filesystem::path> nshRoot();

// The home folder of a user as the account database gives it (never $HOME alone).
std::filesystem::path homeOf(uid_t uid);

// The uid that stands for the local system account (and the administrators): the owner of the
// NSH_ROOT folder when it is set, otherwise root.
uid_t systemAccountUid();
bool isSystemAccount(uid_t uid);

std::filesystem::path pipeDirectory();
std::filesystem::path userRunDirectory(uid_t uid);
std::filesystem::path simulatorSocket();
// The control sockets and lock files of the running services.
std::filesystem::path serviceRunDirectory();
// The machine-wide named objects (names beginning "Global\") that processes of the system account and
// the administrators share, whichever session they run in.
std::filesystem::path globalObjectDirectory();
// The machine hive, in a folder of the system account's that nobody else may write.
std::filesystem::path machineHive();
// A user's hive, in a folder of that user's: $NSH_ROOT/home/UID/.config/nemro-storage-hub/ with
// NSH_ROOT, otherwise the XDG configuration folder's nemro-storage-hub/.
std::filesystem::path userHive(uid_t uid);
// The folder that stands for a user's home: $NSH_ROOT/home/UID (home/ is shared like /tmp, each
// UID folder is its user's own), otherwise the account's home. Never created here.
std::filesystem::path userHomeDirectory(uid_t uid);
std::filesystem::path serviceDataDirectory();
std::filesystem::path machineDirectory();
// The private folder of a user's temporary files: $NSH_ROOT/tmp/user-UID, otherwise
// nemro-storage-hub-UID in $TMPDIR (the caller's own uid only) or /tmp. Never created here.
std::filesystem::path userTempDirectory(uid_t uid);

// The desktop folder of a user; with NSH_ROOT it is $NSH_ROOT/home/UID/Desktop, otherwise the
// XDG desktop folder of the user's home. Never created here.
std::filesystem::path desktopDirectory(uid_t uid);

// A name as it appears in a file name: the bytes A-Z a-z 0-9 . _ : - stay, every other byte is
// written %XX. Empty, "." and "..", or longer than 100 bytes after escaping: refused.
std::optional<std::string> escapeName(std::string_view name);

// The socket that stands for the pipe "\\.\pipe\NAME"; nothing when NAME is refused.
std::optional<std::filesystem::path> pipePath(std::string_view name);

} // namespace nsh::paths
