// Each open handle holds one connection to the machine while it is open: the machine's handle
// lives no longer than the connection, so a process that ends closes its handles. A closed
// handle's connection is kept for the process's next open (a button poll opens and closes its
// drive every period), so an open costs one request, not a connection and a thread of the machine.
// A handle opened with its first request sends the open together with that request, and a
// handle's last request can take its close along: a handle that serves one control request only
// (controlOnce) costs one exchange instead of three, a command of a write and a read two.
#include "platform/device/DeviceHandle.h"

#include "platform/device/ControlCodes.h"
#include "platform/device/DeviceErrors.h"
#include "platform/device/SimulatorConnection.h"
#include "platform/device/SimulatorWire.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/system/SecretMemory.h"
#include "platform/text/Utf8.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace nsh::device {

using nlohmann::json;

namespace {

// Connections of this process to the machine that hold no handle, the most recently used last.
constexpr size_t kMaxIdleConnections = 8;
std::mutex g_idleMutex;
std::vector<std::unique_ptr<SimulatorConnection>> g_idle;

// An idle connection to the machine of the current root, or a new one; none when no machine
// answers. STALE: a kept connection was just found ended (its machine is gone), so the others
// kept beside it are dropped and a new one is made.
std::unique_ptr<SimulatorConnection> takeConnection(bool& reused, bool stale = false)
{
    std::string path = paths::simulatorSocket().string();
    {
        std::lock_guard<std::mutex> guard(g_idleMutex);
        if (stale)
            g_idle.clear();
        while (!g_idle.empty()) {
            std::unique_ptr<SimulatorConnection> connection = std::move(g_idle.back());
            g_idle.pop_back();
            if (connection->isConnected() && connection->socketPath() == path) {
                reused = true;
                return connection;
            }
        }
    }
    reused = false;
    auto connection = std::make_unique<SimulatorConnection>();
    if (!connection->connect())
        return nullptr;
    return connection;
}

void giveBack(std::unique_ptr<SimulatorConnection> connection)
{
    if (!connection || !connection->isConnected())
        return;
    std::lock_guard<std::mutex> guard(g_idleMutex);
    if (g_idle.size() >= kMaxIdleConnections)
        g_idle.erase(g_idle.begin());
    g_idle.push_back(std::move(connection));
}

} // namespace

static void setError(uint32_t* error, uint32_t value)
{
    if (error != nullptr)
        *error = value;
}

// The Windows error a refusing reply carries; a reply without one is a general failure.
static uint32_t replyError(const json& reply)
{
    uint32_t code = kErrorGenFailure;
    wire::getU32(reply, "error", code);
    return code;
}

struct DeviceHandle::State {
    std::mutex mutex;
    std::unique_ptr<SimulatorConnection> connection;
    // An open that goes with the first request (openWithFirstRequest), and whether the connection
    // was a kept one (it may have ended with the machine it reached).
    std::optional<json> pendingOpen;
    bool reused = false;
    // Whether the machine holds the handle: false once the close went (controlAndClose) or the
    // machine refused the open that went with the first request.
    bool machineOpen = true;

    explicit State(std::unique_ptr<SimulatorConnection> c, bool wasReused = false)
        : connection(std::move(c)), reused(wasReused)
    {
    }

    // Closing waits for the machine's answer, so the handle is gone when close returns (a lock
    // asked for right after it must not meet it); then the connection serves the next open.
    ~State()
    {
        if (!connection)
            return;
        if (pendingOpen) {
            giveBack(std::move(connection)); // the machine never saw this handle
            return;
        }
        json reply;
        if (machineOpen && connection->isConnected() && connection->request(json{{"op", "close"}}, reply))
            giveBack(std::move(connection));
    }

