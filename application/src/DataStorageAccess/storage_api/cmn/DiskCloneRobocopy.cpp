#include "cmn/DiskCloneRobocopy.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "cmn/DiskCloneLetters.h"
#include "cmn/DiskCloneProgress.h"
#include "cmn/DiskCloneUtil.h"

namespace DiskCloneUtil {

namespace {

// Mirror in backup mode with every attribute, links as links, one wait of a second between at
// most two retries, and never the volume's own System Volume Information.
constexpr const char* kDataOptions =
    "/W:1 /R:2 /NDL /NJH /ETA /NC /B /MIR /COPYALL /DCOPY:DAT /SL /SJ /MT:16 /XD System*Volume*Information";
constexpr const char* kRecoveryFormat =
    "robocopy %c:\\ %c:\\ /E /W:0 /R:0 /NDL /NJH /NP /NC /COPYALL /DCOPY:DAT /MT:8 /XD System*Volume*Information %s";
constexpr size_t kCommandBuffer = 1024;
// Pause between attempts to end a robocopy whose job is not made yet when the cancel comes.
constexpr DWORD kTerminateRetryMs = 10;

// The caller that passed a place for it gets the explanation; a direct caller finds it in the
// record.
void explain(volatile StorageApi::sProgress* progress, std::string* failure, const std::string& text) {
  if (failure)
    *failure = text;
  else if (auto* p = WritableProgress(progress))
    p->setFailureText(text);
}

std::string exitCodeFailure(DWORD exitCode, const char* log) {
  return "robocopy could not copy every file (exit code " + std::to_string(exitCode) + "), see " + log;
}

// Windows' text mode: a carriage return right before a line feed is part of the line end.
std::string asTextMode(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i)
    if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) text += bytes[i];
  return text;
}

bool readWhole(const char* name, std::string& bytes) {
  FILE* f = nullptr;
  if (fopen_s(&f, name, "rb") != 0 || !f) return false;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
  std::fclose(f);
  return true;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t from = 0;
  while (from < line.size()) {
    const size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  return fields;
}

std::string withoutChars(const std::string& text, const char* drop) {
  std::string out;
  for (char c : text)
    if (!std::strchr(drop, c)) out += c;
  return out;
}

std::string oneDecimal(double value) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  return r.ec == std::errc() ? std::string(buffer, r.ptr) : std::string();
}

// The whole text as an unsigned number; anything else throws, as a bad listing must not count.
uint64_t strictNumber(const std::string& text) {
  uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec == std::errc::result_out_of_range) throw std::out_of_range("number out of range: " + text);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) throw std::invalid_argument("not a number: " + text);
  return value;
}

uint64_t measureUsed(RobocopyFollowContext* c, const std::string& listing, uint64_t& baseline) {
  if (baseline == 0) baseline = c->targetSize;
  std::string text;
  ProcUtil::ExecCommandToFile("dir " + c->targetRoot, listing, &text);
  uint64_t used = 0;
  ParseUsageLog(text, used, baseline);
  return used;
}

// Moves current by the change of the target's fill, in whole sectors: a smaller fill lowers it.
void followFill(RobocopyFollowContext* c, uint64_t used) {
  if (auto* p = WritableProgress(c->progress)) p->current.fetch_add(used / kSectorBytes - c->lastUsed / kSectorBytes);
  c->lastUsed = used;
}

// Starts the follower for `context`, runs `command` in a job beside it and stops the follower
// again. False when the follower could not be started (robocopy then is not run either).
bool runFollowed(RobocopyFollowContext& context, const std::string& command, int32_t& ran, DWORD& exitCode) {
  std::thread follower;
  try {
    follower = std::thread(RobocopyLogFollower, &context);
  } catch (const std::system_error&) {
    return false;
  }
  ran = ProcUtil::ExecCommandWithJob(command, nullptr, context.progress, &exitCode, &context.job);
  context.stop = 1;
  follower.join();  // the follower has set ack as its last act
  return true;
}

}  // namespace

namespace {
// Runs robocopy beside its follower; false (step and text written) when either did not start.
bool runFollowedOrExplain(RobocopyFollowContext& context, const std::string& command, DWORD& exitCode,
                          volatile StorageApi::sProgress* progress, std::string* failure) {
  int32_t ran = -1;
  if (!runFollowed(context, command, ran, exitCode)) {
    SetCloneStep(progress, STEP_FOLLOWER_START);
    explain(progress, failure, "Failed to start the robocopy log follower");
    return false;
  }
  if (ran != 0) {
    SetCloneStep(progress, STEP_ROBOCOPY);
    explain(progress, failure, "Failed to start robocopy");
    return false;
  }
  return true;
}
}  // namespace

