/*
 * Writes formatted messages to stdout and, when there is one, to a log file, and passes device
 * requests on while recording or replaying them if asked. One constructor opens a time-stamped
 * file in a folder of its own, the other borrows the caller's; a set `_logPath` tells the two
 * apart. LogDeviceIoControl chooses between the plain call, Record and Replay, and replay wins
 * when both switches are on. Record and Replay build a file name from the record number, a request
 * counter, the control code and the CDB, so a replay must issue the same requests in the same
 * order.
 */
#include "UFWLoger.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "UFWCheck.h"

namespace {

constexpr int kLineBytes = 2048;   // one formatted message, terminator included
// On a 64-bit build this is 56 bytes of structure + 4 + 32 + 4 = 96.
constexpr DWORD kBlockBytes = 96;  // SCSI_PASS_THROUGH_DIRECT, filler, sense area and 4 bytes
// Byte 1 holds the request's result, bytes 2-5 the data length, low byte first; the others stay
// zero.
constexpr int kHeaderBytes = 16;   // of a record file
constexpr int kCompareTries = 5;
constexpr DWORD kCompareRetryMs = 500;

// Formats into a zeroed 2048-byte line; the text is cut to 2047 characters.
void formatLine(char (&line)[kLineBytes], const char* format, va_list args) {
  std::memset(line, 0, sizeof line);
  if (format) std::vsnprintf(line, sizeof line, format, args);
}

void reportOpen(bool opened) {
  std::fputs(opened ? "The file 'data2' was opened\n" : "The file 'data2' was not opened\n", stdout);
}

struct RequestNames {
  char file[512];
  char journal[600];
};

// The record file's name and the journal line of one request.
bool nameRequest(int counter, int number, DWORD code, const SCSI_PASS_THROUGH_DIRECT& spt, RequestNames& names) {
  // A CDB shorter than 16 bytes is padded with zeros, so the name always ends in 32 hex digits.
  // Counter 3, number 1, code 0x4D014 and an INQUIRY for 36 bytes give
  // command_log_1\3_1_315412_120000002400 and 20 more zeros; the journal line puts [DIO] before
  // that and _36 behind it.
  uint8_t cdb[16] = {};
  std::memcpy(cdb, spt.Cdb, spt.CdbLength < 16 ? spt.CdbLength : 16);
  char folder[32];
  std::snprintf(folder, sizeof folder, "command_log_%d", number);
  const int n = std::snprintf(names.file, sizeof names.file,
                              "%s\\%d_%d_%d_%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x", folder,
                              counter, number, static_cast<int>(code), cdb[0], cdb[1], cdb[2], cdb[3], cdb[4], cdb[5],
                              cdb[6], cdb[7], cdb[8], cdb[9], cdb[10], cdb[11], cdb[12], cdb[13], cdb[14], cdb[15]);
  const int j = std::snprintf(names.journal, sizeof names.journal, "[DIO]%s_%d\n", names.file,
                              static_cast<int>(spt.DataTransferLength));
  return n > 0 && j > 0;
}

}  // namespace

UFWLoger::UFWLoger(const char* logDir, int id, bool numberStamp)
    : _logf(nullptr), _level(2), _record(0), _replay(0), _recordNumber(0), _requestCounter(0) {
  _logDir[0] = 0;
  _logPath[0] = 0;
  // Without a folder name there is no log file: the path stays empty and messages go to stdout
  // alone.
  if (!logDir || !*logDir) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, numberStamp ? "%d-%02d-%02d-%02d-%02d-%02d_%d" : "%d-%02d-%02d-%02d-%02d-%02d_%c",
                t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, numberStamp ? id : static_cast<char>(id));
  const int d = std::snprintf(_logDir, sizeof _logDir, "%s/%s", logDir, stamp);
  const int p = std::snprintf(_logPath, sizeof _logPath, "%s/%s.log", _logDir, stamp);
  // snprintf returns the length the full text needs, so a value at or above the array's size means
  // a cut path. Both names are then emptied, or the destructor would expect a file.
  if (!UFW_CHECK(d > 0 && d < static_cast<int>(sizeof _logDir) && p > 0 && p < static_cast<int>(sizeof _logPath))) {
    _logDir[0] = 0;
    _logPath[0] = 0;
    return;
  }
  _mkdir(_logDir);  // an existing folder is fine; a missing parent shows when the file is opened
  if (fopen_s(&_logf, _logPath, "w") != 0) _logf = nullptr;
}

UFWLoger::UFWLoger(FILE* sharedLog)
    : _logf(sharedLog), _level(2), _record(0), _replay(0), _recordNumber(0), _requestCounter(0) {
  _logDir[0] = 0;
  _logPath[0] = 0;
}

