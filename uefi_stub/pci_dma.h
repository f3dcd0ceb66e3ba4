/* Quieting PCI DMA just before the exit from boot services: the firmware's
 * drivers let go of every PCI device off bus 0 that is no VGA-compatible
 * display controller, and every PCI-to-PCI bridge loses its Bus Master
 * Enable bit. */
#ifndef ZARVO_UEFI_STUB_PCI_DMA_H
#define ZARVO_UEFI_STUB_PCI_DMA_H

#include <stdint.h>

/* Configuration-space registers, each read or written as one 16-bit unit. */
constexpr uint32_t PCI_COMMAND_REGISTER = 0x04;
constexpr uint32_t PCI_CLASS_REGISTER = 0x0a;   /* base class high byte, sub-class low byte */
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

/* Hidden: the stub reaches its data PC-relatively, never through the GOT. */
#pragma GCC visibility push(hidden)
extern "C" {

/* Two passes over the handles with EFI_PCI_IO_PROTOCOL: disconnect the
 * drivers of each device that is neither on bus 0 nor of class 0x0300, then
 * clear Bus Master Enable on each PCI-to-PCI bridge that has it set. Every
 * failure is printed or passed over; the caller goes on in any case. */
void stop_pci_bridge_dma();

}
#pragma GCC visibility pop

#endif
