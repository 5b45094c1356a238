// The device installer's vocabulary as the co-installer sees it: device information sets and
// elements, installation function codes, state changes, property codes, install flags,
// configuration-manager results and the Windows error codes of these calls.
#pragma once

#include <cstdint>

namespace nsh::setup {

using DEVINST = uint32_t;

// The disk setup class.
inline constexpr const wchar_t* kDiskClassGuid = L"{4D36E967-E325-11CE-BFC1-08002BE10318}";

// Device installation functions (DIF_).
inline constexpr uint32_t DIF_SELECTDEVICE = 0x01;
inline constexpr uint32_t DIF_INSTALLDEVICE = 0x02;
inline constexpr uint32_t DIF_ASSIGNRESOURCES = 0x03;
inline constexpr uint32_t DIF_PROPERTIES = 0x04;
inline constexpr uint32_t DIF_REMOVE = 0x05;
inline constexpr uint32_t DIF_FIRSTTIMESETUP = 0x06;
inline constexpr uint32_t DIF_SELECTCLASSDRIVERS = 0x08;
inline constexpr uint32_t DIF_VALIDATECLASSDRIVERS = 0x09;
inline constexpr uint32_t DIF_INSTALLCLASSDRIVERS = 0x0A;
inline constexpr uint32_t DIF_CALCDISKSPACE = 0x0B;
inline constexpr uint32_t DIF_DESTROYPRIVATEDATA = 0x0C;
inline constexpr uint32_t DIF_VALIDATEDRIVER = 0x0D;
inline constexpr uint32_t DIF_DETECT = 0x0F;
inline constexpr uint32_t DIF_INSTALLWIZARD = 0x10;
inline constexpr uint32_t DIF_DESTROYWIZARDDATA = 0x11;
inline constexpr uint32_t DIF_PROPERTYCHANGE = 0x12;
inline constexpr uint32_t DIF_ENABLECLASS = 0x13;
inline constexpr uint32_t DIF_DETECTVERIFY = 0x14;
inline constexpr uint32_t DIF_INSTALLDEVICEFILES = 0x15;
inline constexpr uint32_t DIF_UNREMOVE = 0x16;
inline constexpr uint32_t DIF_SELECTBESTCOMPATDRV = 0x17;
inline constexpr uint32_t DIF_ALLOW_INSTALL = 0x18;
inline constexpr uint32_t DIF_REGISTERDEVICE = 0x19;
inline constexpr uint32_t DIF_NEWDEVICEWIZARD_PRESELECT = 0x1A;
inline constexpr uint32_t DIF_NEWDEVICEWIZARD_SELECT = 0x1B;
inline constexpr uint32_t DIF_NEWDEVICEWIZARD_PREANALYZE = 0x1C;
inline constexpr uint32_t DIF_NEWDEVICEWIZARD_POSTANALYZE = 0x1D;
inline constexpr uint32_t DIF_NEWDEVICEWIZARD_FINISHINSTALL = 0x1E;
inline constexpr uint32_t DIF_INSTALLINTERFACES = 0x20;
inline constexpr uint32_t DIF_DETECTCANCEL = 0x21;
inline constexpr uint32_t DIF_REGISTER_COINSTALLERS = 0x22;
inline constexpr uint32_t DIF_ADDPROPERTYPAGE_ADVANCED = 0x23;
inline constexpr uint32_t DIF_ADDPROPERTYPAGE_BASIC = 0x24;
inline constexpr uint32_t DIF_TROUBLESHOOTER = 0x26;
inline constexpr uint32_t DIF_POWERMESSAGEWAKE = 0x27;
inline constexpr uint32_t DIF_ADDREMOTEPROPERTYPAGE_ADVANCED = 0x28;
inline constexpr uint32_t DIF_UPDATEDRIVER_UI = 0x29;
inline constexpr uint32_t DIF_FINISHINSTALL_ACTION = 0x2A;

// State changes (DICS_) and their scope.
inline constexpr uint32_t DICS_ENABLE = 1;
inline constexpr uint32_t DICS_DISABLE = 2;
inline constexpr uint32_t DICS_PROPCHANGE = 3;
inline constexpr uint32_t DICS_START = 4;
inline constexpr uint32_t DICS_STOP = 5;
inline constexpr uint32_t DICS_FLAG_GLOBAL = 1;
inline constexpr uint32_t DICS_FLAG_CONFIGSPECIFIC = 2;

// Device information set selection (DIGCF_).
inline constexpr uint32_t DIGCF_PRESENT = 0x2;
inline constexpr uint32_t DIGCF_ALLCLASSES = 0x4;

// Device registry properties (SPDRP_) and their configuration-manager forms (CM_DRP_ = SPDRP_ + 1).
inline constexpr uint32_t SPDRP_DEVICEDESC = 0x00;
inline constexpr uint32_t SPDRP_HARDWAREID = 0x01;
inline constexpr uint32_t SPDRP_SERVICE = 0x04;
inline constexpr uint32_t SPDRP_CLASS = 0x07;
inline constexpr uint32_t SPDRP_CLASSGUID = 0x08;
inline constexpr uint32_t SPDRP_MFG = 0x0B;
inline constexpr uint32_t SPDRP_FRIENDLYNAME = 0x0C;
inline constexpr uint32_t SPDRP_PHYSICAL_DEVICE_OBJECT_NAME = 0x0E;
inline constexpr uint32_t SPDRP_UPPERFILTERS = 0x11;
inline constexpr uint32_t SPDRP_LOWERFILTERS = 0x12;
inline constexpr uint32_t CM_DRP_OFFSET = 1;

// Device install parameter flags (DI_).
inline constexpr uint32_t DI_NEEDRESTART = 0x00000080;
inline constexpr uint32_t DI_NEEDREBOOT = 0x00000100;
inline constexpr uint32_t DI_PROPERTIES_CHANGE = 0x00004000;

// Device key selection for the device's own (hardware) key.
inline constexpr uint32_t DIREG_DEV = 1;
inline constexpr uint32_t DIREG_DRV = 2;

// Configuration-manager results (CR_).
inline constexpr uint32_t CR_SUCCESS = 0x00;
inline constexpr uint32_t CR_INVALID_DEVNODE = 0x05;
inline constexpr uint32_t CR_NO_SUCH_DEVNODE = 0x0D;
inline constexpr uint32_t CR_NO_SUCH_VALUE = 0x25;
inline constexpr uint32_t CR_NO_SUCH_DEVINST = CR_NO_SUCH_DEVNODE;
inline constexpr uint32_t CR_BUFFER_SMALL = 0x1A;

// Devnode status bits.
inline constexpr uint32_t DN_STARTED = 0x00000008;
inline constexpr uint32_t DN_HAS_PROBLEM = 0x00000400;
inline constexpr uint32_t DN_DISABLEABLE = 0x00002000;

// Native processor architectures.
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_AMD64 = 9;

// Windows error codes of these calls.
inline constexpr uint32_t NO_ERROR = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERROR_NOT_OWNER = 288;
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr uint32_t ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr uint32_t ERROR_INVALID_CLASS_INSTALLER = 0xE000020D;
inline constexpr uint32_t ERROR_DI_DO_DEFAULT = 0xE000020E;
inline constexpr uint32_t ERROR_NO_ASSOCIATED_CLASS = 0xE0000200;

// One element of a device information set.
struct SP_DEVINFO_DATA {
    uint32_t cbSize = sizeof(SP_DEVINFO_DATA);
    DEVINST DevInst = 0;
    uintptr_t Reserved = 0;
};

// The class install parameters of a DIF_PROPERTYCHANGE.
struct SP_PROPCHANGE_PARAMS {
    uint32_t InstallFunction = DIF_PROPERTYCHANGE;
    uint32_t StateChange = 0;
    uint32_t Scope = 0;
    uint32_t HwProfile = 0;
};

// The device install parameters the co-installer reads and changes.
struct SP_DEVINSTALL_PARAMS {
    uint32_t Flags = 0;
    uint32_t FlagsEx = 0;
};

// What the installer hands to a co-installer: its result so far and whether this call comes after
// the class installer.
struct COINSTALLER_CONTEXT_DATA {
    bool PostProcessing = false;
    uint32_t InstallResult = NO_ERROR;
    void* PrivateData = nullptr;
};

struct DeviceInfoSet;
using HDEVINFO = DeviceInfoSet*;
inline HDEVINFO const INVALID_HANDLE_VALUE = nullptr;

} // namespace nsh::setup
