// The 7871's maintenance commands: tunnelled 06 F6 commands, boot-code blocks, the 16 KiB buffer
// transfer and the code jump on a given handle; page dumps into files and the volume label.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "USBSCSI7871_ST.h"
#include "UFWCheck.h"
#include "platform/win32.h"

namespace {

constexpr uint32_t kSenderType = 0x01000000;  // plain CDBs go out as kind 01h
constexpr uint8_t kSubBuffer16K = 0x11;
constexpr int kNameChars = 128;

// A zeroed tunnel block that starts with `head`.
void tunnelBlock(uint8_t* block, std::initializer_list<uint8_t> head) {
  std::memset(block, 0, USBSCSI7871_ST::kBlockBytes);
  std::copy(head.begin(), head.end(), block);
}

}  // namespace

// ---- Tunnels ----

int USBSCSI7871_ST::ST_F6Cmd18() {
  alignas(8) uint8_t block[kBlockBytes];
  tunnelBlock(block, {0x06, 0xF6, 0x18});
  alignas(8) uint8_t zeros[kBlockBytes] = {};
  return Issue512CdbCmd(block, zeros, kBlockBytes, kDataOut, kTunnelTimeout);
}

int USBSCSI7871_ST::ST_F6Cmd5D(uint8_t a, uint32_t b, uint32_t c, const uint8_t* pair, uint8_t* buffer, uint8_t d) {
  if (!UFW_CHECK(pair != nullptr)) return -2;
  alignas(8) uint8_t block[kBlockBytes];
  tunnelBlock(block, {0x06, 0xF6, 0x5D, a, static_cast<uint8_t>(b), static_cast<uint8_t>(c), pair[1], pair[0], d});
  return Issue512CdbCmd(block, buffer, kBlockBytes, kDataIn, kTunnelTimeout);
}

int USBSCSI7871_ST::ST_F6Cmd0F(uint8_t n, uint8_t* buffer) {
  alignas(8) uint8_t block[kBlockBytes];
  tunnelBlock(block, {0x06, 0xF6, 0x0F, n});
  return Issue512CdbCmd(block, buffer, kBlockBytes, kDataOut, kTunnelTimeout);
}

int USBSCSI7871_ST::ST_F6Cmd00(uint8_t* buffer) {
  alignas(8) uint8_t block[kBlockBytes];
  tunnelBlock(block, {0x06, 0xF6, 0x00});
  return Issue512CdbCmd(block, buffer, kBlockBytes, kDataIn, kTunnelTimeout);
}

int USBSCSI7871_ST::ST_F6Cmd09(uint8_t n) {
  alignas(8) uint8_t block[kBlockBytes];
  tunnelBlock(block, {0x06, 0xF6, 0x09, 0x00, 0x00, n});
  alignas(8) uint8_t zeros[kBlockBytes] = {};
  return Issue512CdbCmd(block, zeros, kBlockBytes, kDataOut, _stTimeout);
}

int USBSCSI7871_ST::ST_F6CmdCC(uint8_t n, uint8_t* buffer) {
  alignas(8) uint8_t block[kBlockBytes];
  tunnelBlock(block, {0x06, 0xF6, 0xCC, n, n});
  return Issue512CdbCmd(block, buffer, kQuickFindBytes, kDataIn, kQuickFindTimeout);
}

int USBSCSI7871_ST::ST_F6Cmd5A(uint8_t n) {
  alignas(8) uint8_t block[kBlockBytes];
  tunnelBlock(block, {0x06, 0xF6, 0x5A, n});
  alignas(8) uint8_t zeros[kBlockBytes] = {};
  return Issue512CdbCmd(block, zeros, kBlockBytes, kDataOut, kTunnelTimeout);
}

int USBSCSI7871_ST::ST_F6Cmd5B(uint8_t n) {
  alignas(8) uint8_t block[kBlockBytes];
  tunnelBlock(block, {0x06, 0xF6, 0x5B, n});
  alignas(8) uint8_t zeros[kBlockBytes] = {};
  return Issue512CdbCmd(block, zeros, kBlockBytes, kDataOut, kTunnelTimeout);
}

int USBSCSI7871_ST::ST_F6Cmd56D0(uint8_t* buffer) {
  alignas(8) uint8_t block[kBlockBytes];
  tunnelBlock(block, {0x06, 0xF6, 0x56, 0x00, 0xD0, 0x00, 0xF8, 0x00, 0x04});
  return Issue512CdbCmd(block, buffer, kPairPageBytes, kDataIn, kTunnelTimeout);
}

int USBSCSI7871_ST::ST_F6Cmd56D8(uint8_t* buffer) {
  alignas(8) uint8_t block[kBlockBytes];
  tunnelBlock(block, {0x06, 0xF6, 0x56, 0x00, 0xD8, 0x00, 0xF8, 0x00, 0x04});
  return Issue512CdbCmd(block, buffer, kPairPageBytes, kDataIn, kTunnelTimeout);
}

