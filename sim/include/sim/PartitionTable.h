// Reads and writes the partition table inside a drive image with libfdisk, so that what the
// simulated disk reports is what is really on it, and independent tools can check it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/MachineBuilder.h"

namespace sim {

struct PartitionEntry {
  uint32_t number = 0;       // 1-based
  uint64_t startSector = 0;  // 512-byte sectors
  uint64_t sectors = 0;
  std::string name;
  std::string typeGuid;  // GPT, upper-case text
  std::string uuid;      // GPT partition GUID, upper-case text
  uint8_t mbrType = 0;
  bool bootable = false;
  uint64_t gptAttributes = 0;
};

struct PartitionTable {
  enum class Style { Raw, Mbr, Gpt } style = Style::Raw;
  std::string diskId;  // GPT disk GUID, or the MBR signature as "0x...."
  uint64_t firstUsableSector = 0;
  uint64_t lastUsableSector = 0;
  uint32_t maxPartitions = 0;
  std::vector<PartitionEntry> partitions;
};

bool readPartitionTable(const std::filesystem::path& image, PartitionTable& out, std::string* error = nullptr);
// The table of the image as last read, with the image's first 512 bytes, when the image still
// holds the bytes it was read from; false when it must be read (readPartitionTable).
bool keptPartitionTable(const std::filesystem::path& image, PartitionTable& out, uint8_t* firstSector);
// Lets go of what is kept of the image's table, and of the image, which a kept table holds open:
// for an image whose drive goes, so that deleting the file gives the host its blocks back then,
// not at some later look-up.
void forgetPartitionTable(const std::filesystem::path& image);
bool writePartitionTable(const std::filesystem::path& image, bool gpt, const std::vector<PartitionSpec>& parts,
                         std::string* error = nullptr);

// Changes of one table, as the disk tools make them. Partition numbers are the slots of the table
// from 1: a new partition takes the lowest free one.
bool createEmptyTable(const std::filesystem::path& image, bool gpt, std::string* error = nullptr);
bool addPartition(const std::filesystem::path& image, uint64_t startSector, uint64_t sectors, const std::string& type,
                  uint32_t& number, std::string* error = nullptr);
bool removePartition(const std::filesystem::path& image, uint32_t number, std::string* error = nullptr);
// A GPT type GUID, or an MBR type as "0x07".
bool setPartitionType(const std::filesystem::path& image, uint32_t number, const std::string& type,
                      std::string* error = nullptr);
bool setPartitionAttributes(const std::filesystem::path& image, uint32_t number, uint64_t attributes,
                            std::string* error = nullptr);

// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" to the GUID's in-memory bytes, and back.
bool parseGuid(const std::string& text, std::array<uint8_t, 16>& out);
std::string formatGuid(const std::array<uint8_t, 16>& bytes);

}  // namespace sim
