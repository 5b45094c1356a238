// An emulated 16550 or 16C950 UART register file on the kernel model's port bus: what a driver's
// port writes program into it (line control, divisor latch, enhanced and indexed control
// registers) can be read back by a test.
#pragma once

#include <array>
#include <cstdint>

namespace nsh::kernel {

class Uart {
public:
    Uart(uint16_t base, bool is16C950);

    uint16_t base() const { return m_base; }
    bool owns(uint16_t port) const { return port >= m_base && port < m_base + 8; }
    uint8_t read(uint16_t port);
    void write(uint16_t port, uint8_t value);

    // Programmed state.
    uint16_t divisor() const { return static_cast<uint16_t>(m_dll | m_dlm << 8); }
    uint8_t lineControl() const { return m_lcr; }
    uint8_t fifoControl() const { return m_fcr; }
    uint8_t interruptEnable() const { return m_ier; }
    uint8_t modemControl() const { return m_mcr; }
    uint8_t enhancedFeatures() const { return m_efr; }
    // Indexed control registers of the 16C950 (ACR 0, CPR 1, TCR 2, CKS 3, RTL 5, ID1-REV 8-11).
    uint8_t icr(uint8_t index) const { return m_icr[index]; }
    int channelResets() const { return m_resets; }

private:
    uint16_t m_base;
    bool m_950;
    uint8_t m_ier = 0, m_fcr = 0, m_lcr = 0, m_mcr = 0, m_spr = 0, m_dll = 0, m_dlm = 0, m_efr = 0;
    std::array<uint8_t, 256> m_icr{};
    int m_resets = 0;
};

} // namespace nsh::kernel
