// The texts a window shows in its labels, as a user reads them: the toolkit's own reading of each
// label, with its mnemonic marks taken out.
#pragma once

#include <wx/stattext.h>
#include <wx/window.h>

#include <string>
#include <vector>

namespace nsh::test {

// The shown labels under WINDOW, depth first, in UTF-8.
inline std::vector<std::string> shownTexts(const wxWindow* window)
{
    std::vector<std::string> texts;
    if (auto* text = dynamic_cast<const wxStaticText*>(window))
        texts.push_back(text->GetLabelText().utf8_string());
    for (const wxWindow* child : window->GetChildren()) {
        std::vector<std::string> below = shownTexts(child);
        texts.insert(texts.end(), below.begin(), below.end());
    }
    return texts;
}

// Whether one of those labels reads exactly TEXT.
inline bool showsText(const wxWindow* window, const std::string& text)
{
    for (const std::string& shown : shownTexts(window))
        if (shown == text)
            return true;
    return false;
}

} // namespace nsh::test
