// Detached starts on the process-start primitive of the session layer.
#include "platform/shell/ShellExecution.h"

#include "platform/session/ChildProcess.h"

#include <cerrno>
#include <unistd.h>

namespace nsh::shell {

int startDetached(const std::vector<std::string>& argv, pid_t* pid)
{
    nsh::session::ChildSpec spec;
    spec.argv = argv;
    spec.searchPath = !argv.empty() && argv[0].find('/') == std::string::npos;
    spec.detached = true;
    pid_t started = -1;
    int error = nsh::session::startChild(spec, started);
    if (error == 0 && pid != nullptr)
        *pid = started;
    return error;
}

int openWithDefaultHandler(const std::filesystem::path& target)
{
    std::string text = target.string();
    if (text.empty())
        return EINVAL;
    // A name that starts with "-" would read as an option of the handler.
    if (text[0] == '-')
        text = "./" + text;
    return startDetached({"xdg-open", text});
}

int shellOpen(const std::filesystem::path& target)
{
    std::error_code error;
    const auto status = std::filesystem::status(target, error);
    if (error || !std::filesystem::exists(status))
        return ENOENT;
    if (std::filesystem::is_regular_file(status) && ::access(target.c_str(), X_OK) == 0)
        return startDetached({std::filesystem::absolute(target).string()});
    return openWithDefaultHandler(target);
}

} // namespace nsh::shell
