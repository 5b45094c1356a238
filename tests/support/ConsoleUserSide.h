// A test walked by an ordinary account, as a desktop user walks it: the test program (root) starts
// itself again for the one test as the console user, and serves what only the system account may
// do (the machine, the service, the simulator's hardware commands) while the user's side runs the
// test's body. The two talk over a socket pair: a request and its answer, each a JSON object.
#pragma once

#include "support/TestAccount.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace nsh::test {

// True in a test program started by ConsoleUserRun for the console user.
bool onConsoleUserSide();

// The user's side: sends REQUEST to the root side and waits for its answer; an object without
// "ok" when the root side is gone.
nlohmann::json askRootSide(const nlohmann::json& request);

// The root side of one test. The account's folder for the run (0700, the account's) holds what
// the user's side writes before the machine has made the user's home.
class ConsoleUserRun {
public:
    // Answers a request of the user's side; "simulator" requests are answered here.
    using Handler = std::function<nlohmann::json(const nlohmann::json& request)>;

    // ROOT is the test's NSH_ROOT, made traversable for the account.
    ConsoleUserRun(const TestAccount& account, const std::filesystem::path& root);

    const std::filesystem::path& workFolder() const { return m_work; }

    enum class Outcome { Passed, Failed, Skipped };
    // Runs the current test in this program again as the account, serving its requests with
    // HANDLER until it ends; why it failed or was skipped in WHY (the user's side's own failures
    // are on the shared output too).
    Outcome walk(const Handler& handler, std::string* why);

private:
    const TestAccount& m_account;
    std::filesystem::path m_root;
    std::filesystem::path m_work;
};

// The folder the user's side writes its files in: the run's work folder there, empty elsewhere.
std::filesystem::path consoleUserWorkFolder();

} // namespace nsh::test