    // Sends REQUEST, behind the pending open when there is one and followed by the close when
    // CLOSING, in one exchange, and takes the request's reply; without a request, only the
    // pending open goes. False with the error when the open was refused (its error) or nothing
    // came back. Under the mutex.
    bool exchange(const json* request, bool closing, json& reply, uint32_t* error)
    {
        if (!machineOpen) {
            setError(error, kErrorInvalidHandle);
            return false;
        }
        // A secret's copies made here (the batch and its replies) are wiped whichever way this ends.
        const bool secret = request != nullptr && wire::isSecret(*request);
        std::vector<json> batch, replies;
        struct Wipe {
            bool on;
            std::vector<json>& a;
            std::vector<json>& b;
            ~Wipe()
            {
                if (on)
                    for (auto* values : {&a, &b})
                        for (json& value : *values)
                            wire::wipeValue(value);
            }
        } wipe{secret, batch, replies};
        if (pendingOpen)
            batch.push_back(*pendingOpen);
        if (request)
            batch.push_back(*request);
        if (closing)
            batch.push_back(json{{"op", "close"}});
        for (int attempt = 0; attempt < 2; ++attempt) {
            connection->requests(batch, replies);
            if (pendingOpen) {
                bool opened = false;
                if (!wire::getBool(replies[0], "ok", opened)) {
                    // Nothing came back: a kept connection may have ended with its machine.
                    bool fresh = false;
                    if (reused && replies[0].is_null() && attempt == 0 && (connection = takeConnection(fresh, true))) {
                        reused = fresh;
                        continue;
                    }
                    connection.reset();
                    pendingOpen.reset();
                    machineOpen = false;
                    setError(error, kErrorFileNotFound);
                    return false;
                }
                pendingOpen.reset();
                if (!opened) {
                    machineOpen = false;
                    giveBack(std::move(connection));
                    setError(error, replyError(replies[0]));
                    return false;
                }
                if (!request)
                    return true;
                replies.erase(replies.begin());
            }
            if (closing) {
                machineOpen = false;
                giveBack(std::move(connection));
            }
            reply = std::move(replies[0]);
            if (reply.is_null()) {
                setError(error, kErrorDeviceNotConnected);
                return false;
            }
            return true;
        }
        setError(error, kErrorFileNotFound);
        return false;
    }
};

DeviceHandle::DeviceHandle() = default;
DeviceHandle::~DeviceHandle() = default;
DeviceHandle::DeviceHandle(DeviceHandle&&) noexcept = default;
DeviceHandle& DeviceHandle::operator=(DeviceHandle&&) noexcept = default;

DeviceHandle DeviceHandle::openWithFirstRequest(std::wstring_view path, uint32_t access, uint32_t share,
                                               uint32_t* error)
{
    DeviceHandle handle;
    bool reused = false;
    std::unique_ptr<SimulatorConnection> connection = takeConnection(reused);
    if (!connection) {
        setError(error, kErrorFileNotFound);
        return handle;
    }
    setError(error, kErrorSuccess);
    handle.m_state = std::make_unique<State>(std::move(connection), reused);
    handle.m_state->pendingOpen =
        json{{"op", "open"}, {"path", text::toUtf8(path)}, {"access", access}, {"share", share}};
    return handle;
}

DeviceHandle DeviceHandle::open(std::wstring_view path, uint32_t access, uint32_t share, uint32_t* error)
{
    // The open goes alone and at once, by the exchange a first request would have carried it in
    // (once more on a new connection when a kept one turns out to have ended with its machine).
    DeviceHandle handle = openWithFirstRequest(path, access, share, error);
    json unused;
    if (handle.isValid() && !handle.m_state->exchange(nullptr, false, unused, error))
        handle.m_state.reset();
    return handle;
}

void DeviceHandle::close()
{
    m_state.reset();
}