StorageApi::eRetCode RobocopyVolume(const std::string& sourceRoot, const std::string& targetRoot, uint64_t targetSize,
                                    volatile StorageApi::sProgress* progress, std::string* failure) {
  char command[kCommandBuffer];
  const std::string log = std::string("/LOG:") + kDataCloningLog;
  const int n = std::snprintf(command, sizeof command, "robocopy %s %s %s %s", sourceRoot.c_str(), targetRoot.c_str(),
                              kDataOptions, log.c_str());
  if (n < 0 || static_cast<size_t>(n) >= sizeof command) {
    // A cut command line would copy somewhere else.
    SetCloneStep(progress, STEP_ROBOCOPY);
    explain(progress, failure, "robocopy command line too long");
    return StorageApi::FAIL;
  }
  RobocopyFollowContext context;
  context.sourceRoot = sourceRoot;
  context.targetRoot = targetRoot;
  context.progress = progress;
  context.targetSize = targetSize;
  Trace(std::string("Copy Shadow: ") + command);
  DWORD exitCode = 0;
  if (!runFollowedOrExplain(context, command, exitCode, progress, failure)) return StorageApi::FAIL;
  if (context.result != 0) {
    SetCloneStep(progress, STEP_FOLLOWER_FAILED);
    return static_cast<StorageApi::eRetCode>(context.result.load());
  }
  if (exitCode >= kRobocopyFailureExitCode) {
    SetCloneStep(progress, STEP_ROBOCOPY);
    explain(progress, failure, exitCodeFailure(exitCode, kDataCloningLog));
    return StorageApi::FAIL;
  }
  return StorageApi::OK;
}

StorageApi::eRetCode RobocopyRecovery(uint32_t sourceDisk, uint32_t sourcePartition, uint32_t targetDisk,
                                      uint32_t targetPartition, uint64_t targetSize,
                                      volatile StorageApi::sProgress* progress, std::string* failure) {
  char sourceLetter = '?', targetLetter = '?';
  StorageApi::eRetCode lettered = assignDriveLetter(sourceDisk, sourcePartition, sourceLetter);
  if (lettered != StorageApi::OK) {
    // A letter given while the autorun policy could not be put back was only for the copy too.
    if (sourceLetter != '?')
      ProcUtil::ExecDiskPartScript(GenScript_RemoveLetter(sourceDisk, sourcePartition), 0, nullptr);
    explain(progress, failure, AssignLetterFailureText(lettered));
    return StorageApi::NOT_FOUND;
  }
  lettered = assignDriveLetter(targetDisk, targetPartition, targetLetter);
  if (lettered != StorageApi::OK) {
    // The letters were only for the copy.
    ProcUtil::ExecDiskPartScript(
        targetLetter == '?' ? GenScript_RemoveLetter(sourceDisk, sourcePartition)
                            : GenScript_RemoveLetters(sourceDisk, sourcePartition, targetDisk, targetPartition),
        0, nullptr);
    explain(progress, failure, AssignLetterFailureText(lettered));
    return StorageApi::NOT_FOUND;
  }
  RobocopyFollowContext context;
  context.sourceRoot = std::string(1, sourceLetter) + ":\\";
  context.targetRoot = std::string(1, targetLetter) + ":\\";
  context.progress = progress;
  context.targetSize = targetSize;
  char command[kCommandBuffer];
  const std::string log = std::string("/LOG+:") + kRecoveryCloningLog;
  std::snprintf(command, sizeof command, kRecoveryFormat, sourceLetter, targetLetter, log.c_str());
  Trace("Recovery copy script: ");
  Trace(command);
  DWORD exitCode = 0;
  const bool ran = runFollowedOrExplain(context, command, exitCode, progress, failure);
  // Both letters were only for the copy: they go whatever its end.
  const int32_t removed = ProcUtil::ExecDiskPartScript(
      GenScript_RemoveLetters(sourceDisk, sourcePartition, targetDisk, targetPartition), 0, nullptr);
  if (!ran) return StorageApi::FAIL;
  // A cancel ends robocopy's job with exit code 1: not a failure of the copy.
  if (exitCode >= kRobocopyFailureExitCode) {
    SetCloneStep(progress, STEP_ROBOCOPY);
    explain(progress, failure, exitCodeFailure(exitCode, kRecoveryCloningLog));
    return StorageApi::FAIL;
  }
  if (removed != 0) {
    explain(progress, failure, "Failed to remove the temporary drive letters");
    return static_cast<StorageApi::eRetCode>(removed);
  }
  return StorageApi::OK;
}

