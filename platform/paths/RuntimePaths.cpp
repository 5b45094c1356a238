// Run-time locations, derived from NSH_ROOT or from the system's places.
#include "platform/paths/RuntimePaths.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nsh::paths {

namespace fs = std::filesystem;

// Works out where everything lives at run time; the functions only compute paths and create
// nothing. Each location function asks nshRoot() first and, when it gives a folder, builds the
// path below it; otherwise it falls back to fixed system folders, the XDG variables or the account
// database. The environment is read again on each call and nothing is cached, so a changed
// NSH_ROOT moves the later answers. Per-user functions believe the caller's environment only when
// the uid asked about is the caller's own or owns the folder named.
std::optional<fs::path> nshRoot()
{
    const char* root = std::getenv("NSH_ROOT");
    if (root == nullptr || *root == '\0')
        return std::nullopt;
    return fs::path(root);
}

fs::path homeOf(uid_t uid)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, so a fixed size stands in. The strings of
    // the entry point into this buffer, which must outlive the copy into the returned path.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the uid has no entry; only a null found tells that case
    // apart.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && found->pw_dir != nullptr && *found->pw_dir != '\0')
        return fs::path(found->pw_dir);
    // An account without an entry: $HOME only when it is really this uid's folder.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        struct stat st{};
        if (::stat(home, &st) == 0 && st.st_uid == uid)
            return fs::path(home);
    }
    return fs::path("/");
}

uid_t systemAccountUid()
{
    if (auto root = nshRoot()) {
        struct stat st{};
        // stat follows links, so a linked root counts as owned by the owner of its target. When
        // stat fails, the answer is root's uid 0.
        if (::stat(root->c_str(), &st) == 0)
            return st.st_uid;
    }
    return 0;
}

bool isSystemAccount(uid_t uid)
{
    // Root counts even when NSH_ROOT belongs to another uid, so two uids can qualify at once.
    return uid == 0 || uid == systemAccountUid();
}

static fs::path systemRunDirectory()
{
    return fs::path("/run/nemro-storage-hub");
}

static fs::path systemStateDirectory()
{
    return fs::path("/var/lib/nemro-storage-hub");
}

fs::path pipeDirectory()
{
    if (auto root = nshRoot())
        return *root / "run" / "pipe";
    return systemRunDirectory() / "pipe";
}

fs::path userRunDirectory(uid_t uid)
{
    if (auto root = nshRoot())
        return *root / "run" / ("user-" + std::to_string(uid));
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is ignored, as it would change meaning with the working directory. For
    // another user, say uid 1000, the result is /run/user/1000/nemro-storage-hub.
    if (runtime != nullptr && *runtime == '/' && uid == getuid())
        return fs::path(runtime) / "nemro-storage-hub";
    return fs::path("/run/user") / std::to_string(uid) / "nemro-storage-hub";
}

fs::path simulatorSocket()
{
    if (auto root = nshRoot())
        return *root / "run" / "simulator";
    return systemRunDirectory() / "simulator";
}

fs::path serviceRunDirectory()
{
    if (auto root = nshRoot())
        return *root / "run" / "service";
    return systemRunDirectory() / "service";
}

fs::path globalObjectDirectory()
{
    if (auto root = nshRoot())
        return *root / "run" / "global";
    return systemRunDirectory() / "global";
}

fs::path machineHive()
{
    if (auto root = nshRoot())
        return *root / "registry" / "machine.sqlite";
    return systemStateDirectory() / "registry" / "machine.sqlite";
}

// $XDG_CONFIG_HOME counts only for the caller's own uid; other users get their home's .config.
static fs::path configHome(uid_t uid)
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config == '/' && uid == getuid()) {
        struct stat st{};
        // The owner check matters when the environment was carried over from another account: the
        // variable may then name that account's folder, and the uid's own .config is used instead.
        if (::stat(config, &st) == 0 && st.st_uid == uid)
            return fs::path(config);
    }
    return homeOf(uid) / ".config";
}