namespace {

// Where a direct pass-through request keeps its data: the caller's buffer behind the pointer.
struct DirectData {
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    bool toDevice = false;
    bool fromDevice = false;
    bool present = false; // a direct request: its header holds the pointer at kPointerField
};

// Where the header of either direct form holds the data pointer.
constexpr uint32_t kPointerField = spt::kDataBuffer;
static_assert(spt::kDataBuffer == apt::kDataBuffer);

uint32_t readU32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Finds the data buffer of a direct pass-through request; false for a malformed header.
bool directDataOf(uint32_t code, const uint8_t* in, uint32_t inSize, DirectData& data)
{
    uint64_t pointer = 0;
    if (code == kIoctlScsiPassThroughDirect) {
        if (inSize < spt::kHeaderSize)
            return false;
        uint8_t direction = in[spt::kDataIn];
        data.length = readU32(in + spt::kDataTransferLength);
        data.toDevice = direction == spt::kDataOut || direction == spt::kDataUnspecified;
        data.fromDevice = direction == spt::kDataInFlag || direction == spt::kDataUnspecified;
        std::memcpy(&pointer, in + spt::kDataBuffer, sizeof pointer);
    } else {
        if (inSize < apt::kHeaderSize)
            return false;
        uint16_t flags;
        std::memcpy(&flags, in + apt::kAtaFlags, 2);
        data.length = readU32(in + apt::kDataTransferLength);
        data.toDevice = (flags & apt::kFlagDataOut) != 0;
        data.fromDevice = (flags & apt::kFlagDataIn) != 0;
        std::memcpy(&pointer, in + apt::kDataBuffer, sizeof pointer);
    }
    data.buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pointer));
    if (data.length > kMaxTransferLength)
        return false;
    return data.length == 0 || data.buffer != nullptr;
}

// The request of a control call, or false (with the error) for parameters no device takes.
bool controlRequest(uint32_t code, const void* in, uint32_t inSize, const void* out, uint32_t outSize, bool secret,
                    json& request, DirectData& direct, uint32_t* error)
{
    if ((inSize > 0 && in == nullptr) || (outSize > 0 && out == nullptr) || inSize > kMaxTransferLength * 2
        || outSize > kMaxTransferLength * 2) {
        setError(error, kErrorInvalidParameter);
        return false;
    }
    const auto* input = static_cast<const uint8_t*>(in);
    request = json{{"op", "control"}, {"code", code}, {"in", wire::toHex(input, inSize)}, {"outSize", outSize}};
    if (secret)
        request[wire::kSecretField] = true;
    if (code == kIoctlScsiPassThroughDirect || code == kIoctlAtaPassThroughDirect) {
        if (!directDataOf(code, input, inSize, direct)) {
            setError(error, kErrorInvalidParameter);
            return false;
        }
        if (direct.toDevice)
            request["data"] = wire::toHex(direct.buffer, direct.length);
        request["dataInSize"] = direct.fromDevice ? direct.length : 0;
        // The pointer is an address of this process, which the machine never reads (the data
        // travels beside the header): it goes as zeros, so the same request of every drive and
        // of every run is the same frame, and the answer gets the caller's value back.
        direct.present = true;
        request["in"].get_ref<std::string&>().replace(2 * kPointerField, 2 * sizeof(uint64_t), 2 * sizeof(uint64_t), '0');
    }
    return true;
}

// Fills the caller's buffers from a control call's reply.
bool controlAnswer(const json& reply, void* out, uint32_t outSize, const DirectData& direct, bool secret,
                   uint32_t* returned, uint32_t* error)
{
    bool ok = false;
    if (!wire::getBool(reply, "ok", ok)) {
        setError(error, kErrorDeviceNotConnected);
        return false;
    }
    std::vector<uint8_t> output, data;
    nsh::system::WipedAtExit wiped(secret, {&output, &data});
    if (reply.contains("out") && !wire::getBytes(reply, "out", outSize, output)) {
        setError(error, kErrorIoDevice);
        return false;
    }
    if (!output.empty())
        std::memcpy(out, output.data(), output.size());
    if (direct.present && output.size() >= kPointerField + sizeof(uint64_t)) {
        auto pointer = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(direct.buffer));
        std::memcpy(static_cast<uint8_t*>(out) + kPointerField, &pointer, sizeof pointer);
    }
    if (returned != nullptr)
        *returned = static_cast<uint32_t>(output.size());
    if (direct.fromDevice && reply.contains("data")) {
        if (!wire::getBytes(reply, "data", direct.length, data)) {
            setError(error, kErrorIoDevice);
            return false;
        }
        if (!data.empty())
            std::memcpy(direct.buffer, data.data(), data.size());
    }
    if (!ok) {
        setError(error, replyError(reply));
        return false;
    }
    setError(error, kErrorSuccess);
    return true;
}

} // namespace

