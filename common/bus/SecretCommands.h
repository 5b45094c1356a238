// The bus commands whose arguments carry passwords. Their arguments never appear in a log line,
// a trace or a describe() text.
#pragma once

#include <string_view>

// True for a command whose arguments include a password (exact, case-sensitive name).
bool commandCarriesSecrets(std::string_view command);
