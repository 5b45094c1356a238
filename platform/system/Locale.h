// The language of the calling thread's locale, by its English name.
#pragma once

#include <string>
#include <string_view>

namespace nsh::system {

// The English name of the language of the thread's message locale ("French", "English" ...).
// A thread still in the "C" locale speaks the language the user's environment names (LC_ALL,
// LC_MESSAGES, LANG), as the program would once it adopts the user's locale; "English" when none
// is named. Empty for a language this table does not know.
std::string threadLanguageName();

// The English name for a locale name such as "fr_FR.UTF-8" or "de"; empty when unknown.
std::string languageNameOfLocale(std::string_view localeName);

} // namespace nsh::system
