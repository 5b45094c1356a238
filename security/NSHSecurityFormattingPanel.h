// The security page shown while a change of encryption and the reformatting that follows it run:
// a turning indicator and, once an update finds the drive formatting, "The disk is being formatted".
#pragma once

#include "security/NSHSecurityPanel.h"

class wxStaticText;
class NMProgressIndicator;
class NSHSecurityPanelController;

class NSHSecurityFormattingPanel : public NSHSecurityPanel {
public:
    NSHSecurityFormattingPanel(NSHSecurityPanelController* controller, wxWindowID id);

    void update(NSHDevice* device) override;
    // Shows the indicator and starts it turning; it turns on while the page is hidden.
    void startIndicator();

    wxString messageText() const;
    NMProgressIndicator* getIndicator() const { return m_indicator; }

private:
    wxStaticText* m_message = nullptr;
    NMProgressIndicator* m_indicator = nullptr;
};
