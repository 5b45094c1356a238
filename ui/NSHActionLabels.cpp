// actionOptionLabel: the option words of the main program's action and their labels.
#include "ui/NSHActionLabels.h"

#include <wx/intl.h>

// Finds the option by exact, case-sensitive comparison in a fixed table and returns its label in
// the current language; an unlisted option comes back as its own text.
wxString actionOptionLabel(const std::string& option)
{
    // wxTRANSLATE only marks the text for the catalogue; the lookup happens at each return, so
    // this static table stays independent of the language.
    static const struct {
        const char* option;
        const char* label;
    } kLabels[] = {
        {"ShowInfo", wxTRANSLATE("Show device info")},
        {"ShowShortcuts", wxTRANSLATE("Show device shortcuts")},
        {"ShowEncryption", wxTRANSLATE("Show device encryption")},
        {"ShowEcoManagement", wxTRANSLATE("Show device eco management")},
        {"LockUnlock", wxTRANSLATE("Lock / Unlock device")},
        {"StandbyImmediate", wxTRANSLATE("Immediate standby")},
        {"MountUnmount", wxTRANSLATE("Mount / Unmount device")},
    };
    for (const auto& entry : kLabels)
        if (option == entry.option)
            return wxGetTranslation(entry.label);
    return wxString::FromUTF8(option.c_str(), option.size());
}
