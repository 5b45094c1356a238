// TELMUDRV's debug UART set-up: a 16550-compatible COM port or a 16C950 at any port, configured
// for 8N1 at the given baud rate. The driver writes no data to it.
#include "remotecommsdriver/source/sys/TelmuDriver.h"

// Programs a UART through port I/O and records its state in a TelmuUart. UartInitialize checks
// that the rate can be reached, resets the registers and calls telmu_uart_set_baud, which takes
// its 950 settings from telmu_uart_divisor. Enabled has to be set before the rate is programmed,
// and Acr must mirror the chip's register because telmu_uart_read_icr builds on it. The finished
// state is then copied into this global.
TelmuUart g_telmuUart;

namespace {

// kDll and kDlm reuse offsets 0 and 1, and answer there only while bit 7 of LCR is set.
constexpr UCHAR kLcr = 3, kMcr = 4, kIcr = 5, kSpr = 7, kFcr = 2, kIer = 1, kDll = 0, kDlm = 1;
// These are indexes to pass through writeIcr or telmu_uart_read_icr, not offsets from Base.
constexpr UCHAR kAcr = 0, kCpr = 1, kTcr = 2, kCks = 3, kRtl = 5, kId1 = 8, kId2 = 9, kId3 = 10, kRev = 11, kCsr = 12;

void out(TelmuUart* uart, UCHAR offset, UCHAR value)
{
    WRITE_PORT_UCHAR(reinterpret_cast<UCHAR*>(uart->Base + offset), value);
}

UCHAR in(TelmuUart* uart, UCHAR offset) { return READ_PORT_UCHAR(reinterpret_cast<UCHAR*>(uart->Base + offset)); }

void writeIcr(TelmuUart* uart, UCHAR index, UCHAR value)
{
    // The index must be in SPR first, as it selects the register that the ICR write reaches.
    out(uart, kSpr, index);
    out(uart, kIcr, value);
}

bool isStandardPort(ULONG port) { return port == 0x2E8 || port == 0x2F8 || port == 0x3E8 || port == 0x3F8; }

} // namespace

bool telmu_uart_divisor(ULONG baud, ULONG xtal, ULONG* samples, ULONG* divisor, ULONG* prescaler)
{
    if (baud == 0)
        return false;
    bool any = false;
    ULONGLONG bestError = 0;
    for (ULONG sc = 4; sc <= 16; ++sc) {
        for (ULONG cpr = 8; cpr <= 254; ++cpr) {
            // The prescaler counts in eighths, so cpr 8 divides by one. For xtal 1843200 and
            // 115200 baud, sc 16 and cpr 8 give 14745600 / 128 = 115200, hence divisor 1 and no
            // error.
            ULONGLONG clock = static_cast<ULONGLONG>(xtal) * 8 / (sc * cpr);
            ULONGLONG div;
            if (18ull * baud >= 10ull * clock) {
                div = 1;
            } else {
                div = (clock + baud / 2) / baud;
                if (div == 1)
                    div = 2;
            }
            if (div == 0 || div > 0xFFFF)
                continue;
            ULONGLONG rate = clock / div;
            ULONGLONG error = rate > baud ? rate - baud : baud - rate;
            // On a tie the later candidate wins, which favours more samples per bit.
            if (!any || error <= bestError) {
                any = true;
                bestError = error;
                *samples = sc;
                *divisor = static_cast<ULONG>(div);
                *prescaler = cpr;
            }
        }
    }
    // The integer division lets errors just under 3% pass: at 9600 baud 287 is accepted (2) and
    // 288 is not (3).
    return any && bestError * 100 / baud <= 2;
}

UCHAR telmu_uart_read_icr(TelmuUart* uart, UCHAR index)
{
    out(uart, kSpr, kAcr);
    // Bit 6 of ACR turns reads at the ICR offset into indexed reads. It is cleared again below, so
    // that offset 5 returns to its normal meaning.
    out(uart, kIcr, static_cast<UCHAR>(uart->Acr | 0x40));
    out(uart, kSpr, index);
    UCHAR value = in(uart, kIcr);
    out(uart, kSpr, kAcr);
    out(uart, kIcr, static_cast<UCHAR>(uart->Acr & ~0x40));
    return value;
}

