// A firmware host for the models' own tests: a button the test holds, a clock it sets, and a
// count of the state changes the model reported.
#pragma once

#include "simulator/firmware/DriveFirmware.h"

namespace nsh::test {

class FirmwareTestHost : public nsh::simulator::FirmwareHost {
public:
    bool held = false;
    int stateChanges = 0;
    std::chrono::steady_clock::time_point clock{};

    bool buttonHeld() const override { return held; }
    std::chrono::steady_clock::time_point now() const override { return clock; }
    void firmwareStateChanged() override { ++stateChanges; }
};

} // namespace nsh::test
