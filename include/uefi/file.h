/* The simple file system protocol, the file protocol and the file
 * information record. */
#ifndef ZARVO_UEFI_FILE_H
#define ZARVO_UEFI_FILE_H

#include "uefi/base.h"

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS (*Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                     const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS (*Close)(EFI_FILE_PROTOCOL *This);
  EFI_STATUS (*Delete)(EFI_FILE_PROTOCOL *This);
  /* *BufferSize: in, the room; out, the bytes read. */
  EFI_STATUS (*Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
  EFI_STATUS (*Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const void *Buffer);
  EFI_STATUS (*GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
  EFI_STATUS (*SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
  EFI_STATUS (*GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                        UINTN *BufferSize, void *Buffer);
  void *SetInfo;
  EFI_STATUS (*Flush)(EFI_FILE_PROTOCOL *This);
  /* Revision 2 */
  void *OpenEx;
  void *ReadEx;
  void *WriteEx;
  void *FlushEx;
};

constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x0000000000000010ull;

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};

/* Head of the record that GetInfo writes for EFI_FILE_INFO_ID; the file's
 * NUL-terminated UTF-16 name follows it, at offset 80, inside Size. */
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
};

#if defined(__arm__)
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 0x08);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 0x0c);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 0x14);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 0x24);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 0x2c);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 0x40);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 0x08);
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(sizeof(EFI_FILE_INFO) == 80);
#endif

#endif
