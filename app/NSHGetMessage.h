// The main program's command window: the hidden window titled "Nemro Storage Hub" through which
// the status program and the launcher bring the main window up and ask for a drive's panel.
#pragma once

#include "ui/NMNotificationWindow.h"

class NSHApp;

class NSHGetMessage : public NMNotificationWindow {
public:
    explicit NSHGetMessage(NSHApp* application);

protected:
    void onCommand(uint64_t code) override;
    void onRequest(uint64_t code, const std::string& deviceId, std::optional<uint64_t> made) override;
    void onDestroy() override;

private:
    NSHApp* m_application;
};