bool DeviceHandle::control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                           uint32_t* returned, uint32_t* error, Carrying carrying) const
{
    return request(code, in, inSize, out, outSize, returned, error, false, carrying);
}

bool DeviceHandle::controlAndClose(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                   uint32_t* returned, uint32_t* error, Carrying carrying)
{
    bool ok = request(code, in, inSize, out, outSize, returned, error, true, carrying);
    m_state.reset();
    return ok;
}

bool DeviceHandle::request(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                           uint32_t* returned, uint32_t* error, bool closing, Carrying carrying) const
{
    if (returned != nullptr)
        *returned = 0;
    if (!m_state) {
        setError(error, kErrorInvalidHandle);
        return false;
    }
    json request;
    DirectData direct;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const bool secret = carrying == Carrying::Secret;
    if (!controlRequest(code, in, inSize, out, outSize, secret, request, direct, error)) {
        // No device takes a request like this, so the machine never sees it; an open that was to
        // go with it goes alone, as it would have before the request was made.
        json reply;
        uint32_t openError = kErrorSuccess;
        if (m_state->pendingOpen && !m_state->exchange(nullptr, false, reply, &openError))
            setError(error, openError);
        return false;
    }
    json reply;
    bool ok = m_state->exchange(&request, closing, reply, error)
              && controlAnswer(reply, out, outSize, direct, secret, returned, error);
    if (secret) {
        wire::wipeValue(request);
        wire::wipeValue(reply);
    }
    return ok;
}

bool DeviceHandle::controlOnce(std::wstring_view path, uint32_t access, uint32_t share, uint32_t code, const void* in,
                               uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned, uint32_t* error,
                               Carrying carrying)
{
    if (returned != nullptr)
        *returned = 0;
    DeviceHandle handle = openWithFirstRequest(path, access, share, error);
    return handle.isValid() && handle.controlAndClose(code, in, inSize, out, outSize, returned, error, carrying);
}

bool DeviceHandle::canTransfer(const void* buffer, uint32_t length, uint32_t* error) const
{
    if (!m_state) {
        setError(error, kErrorInvalidHandle);
        return false;
    }
    if ((length > 0 && buffer == nullptr) || length > kMaxTransferLength) {
        setError(error, kErrorInvalidParameter);
        return false;
    }
    return true;
}

bool DeviceHandle::exchangeTransfer(const json& request, json& reply, uint32_t* error) const
{
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_state->exchange(&request, false, reply, error))
            return false;
        if (!wire::getBool(reply, "ok", ok)) {
            setError(error, kErrorDeviceNotConnected);
            return false;
        }
    }
    if (!ok) {
        setError(error, replyError(reply));
        return false;
    }
    return true;
}

bool DeviceHandle::read(uint64_t offset, void* buffer, uint32_t length, uint32_t* read, uint32_t* error) const
{
    if (read != nullptr)
        *read = 0;
    if (!canTransfer(buffer, length, error))
        return false;
    json reply;
    if (!exchangeTransfer(json{{"op", "read"}, {"offset", offset}, {"length", length}}, reply, error))
        return false;
    std::vector<uint8_t> data;
    if (!wire::getBytes(reply, "data", length, data)) {
        setError(error, kErrorIoDevice);
        return false;
    }
    if (!data.empty())
        std::memcpy(buffer, data.data(), data.size());
    if (read != nullptr)
        *read = static_cast<uint32_t>(data.size());
    setError(error, kErrorSuccess);
    return true;
}

bool DeviceHandle::write(uint64_t offset, const void* data, uint32_t length, uint32_t* written, uint32_t* error) const
{
    if (written != nullptr)
        *written = 0;
    if (!canTransfer(data, length, error))
        return false;
    json request{{"op", "write"}, {"offset", offset}, {"data", wire::toHex(static_cast<const uint8_t*>(data), length)}};
    json reply;
    if (!exchangeTransfer(request, reply, error))
        return false;
    uint32_t taken = 0;
    if (!wire::getU32(reply, "written", taken) || taken > length) {
        setError(error, kErrorIoDevice);
        return false;
    }
    if (written != nullptr)
        *written = taken;
    setError(error, kErrorSuccess);
    return true;
}

} // namespace nsh::device
