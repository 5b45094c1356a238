// A k7 drive model behind a small stand-in of the bridge chip and the filter driver, in the test's
// process: operation bytes go into the model as the chip would hand them over, and its answer
// comes back as the driver would return it. Faults: transport failures and a recorded request log.
#pragma once

#include "service/comms/CommsCapableDevice.h"
#include "simulator/firmware/K7Drive.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace k7test {

class FakeHost : public nsh::simulator::FirmwareHost {
public:
    bool buttonHeld() const override { return held; }
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    void firmwareStateChanged() override { ++stateChanges; }
    std::atomic<bool> held{false};
    std::atomic<int> stateChanges{0};
};

struct SentRequest {
    std::vector<uint8_t> bytes; // the request as it reached the driver
    uint32_t answerLength = 0;
};

class K7Loopback : public calsemi::CommsCapableDevice {
public:
    // The drive's key is the default key of the setting unless one is given.
    explicit K7Loopback(const std::string& keyText = {}, uint64_t lengthBytes = 1000000ull * 512);

    bool sendReceive(const uint8_t* request, uint32_t requestLength, uint8_t* answer, uint32_t answerLength,
                     uint32_t& returned) override;
    uint32_t diskInfoMethod() override;
    uint32_t diskState() override { return transportUp() ? m_diskState : 0; }
    bool deauthenticate(uint32_t& state) override;
    bool mount() override;
    uint64_t capacitySectors() override { return transportUp() ? m_length / 512 : 0; }

    nsh::simulator::K7Drive& drive() { return *m_drive; }
    FakeHost host;

    // Every request fails at the transport from now on (a removed disk), or only the next COUNT.
    std::atomic<bool> removed{false};
    std::atomic<int> failNext{0};
    // deauthenticate reports this state word instead of the driver's (a volume that stayed busy).
    std::atomic<int> deauthState{-1};
    std::atomic<bool> failMount{false};
    std::atomic<int> mounts{0};
    std::atomic<int> deauths{0};

    std::vector<SentRequest> sent();
    void clearSent();

private:
    bool transportUp();

    std::mutex m_mutex;
    std::unique_ptr<nsh::simulator::K7Drive> m_drive;
    std::vector<SentRequest> m_sent;
    uint64_t m_length;
    uint32_t m_diskState = TELMU_STATE_NORMAL;
};

// A comms device that hands every request to one loopback: each feature owns its comms device,
// and several features reach the one drive of a test this way.
class SharedChannel : public calsemi::CommsCapableDevice {
public:
    explicit SharedChannel(K7Loopback& target) : m_target(target) {}
    bool sendReceive(const uint8_t* request, uint32_t requestLength, uint8_t* answer, uint32_t answerLength,
                     uint32_t& returned) override
    {
        return m_target.sendReceive(request, requestLength, answer, answerLength, returned);
    }
    uint32_t diskInfoMethod() override { return m_target.diskInfoMethod(); }
    uint32_t diskState() override { return m_target.diskState(); }
    bool deauthenticate(uint32_t& state) override { return m_target.deauthenticate(state); }
    bool mount() override { return m_target.mount(); }
    uint64_t capacitySectors() override { return m_target.capacitySectors(); }

private:
    K7Loopback& m_target;
};

} // namespace k7test
