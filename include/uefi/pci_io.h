/* The PCI I/O protocol of one PCI function. */
#ifndef ZARVO_UEFI_PCI_IO_H
#define ZARVO_UEFI_PCI_IO_H

#include "uefi/base.h"

enum EFI_PCI_IO_PROTOCOL_WIDTH {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  EfiPciIoWidthMaximum
};

struct EFI_PCI_IO_PROTOCOL;

typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                 EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                                 UINT64 Offset, UINTN Count, void *Buffer);
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This,
                                                 EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                                 UINTN Count, void *Buffer);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  void *PollMem;
  void *PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;    /* configuration space */
  void *CopyMem;
  void *Map;
  void *Unmap;
  void *AllocateBuffer;
  void *FreeBuffer;
  void *Flush;
  EFI_STATUS (*GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                            UINTN *DeviceNumber, UINTN *FunctionNumber);
  void *Attributes;
  void *GetBarAttributes;
  void *SetBarAttributes;
  UINT64 RomSize;
  void *RomImage;
};

#if defined(__arm__)
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 0x08);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 0x18);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 0x38);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 0x48);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 0x58);
#endif

#endif
