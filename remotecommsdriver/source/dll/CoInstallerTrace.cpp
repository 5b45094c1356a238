// The co-installer's trace lines to the debugger output, its error texts and the names of the
// installation functions; the process-wide state and the names derived from the architecture.
#include "remotecommsdriver/source/dll/CoInstaller.h"

#include "platform/text/Utf8.h"

#include <cstdarg>
#include <cstdio>

namespace telmucin {

using namespace nsh::setup;

// Built on first use, so tmcin_print and the name helpers can call in before DllMain has filled
// the fields in. Every caller gets the same object and may write to it in place.
CoInstallerState& state()
{
    static CoInstallerState s;
    return s;
}

// DllMain stores the result in state().suffix, from which the service name and the file names in
// TELMU_DriverDelete are built. A processor that is neither of the two named counts as x32.
std::wstring tmcin_architecture()
{
    switch (GetNativeProcessorArchitecture()) {
    case PROCESSOR_ARCHITECTURE_AMD64:
        return L"x64";
    case PROCESSOR_ARCHITECTURE_IA64:
        return L"i64";
    default:
        return L"x32";
    }
}

// Computed anew on each call, so it follows the current suffix: x64 gives TELMUDRV_x64.
std::wstring serviceName() { return L"TELMUDRV_" + state().suffix; }

std::wstring serviceKeyPath() { return L"System\\CurrentControlSet\\Services\\" + serviceName(); }

void tmcin_load_routines() {}

// There is no file-system redirection for a 32-bit library here; the switch keeps the calls'
// places so that the order of the steps stays visible.
void tmcin_redirection(bool) {}

std::string narrow(const std::wstring& text) { return nsh::text::toUtf8(text); }

std::wstring tmcin_upper(std::wstring text)
{
    // Only a to z move, for example d (0x64) to 0x64 - 0x61 + 0x41 = 0x44, D. Other letters stay
    // as they are, whatever the locale.
    for (auto& c : text)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

bool tmcin_equal_no_case(const std::wstring& a, const std::wstring& b) { return tmcin_upper(a) == tmcin_upper(b); }

std::wstring tmcin_node_text(DEVINST node, uint32_t property, size_t bytes)
{
    nsh::registry::Value value;
    // The configuration manager numbers the same properties from another base than the SPDRP_
    // codes; CM_DRP_OFFSET bridges the two.
    if (CM_Get_DevNode_Registry_PropertyW(node, property + CM_DRP_OFFSET, value, bytes) != CR_SUCCESS)
        return {};
    if (const auto* s = value.asString())
        return *s;
    // An empty list falls through to the empty text, since front() needs at least one entry.
    if (const auto* m = value.asMultiString(); m && !m->empty())
        return m->front();
    return {};
}

std::string tagText(uint32_t tag)
{
    std::string text;
    for (int i = 0; i < 3; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

void tmcin_print(uint32_t level, const char* format, ...)
{
    // One common bit is enough to pass. The caller has evaluated its arguments by now, so a masked
    // line still costs its narrow() and tmcin_error_text() calls.
    if (!(level & state().traceMask))
        return;
    // One line of at most 512 characters, always terminated; longer lines are cut.
    char line[512];
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Negative means a formatting failure, with nothing usable in the buffer; a cut line returns
    // its full length and is still written.
    if (written < 0)
        return;
    // The cut can fall inside a UTF-8 sequence, so the conversion has to accept a broken tail.
    OutputDebugStringW(nsh::text::fromUtf8Lenient(line));
}

std::string tmcin_error_text(uint32_t error)
{
    std::string text = narrow(systemMessageText(error));
    // System messages end in a line break, which would split the trace line; only the first line
    // is kept.
    size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos)
        text.resize(end);
    // The leading space lets callers write the number and the text as %u%s without a separator.
    return " " + text;
}

const char* tmcin_dif_name(uint32_t installFunction)
{
    struct Name {
        uint32_t code;
        const char* name;
    };
    static const Name kNames[] = {
        {DIF_SELECTDEVICE, "DIF_SELECTDEVICE"},
        {DIF_INSTALLDEVICE, "DIF_INSTALLDEVICE"},
        {DIF_ASSIGNRESOURCES, "DIF_ASSIGNRESOURCES"},
        {DIF_PROPERTIES, "DIF_PROPERTIES"},
        {DIF_REMOVE, "DIF_REMOVE"},
        {DIF_FIRSTTIMESETUP, "DIF_FIRSTTIMESETUP"},
        {DIF_SELECTCLASSDRIVERS, "DIF_SELECTCLASSDRIVERS"},
        {DIF_VALIDATECLASSDRIVERS, "DIF_VALIDATECLASSDRIVERS"},
        {DIF_INSTALLCLASSDRIVERS, "DIF_INSTALLCLASSDRIVERS"},
        {DIF_CALCDISKSPACE, "DIF_CALCDISKSPACE"},
        {DIF_DESTROYPRIVATEDATA, "DIF_DESTROYPRIVATEDATA"},
        {DIF_VALIDATEDRIVER, "DIF_VALIDATEDRIVER"},
        {DIF_DETECT, "DIF_DETECT"},
        {DIF_INSTALLWIZARD, "DIF_INSTALLWIZARD"},
        {DIF_DESTROYWIZARDDATA, "DIF_DESTROYWIZARDDATA"},
        {DIF_PROPERTYCHANGE, "DIF_PROPERTYCHANGE"},
        {DIF_ENABLECLASS, "DIF_ENABLECLASS"},
        {DIF_DETECTVERIFY, "DIF_DETECTVERIFY"},
        {DIF_INSTALLDEVICEFILES, "DIF_INSTALLDEVICEFILES"},
        {DIF_UNREMOVE, "DIF_UNREMOVE"},
        {DIF_SELECTBESTCOMPATDRV, "DIF_SELECTBESTCOMPATDRV"},
        {DIF_ALLOW_INSTALL, "DIF_ALLOW_INSTALL"},
        {DIF_REGISTERDEVICE, "DIF_REGISTERDEVICE"},
        {DIF_NEWDEVICEWIZARD_PRESELECT, "DIF_NEWDEVICEWIZARD_PRESELECT"},
        {DIF_NEWDEVICEWIZARD_SELECT, "DIF_NEWDEVICEWIZARD_SELECT"},
        {DIF_NEWDEVICEWIZARD_PREANALYZE, "DIF_NEWDEVICEWIZARD_PREANALYZE"},
        {DIF_NEWDEVICEWIZARD_POSTANALYZE, "DIF_NEWDEVICEWIZARD_POSTANALYZE"},
        {DIF_NEWDEVICEWIZARD_FINISHINSTALL, "DIF_NEWDEVICEWIZARD_FINISHINSTALL"},
        {DIF_INSTALLINTERFACES, "DIF_INSTALLINTERFACES"},
        {DIF_DETECTCANCEL, "DIF_DETECTCANCEL"},
        {DIF_REGISTER_COINSTALLERS, "DIF_REGISTER_COINSTALLERS"},
        {DIF_ADDPROPERTYPAGE_ADVANCED, "DIF_ADDPROPERTYPAGE_ADVANCED"},
        {DIF_ADDPROPERTYPAGE_BASIC, "DIF_ADDPROPERTYPAGE_BASIC"},
        {DIF_TROUBLESHOOTER, "DIF_TROUBLESHOOTER"},
        {DIF_POWERMESSAGEWAKE, "DIF_POWERMESSAGEWAKE"},
        {DIF_ADDREMOTEPROPERTYPAGE_ADVANCED, "DIF_ADDREMOTEPROPERTYPAGE_ADVANCED"},
        {DIF_UPDATEDRIVER_UI, "DIF_UPDATEDRIVER_UI"},
        {DIF_FINISHINSTALL_ACTION, "DIF_FINISHINSTALL_ACTION"},
    };
    // The result points to a literal and is never null, so TELMU_CoInstall can hold it for its
    // whole run and pass it to %s unchecked.
    for (const auto& n : kNames)
        if (n.code == installFunction)
            return n.name;
    return "DIF_UNKNOWN";
}

} // namespace telmucin
