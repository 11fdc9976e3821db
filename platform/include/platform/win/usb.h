// The USB host-controller and hub requests (usbioctl.h, usbspec.h): names of controllers and
// hubs, a hub's node information, a port's connection information, its connection name and the
// descriptors of the device on it. The structures are byte-packed, as the USB headers pack them.
#pragma once

#include <cstddef>

#include "platform/win/basetypes.h"

// Defines the request codes and byte-exact buffers for walking the USB tree from a host controller
// down to the device on a port. A controller yields its root hub's name. The opened hub reports
// its node information and port count, and each port index then gives connection information, plus
// either a further hub's name or the device's descriptors. Replies of variable length end in a
// one-element array, so callers allocate past sizeof and read on from there. The packing and the
// assertions at the end keep the offsets equal to those the drivers use.
#define FILE_DEVICE_USB 0x00000022
#define IOCTL_GET_HCD_DRIVERKEY_NAME 0x00220424
#define IOCTL_USB_GET_ROOT_HUB_NAME 0x00220408
// Same value as the root hub name request: the handle decides the meaning. Sent to a host
// controller it returns the root hub's name, sent to a hub it returns the node information.
#define IOCTL_USB_GET_NODE_INFORMATION 0x00220408
#define IOCTL_USB_GET_NODE_CONNECTION_INFORMATION 0x0022040C
#define IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION 0x00220410
#define IOCTL_USB_GET_NODE_CONNECTION_NAME 0x00220414

// In a descriptor request the type goes in the high byte of wValue and the index in the low byte:
// string 3 is 0x0303, the first configuration 0x0200.
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

// Names and strings are UTF-16 on the wire (WCHAR on Windows); program code reads them unit by
// unit through the bytes, which works with either declaration.
using Utf16Unit = uint16_t;

#pragma pack(push, 1)

// String members (iManufacturer, iProduct, iSerialNumber) hold descriptor indexes, not text; index
// 0 means the device has no such string.
struct USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
};
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;

struct USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  // Bit 7 is the direction and the low four bits the endpoint number: 0x81 is IN endpoint 1.
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
};

struct USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  // Counts this descriptor plus the interface and endpoint descriptors that follow it, so a reader
  // can fetch the 9 bytes first and then ask again for wTotalLength.
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;
};
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;

struct USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
};

struct USB_STRING_DESCRIPTOR {
  // Counts bytes including the two header bytes, and the text has no terminating zero: bLength 10
  // means (10 - 2) / 2 = 4 units.
  UCHAR bLength;
  UCHAR bDescriptorType;
  Utf16Unit bString[1];
};
using PUSB_STRING_DESCRIPTOR = USB_STRING_DESCRIPTOR*;

struct USB_HUB_DESCRIPTOR {
  UCHAR bDescriptorLength;
  UCHAR bDescriptorType;
  UCHAR bNumberOfPorts;
  USHORT wHubCharacteristics;
  UCHAR bPowerOnToPowerGood;
  UCHAR bHubControlCurrent;
  UCHAR bRemoveAndPowerMask[64];
};

enum USB_HUB_NODE { UsbHub, UsbMIParent };

struct USB_HUB_INFORMATION {
  USB_HUB_DESCRIPTOR HubDescriptor;
  BOOLEAN HubIsBusPowered;
};

struct USB_MI_PARENT_INFORMATION {
  ULONG NumberOfInterfaces;
};

struct USB_NODE_INFORMATION {
  // Selects the valid union member: HubInformation for UsbHub, MiParentInformation for
  // UsbMIParent.
  USB_HUB_NODE NodeType;
  union {
    USB_HUB_INFORMATION HubInformation;
    USB_MI_PARENT_INFORMATION MiParentInformation;
  } u;
};
using PUSB_NODE_INFORMATION = USB_NODE_INFORMATION*;

struct USB_PIPE_INFO {
  USB_ENDPOINT_DESCRIPTOR EndpointDescriptor;
  ULONG ScheduleOffset;
};

// The driver stores these as numbers, so the order is fixed: DeviceConnected must stay 1.
enum USB_CONNECTION_STATUS {
  NoDeviceConnected,
  DeviceConnected,
  DeviceFailedEnumeration,
  DeviceGeneralFailure,
  DeviceCausedOvercurrent,
  DeviceNotEnoughPower,
  DeviceNotEnoughBandwidth,
  DeviceHubNestedTooDeeply,
  DeviceInLegacyHub,
  DeviceEnumerating,
  DeviceReset
};

