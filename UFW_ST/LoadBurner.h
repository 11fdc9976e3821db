// The burner choice of the USB firmware update: the burner file for the flash maker, handed to
// the update's ISP writer, which loads it into the drive.
#pragma once

#include <functional>

class USBSCSICmd_ST;

// Loads the named burner file into the drive: 0 when it was loaded, else a non-zero code.
using BurnerLoader = std::function<int(const char* fileName)>;

// The file by the maker byte of the command object's flash record: "B7871_Hynix.bin",
// "B7871_Micron.bin" (Micron and Intel) or "B7871_TSB.bin", relative to the current folder. 1
// when there is no such file (or no file for the maker), else the loader's answer.
int LoadBurner(USBSCSICmd_ST* command, const BurnerLoader& loader);