bool telmu_uart_set_baud(TelmuUart* uart, ULONG baud)
{
    if (!uart->Enabled || baud == 0)
        return false;
    UCHAR lcr = in(uart, kLcr);
    if (!uart->Is950) {
        // 9600 baud gives 12. Rates above 115200 give 0 and are refused.
        ULONG divisor = 115200 / baud;
        if (divisor == 0 || divisor > 0xFFFF)
            return false;
        out(uart, kLcr, static_cast<UCHAR>(lcr | 0x80));
        out(uart, kDll, static_cast<UCHAR>(divisor));
        out(uart, kDlm, static_cast<UCHAR>(divisor >> 8));
        out(uart, kLcr, lcr);
        return true;
    }
    ULONG samples = 0, divisor = 0, prescaler = 0;
    if (!telmu_uart_divisor(baud, uart->Xtal, &samples, &divisor, &prescaler))
        return false;
    DbgPrint("Configuer UART :Baudrate:%d (SC:%d DIV:%d CPR:%02X) Flow Control:%s\n", static_cast<int>(baud), static_cast<int>(samples),
             static_cast<int>(divisor), prescaler, uart->FlowControl ? "Enabled" : "Disabled");
    out(uart, kLcr, 0xBF);
    out(uart, kFcr, uart->FlowControl ? 0x90 : 0x10);
    // LCR must leave 0xBF before the indexed writes, because that value remaps the register
    // offsets.
    out(uart, kLcr, lcr);
    // Sixteen samples are encoded as 0; 4 to 15 are written as they are.
    writeIcr(uart, kTcr, static_cast<UCHAR>(samples < 16 ? samples : 0));
    out(uart, kLcr, static_cast<UCHAR>(lcr | 0x80));
    out(uart, kDll, static_cast<UCHAR>(divisor));
    out(uart, kDlm, static_cast<UCHAR>(divisor >> 8));
    out(uart, kLcr, lcr);
    writeIcr(uart, kCpr, static_cast<UCHAR>(prescaler));
    // Bit 7 of MCR switches the prescaler in, which the computed divisor relies on. The other
    // modem-control bits are kept.
    out(uart, kMcr, static_cast<UCHAR>(in(uart, kMcr) | 0x80));
    DbgPrint("Baud configuration completed\n");
    return true;
}

bool UartInitialize(TelmuUart* uart, ULONG port, ULONG xtal, ULONG baud)
{
    uart->Enabled = 0;
    // Without a baud rate, or without divisors that reach it, the port is left alone: a divisor
    // of zero would stop the UART (and dividing by a zero rate would stop the system).
    bool standard = isStandardPort(port);
    ULONG samples = 0, divisor = 0, prescaler = 0;
    bool reachable = baud != 0 && (standard ? 115200 / baud != 0 : telmu_uart_divisor(baud, xtal, &samples, &divisor, &prescaler));
    if (port == 0 || !reachable) {
        DbgPrint("UartInitialize() - %d\n", 0);
        return true;
    }
    uart->Base = port;
    out(uart, kSpr, 0x0C);
    (void)in(uart, kSpr);
    uart->Is950 = standard ? 0 : 1;
    // Set before telmu_uart_set_baud, which refuses a disabled port.
    uart->Enabled = 1;
    uart->FlowControl = 0;
    uart->Acr = 0;
    uart->Xtal = xtal;
    out(uart, kLcr, 0);
    if (uart->Is950) {
        writeIcr(uart, kCks, 0);
        writeIcr(uart, kCsr, 0);
        writeIcr(uart, kCsr, 0);
        out(uart, kLcr, 0xBF);
        out(uart, kFcr, uart->FlowControl ? 0x90 : 0x10);
    } else {
        out(uart, kIer, 0);
    }
    out(uart, kLcr, 0x03);
    out(uart, kFcr, uart->Is950 ? 0x07 : 0x03);
    telmu_uart_set_baud(uart, baud);
    if (uart->Is950) {
        UCHAR id1 = telmu_uart_read_icr(uart, kId1);
        UCHAR id2 = telmu_uart_read_icr(uart, kId2);
        UCHAR id3 = telmu_uart_read_icr(uart, kId3);
        UCHAR rev = telmu_uart_read_icr(uart, kRev);
        DbgPrint("UART ID: %02X %02X %02X %02X\n", id1, id2, id3, rev);
        writeIcr(uart, kRtl, 1);
        writeIcr(uart, kAcr, 0x20);
        // Keeps the copy equal to the chip; otherwise the next indexed read would write back the
        // old ACR.
        uart->Acr = 0x20;
        out(uart, kIer, 0x01);
    }
    g_telmuUart = *uart;
    DbgPrint("UartInitialize() - %d\n", uart->Enabled);
    return true;
}
