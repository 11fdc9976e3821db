// The one header through which the program reaches the Windows API.
// On Windows it is the real SDK; elsewhere it is our own stand-in layer, which declares the
// names, structures and constants the program uses with their 64-bit Windows meaning and layout,
// backed by the simulated machine.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>
#include <nvme.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>
#include <setupapi.h>
#include <devpkey.h>
#include <devguid.h>
#include <pciprop.h>
#include <shobjidl.h>
#include <shlobj.h>
#include <propsys.h>
#include <direct.h>
#include <stdio.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <taskschd.h>
#include <wininet.h>
#include <wintrust.h>
#include <softpub.h>
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>
#include <hidsdi.h>
#include <hidpi.h>
#include <bcrypt.h>
#include <cfgmgr32.h>
#include <usbioctl.h>
#include <dbt.h>
#else
#include "platform/win/basetypes.h"
#include "platform/win/errors.h"
#include "platform/win/ioctl.h"
#include "platform/win/scsi.h"
#include "platform/win/kernel32.h"
#include "platform/win/registry.h"
#include "platform/win/nvme.h"
#include "platform/win/com.h"
#include "platform/win/module.h"
#include "platform/win/setupapi.h"
#include "platform/win/wbem.h"
#include "platform/win/fileinfo.h"
#include "platform/win/volume.h"
#include "platform/win/widefile.h"
#include "platform/win/shell.h"
#include "platform/win/shlwapi.h"
#include "platform/win/shlobj.h"
#include "platform/win/power.h"
#include "platform/win/crt.h"
#include "platform/win/text.h"
#include "platform/win/profile.h"
#include "platform/win/process.h"
#include "platform/win/taskschd.h"
#include "platform/win/service.h"
#include "platform/win/internet.h"
#include "platform/win/wintrust.h"
#include "platform/win/vss.h"
#include "platform/win/sysinfo.h"
#include "platform/win/thread.h"
#include "platform/win/security.h"
#include "platform/win/window.h"
#include "platform/win/exceptions.h"
#include "platform/win/crashkit.h"
#include "platform/win/sync.h"
#include "platform/win/hid.h"
#include "platform/win/bcrypt.h"
#include "platform/win/usb.h"
#endif
