// The filter-driver requests of one disk and the exchange of a k7 operation.
#include "service/comms/CommsCapableDevice.h"

#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceHandle.h"
#include "service/comms/TelMuOperation.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace calsemi {

namespace {

// Turns the service's questions about one disk into filter-driver requests and decodes the
// little-endian answers. In CommsCapableDeviceWinImpl each request ends in control, which keeps no
// handle between calls. A k7 operation enters at sendOperation, passes through sendReceive or
// sendReceiveSecret and then exchange, and checks its own answer afterwards. The disk queries turn
// a failed or short answer into a fallback value: TELMU_METHOD_OFF, TELMU_STATE_UNKNOWN or 0
// sectors.
uint32_t readLe32(const uint8_t* p)
{
    // Each byte is widened to unsigned before its shift, since a promoted int could overflow at 24
    // bits. The bytes 01 02 00 00 give 0201h, or 513.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

int CommsCapableDevice::interfaceType()
{
    uint32_t tag = diskInfoMethod();
    if (tag == TELMU_METHOD_FPT)
        return kInterfaceFirewire;
    if (tag == TELMU_METHOD_UPT)
        return kInterfaceUsb;
    if (tag == TELMU_METHOD_OFF)
        return kInterfaceUnknown;
    // Any other tag counts as eSATA, so only TELMU_METHOD_OFF, which also stands for a failed
    // query, gives the unknown type.
    return kInterfaceEsata;
}

bool CommsCapableDevice::sendOperation(TelMuOperation& operation)
{
    // Cleared before sending, because checkResponse runs only after a successful send and a reused
    // operation must not keep an earlier verdict.
    operation.clearValid();
    uint32_t returned = 0;
    bool sent = operation.carriesSecret() ? sendReceiveSecret(operation.request(), operation.requestLength(),
                                                              operation.answer(), operation.answerLength(), returned)
                                          : sendReceive(operation.request(), operation.requestLength(),
                                                        operation.answer(), operation.answerLength(), returned);
    if (sent)
        operation.checkResponse(returned);
    return sent;
}

bool CommsCapableDevice::sendReceiveSecret(const uint8_t* request, uint32_t requestLength, uint8_t* answer,
                                           uint32_t answerLength, uint32_t& returned)
{
    return sendReceive(request, requestLength, answer, answerLength, returned);
}

CommsCapableDeviceWinImpl::CommsCapableDeviceWinImpl(std::wstring filterPath, std::wstring friendlyName)
    : m_friendlyName(std::move(friendlyName))
{
    // A path of 199 characters is kept; one of 200, or one with a zero character inside, leaves
    // m_filterPath empty.
    if (filterPath.size() <= kFilterPathCharacters && filterPath.find(L'\0') == std::wstring::npos)
        m_filterPath = std::move(filterPath);
}

bool CommsCapableDeviceWinImpl::control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                        uint32_t* returned, bool secret)
{
    // The empty path is the mark of a refused one, so every request on such a device fails here
    // without reaching the driver.
    if (m_filterPath.empty())
        return false;
    using namespace nsh::device;
    // Opened for this one request and closed again before it returns.
    uint32_t count = 0;
    bool done = DeviceHandle::controlOnce(m_filterPath, kGenericRead | kGenericWrite, kFileShareRead | kFileShareWrite,
                                          code, in, inSize, out, outSize, &count, nullptr,
                                          secret ? DeviceHandle::Carrying::Secret : DeviceHandle::Carrying::Plain);
    // RETURNED may be null, as mount passes it; otherwise a failed request reports 0 bytes.
    if (returned != nullptr)
        *returned = done ? count : 0;
    return done;
}

bool CommsCapableDeviceWinImpl::exchange(const uint8_t* request, uint32_t requestLength, uint8_t* answer,
                                         uint32_t answerLength, uint32_t& returned, bool secret)
{
    uint32_t count = 0;
    if (!control(IOCTL_TELMU_COMMAND, request, requestLength, answer, answerLength, &count, secret))
        return false;
    // Written only on success; after a failure the caller's value stands.
    returned = count;
    return true;
}

bool CommsCapableDeviceWinImpl::sendReceive(const uint8_t* request, uint32_t requestLength, uint8_t* answer,
                                            uint32_t answerLength, uint32_t& returned)
{
    return exchange(request, requestLength, answer, answerLength, returned, false);
}

bool CommsCapableDeviceWinImpl::sendReceiveSecret(const uint8_t* request, uint32_t requestLength, uint8_t* answer,
                                                  uint32_t answerLength, uint32_t& returned)
{
    return exchange(request, requestLength, answer, answerLength, returned, true);
}

uint32_t CommsCapableDeviceWinImpl::diskInfoMethod()
{
    uint8_t info[sizeof(TelmuDiskInfo)] = {};
    uint32_t count = 0;
    // The answer must reach at least the offset of state; what follows from there may be absent.
    if (!control(IOCTL_TELMU_DISK_INFO, nullptr, 0, info, sizeof info, &count) || count < offsetof(TelmuDiskInfo, state))
        return TELMU_METHOD_OFF;
    return readLe32(info + offsetof(TelmuDiskInfo, method));
}

uint32_t CommsCapableDeviceWinImpl::diskState()
{
    uint8_t state[sizeof(TelmuDiskState)] = {};
    uint32_t count = 0;
    if (!control(IOCTL_TELMU_DISK_STATE, nullptr, 0, state, sizeof state, &count) || count < 4)
        return TELMU_STATE_UNKNOWN;
    return readLe32(state);
}

bool CommsCapableDeviceWinImpl::deauthenticate(uint32_t& state)
{
    std::vector<uint8_t> list(kTelmuVolumeListBuffer, 0);
    uint32_t count = 0;
    if (!control(IOCTL_TELMU_DISK_DEAUTH, nullptr, 0, list.data(), uint32_t(list.size()), &count))
        return false;
    // Only the state word of the list header is taken from the buffer.
    state = readLe32(list.data() + offsetof(TelmuVolumeListHeader, state));
    return true;
}

bool CommsCapableDeviceWinImpl::mount()
{
    // No data goes either way, so the request's success is the whole result.
    return control(TELMU_DISK_MOUNT, nullptr, 0, nullptr, 0, nullptr);
}

uint64_t CommsCapableDeviceWinImpl::capacitySectors()
{
    uint8_t info[sizeof(TelmuDiskInfo)] = {};
    uint32_t count = 0;
    if (!control(IOCTL_TELMU_DISK_INFO, nullptr, 0, info, sizeof info, &count) || count < 8)
        return 0;
    // The low half comes first: a low word of 0 and a high word of 1 make 4294967296 bytes, which
    // is 8388608 sectors. The division drops a partial sector.
    uint64_t bytes = uint64_t(readLe32(info)) | uint64_t(readLe32(info + 4)) << 32;
    return bytes / 512;
}

} // namespace calsemi
