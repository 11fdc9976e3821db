// The process-wide list of the drive models the maker supports, each with its support level
// (the feature bit mask a matching drive gets), filled from the firmware catalogue and kept
// between runs in the cache file "Qsten2SDL" of the install folder.
//
// The file is a sequence of records, each ended by one "?" byte: the text model, "-", level in
// decimal, every character stored as its Latin-1 code minus kSupportedDeviceShift (mod 256).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

struct SupportedDevice {
  QString model;   // searched for inside a drive's model number
  uint32_t level;  // feature bit mask
};

// The shift of the cache file's bytes: every printable ASCII code stays within the signed 8-bit
// range after it, and none of them becomes the terminator (only 0xBF would).
constexpr uint8_t kSupportedDeviceShift = 0x80;
// A larger cache file is not read: a catalogue of drive models is a few kilobytes.
constexpr qint64 kSupportedDevicesMaxFileBytes = 1 << 20;

// A copy of the list, in insertion order.
QList<SupportedDevice> supportedDevices();
// Appends one entry per name: level 253 for a name containing "QRZ" or "KLU", else 255.
void setSupportedDevices(const QStringList& models);
// Finds the install folder through the uninstall entry, then reads the cache file when the list
// is empty, or writes the list to it when it is not.
void initSupportedDevices();
// Empties the list and reads "<folder>\Qsten2SDL" (the working folder for an empty folder).
void loadSupportedDevices(const QString& folder);
// Writes the list to "<folder>\Qsten2SDL"; an empty list leaves the file as it is.
void saveSupportedDevices(const QString& folder);
// One record's bytes (without the terminator). False, with a logged reason, for a record that
// does not decode: no "-", a level that is not a decimal number, a character outside printable
// ASCII, an empty model.
bool parseSupportedDevice(const QByteArray& record, SupportedDevice* device);
// The install folder named by the product's uninstall entry, or empty.
QString installFolder();
// Empties the list (tests).
void clearSupportedDevices();
