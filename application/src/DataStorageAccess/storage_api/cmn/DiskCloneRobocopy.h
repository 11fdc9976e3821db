// File copies of the clone engine: volumes that are copied file by file (data volumes other than
// Windows', exFAT and FAT32 volumes) and the Windows recovery partition go through robocopy, run
// in a job as a child process. Beside each run a follower thread measures how far the target has
// filled, advances the progress count by that much, and turns robocopy's log line about the file
// in hand into the progress message.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "api/StorageTypes.h"
#include "cmn/ProcUtil.h"

namespace DiskCloneUtil {

// robocopy's logs, in the program's working folder: the data copy overwrites its log, the
// recovery copy appends to its own. The follower always reads the data copy's.
constexpr const char* kDataCloningLog = "Qsten2DataCloning.log";
constexpr const char* kRecoveryCloningLog = "Qsten2RecoveryCloning.log";

// robocopy sets bit 3 (8) and up when files could not be copied or the run could not start.
constexpr uint32_t kRobocopyFailureExitCode = 8;

// Shared by a run and its follower; the run owns it and outlives the thread.
struct RobocopyFollowContext {
  std::atomic<uint32_t> result{0};  // ABORTED once the follower saw a cancel
  std::atomic<uint8_t> stop{0};     // robocopy has ended
  std::atomic<uint8_t> ack{0};      // the follower's last act
  std::string sourceRoot;           // "X:\"
  std::string targetRoot;
  volatile StorageApi::sProgress* progress = nullptr;
  uint64_t lastUsed = 0;  // the target's used bytes at the previous round
  uint64_t targetSize = 0;
  // robocopy's job while it runs; the runner closes it, the follower only ends it.
  ProcUtil::sJobSlot job;
};

// Mirrors `sourceRoot` onto `targetRoot`. OK; FAIL when the follower or robocopy could not be
// started or robocopy reported files it could not copy (step code 62 or 63); the follower's
// result after a cancel (ABORTED, step code 64). A failure's explanation goes to `failure` when
// given, else to the progress record's failure text.
StorageApi::eRetCode RobocopyVolume(const std::string& sourceRoot, const std::string& targetRoot, uint64_t targetSize,
                                    volatile StorageApi::sProgress* progress, std::string* failure = nullptr);

// Copies one recovery partition into another through temporary drive letters, removed again once
// robocopy has run. OK; NOT_FOUND when a letter could not be given (nothing is run); FAIL when
// robocopy or the follower could not be started or robocopy reported files it could not copy
// (step code 63 or 62); else the result of the letter removal. A cancel ends robocopy and counts
// as done. Explanations as for RobocopyVolume.
StorageApi::eRetCode RobocopyRecovery(uint32_t sourceDisk, uint32_t sourcePartition, uint32_t targetDisk,
                                      uint32_t targetPartition, uint64_t targetSize,
                                      volatile StorageApi::sProgress* progress, std::string* failure = nullptr);

// The follower thread's body: rounds without a pause until `stop` or a cancel; returns 0.
uint32_t RobocopyLogFollower(RobocopyFollowContext* context);

// The closing line of a `dir` listing gives the free bytes; used = baseline - free. A baseline of 0
// becomes the free bytes. A line that does not parse leaves `usedBytes` at 0.
void ParseUsageLog(const std::string& listing, uint64_t& usedBytes, uint64_t& baseline);

// "1.5 g", "12.0 m" or a plain number of bytes, in bytes; 0.0 for a text without a number.
double ParseSizeText(const std::string& text);

// The line of robocopy's log that tells the file in hand: the log's bytes read as Windows' text
// mode reads them (CR LF is one line end), then the unfinished last line when it shows a
// percentage, else the last complete line.
std::string PickRobocopyLogLine(const std::string& logBytes);

// What the follower shows for a picked line, "1.2m C:\x.bin (10%)"; empty when the line names no
// file. Parse problems are reported on standard output.
std::string RobocopyProgressMessage(const std::string& line);

}  // namespace DiskCloneUtil
