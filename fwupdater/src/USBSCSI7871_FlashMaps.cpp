// The page maps of 2-D MLC flash (fast pages and their partners) and the die size from the ID.
#include <initializer_list>

#include "USBSCSI7871.h"

namespace {

bool oneOf(unsigned char v, std::initializer_list<unsigned char> set) {
  for (const unsigned char s : set)
    if (v == s) return true;
  return false;
}

bool fastPage(const FH_Paramater* r, int page) {
  return page >= 0 && page < fwupdater::kMaxMapPages && (r->FastPageMap[page / 8] >> (page % 8) & 1) != 0;
}

// Device code table by steps from `base`, 0 past it.
unsigned byStep(unsigned char code, unsigned char base, std::initializer_list<unsigned> sizes) {
  const int step = code - base;
  int i = 0;
  for (const unsigned s : sizes)
    if (i++ == step) return s;
  return 0;
}

}  // namespace

int USBSCSI7871::GetFastPage(int i, unsigned char map) {
  const int odd = i & 1;
  switch (map) {
    case '!':
      return i == 0 ? 0 : 2 * i - 1;
    case '"':
      return i <= 1 ? 2 * i : 2 * i - 1;
    case '5':
      return i <= 1 ? 1 : 3 * i - 3;
    case 'B':
      return i <= 5 ? i : 2 * i - 6 - odd;
    case 'C':
      if (i <= 1) return i;
      return i <= 253 ? 4 * (i / 2) - 2 + odd : 0;
    case 'D':
      return i <= 3 ? i : 4 * (i / 2) - 4 + odd;
    case 'E':
      if (i <= 5) return i;
      if (i <= 7) return i + 1;
      return i <= 257 ? 4 * (i / 2) - 6 + odd : i + 251;
    case 'F':
      if (i <= 63) return i;
      if (i <= 127) return i / 2;
      return odd ? i : i - 63;
    case 'H':
      if (i < 16 || i > 495) return i;
      return odd ? i - 1 : i;
    case 'I':
      return i <= 3 ? i : 2 * i - 3;
    case 'J':
      return 2 * i;
    case 'a':
      return i <= 5 ? i : 6 * (i / 2) - 10 + odd;
    default:
      return i;
  }
}

int USBSCSI7871::GetPairPage(int page, unsigned char map, FH_Paramater* record) {
  if (map == 'H') {
    if (page < 16 || page > 495) return page;
    return page & 1 ? page - 1 : page + 1;
  }
  if (map != 'C' && map != '!') return 0;
  const int pages = static_cast<int>(record->MapPageCount);
  if (map == '!' && ((pages == 256 && page == 253) || (pages == 512 && page == 509))) return page + 2;
  // The k-th fast page pairs with the k-th page that is not fast.
  int rank = 0;
  for (int p = 0; p < page; ++p) rank += fastPage(record, p);
  for (int p = 0, slow = 0; p < pages && p < fwupdater::kMaxMapPages; ++p) {
    if (fastPage(record, p)) continue;
    if (slow++ == rank) return p;
  }
  return 0;
}

// --- Die size ---

unsigned USBSCSI7871::code2size_Hynix(const unsigned char* id) {
  return byStep(id[1], 0x18, {16384, 32768, 65536});
}
unsigned USBSCSI7871::code2sizeHynix3D(const unsigned char* id) {
  return byStep(id[1], 0x28, {32768, 65536, 131072, 262144});
}
unsigned USBSCSI7871::code2sizeHynix3Dv5(const unsigned char* id) {
  return byStep(id[1], 0x28, {65536, 131072, 262144, 524288});
}
unsigned USBSCSI7871::code2sizeHynix3Dv6(const unsigned char* id) {
  return byStep(id[1], 0x28, {131072, 262144, 524288, 1048576});
}
unsigned USBSCSI7871::code2sizeTSB14(const unsigned char* id) {
  return code2size_Hynix(id);
}

unsigned USBSCSI7871::code2sizeYMTC(const unsigned char* id) {
  switch (id[0]) {
    case 0x0B:
    case 0x49:
      return 8192;
    case 0xC3:
      return 32768;
    case 0xC4:
      return 65536;
    case 0xC5:
      return 131072;
    case 0xC6:
      return 262144;
    case 0xC7:
      return 524288;
    case 0xD5:
      return 174080;
    default:
      return 0;
  }
}

unsigned USBSCSI7871::code2sizeWinBond(const unsigned char* id) {
  return id[0] == 0xDA ? 256 : id[0] == 0xDC ? 512 : id[0] == 0xF1 ? 128 : 0;
}