uint32_t RobocopyLogFollower(RobocopyFollowContext* c) {
  const std::string listing = c->targetRoot + ".log";
  uint64_t baseline = 0;
  bool cancelled = false;
  while (!c->stop) {
    auto* p = WritableProgress(c->progress);
    if (p && p->cancel) {
      c->result = static_cast<uint32_t>(StorageApi::ABORTED);
      p->result = StorageApi::ABORTED;
      cancelled = true;
      break;
    }
    const uint64_t used = measureUsed(c, listing, baseline);
    std::string logBytes;
    std::string message;
    if (readWhole(kDataCloningLog, logBytes)) {
      const std::string line = PickRobocopyLogLine(logBytes);
      std::printf("the line : %s\n", line.c_str());
      message = RobocopyProgressMessage(line);
    }
    if (p && !message.empty()) p->setMessage(message);
    followFill(c, used);
  }
  if (cancelled) {
    // robocopy may not be in its job yet; it must not copy on after a cancel.
    while (!c->job.Terminate(1) && !c->stop) Sleep(kTerminateRetryMs);
  } else {
    // Files that arrived after the last round still count.
    followFill(c, measureUsed(c, listing, baseline));
  }
  DeleteFileA(listing.c_str());
  std::fflush(stdout);
  c->ack = 1;
  return 0;
}

void ParseUsageLog(const std::string& listing, uint64_t& usedBytes, uint64_t& baseline) {
  usedBytes = 0;
  try {
    std::string last;
    size_t from = 0;
    while (from < listing.size()) {
      const size_t end = listing.find('\n', from);
      last = listing.substr(from, end == std::string::npos ? std::string::npos : end - from);
      if (end == std::string::npos) break;
      from = end + 1;
    }
    std::printf("%s\n", last.c_str());
    std::string field;
    int seen = 0;
    size_t i = 0;
    while (i < last.size() && seen < 3) {
      while (i < last.size() && last[i] == ' ') ++i;
      const size_t start = i;
      while (i < last.size() && last[i] != ' ') ++i;
      if (i > start && ++seen == 3) field = last.substr(start, i - start);
    }
    field = withoutChars(field, ",");
    if (field.empty()) return;
    const uint64_t freeBytes = strictNumber(field);
    if (baseline == 0) baseline = freeBytes;
    // More free than the partition holds is a listing of something else, not a negative fill.
    usedBytes = freeBytes < baseline ? baseline - freeBytes : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception when call ParseUsageLog:%s\n", e.what());
  }
}

double ParseSizeText(const std::string& text) {
  const bool giga = text.find('g') != std::string::npos;
  const bool mega = text.find('m') != std::string::npos;
  const std::string clean = withoutChars(text, " \t\r\n\v\fgm");
  double value = 0.0;
  const auto r = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (r.ec != std::errc() || r.ptr == clean.data() || !std::isfinite(value)) {
    std::fprintf(stderr, "Failed to convert to double: %s\n", clean.c_str());
    return 0.0;
  }
  if (giga) return value * 1073741824.0;
  if (mega) return value * 1048576.0;
  return value;
}

std::string PickRobocopyLogLine(const std::string& logBytes) {
  const std::string text = asTextMode(logBytes);
  std::string last, before;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    before = last;
    last = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (end == std::string::npos) break;
    from = end + 1;
  }
  const bool unfinished = !text.empty() && text.back() != '\n';
  if (unfinished && last.find('%') != std::string::npos) return last;
  return before;
}

std::string RobocopyProgressMessage(const std::string& line) {
  std::string size;
  const std::vector<std::string> fields = splitTabs(line);
  if (fields.size() < 4) {
    std::printf("Not enough tab-separated parts.\n");
  } else {
    size = withoutChars(fields[3], " ");
    // robocopy shows small files in bytes.
    if (size.find('g') == std::string::npos && size.find('m') == std::string::npos)
      size = oneDecimal(ParseSizeText(size) / 1048576.0) + " m";
  }

  std::string name;
  size_t afterTab = std::string::npos;
  for (size_t i = 0, tabs = 0; i < line.size(); ++i)
    if (line[i] == '\t' && ++tabs == 4) {
      afterTab = i + 1;
      break;
    }
  const size_t cr = afterTab == std::string::npos ? std::string::npos : line.find('\r', afterTab);
  if (cr == std::string::npos || cr <= afterTab) {
    std::printf("Could not find the fourth tab and the first carriage return.\n");
  } else {
    name = line.substr(afterTab, cr - afterTab);
    const size_t sha = name.find("sha");
    if (sha != std::string::npos) name.erase(sha, 4);
  }

  std::string percent;
  const size_t lastCr = line.rfind('\r');
  const size_t mark = line.rfind('%');
  if (lastCr == std::string::npos || mark == std::string::npos || mark < lastCr) {
    std::printf("Could not find valid positions for \\r and %%.\n");
  } else {
    percent = line.substr(lastCr + 1, mark - lastCr - 1);
    const size_t first = percent.find_first_not_of(" \t");
    const size_t lastChar = percent.find_last_not_of(" \t");
    percent = first == std::string::npos ? std::string() : percent.substr(first, lastChar - first + 1);
  }
  std::fflush(stdout);
  if (name.empty()) return {};
  return size + " " + name + " (" + percent + "%)";
}

}  // namespace DiskCloneUtil
