// The toolkit's mnemonic escape, in one place.
#include "controls/NMLiteralLabel.h"

#include <wx/control.h>

wxString literalLabel(const wxString& text)
{
    return wxControl::EscapeMnemonics(text);
}

wxString literalLabel(const std::string& utf8)
{
    return literalLabel(wxString::FromUTF8(utf8.c_str(), utf8.size()));
}