unsigned USBSCSI7871::code2size_SmartNand(const unsigned char* id) {
  switch (id[0]) {
    case 0x84:
      return 4096;
    case 0x94:
      return 8192;
    case 0x95:
      return 16384;
    case 0x96:
      return 32768;
    case 0x97:
      return 65536;
    case 0x98:
      return 32768;
    default:
      return 0;
  }
}

unsigned USBSCSI7871::code2sizeMicron(const unsigned char* id) {
  const unsigned char c = id[0];
  switch (c >> 4) {
    case 0x4:
      return c == 0x48 ? 2048 : 4096;
    case 0x6:
      return c == 0x68 ? 4096 : 8192;
    case 0x8:
      return c == 0x88 ? 8192 : 16384;
    case 0xA:
      return c == 0xA8 ? 16384 : 32768;
    case 0xB:
      return 49152;
    case 0xC:
      return c == 0xCC ? 98304 : 65536;
    case 0xD:
      if (c == 0xD3 && (id[1] & 0xFB) == 0x90) return 1024;
      if (c == 0xD7 && id[1] == 0x94) return 4096;
      return 131072;
    case 0xE:
      return 262144;
    default:
      return 0;
  }
}

unsigned USBSCSI7871::code2size(unsigned char code, unsigned char maker) {
  const bool toshiba = maker == 0x98 || maker == 0x45;
  if (oneOf(code, {0x01, 0x79, 0xA1, 0xC1, 0xD1, 0xF1})) return 128;
  if (oneOf(code, {0x1A, 0x3A, 0x4A, 0x4C, 0x5A, 0x84, 0xA8})) return 16384;
  if (oneOf(code, {0x28, 0x44, 0x68, 0x78, 0xB7, 0xC7, 0xD7, 0xE7})) return 4096;
  if (oneOf(code, {0x29, 0xCC, 0xDC})) return 512;
  if (oneOf(code, {0x2D, 0x4D, 0x64, 0x82, 0x88, 0xAE, 0xCE, 0xD9, 0xDE, 0xEE})) return 8192;
  if (oneOf(code, {0x33, 0x35, 0x3C, 0x5C, 0xA4, 0xC8})) return 32768;
  if (oneOf(code, {0x37, 0x47})) return 6144;
  if (oneOf(code, {0x38, 0xB3, 0xC3, 0xD3})) return 1024;
  if (code == 0x39) return 12288;
  if (code == 0x3B) return 24576;
  if (oneOf(code, {0x3E, 0x5E, 0xC4})) return 65536;
  if (code == 0x48) return toshiba ? 131072 : 2048;
  if (code == 0x49) return toshiba ? 262144 : 0;
  if (oneOf(code, {0x73, 0xD4})) return 131072;
  if (code == 0xE4) return 262144;
  if (oneOf(code, {0x66, 0x76, 0x9E, 0xF0})) return 64;
  if (oneOf(code, {0x6B, 0xE3})) return 4;
  if (oneOf(code, {0x71, 0xAA, 0xCA, 0xDA})) return 256;
  if (code == 0x75) return 32;
  if (code == 0xB4) return 49152;
  if (oneOf(code, {0xB5, 0xC5, 0xD5, 0xE5})) return 2048;
  if (code == 0xE6) return 8;
  return 0;
}

unsigned USBSCSI7871::GetCode2Size(unsigned char maker, const unsigned char* id, unsigned char fallbackCode) {
  const unsigned char device = id[0];
  unsigned size = 0;
  if (maker == 0xAD) {
    bool threeD = false;
    if (oneOf(device, {0x3A, 0x5A})) {
      size = code2size_Hynix(id);
    } else if (oneOf(device, {0x3C, 0x5C}) && (id[4] & 0x80)) {
      size = code2sizeHynix3D(id);
      threeD = true;
    } else if (oneOf(device, {0x5E, 0x7E}) && (id[4] & 0x80)) {
      size = code2sizeHynix3Dv5(id);
      threeD = true;
    } else if (device == 0x89 && (id[4] & 0xB0) == 0xB0) {
      size = code2sizeHynix3Dv6(id);
      threeD = true;
    }
    if (size == 0) size = code2size(threeD ? device : fallbackCode, 0xAD);
  } else if (maker == 0x98 && (id[3] & 0x80)) {
    size = code2size_SmartNand(id);
  } else if (maker == 0x9B) {
    size = code2sizeYMTC(id);
  } else if (maker == 0xEF) {
    size = code2sizeWinBond(id);
  } else if (maker == 0x2C || maker == 0x89) {
    size = code2sizeMicron(id);
  } else {
    size = code2size(fallbackCode, maker);
  }
  return size != 0 ? size : code2size(device, maker);
}
