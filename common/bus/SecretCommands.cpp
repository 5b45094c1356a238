// The password-bearing commands of the bus vocabulary: unlocking, turning encryption off and the
// user management requests, each of which carries a user's or an administrator's password.
#include "common/bus/SecretCommands.h"

#include <array>

bool commandCarriesSecrets(std::string_view command)
{
    static constexpr std::array<std::string_view, 8> kSecretCommands = {
        "Command_Unlock",
        "Command_DisableEncryption",
        "Command_AddUser",
        "Command_RemoveUser",
        "Command_CheckUserPassword",
        "Command_ChangeUserName",
        "Command_ChangeUserPassword",
        "Command_ChangeUserIsAdmin",
    };
    for (std::string_view secret : kSecretCommands) {
        if (command == secret)
            return true;
    }
    return false;
}
