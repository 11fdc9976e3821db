// Where the program keeps its files: the roaming application-data folder of the user.
#pragma once

#include <QString>

// The value of an environment variable, looked up without regard to case as Windows does; empty
// when it is not set.
QString environmentText(const QString& name);

// "AppData" followed by "\Velmora\Velmora SSD Quillstone 2.0", with '/' separators (which the
// file functions take on Windows too). Without "AppData" it lies at the root of the drive.
QString programDataFolder();