UFWLoger::~UFWLoger() {
  // A set path marks a file opened by this object. A shared file has none and is left for its
  // owner to close.
  if (!_logPath[0]) return;
  // A folder or file that could not be created leaves the path set without a file.
  if (UFW_CHECK(_logf != nullptr)) {
    std::fflush(_logf);
    std::fclose(_logf);
    _logf = nullptr;
  }
}

void UFWLoger::Log(int level, const char* format, ...) {
  if (level > _level) return;
  char line[kLineBytes];
  va_list args;
  va_start(args, format);
  formatLine(line, format, args);
  va_end(args);
  if (_logf) {
    // The newline is added only when there is a file, but stdout then gets it too. For a full line
    // of 2047 characters it replaces index 2046 and the terminator stays at 2047; the empty line
    // is tested first, as `line[n - 1]` would lie outside the array.
    size_t n = std::strlen(line);
    if (n == 0 || line[n - 1] != '\n') {
      // A full line gives its last character to the newline.
      if (n == sizeof line - 1) --n;
      line[n] = '\n';
      line[n + 1] = 0;
    }
    std::fputs(line, _logf);
  }
  std::fputs(line, stdout);
  if (_logf) std::fflush(_logf);
}

void UFWLoger::LogBuffer(const unsigned char* buffer, int length, bool header) {
  if (header) {
    Log(1, "-------------------------%d--------------------------\n", length);
    Log(1, "----- 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n");
    Log(1, "-----------------------------------------------------\n");
  }
  char line[128] = {};
  size_t used = 0;
  for (int i = 0; buffer && i < length; ++i) {
    // The row number followed by a literal 0 is the byte offset: i = 32 prints 00020. A row takes
    // 6 + 16 x 3 = 54 of the 128 characters.
    if (i % 16 == 0) used = std::snprintf(line, sizeof line, "%04X0 ", i / 16);
    used += std::snprintf(line + used, sizeof line - used, "%02X ", buffer[i]);
    if (i % 16 == 15) {
      Log(1, "%s\n", line);
      line[0] = 0;
      used = 0;
    }
  }
  Log(1, "%s\n", line);
  if (header) Log(1, "----------------------------------------------------\n");
}

void UFWLoger::DumpBuffer(FILE* file, const unsigned char* buffer, int length) {
  if (!file) return;
  std::fprintf(file, "-------------------------%d--------------------------\n", length);
  std::fputs("----- 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n", file);
  std::fputs("-----------------------------------------------------\n", file);
  int i = 0;
  for (; buffer && i < length; ++i) {
    if (i % 16 == 0) std::fprintf(file, "%04X0 ", i / 16);
    std::fprintf(file, "%02X ", buffer[i]);
    if (i % 16 == 15) std::fputs("\n", file);
  }
  std::fputs("\n", file);
  std::fputs("----------------------------------------------------\n", file);
}

void UFWLoger::SLog(const char* format, ...) {
  char line[kLineBytes];
  va_list args;
  va_start(args, format);
  formatLine(line, format, args);
  va_end(args);
  std::fputs(line, stdout);
}

// Closes whichever file is in use, a shared one too, so its other users must be done with it. The
// emptied path keeps the destructor from looking for the file again.
void UFWLoger::CloseLog() {
  if (_logf) {
    std::fclose(_logf);
  } else if (_logPath[0]) {
    UFW_FAIL("_logf != nullptr");
  }
  _logf = nullptr;
  _logPath[0] = 0;
}

void UFWLoger::FlushLog() {
  if (_logf) std::fflush(_logf);
}

void UFWLoger::SetRecord(int on) {
  _record = on;
  // Record files are found by their counter, so recording and replay both have to start from 0.
  _requestCounter = 0;
}

void UFWLoger::SetReplay(int on) {
  _replay = on;
  _requestCounter = 0;
}

BOOL UFWLoger::LogDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                  LPDWORD returned) {
  // A request without a full 96-byte block goes straight to the device, in replay mode as well.
  if ((!_record && !_replay) || !UFW_CHECK(in && inSize >= kBlockBytes))
    return DeviceIoControl(device, code, in, inSize, out, outSize, returned, nullptr);
  BOOL result = FALSE;
  if (_replay) {
    const int failure = Replay(code, in, inSize, out, outSize, returned, result);
    if (failure) {
      SetLastError(failure == kRecordFileFailed ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_DATA);
      return FALSE;
    }
    return result;
  }
  // The request has already been carried out here, so a record that could not be written does not
  // change what the caller gets.
  Record(device, code, in, inSize, out, outSize, returned, result);
  return result;
}

