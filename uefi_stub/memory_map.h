/* Snapshots of the firmware memory map.
 *
 * A MemoryMapSnapshot is one pool block: a 24-byte header and, behind it,
 * room for the descriptors. The room is what the firmware's size probe
 * reported plus MEMORY_MAP_SPARE_DESCRIPTORS descriptors more, so that the
 * map may grow a little between the probe and the reading (the snapshot's
 * own allocation may split a block). Once installed as a configuration
 * table the block is read by the kernel: its layout is fixed. */
#ifndef ZARVO_UEFI_STUB_MEMORY_MAP_H
#define ZARVO_UEFI_STUB_MEMORY_MAP_H

#include <stddef.h>
#include <stdint.h>

#include "uefi/base.h"

constexpr uint32_t MEMORY_MAP_SPARE_DESCRIPTORS = 8;

struct MemoryMapSnapshot {
  uint32_t memory_map_size;     /* GetMemoryMap's in/out size: room before, bytes written after */
  uint32_t descriptor_size;     /* the firmware's stride; never sizeof(EFI_MEMORY_DESCRIPTOR) */
  uint32_t descriptor_version;
  uint32_t map_key;             /* the key of this reading, for ExitBootServices */
  uint32_t buffer_size;         /* bytes of `descriptors`, fixed when the snapshot is made */
  uint32_t padding;             /* never written */
  uint8_t descriptors[];        /* buffer_size bytes; memory_map_size of them valid */
};

static_assert(offsetof(MemoryMapSnapshot, memory_map_size) == 0);
static_assert(offsetof(MemoryMapSnapshot, descriptor_size) == 4);
static_assert(offsetof(MemoryMapSnapshot, descriptor_version) == 8);
static_assert(offsetof(MemoryMapSnapshot, map_key) == 12);
static_assert(offsetof(MemoryMapSnapshot, buffer_size) == 16);
static_assert(offsetof(MemoryMapSnapshot, descriptors) == 24);
static_assert(sizeof(MemoryMapSnapshot) == 24);

constexpr uint32_t MEMORY_MAP_SNAPSHOT_HEADER_SIZE = sizeof(MemoryMapSnapshot);

/* Where GetMemoryMap writes: the start of the descriptor area (8-byte
 * aligned, since pool blocks are). */
inline EFI_MEMORY_DESCRIPTOR *snapshot_descriptor_area(MemoryMapSnapshot *snapshot) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(snapshot->descriptors);
}

/* Valid descriptors of the last reading. */
inline uint32_t snapshot_descriptor_count(const MemoryMapSnapshot *snapshot) {
  return snapshot->memory_map_size / snapshot->descriptor_size;
}

/* Descriptor `index`, stepped by the firmware's stride. */
inline EFI_MEMORY_DESCRIPTOR *snapshot_descriptor(MemoryMapSnapshot *snapshot, uint32_t index) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(snapshot->descriptors +
                                                   index * snapshot->descriptor_size);
}

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* The size probe: GetMemoryMap with no room. True when it answers
 * EFI_BUFFER_TOO_SMALL with a descriptor size of at least
 * sizeof(EFI_MEMORY_DESCRIPTOR); the size the map needs, the descriptor
 * size and version are written in any case. */
bool probe_memory_map(UINTN *map_size, UINTN *descriptor_size, UINT32 *descriptor_version);

/* Reads the map again into the snapshot's whole descriptor area
 * (memory_map_size is set to buffer_size first). GetMemoryMap's status, or
 * EFI_LOAD_ERROR when it answers success with a descriptor size below
 * sizeof(EFI_MEMORY_DESCRIPTOR): a map that cannot be stepped through. */
EFI_STATUS read_memory_map_into(MemoryMapSnapshot *snapshot);

/* Reads the memory map into a new snapshot. With `install` non-zero the
 * block is EfiACPIReclaimMemory and is published under
 * MEMORY_MAP_CONFIG_TABLE_GUID before the map is read, so that the map and
 * its key already include the installation; otherwise it is EfiLoaderData.
 * On EFI_SUCCESS *snapshot receives the block, which the caller owns (an
 * installed one must be withdrawn before it is freed). On failure *snapshot
 * is not written and nothing stays allocated or installed: EFI_LOAD_ERROR
 * when probe_memory_map fails, else the status of the failing AllocatePool,
 * InstallConfigurationTable or read_memory_map_into (EFI_BUFFER_TOO_SMALL
 * when the map outgrew the spare room). There is no second attempt. Prints
 * nothing. */
EFI_STATUS snapshot_memory_map(MemoryMapSnapshot **snapshot, uint32_t install);

}
#pragma GCC visibility pop

#endif
