// The UART register file: the divisor latch behind DLAB, the EFR behind line control 0xBF, and
// the 16C950's indexed control registers reached through the scratch pad as index.
#include "platform/kernel/Uart.h"

namespace nsh::kernel {

namespace {
constexpr uint8_t kAcr = 0, kCsr = 12, kId1 = 8, kId2 = 9, kId3 = 10, kRev = 11;
constexpr uint8_t kAcrIcrReadEnable = 0x40;
} // namespace

Uart::Uart(uint16_t base, bool is16C950) : m_base(base), m_950(is16C950)
{
    m_icr[kId1] = 0x16;
    m_icr[kId2] = 0xC9;
    m_icr[kId3] = 0x50;
    m_icr[kRev] = 0x01;
}

uint8_t Uart::read(uint16_t port)
{
    bool dlab = (m_lcr & 0x80) != 0;
    switch (port - m_base) {
    case 0:
        return dlab ? m_dll : 0;
    case 1:
        return dlab ? m_dlm : m_ier;
    case 2:
        return m_lcr == 0xBF ? m_efr : 0xC1; // IIR: FIFOs enabled, no interrupt
    case 3:
        return m_lcr;
    case 4:
        return m_mcr;
    case 5:
        if (m_950 && (m_icr[kAcr] & kAcrIcrReadEnable) != 0)
            return m_icr[m_spr];
        return 0x60; // LSR: transmitter empty
    case 6:
        return 0;
    default:
        return m_spr;
    }
}

void Uart::write(uint16_t port, uint8_t value)
{
    bool dlab = (m_lcr & 0x80) != 0;
    switch (port - m_base) {
    case 0:
        if (dlab)
            m_dll = value;
        break;
    case 1:
        if (dlab)
            m_dlm = value;
        else
            m_ier = value;
        break;
    case 2:
        if (m_950 && m_lcr == 0xBF)
            m_efr = value;
        else
            m_fcr = value;
        break;
    case 3:
        m_lcr = value;
        break;
    case 4:
        m_mcr = value;
        break;
    case 5:
        // The 16C950 takes writes to the line status register as writes to the indexed register
        // the scratch pad names.
        if (m_950) {
            if (m_spr == kCsr && value == 0)
                ++m_resets;
            else if (m_spr < kId1 || m_spr > kRev)
                m_icr[m_spr] = value;
        }
        break;
    case 7:
        m_spr = value;
        break;
    default:
        break;
    }
}

} // namespace nsh::kernel
