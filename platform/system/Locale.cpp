// The thread's language from its locale name and a table of ISO 639-1 codes.
#include "platform/system/Locale.h"

#include <cstdlib>
#include <langinfo.h>
#include <locale.h>
#include <utility>

namespace nsh::system {

namespace {

// Finds the English language name for the calling thread's message locale. The C library supplies
// the locale's name; when that names no language, the environment variables are asked instead. The
// name is then cut down to its language code and looked up in this table.
const std::pair<const char*, const char*> kLanguages[] = {
    {"ar", "Arabic"},    {"bg", "Bulgarian"}, {"ca", "Catalan"},    {"cs", "Czech"},     {"da", "Danish"},
    {"de", "German"},    {"el", "Greek"},     {"en", "English"},    {"es", "Spanish"},   {"et", "Estonian"},
    {"fi", "Finnish"},   {"fr", "French"},    {"he", "Hebrew"},     {"hr", "Croatian"},  {"hu", "Hungarian"},
    {"is", "Icelandic"}, {"it", "Italian"},   {"ja", "Japanese"},   {"ko", "Korean"},    {"lt", "Lithuanian"},
    {"lv", "Latvian"},   {"nb", "Norwegian"}, {"nl", "Dutch"},      {"nn", "Norwegian"}, {"no", "Norwegian"},
    {"pl", "Polish"},    {"pt", "Portuguese"}, {"ro", "Romanian"},  {"ru", "Russian"},   {"sk", "Slovak"},
    {"sl", "Slovenian"}, {"sr", "Serbian"},   {"sv", "Swedish"},    {"th", "Thai"},      {"tr", "Turkish"},
    {"uk", "Ukrainian"}, {"vi", "Vietnamese"}, {"zh", "Chinese"},
};

// "C", "POSIX" and "C.UTF-8" name no language.
bool namesNoLanguage(std::string_view name)
{
    return name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0;
}

std::string_view environmentLocale()
{
    // The first variable that is set and not empty decides, even when it names no language:
    // LC_ALL=C with LANG=fr_FR.UTF-8 yields "C", and so "English".
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return {};
}

} // namespace

std::string languageNameOfLocale(std::string_view localeName)
{
    if (namesNoLanguage(localeName))
        return "English";
    // "fr_FR.UTF-8" is cut at the underscore to "fr". A plain "de" has no separator, so
    // find_first_of returns npos and the whole name is kept.
    std::string_view code = localeName.substr(0, localeName.find_first_of("_.@"));
    for (const auto& [iso, name] : kLanguages) {
        if (code == iso)
            return name;
    }
    return {};
}

std::string threadLanguageName()
{
    // A null argument only queries the thread's locale. LC_GLOBAL_LOCALE means the thread has set
    // none of its own; it is a special value that nl_langinfo_l must not be given, hence the two
    // calls below.
    locale_t current = uselocale(static_cast<locale_t>(nullptr));
    const char* name = current == LC_GLOBAL_LOCALE ? nl_langinfo(_NL_LOCALE_NAME(LC_MESSAGES))
                                                   : nl_langinfo_l(_NL_LOCALE_NAME(LC_MESSAGES), current);
    std::string_view localeName = name != nullptr ? name : "";
    if (namesNoLanguage(localeName))
        localeName = environmentLocale();
    return languageNameOfLocale(localeName);
}

} // namespace nsh::system