// The caller sets ConnectionIndex, counted from 1, before the call. Room for n pipes takes 35 + 11
// * n bytes, so 30 pipes need 365.
struct USB_NODE_CONNECTION_INFORMATION {
  ULONG ConnectionIndex;
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
  UCHAR CurrentConfigurationValue;
  BOOLEAN LowSpeed;
  BOOLEAN DeviceIsHub;
  USHORT DeviceAddress;
  ULONG NumberOfOpenPipes;
  USB_CONNECTION_STATUS ConnectionStatus;
  USB_PIPE_INFO PipeList[1];  // as many as NumberOfOpenPipes
};
using PUSB_NODE_CONNECTION_INFORMATION = USB_NODE_CONNECTION_INFORMATION*;

struct USB_NODE_CONNECTION_NAME {
  ULONG ConnectionIndex;
  // Tells how large a buffer the name needs: a first call with the bare structure reads it, a
  // second call with a larger buffer gets the whole name.
  ULONG ActualLength;
  Utf16Unit NodeName[1];
};
using PUSB_NODE_CONNECTION_NAME = USB_NODE_CONNECTION_NAME*;

struct USB_ROOT_HUB_NAME {
  ULONG ActualLength;
  Utf16Unit RootHubName[1];
};
using PUSB_ROOT_HUB_NAME = USB_ROOT_HUB_NAME*;

struct USB_HCD_DRIVERKEY_NAME {
  ULONG ActualLength;
  Utf16Unit DriverKeyName[1];
};
using PUSB_HCD_DRIVERKEY_NAME = USB_HCD_DRIVERKEY_NAME*;

struct USB_DESCRIPTOR_REQUEST {
  ULONG ConnectionIndex;
  struct {
    UCHAR bmRequest;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    // Length of the descriptor alone; the buffer must also hold the header, so a 9-byte request
    // needs 12 + 9 = 21 bytes.
    USHORT wLength;
  } SetupPacket;
  UCHAR Data[1];  // the descriptor, after the 12-byte header
};
using PUSB_DESCRIPTOR_REQUEST = USB_DESCRIPTOR_REQUEST*;

#pragma pack(pop)

static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "USB_DEVICE_DESCRIPTOR");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8 && offsetof(USB_DEVICE_DESCRIPTOR, iSerialNumber) == 16,
              "USB_DEVICE_DESCRIPTOR fields");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "USB_ENDPOINT_DESCRIPTOR");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "USB_CONFIGURATION_DESCRIPTOR");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "USB_INTERFACE_DESCRIPTOR");
static_assert(sizeof(USB_HUB_DESCRIPTOR) == 71, "USB_HUB_DESCRIPTOR");
static_assert(sizeof(USB_NODE_INFORMATION) == 76, "USB_NODE_INFORMATION");
static_assert(offsetof(USB_NODE_INFORMATION, u) == 4, "USB_NODE_INFORMATION union");
static_assert(sizeof(USB_PIPE_INFO) == 11, "USB_PIPE_INFO");
// Fails if the packing is lost: with natural alignment DeviceAddress would move from 25 to 26 and
// NumberOfOpenPipes from 27 to 28.
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, DeviceIsHub) == 24 &&
                  offsetof(USB_NODE_CONNECTION_INFORMATION, NumberOfOpenPipes) == 27 &&
                  offsetof(USB_NODE_CONNECTION_INFORMATION, ConnectionStatus) == 31 &&
                  offsetof(USB_NODE_CONNECTION_INFORMATION, PipeList) == 35,
              "USB_NODE_CONNECTION_INFORMATION fields");
static_assert(sizeof(USB_NODE_CONNECTION_NAME) == 10, "USB_NODE_CONNECTION_NAME");
static_assert(sizeof(USB_ROOT_HUB_NAME) == 6, "USB_ROOT_HUB_NAME");
static_assert(sizeof(USB_HCD_DRIVERKEY_NAME) == 6, "USB_HCD_DRIVERKEY_NAME");
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, Data) == 12, "USB_DESCRIPTOR_REQUEST header");