int UFWLoger::Record(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     BOOL& result) {
  result = DeviceIoControl(device, code, in, inSize, out, outSize, returned, nullptr);
  // The caller judges the request by its own result and last error; the record's file calls must
  // not change them.
  const DWORD lastError = GetLastError();
  // The output block is preferred, as it carries the status and sense data the request came back
  // with.
  const auto* block = static_cast<const uint8_t*>(out && outSize >= kBlockBytes ? out : in);
  SCSI_PASS_THROUGH_DIRECT spt;
  std::memcpy(&spt, block, sizeof spt);
  RequestNames names;
  int failure = 0;
  char folder[32];
  std::snprintf(folder, sizeof folder, "command_log_%d", _recordNumber);
  _mkdir(folder);  // an existing folder is fine
  nameRequest(_requestCounter, _recordNumber, code, spt, names);
  FILE* record = nullptr;
  FILE* journal = nullptr;
  fopen_s(&record, names.file, "wb+");
  reportOpen(record != nullptr);
  char journalPath[48];
  std::snprintf(journalPath, sizeof journalPath, "%s\\write.txt", folder);
  fopen_s(&journal, journalPath, "a+");
  reportOpen(journal != nullptr);
  if (!UFW_CHECK(record && journal)) {
    failure = kRecordFileFailed;
  } else {
    const uint32_t n = spt.DataTransferLength;
    // Header, data, block: with 512 data bytes the file has 16 + 512 + 96 = 624 bytes, the data at
    // 16 and the block at 528. Replay relies on this layout.
    std::vector<uint8_t> bytes(kHeaderBytes + n + kBlockBytes, 0);
    bytes[1] = static_cast<uint8_t>(result);
    for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<uint8_t>(n >> (8 * i));
    if (n && spt.DataBuffer) std::memcpy(bytes.data() + kHeaderBytes, spt.DataBuffer, n);
    std::memcpy(bytes.data() + kHeaderBytes + n, block, kBlockBytes);
    std::fputs(names.journal, journal);
    std::fwrite(bytes.data(), 1, bytes.size(), record);
    ++_requestCounter;
  }
  if (record) std::fclose(record);
  if (journal) std::fclose(journal);
  SetLastError(lastError);
  return failure;
}

int UFWLoger::Replay(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned, BOOL& result) {
  SCSI_PASS_THROUGH_DIRECT spt;
  std::memcpy(&spt, in, sizeof spt);
  const uint32_t n = spt.DataTransferLength;
  RequestNames names;
  nameRequest(_requestCounter, _recordNumber, code, spt, names);
  FILE* record = nullptr;
  fopen_s(&record, names.file, "rb");
  if (!record) {
    reportOpen(false);
    UFW_FAIL("record file opened");
    return kRecordFileFailed;
  }
  std::fseek(record, 0, SEEK_END);
  const long size = std::ftell(record);
  std::fseek(record, 0, SEEK_SET);
  if (!UFW_CHECK(size == static_cast<long>(kBlockBytes + n + kHeaderBytes))) {
    std::fclose(record);
    return kRecordSizeMismatch;
  }
  char comparePath[48];
  std::snprintf(comparePath, sizeof comparePath, "command_log_%d\\compare.txt", _recordNumber);
  FILE* compare = nullptr;
  // The first try does not wait; the four after it do, 4 x 500 ms = 2 s at most.
  for (int attempt = 0; attempt < kCompareTries && !compare; ++attempt) {
    if (attempt) Sleep(kCompareRetryMs);
    fopen_s(&compare, comparePath, "a+");
  }
  if (!compare) {
    std::fclose(record);
    return kRecordFileFailed;
  }
  // The line has the same form as in write.txt, so the two lists can be compared line by line.
  std::fputs(names.journal, compare);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), record);
  std::fclose(record);
  std::fclose(compare);
  const uint32_t recorded = bytes[2] | bytes[3] << 8 | bytes[4] << 16 | static_cast<uint32_t>(bytes[5]) << 24;
  if (!UFW_CHECK(got == bytes.size() && recorded == n)) return kRecordLengthMismatch;
  // The caller's buffers are first written here, after the checks on the record have passed.
  if (n && spt.DataBuffer) std::memcpy(spt.DataBuffer, bytes.data() + kHeaderBytes, n);
  // The recorded block carries the data pointer of its own time; the caller's stays.
  auto* target = static_cast<uint8_t*>(out && outSize >= kBlockBytes ? out : in);
  std::memcpy(target, bytes.data() + kHeaderBytes + n, kBlockBytes);
  std::memcpy(target + offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer), &spt.DataBuffer, sizeof spt.DataBuffer);
  if (returned) *returned = kBlockBytes;
  ++_requestCounter;
  result = bytes[1];
  if (!result) SetLastError(ERROR_IO_DEVICE);  // the recorded call failed; its error was not kept
  return 0;
}
