// The logical CEs of the flash (physical CE, die and PBA die in one number), a D1 and a D3
// read-retry table for each, and a bad-block bit map for each.
#pragma once

#include <cstdint>

class FH_Paramater;

class SortingManager {
 public:
  static constexpr int kRetryTableBytes = 2048;
  static constexpr int kD1Table = 209;
  static constexpr int kD3Table = 211;

  SortingManager() = default;
  ~SortingManager();
  SortingManager(const SortingManager&) = delete;
  SortingManager& operator=(const SortingManager&) = delete;

  // Copies the geometry and makes the zeroed tables and the all-good bad-block maps of every
  // logical CE, replacing those of an earlier Init.
  void Init(const FH_Paramater* record, int value);
  int GetLogicalCEByPhy(int unused, int ce, int die, int pbaDie) const;
  int GetLogicalCECnt() const { return m_logicalCes; }
  // Copies 2048 bytes into the CE's D1 (209) or D3 (211) table; any other selector, or a CE that
  // does not exist, changes nothing.
  void SetRetryTable(int logicalCe, const unsigned char* table, int selector);
  // The CE's D3 table for 211, its D1 table otherwise; null for a CE that does not exist.
  unsigned char* GetRetryTable(int logicalCe, int selector) const;
  static void SetBitValid(unsigned char* map, int bit);
  static void SetBitInValid(unsigned char* map, int bit);
  // Blocks outside a CE's map are neither marked nor bad.
  void SetBadBlockStatus(int ce, int block, int unused, bool bad);
  bool IsBadBlock(int ce, int block) const;
  unsigned char* GetBadBlockBuffer(int ce) const;
  unsigned char** GetBadBlockBuffer() const { return m_badBlocks; }
  int GetBadBlocklen() const { return m_badBlockLength; }

  int value() const { return m_value; }
  uint32_t dieBlockStride() const { return m_dieBlockStride; }
  uint32_t halfDieBlockStride() const { return m_halfDieBlockStride; }

 private:
  void release();
  bool hasCe(int ce) const { return ce >= 0 && ce < m_logicalCes; }
  bool hasBlock(int ce, int block) const { return hasCe(ce) && block >= 0 && block < m_badBlockLength * 8; }

  // The geometry from the record.
  int m_flhNumber = 0;
  int m_dieNumber = 0;
  int m_channelNumber = 0;
  uint32_t m_blockPerDie = 0;
  uint32_t m_mapPageCount = 0;
  uint32_t m_pageSize = 0;
  uint32_t m_pageSizeK = 0;
  int m_plane = 0;
  uint32_t m_dieBlockStride = 0;
  uint32_t m_halfDieBlockStride = 0;
  int m_value = 0;
  int m_interleave = 1;
  int m_logicalCes = 0;
  unsigned char** m_d1Tables = nullptr;
  unsigned char** m_d3Tables = nullptr;
  unsigned char** m_badBlocks = nullptr;
  int m_badBlockLength = 0;
};
