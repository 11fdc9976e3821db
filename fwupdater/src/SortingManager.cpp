/*
 * Keeps three parallel arrays of heap buffers, one row per logical CE: D1 tables, D3 tables and
 * bad-block bit maps. Init sizes them from the flash record and has to run first, because until
 * then the CE count is zero and lookups are turned away. Tables are copied in, whereas the getters
 * hand out pointers into this object's own storage, which stop being valid at the next Init or on
 * destruction.
 */
#include "SortingManager.h"

#include <cstring>

#include "FH_Paramater.h"

SortingManager::~SortingManager() { release(); }

void SortingManager::release() {
  // The rows go first, since the outer arrays hold the only pointers to them.
  for (int ce = 0; ce < m_logicalCes; ++ce) {
    if (m_d1Tables) delete[] m_d1Tables[ce];
    if (m_d3Tables) delete[] m_d3Tables[ce];
    if (m_badBlocks) delete[] m_badBlocks[ce];
  }
  delete[] m_d1Tables;
  delete[] m_d3Tables;
  delete[] m_badBlocks;
  // Null pointers and a zero count let release run again on an empty object, as happens when the
  // first Init calls it.
  m_d1Tables = m_d3Tables = m_badBlocks = nullptr;
  m_logicalCes = 0;
  m_badBlockLength = 0;
}

void SortingManager::Init(const FH_Paramater* r, int value) {
  release();
  m_flhNumber = r->FlhNumber;
  m_dieNumber = r->DieNumber;
  m_channelNumber = r->ChannelNumber;
  m_blockPerDie = r->Block_Per_Die;
  m_mapPageCount = r->MapPageCount;
  m_pageSize = r->PageSize;
  m_pageSizeK = r->PageSizeK;
  m_plane = r->Plane;
  m_dieBlockStride = r->DieBlockStride;
  m_halfDieBlockStride = r->DieBlockStride / 2;
  m_value = value;
  m_interleave = 1;
  const int ces = m_flhNumber * m_dieNumber * m_channelNumber;
  // Nothing else in the library makes the bad-block maps that the block operations read: one a
  // logical CE, a bit a block of the die, every block good.
  const int mapBytes = static_cast<int>((m_blockPerDie + 7) / 8);
  m_d1Tables = new unsigned char*[static_cast<size_t>(ces)];
  m_d3Tables = new unsigned char*[static_cast<size_t>(ces)];
  m_badBlocks = new unsigned char*[static_cast<size_t>(ces)];
  for (int ce = 0; ce < ces; ++ce) {
    m_d1Tables[ce] = new unsigned char[kRetryTableBytes]();
    m_d3Tables[ce] = new unsigned char[kRetryTableBytes]();
    m_badBlocks[ce] = new unsigned char[static_cast<size_t>(mapBytes)]();
  }
  m_logicalCes = ces;
  m_badBlockLength = mapBytes;
}

int SortingManager::GetLogicalCEByPhy(int, int ce, int die, int pbaDie) const {
  // The CE varies fastest, then the die, then the PBA die. With 2 CEs, 2 dies and interleave 1, CE
  // 1 of die 1 on PBA die 1 gives (1 + 1 * 2) * 2 + 1 = 7.
  return (die + pbaDie * m_dieNumber) * m_flhNumber + ce / m_interleave;
}

void SortingManager::SetRetryTable(int logicalCe, const unsigned char* table, int selector) {
  if (!hasCe(logicalCe) || !table) return;
  if (selector == kD1Table) std::memcpy(m_d1Tables[logicalCe], table, kRetryTableBytes);
  if (selector == kD3Table) std::memcpy(m_d3Tables[logicalCe], table, kRetryTableBytes);
}

unsigned char* SortingManager::GetRetryTable(int logicalCe, int selector) const {
  if (!hasCe(logicalCe)) return nullptr;
  return selector == kD3Table ? m_d3Tables[logicalCe] : m_d1Tables[logicalCe];
}

void SortingManager::SetBitValid(unsigned char* map, int bit) {
  // A set bit means bad, so valid clears it: block 10 is bit 2 of byte 1, mask 0xFB.
  map[bit / 8] &= static_cast<unsigned char>(~(1 << (bit % 8)));
}

void SortingManager::SetBitInValid(unsigned char* map, int bit) {
  map[bit / 8] |= static_cast<unsigned char>(1 << (bit % 8));
}

void SortingManager::SetBadBlockStatus(int ce, int block, int, bool bad) {
  if (!hasBlock(ce, block)) return;
  if (bad) SetBitInValid(m_badBlocks[ce], block);
  else SetBitValid(m_badBlocks[ce], block);
}

bool SortingManager::IsBadBlock(int ce, int block) const {
  return hasBlock(ce, block) && (m_badBlocks[ce][block / 8] >> (block % 8) & 1) != 0;
}

unsigned char* SortingManager::GetBadBlockBuffer(int ce) const { return hasCe(ce) ? m_badBlocks[ce] : nullptr; }
