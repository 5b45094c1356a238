// Labels and menu entries that show a text as it stands. The toolkit reads "&" there as the mark
// of a keyboard mnemonic (the next character underlined, the "&" gone), so a text that comes from a
// drive, a user, the launcher or the service ("Tom&Jerry", a serial with "&") passes through here
// on its way into a label or a menu entry.
#pragma once

#include <wx/string.h>

#include <string>

// TEXT with each "&" doubled, so that a label or menu entry shows it literally.
wxString literalLabel(const wxString& text);
// The same of UTF-8 text.
wxString literalLabel(const std::string& utf8);
