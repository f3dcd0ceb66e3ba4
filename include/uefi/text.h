/* Console protocols: simple text output and simple text input. */
#ifndef ZARVO_UEFI_TEXT_H
#define ZARVO_UEFI_TEXT_H

#include "uefi/base.h"

/* Describes the firmware console as two tables of function pointers, one for output and one for
   input. Every method takes its own protocol as the first argument, since C-style tables have no
   implicit object. Output goes to the cursor, and the current state can be read through the Mode
   pointer. For input, a caller either polls ReadKeyStroke or first waits on the WaitForKey event
   and then reads the key. */
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

/* Callers only read this block; they change its values through SetMode, SetAttribute and the
   cursor methods. */
struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  /* Writes a NUL-terminated UTF-16 string at the cursor. */
  EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  EFI_STATUS (*TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
  /* Valid mode numbers run from 0 to MaxMode - 1. */
  EFI_STATUS (*QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber,
                          UINTN *Columns, UINTN *Rows);
  EFI_STATUS (*SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
  EFI_STATUS (*SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
  EFI_STATUS (*ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  EFI_STATUS (*SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
  EFI_STATUS (*EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};

/* A key without a character, such as an arrow, has UnicodeChar 0 and is told by its ScanCode. */
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  /* EFI_NOT_READY when no key stroke is waiting. */
  EFI_STATUS (*ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
  /* Signalled while a key stroke is waiting; for WaitForEvent. */
  EFI_EVENT WaitForKey;
};

#if defined(__arm__)
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 0x04);
/* Nine method pointers come first: 9 * 4 = 0x24. */
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 0x24);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 0x28);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 0x04);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 0x08);
static_assert(sizeof(EFI_INPUT_KEY) == 4);
#endif

#endif
