// The interface between the eSATA bridge chip model and the drive model behind it. The chip
// decodes the exchange block of whichever access method carried it, answers its own commands, and
// hands every other command to the drive as the four command bytes and the payload; the drive
// answers the same way. The chip also asks the drive about its authentication, and tells it to
// drop it (a de-authorise command, a power-down).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace nsh::simulator {

// A command as the chip hands it on: the head bytes of the exchange block (cmd, idx, val; sts is
// always 0 in a request) and the payload the block carried (at most 496 bytes).
struct EsataCommand {
    uint8_t cmd = 0;
    uint8_t idx = 0;
    uint8_t val = 0;
    std::vector<uint8_t> payload;
};

// The drive's answer: the four head bytes (sts is the drive's status, 0 for success) and the
// answer payload. A drive never answers more payload than maxPayload of the call.
struct EsataAnswer {
    uint8_t cmd = 0;
    uint8_t sts = 0;
    uint8_t idx = 0;
    uint8_t val = 0;
    std::vector<uint8_t> payload;
};

class EsataDrive {
public:
    virtual ~EsataDrive() = default;

    // One command that is not the chip's own. maxPayload is the room the exchange has for the
    // answer's payload.
    virtual EsataAnswer command(const EsataCommand& command, size_t maxPayload) = 0;

    // The chip's own state query reads this: true while a user is authenticated (the drive's
    // authentication state is 3) or the drive holds no users.
    virtual bool authenticated() const = 0;

    // The chip's de-authorise command and a power-down: the drive forgets its authentication, so
    // that its own status then reports a state other than 3.
    virtual void deauthorise() = 0;

    // Lasting state (users, names ...) and what `nsh_simulator status` shows; never a password.
    virtual nlohmann::json saveState() const { return nlohmann::json::object(); }
    virtual void loadState(const nlohmann::json&) {}
    virtual nlohmann::json describe() const { return nlohmann::json::object(); }
};

} // namespace nsh::simulator
