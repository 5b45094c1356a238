// The service's client of the eSATA filter driver for one disk: the driver's per-disk requests,
// and the exchange of one k7 vendor command.
#pragma once

#include "remotecommsdriver/source/inc/TelmuIoctl.h"

#include <cstdint>
#include <string>

namespace calsemi {

class TelMuOperation;

// The volume list buffer the service hands the de-authorisation.
inline constexpr uint32_t kTelmuVolumeListBuffer = 4096;

enum InterfaceType : int { kInterfaceFirewire = 0, kInterfaceUsb = 1, kInterfaceEsata = 2, kInterfaceUnknown = 3 };

class CommsCapableDevice {
public:
    virtual ~CommsCapableDevice() = default;

    // One command request; true when the driver carried it, with the answer's length in RETURNED.
    virtual bool sendReceive(const uint8_t* request, uint32_t requestLength, uint8_t* answer, uint32_t answerLength,
                             uint32_t& returned) = 0;
    // The same for a command that carries a secret (a password block, a token): a transport that
    // copies the bytes on their way keeps none of those copies. By default sendReceive.
    virtual bool sendReceiveSecret(const uint8_t* request, uint32_t requestLength, uint8_t* answer,
                                   uint32_t answerLength, uint32_t& returned);
    // The access method tag of the disk; "OFF" when the driver cannot say.
    virtual uint32_t diskInfoMethod() = 0;
    virtual int interfaceType();
    virtual uint32_t diskState() = 0;
    // Dismounts the volumes and de-authorises the drive; the state word the driver ended in goes
    // to STATE (untouched when the request failed).
    virtual bool deauthenticate(uint32_t& state) = 0;
    virtual bool mount() = 0;
    virtual uint64_t capacitySectors() = 0;

    // One exchange of OPERATION: false when the transport failed; whether the answer is valid is
    // the operation's to say.
    bool sendOperation(TelMuOperation& operation);
};

// The filter driver's per-disk path, reached through the machine's device access. Each request
// opens the path anew and closes it before returning.
class CommsCapableDeviceWinImpl : public CommsCapableDevice {
public:
    // The field the path lives in holds 199 characters and the terminator.
    static constexpr size_t kFilterPathCharacters = 199;

    // A path longer than the field is refused whole (a cut path could name another disk): the
    // device then behaves as one whose path cannot be opened.
    CommsCapableDeviceWinImpl(std::wstring filterPath, std::wstring friendlyName);

    bool sendReceive(const uint8_t* request, uint32_t requestLength, uint8_t* answer, uint32_t answerLength,
                     uint32_t& returned) override;
    bool sendReceiveSecret(const uint8_t* request, uint32_t requestLength, uint8_t* answer, uint32_t answerLength,
                           uint32_t& returned) override;
    uint32_t diskInfoMethod() override;
    uint32_t diskState() override;
    bool deauthenticate(uint32_t& state) override;
    bool mount() override;
    uint64_t capacitySectors() override;

    const std::wstring& filterPath() const { return m_filterPath; }
    const std::wstring& friendlyName() const { return m_friendlyName; }

private:
    bool control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned,
                 bool secret = false);
    bool exchange(const uint8_t* request, uint32_t requestLength, uint8_t* answer, uint32_t answerLength,
                  uint32_t& returned, bool secret);

    std::wstring m_friendlyName;
    std::wstring m_filterPath;
};

} // namespace calsemi