fs::path userHomeDirectory(uid_t uid)
{
    if (auto root = nshRoot())
        return *root / "home" / std::to_string(uid);
    return homeOf(uid);
}

fs::path userHive(uid_t uid)
{
    // XDG_CONFIG_HOME is ignored here. The hive must stay below userHomeDirectory(), because
    // ownedFolders() climbs from the hive's folder up to it.
    if (nshRoot())
        return userHomeDirectory(uid) / ".config" / "nemro-storage-hub" / "registry.sqlite";
    return configHome(uid) / "nemro-storage-hub" / "registry.sqlite";
}

fs::path serviceDataDirectory()
{
    if (auto root = nshRoot())
        return *root / "var";
    // Here the folder is the parent of registry and machine, whereas below NSH_ROOT it is their
    // sibling.
    return systemStateDirectory();
}

fs::path machineDirectory()
{
    if (auto root = nshRoot())
        return *root / "machine";
    return systemStateDirectory() / "machine";
}

fs::path userTempDirectory(uid_t uid)
{
    if (auto root = nshRoot())
        return *root / "tmp" / ("user-" + std::to_string(uid));
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = tmp != nullptr && *tmp == '/' && uid == getuid() ? fs::path(tmp) : fs::path("/tmp");
    // The uid in the name keeps users apart in a shared /tmp.
    return base / ("nemro-storage-hub-" + std::to_string(uid));
}

// Reads XDG_DESKTOP_DIR from user-dirs.dirs: a line XDG_DESKTOP_DIR="$HOME/Desktop" or an
// absolute path in quotes.
static std::optional<fs::path> xdgDesktopSetting(const fs::path& home, const fs::path& config)
{
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    // A missing file skips the loop. The first line with the key decides: an unusable value ends
    // the search.
    while (in && std::getline(in, line)) {
        static const std::string key = "XDG_DESKTOP_DIR=\"";
        if (line.rfind(key, 0) != 0)
            continue;
        auto end = line.find('"', key.size());
        if (end == std::string::npos)
            return std::nullopt;
        std::string value = line.substr(key.size(), end - key.size());
        // The prefix is 6 bytes long, so $HOME/Desktop leaves Desktop to append to home.
        if (value.rfind("$HOME/", 0) == 0)
            return home / value.substr(6);
        if (value == "$HOME")
            return home;
        if (!value.empty() && value[0] == '/')
            return fs::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}

fs::path desktopDirectory(uid_t uid)
{
    if (nshRoot())
        return userHomeDirectory(uid) / "Desktop";
    fs::path home = homeOf(uid);
    if (auto setting = xdgDesktopSetting(home, configHome(uid)))
        return *setting;
    return home / "Desktop";
}

std::optional<std::string> escapeName(std::string_view name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    // The byte must be unsigned: a negative char would make c >> 4 index outside hex.
    for (unsigned char c : name) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '.' || c == '_' || c == ':' || c == '-';
        if (keep) {
            escaped += static_cast<char>(c);
        } else {
            // A space (0x20) becomes %20 and a slash %2F, so the result is always a single path
            // component. The percent sign itself becomes %25, which keeps different names from
            // colliding.
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 0x0F];
        }
        // Checked per byte, so a huge name stops early: 33 escaped bytes give 99 characters and
        // pass, 34 give 102 and are refused.
        if (escaped.size() > 100)
            return std::nullopt;
    }
    // Dots are kept as they are, so these two names would otherwise point at the folder itself or
    // its parent.
    if (escaped.empty() || escaped == "." || escaped == "..")
        return std::nullopt;
    return escaped;
}

std::optional<fs::path> pipePath(std::string_view name)
{
    auto escaped = escapeName(name);
    if (!escaped)
        return std::nullopt;
    return pipeDirectory() / *escaped;
}

} // namespace nsh::paths
