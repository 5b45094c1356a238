// Carrying out a driver package's INF manifest.
#include "simulator/setup/DriverPackage.h"

#include "platform/registry/RegistryKey.h"
#include "platform/service/ServiceManager.h"
#include "platform/setup/SetupTypes.h"
#include "platform/text/Utf8.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdlib.h>
#include <unistd.h>
#include <sstream>

namespace nsh::simulator::setup {

using nlohmann::json;
using registry::Hive;
using registry::RegistryKey;
using registry::Result;
using namespace nsh::setup;

namespace {

// Installs a driver package described by a JSON manifest: it copies the files into the windows
// folder, writes the service entry and adds the co-installers to the class list. The sections are
// handled in that order, and the first error ends the work with a text in the caller's string;
// steps already done are not undone. Paths from the manifest go through one check before they are
// joined to a folder or stored. No state is kept between calls, and installing a package again
// replaces its files and settings without listing its co-installers twice.
constexpr std::uintmax_t kMaxManifestBytes = 64 * 1024;

// A path inside its folder: relative, with no ".." component and no empty name.
bool insidePath(const std::string& text, std::filesystem::path& path)
{
    // A null character would end the path early in system calls, so the path opened would differ
    // from the one checked.
    if (text.empty() || text.size() > 260 || text.find('\0') != std::string::npos)
        return false;
    // Normalising comes before the checks so that inner ".." parts are resolved: "a/../b.sys"
    // becomes "b.sys" and passes, "a/../../b" becomes "../b" and is refused.
    path = std::filesystem::path(text).lexically_normal();
    if (path.is_absolute() || path.empty())
        return false;
    // What is left of ".." after normalising leads out of the folder, and "." is what "a/.."
    // shrinks to, the folder itself and not a file in it.
    for (const auto& part : path)
        if (part == ".." || part == ".")
            return false;
    return true;
}

uint32_t registryError(Result r) { return registry::windowsError(r); }

std::wstring wide(const std::string& text) { return text::fromUtf8Lenient(text); }

uint32_t addService(const json& service, std::string& why)
{
    // Presence and type are tested before use, because reading a missing key of a const object is
    // undefined and get throws on the wrong type.
    if (!service.is_object() || !service.contains("name") || !service["name"].is_string() ||
        !service.contains("image") || !service["image"].is_string()) {
        why = "service: name and image are required";
        return ERROR_INVALID_DATA;
    }
    const std::wstring name = wide(service["name"].get<std::string>());
    std::filesystem::path image;
    if (!RegistryKey::isValidKeyName(name) || !insidePath(service["image"].get<std::string>(), image)) {
        why = "service: bad name or image path";
        return ERROR_INVALID_DATA;
    }
    nsh::service::ServiceConfig config;
    // The defaults stand in for keys that the manifest leaves out.
    config.serviceType = service.value("type", 1u);
    config.startType = service.value("start", 3u);
    config.errorControl = service.value("errorControl", 1u);
    // The stored path stays relative and uses forward slashes; DeviceInstaller::startDriver joins
    // it to the windows folder when the driver is loaded.
    config.binaryPath = wide(image.generic_string());
    uint32_t error = nsh::service::ServiceManager::create(name, config);
    // An entry that already exists is not a failure, since its settings are written again below.
    if (error != 0 && error != nsh::service::kErrorServiceExists) {
        why = "service: cannot add the entry";
        return error;
    }
    RegistryKey key;
    if (Result r = RegistryKey::open(Hive::LocalMachine, nsh::service::ServiceManager::serviceKeyPath(name),
                                     registry::Access::ReadWrite, key);
        r != Result::Success) {
        why = "service: cannot open the entry";
        return registryError(r);
    }
    // A package installed again brings its own settings.
    key.setDWord(L"Type", config.serviceType);
    key.setDWord(L"Start", config.startType);
    key.setString(L"ImagePath", config.binaryPath);
    if (service.contains("parameters") && service["parameters"].is_object()) {
        // The JSON type picks the registry type: 4096 becomes a DWORD, a string a string value,
        // and an array a multi-string without its non-string items. Other kinds, such as -1 or
        // true, are passed over without an error. The values go into the service key itself, not
        // into a subkey.
        for (const auto& [valueName, value] : service["parameters"].items()) {
            const std::wstring n = wide(valueName);
            Result r = Result::Success;
            if (value.is_number_unsigned())
                r = key.setDWord(n, value.get<uint32_t>());
            else if (value.is_string())
                r = key.setString(n, wide(value.get<std::string>()));
            else if (value.is_array()) {
                std::vector<std::wstring> texts;
                for (const auto& t : value)
                    if (t.is_string())
                        texts.push_back(wide(t.get<std::string>()));
                r = key.setMultiString(n, texts);
            }
            if (r != Result::Success) {
                why = "service: cannot write " + valueName;
                return registryError(r);
            }
        }
    }
    return NO_ERROR;
}

// Puts a copy of SOURCE at TARGET without ever writing into the file TARGET names: the copy is
// made whole under a private name beside it and renamed over it. A module the machine has loaded
// from TARGET (the co-installer) keeps the file it mapped, and a new load finds the new one.
bool replaceFile(const std::filesystem::path& source, const std::filesystem::path& target)
{
    // The temporary file sits in the target's own folder because a rename replaces a file in one
    // step only within one file system. For "co.dll" the pattern is ".co.dll.XXXXXX".
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file and writes the chosen name back into the pattern, so the pattern is
    // read as a path only after this call.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return false;
    ::close(fd);
    const std::filesystem::path temporary = pattern;
    std::error_code ec;
    // Overwriting must be allowed, as mkstemp has already created an empty file under this name.
    std::filesystem::copy_file(source, temporary, std::filesystem::copy_options::overwrite_existing, ec);
    // mkstemp gives access to the owner only, so the source's permissions are set before the file
    // appears under its final name.
    if (!ec)
        std::filesystem::permissions(temporary, std::filesystem::status(source, ec).permissions(), ec);
    if (!ec)
        std::filesystem::rename(temporary, target, ec);
    // Until the rename succeeds the target is unchanged, so a failure only has to remove the
    // temporary file.
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

uint32_t copyFiles(const json& files, const std::filesystem::path& packageFolder,
                   const std::filesystem::path& windowsFolder, std::string& why)
{
    // Each file is checked and copied before the next is looked at, so files ahead of a bad item
    // stay in place.
    for (const auto& file : files) {
        std::filesystem::path source, target;
        if (!file.is_object() || !file.contains("source") || !file["source"].is_string() || !file.contains("target") ||
            !file["target"].is_string() || !insidePath(file["source"].get<std::string>(), source) ||
            !insidePath(file["target"].get<std::string>(), target)) {
            why = "files: each needs a source and a target inside their folders";
            return ERROR_INVALID_DATA;
        }
        std::error_code ec;
        // Testing the source first keeps a missing file from leaving new, empty folders behind.
        if (!std::filesystem::is_regular_file(packageFolder / source, ec)) {
            why = "files: missing " + source.string();
            return ERROR_FILE_NOT_FOUND;
        }
        // The error code is not looked at here: if the folder could not be made, replaceFile
        // cannot create its temporary file and reports the failure.
        std::filesystem::create_directories((windowsFolder / target).parent_path(), ec);
        if (!replaceFile(packageFolder / source, windowsFolder / target)) {
            why = "files: cannot copy " + source.string();
            return ERROR_ACCESS_DENIED;
        }
    }
    return NO_ERROR;
}

uint32_t registerCoInstallers(const json& entries, std::string& why)
{
    RegistryKey list;
    // The key may not exist before the first co-installer is registered.
    // DeviceInstaller::coInstallerEntries reads the same key.
    if (Result r = RegistryKey::create(Hive::LocalMachine, L"System\\CurrentControlSet\\Control\\CoDeviceInstallers", list);
        r != Result::Success) {
        why = "coInstallers: cannot open the class list";
        return registryError(r);
    }
    for (const auto& entry : entries) {
        if (!entry.is_object() || !entry.contains("class") || !entry["class"].is_string() || !entry.contains("entry") ||
            !entry["entry"].is_string()) {
            why = "coInstallers: each needs a class and an entry";
            return ERROR_INVALID_DATA;
        }
        // The class is the value's name and the entry one of its strings. The "FILE,ENTRY" form is
        // not checked here; DeviceInstaller::coInstallers refuses a malformed entry when it reads
        // the list.
        const std::wstring cls = wide(entry["class"].get<std::string>());
        const std::wstring name = wide(entry["entry"].get<std::string>());
        std::vector<std::wstring> current;
        // The value is read, extended and written back whole, which keeps the entries of other
        // packages and their order; a new one goes last.
        list.queryMultiString(cls, current);
        bool known = false;
        // The comparison is exact, so entries that differ only in case count as different.
        for (const auto& c : current)
            known = known || c == name;
        if (!known) {
            current.push_back(name);
            if (Result r = list.setMultiString(cls, current); r != Result::Success) {
                why = "coInstallers: cannot write the class list";
                return registryError(r);
            }
        }
    }
    return NO_ERROR;
}

} // namespace

uint32_t installDriverPackage(const std::filesystem::path& infPath, const std::filesystem::path& windowsFolder,
                              std::string& why)
{
    std::error_code ec;
    // A relative path would depend on the current directory of the process.
    if (!infPath.is_absolute()) {
        why = "the INF path is not absolute";
        return ERROR_PATH_NOT_FOUND;
    }
    const auto size = std::filesystem::file_size(infPath, ec);
    if (ec || !std::filesystem::is_regular_file(infPath, ec)) {
        why = "no INF at " + infPath.string();
        return ERROR_FILE_NOT_FOUND;
    }
    // The size is checked before the file is read into memory: 65536 bytes pass, 65537 do not.
    if (size > kMaxManifestBytes) {
        why = "the INF is too large";
        return ERROR_INVALID_DATA;
    }
    std::ifstream in(infPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns exceptions off, so text that is not valid JSON comes back as a
    // discarded value, which the next test catches.
    json manifest = json::parse(text.str(), nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        why = "the INF is not a manifest";
        return ERROR_INVALID_DATA;
    }
    // Files first: a service whose image is missing is never added.
    if (manifest.contains("files")) {
        if (uint32_t error = copyFiles(manifest["files"], infPath.parent_path(), windowsFolder, why))
            return error;
    }
    // Each section is optional; a manifest of "{}" succeeds and changes nothing.
    if (manifest.contains("service")) {
        if (uint32_t error = addService(manifest["service"], why))
            return error;
    }
    if (manifest.contains("coInstallers")) {
        if (uint32_t error = registerCoInstallers(manifest["coInstallers"], why))
            return error;
    }
    return NO_ERROR;
}

} // namespace nsh::simulator::setup
