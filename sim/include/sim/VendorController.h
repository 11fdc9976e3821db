// The vendor command set as the maker's USB drives (kind "maker-usb") see it: a journal of every
// SCSI pass-through request the drive received, scripted answers per CDB prefix, and the
// "acceptUnknown" switch.
//
// Scripted answers are looked up by the longest matching CDB prefix (1 to 16 bytes). Several
// answers of one prefix are taken in order, each for its `count` of matching commands (-1: for
// all that follow), so "two failures, then success" is two answers. A command no answer matches
// goes to the controller's stage model (sim/MakerController.h).
//
// The drive keeps the sense of a command that ended in CHECK CONDITION (scripted or not) and hands
// it to the REQUEST SENSE right after it, once; any other command in between forgets it.
//
// "acceptUnknown": a vendor CDB (first byte 06h, FFh, CBh, F3h, 0Dh or 0Eh) that neither the stage
// model nor a scripted answer knows ends GOOD instead of CHECK CONDITION / INVALID COMMAND
// OPERATION CODE: data in are zeros of the transfer length, data out are taken.
//
// Settings in DriveSpec::sections["vendor"], all optional:
//   "acceptUnknown"  bool   default false
//   "answers"        array of objects, each with
//       "prefix"     array of 1 to 16 bytes (required)
//       "data"       array of bytes: GOOD with these data in (cut to the length; a shorter
//                    answer ends the data phase early, and DataTransferLength says so)
//       "sense"      [key, asc, ascq]: CHECK CONDITION with this fixed-format sense
//       "status"     number: this SCSI status byte (08h BUSY), no data
//       "win32Error" number: the request fails with this error
//       "delayMs"    number: the answer comes this much later on the machine's clock; a delay
//                    above the request's TimeOutValue ends it with ERROR_SEM_TIMEOUT once the
//                    time-out has passed
//       "count"      number: for the next N matching commands (default: all of them)
//     an answer with none of data, sense, status and win32Error is GOOD without data (a data-in
//     request moves 0 bytes; data out are taken).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/MakerController.h"
#include "sim/NandSequencer.h"

namespace sim {
class Drive;

namespace vendor {

constexpr size_t kJournalKept = 1024;
// Data-out bytes longer than 4 KiB the journal keeps whole, newest entries first: 4 MiB. An older
// entry keeps only their count (dataOutLength); the newest entry keeps its bytes whatever their
// size, and data out of at most 4 KiB (command blocks) stays whole in every entry. 1024 whole
// 64 KiB writes held 64 MiB, and copying each write into memory the cache had long lost cost the
// simulated drive more than the write itself.
constexpr size_t kJournalDataKept = size_t(4) << 20;

struct JournalEntry {
  std::vector<uint8_t> cdb;  // CdbLength bytes, as sent
  uint8_t dataIn = 0;        // the request's DataIn code
  uint32_t transferLength = 0;
  uint32_t timeout = 0;                         // seconds
  std::vector<uint8_t> dataOut;                 // the data-out bytes whole; empty past kJournalDataKept
  uint32_t dataOutLength = 0;                   // data-out bytes the request carried
  uint8_t status = 0;                           // SCSI status (when the request did not fail)
  std::vector<uint8_t> sense;                   // with CHECK CONDITION
  uint32_t win32Error = 0;                      // the request's failure, 0 when the device answered
  uint32_t transferred = 0;                     // data bytes that moved
  maker::Stage stage = maker::Stage::Firmware;  // the controller's stage as the request ended
  uint8_t mode = 0;  // a 7871 drive's running mode as the request ended (sim/Controller7871.h), else 0
  std::string via;                              // "disk N" or the volume it came through ("E:")
};

struct Answer {
  enum class Kind { Good, Data, CheckCondition, Status, Win32Error };
  Kind kind = Kind::Good;
  std::vector<uint8_t> data;  // Data
  uint8_t senseKey = 0, asc = 0, ascq = 0;
  uint8_t status = 0;       // Status
  uint32_t win32Error = 0;  // Win32Error
  uint64_t delayMs = 0;     // any kind
  int count = -1;           // -1: every matching command from now on

  static Answer good() { return Answer{}; }
  static Answer withData(std::vector<uint8_t> bytes, int count = -1);
  static Answer checkCondition(uint8_t key, uint8_t asc, uint8_t ascq, int count = -1);
  static Answer withStatus(uint8_t status, int count = -1);
  static Answer failure(uint32_t win32Error, int count = -1);
};

// Oldest first; the newest kJournalKept.
std::vector<JournalEntry> journal(Drive& d);
void clearJournal(Drive& d);

// Appends `answer` to the answers of `prefix` (1 to 16 bytes; std::invalid_argument otherwise).
void addAnswer(Drive& d, const std::vector<uint8_t>& prefix, const Answer& answer);
// Forgets every scripted answer (the "vendor" settings' ones too).
void clearAnswers(Drive& d);
void setAcceptUnknown(Drive& d, bool on);

bool isVendorOpcode(uint8_t b0);

}  // namespace vendor
}  // namespace sim
