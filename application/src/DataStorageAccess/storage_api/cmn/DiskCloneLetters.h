// Drive letters for partitions that have none (a source volume without a letter, each new volume
// of the target), given and taken with diskpart. While a letter is given, Explorer's autorun is
// switched off for every kind of drive unless the user has a policy of their own (or it cannot be
// read), so that the new volume does not start anything; the policy is put back right after.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "api/StorageTypes.h"

// Registry value name -> data as "reg query" printed it ("0x91" for a REG_DWORD). Entries are only
// added or overwritten; clones run one at a time, so it has no lock.
extern std::map<std::string, std::string> regValueCache;

// Letter assignments tried before a letter that stays free counts as no letter.
constexpr int kAssignLetterAttempts = 3;

// The user's autorun policy could not be put back as it was before a letter was given.
constexpr StorageApi::eRetCode kAutoRunPolicyNotRestored = StorageApi::CONFLICT;

// OK with `letter` set to the letter the partition now has; NOT_FOUND when no letter is free or the
// letter stayed free after every attempt; kAutoRunPolicyNotRestored when the autorun policy is not
// as it was afterwards (`letter` then holds the letter diskpart gave, if it gave one, so that a
// caller can take it away again); else the failing result of the letter search or of diskpart.
// Otherwise `letter` is written only on success.
StorageApi::eRetCode assignDriveLetter(uint32_t disk, uint32_t partition, char& letter);
// The failure text for a result of assignDriveLetter.
std::string AssignLetterFailureText(StorageApi::eRetCode result);
// True when the NoDriveTypeAutoRun policy value exists; regValueCache then holds the data of a
// REG_DWORD as reg prints it.
bool queryAutoRunPolicy();
// Stores the name and data of the NoDriveTypeAutoRun line of reg query's output.
void parseRegQueryValue(const std::string& output, std::map<std::string, std::string>& cache = regValueCache);

// Single-partition diskpart scripts.
std::string GenScript_SelectPart(uint32_t disk, uint32_t partition);  // no line break after the last line
std::string GenScript_AssignLetter(uint32_t disk, uint32_t partition, char letter);
std::string GenScript_RemoveLetter(uint32_t disk, uint32_t partition);
std::string GenScript_RemoveLetters(uint32_t disk1, uint32_t partition1, uint32_t disk2, uint32_t partition2);
std::string GenScript_FormatFat32(uint32_t disk, uint32_t partition);
