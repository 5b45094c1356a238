// The button of a zephyr drive, read through the USB bridge library on the bridge's drive letter.
#pragma once

#include "service/features/ButtonFeatures.h"
#include "service/features/UsbButtonReaders.h"

class ButtonFeaturesV3 : public ButtonFeatures {
public:
    ButtonFeaturesV3(DispatcherRoot& root, const std::string& devicePath, DeviceOperator& owner,
                     const JMicronLibrary& library, std::shared_ptr<nsh::window::Clock> clock = nullptr);
    ~ButtonFeaturesV3() override;

    // The zephyr operator looks the bridge's drive letter up once when it is built; a read that
    // finds none looks again.
    void findBridgeDrive() { m_reader.findBridgeDrive(); }
    // Tells the windowed programs when the read found the drive's first letter, or found it had
    // none after all.
    bool readButton() override;
    // A drive without a drive letter is read again only once the machine's letters changed.
    bool mayRead() const override { return m_reader.mayRead(); }
    bool lacksDriveLetter() const override { return m_reader.lacksDriveLetter(); }

private:
    ZephyrButtonReader m_reader;
};
