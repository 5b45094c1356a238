// An open device of the simulated machine: a disk, a volume, a HID interface or a drive letter's
// volume, opened by path. Control calls carry the control code and the byte buffers as they are
// and return the bytes the device wrote and a Windows error code.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace nsh::device {

class DeviceHandle {
public:
    // What a control request's buffers carry. A secret's (a password, a token, a password block)
    // go marked as such to the machine, which keeps no recent copy of them either, and every copy
    // made of them here is wiped once the answer is in the caller's buffer.
    enum class Carrying { Plain, Secret };

    DeviceHandle();
    ~DeviceHandle();
    DeviceHandle(DeviceHandle&&) noexcept;
    DeviceHandle& operator=(DeviceHandle&&) noexcept;

    // Opens an existing device: an interface path ("\\?\USBSTOR#DISK&...#{GUID}", matched without
    // regard to case), a drive letter's volume ("\\.\E:"), a disk by number ("\\.\PhysicalDrive1")
    // or a volume name ("\\?\Volume{GUID}"). Disks and volumes opened for reading or writing need
    // the system account or administrator rights; others get a handle for queries only. The
    // handle is invalid on failure and error (when given) receives the Windows error code.
    static DeviceHandle open(std::wstring_view path, uint32_t access, uint32_t share, uint32_t* error = nullptr);

    // Opens PATH together with the handle's first request: the open goes to the machine with that
    // request, in one exchange, and the machine refuses the request when it refuses the open. The
    // handle is valid at once (invalid only when no machine answers); the first request fails
    // with the open's error when the open was refused, and so do the later ones (invalid handle).
    // For a handle that makes its requests right after opening.
    static DeviceHandle openWithFirstRequest(std::wstring_view path, uint32_t access, uint32_t share,
                                             uint32_t* error = nullptr);

    // Opens PATH, makes one control request and closes the handle again: what open, control and
    // close one after another give, in one exchange with the machine (the three requests go
    // together; the machine refuses the request of an open it refused). ERROR receives the open's
    // error when the open failed, else the request's.
    static bool controlOnce(std::wstring_view path, uint32_t access, uint32_t share, uint32_t code, const void* in,
                            uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned = nullptr,
                            uint32_t* error = nullptr, Carrying carrying = Carrying::Plain);

    bool isValid() const { return m_state != nullptr; }
    void close();

    // One control request. The input buffer's bytes go to the device as they are; the device's
    // answer fills the output buffer up to outSize and returned (when given) receives its length.
    // False on failure, with the Windows error code in error. Pass-through requests in the direct
    // form carry their data buffer by pointer; it is filled or sent here, as the driver would.
    bool control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                 uint32_t* returned = nullptr, uint32_t* error = nullptr, Carrying carrying = Carrying::Plain) const;
    // The handle's last control request: the close goes with it, in one exchange, and the handle
    // is closed when this returns (on the machine too), whatever the request's outcome.
    bool controlAndClose(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                         uint32_t* returned = nullptr, uint32_t* error = nullptr, Carrying carrying = Carrying::Plain);

    // Reads length bytes at a byte offset of the device (a disk: any offset, also beyond its end,
    // as the drive answers it); read receives the bytes that came, which may be fewer. False on
    // failure, with the Windows error code.
    bool read(uint64_t offset, void* buffer, uint32_t length, uint32_t* read = nullptr, uint32_t* error = nullptr) const;
    // Writes the bytes at a byte offset; written receives how many the device took.
    bool write(uint64_t offset, const void* data, uint32_t length, uint32_t* written = nullptr, uint32_t* error = nullptr) const;

private:
    bool request(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned,
                 uint32_t* error, bool closing, Carrying carrying) const;
    // The halves a read and a write share: the handle and the buffer checked before a request is
    // made, and the request's exchange, with the reply handed back when the machine carried it out.
    bool canTransfer(const void* buffer, uint32_t length, uint32_t* error) const;
    bool exchangeTransfer(const nlohmann::json& request, nlohmann::json& reply, uint32_t* error) const;

    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace nsh::device