// ---- Boot-code blocks ----

int USBSCSI7871_ST::USB_BootCmd30(uint8_t* buffer, uint32_t length, uint32_t, uint8_t a, uint8_t b) {
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataOut, length / 4, 0x30);
  block[49] = static_cast<uint8_t>(a * 4);
  block[54] = b;
  return Nvme3PassVenderCmd(block, buffer, length, kDataOut, kBlockTimeout);
}

int USBSCSI7871_ST::USB_BootCmdC0(uint8_t* buffer, uint32_t length, uint32_t) {
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataIn, length / 4, 0xC0);
  return Nvme3PassVenderCmd(block, buffer, length, kDataIn, kBlockTimeout);
}

int USBSCSI7871_ST::USB_BootCmdF1(uint8_t* buffer, uint32_t length, uint8_t index, uint32_t value) {
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataIn, length / 4, 0xF1);
  block[49] = index;
  PutU32(block + 52, value);
  return Nvme3PassVenderCmd(block, buffer, length, kDataIn, kBlockTimeout);
}

int USBSCSI7871_ST::USB_BootCmdF3() {
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpNoData, 0, 0xF3);
  return Nvme3PassVenderCmd(block, nullptr, 0, kNoTransfer, kBlockTimeout);
}

int USBSCSI7871_ST::USB_Buffer16K(int mode, uint8_t* buffer) {
  if (mode == 1) {
    const uint8_t cdb[16] = {0x06, 0x00, 0xFD, 0x17};
    return MyIssueSCSICmdHandle(GetHandle(), cdb, true, buffer, kBuffer16KBytes, kSimpleCmdTimeout, kSenderType, 16);
  }
  if (mode != 0) return 0;
  USB_SetAPKey();
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataOut, kBuffer16KBytes / 4, kSubBuffer16K);
  PutU32(block + 52, kBuffer16KBytes);
  return Nvme3PassVenderCmd(block, buffer, kBuffer16KBytes, kDataOut, kBlockTimeout);
}

int USBSCSI7871_ST::NT_JumpISPMode6(uint32_t, HANDLE handle, uint32_t, int kind) {
  uint8_t cdb[16] = {0x06, 0xB3, 0x06};
  cdb[3] = kind != 0 ? 1 : 0;
  cdb[4] = kind == 2 ? 1 : 0;
  return MyIssueSCSICmdHandle(handle, cdb, true, nullptr, 0, kSimpleCmdTimeout, kSenderType, 16);
}

// ---- Files and the volume label ----

bool USBSCSI7871_ST::FileExists(const char* path) {
  return path && PathFileExistsA(path);
}

int USBSCSI7871_ST::DumpPageToFile(const uint8_t* data, uint32_t size, int ce, int block, int page, bool write) {
  if (size > 0 && !UFW_CHECK(data != nullptr)) return 1;
  const char* folder = write ? "write" : "verify";
  char name[kNameChars];
  std::snprintf(name, sizeof name, "%s/CE_%d_BLOCK_%d_PAGE_%d.bin", folder, ce, block, page);
  if (!FileExists(folder)) CreateDirectoryA(folder, nullptr);
  FILE* f = std::fopen(name, "wb");
  if (!f) {
    Log(1, "DumpPageToFile: %s cannot be made\n", name);
    return 1;
  }
  const bool written = std::fwrite(data, 1, size, f) == size;
  const bool closed = std::fclose(f) == 0;
  return written && closed ? 0 : 1;
}

int USBSCSI7871_ST::GetVolumeLabel(char letter, char* label, char* fileSystem) {
  char root[8];
  std::snprintf(root, sizeof root, "%c:\\", letter);
  char name[kLabelChars] = {};
  char type[kLabelChars] = {};
  // A volume the system cannot read leaves the caller's buffers as they were.
  if (!GetVolumeInformationA(root, name, kLabelChars, nullptr, nullptr, nullptr, type, kLabelChars)) return 1;
  const size_t nameLength = std::strlen(name);
  const size_t typeLength = std::strlen(type);
  if (label && nameLength <= kLabelCopyChars) std::memcpy(label, name, nameLength);
  if (fileSystem && typeLength <= kLabelCopyChars) std::memcpy(fileSystem, type, typeLength);
  return 0;
}

int USBSCSI7871_ST::SetVolumeLabel(char letter, const char* label, bool clear) {
  char root[8];
  std::snprintf(root, sizeof root, "%c:\\", letter);
  // The system's function by its scope: with the Windows headers this member is SetVolumeLabelA.
  if (::SetVolumeLabelA(root, clear || !label ? "" : label)) return 0;
  Log(1, "SetVolumeLabel: %s refused (%lu)\n", root, static_cast<unsigned long>(GetLastError()));
  return 1;
}
