/* Graphics mode selection (see graphics.h). */
#include "graphics.h"

#include "console.h"
#include "firmware.h"
#include "video_request.h"

namespace {

constexpr UINTN HANDLE_BYTES = sizeof(EFI_HANDLE);
constexpr UINT64 HUNDRED_NS_PER_MICROSECOND = 10;
constexpr UINTN KEY_EVENT_INDEX = 0;
constexpr UINTN TIMER_EVENT_INDEX = 1;

constexpr char LIST_LEGEND[] = "  * = current mode\n  - = unusable mode\n";
constexpr char LIST_PROMPT[] = "\nPress any key to continue (or wait 10 seconds)\n";
constexpr char CURRENT_MARK = '*';
constexpr char UNUSABLE_MARK = '-';
constexpr char NO_MARK = ' ';

/* The list's format names, NUL-separated in one text and picked by offset,
 * so that no table of addresses is stored. */
constexpr char FORMAT_NAMES[] = "rgb\0bgr\0\0blt\0xxx";
constexpr uint32_t FORMAT_NAME_RGB = 0;
constexpr uint32_t FORMAT_NAME_BGR = 4;
constexpr uint32_t FORMAT_NAME_BIT_MASK = 8;   /* the empty text */
constexpr uint32_t FORMAT_NAME_BLT_ONLY = 9;
constexpr uint32_t FORMAT_NAME_OTHER = 13;

/* What the selection compares of one mode, copied out of the firmware's
 * mode information. */
struct ModeFacts {
  uint32_t width;
  uint32_t height;
  int32_t pixel_format;
  uint8_t depth;          /* pixel_depth_bits */
};

EFI_BOOT_SERVICES *boot_services() { return firmware_system_table->BootServices; }

/* The two 8-bit-per-colour formats and PixelBitMask; PixelBltOnly, and any
 * value outside the defined ones (negative, or PixelFormatMax and above),
 * has no framebuffer layout. */
bool format_usable(int32_t pixel_format) {
  return pixel_format >= PixelRedGreenBlueReserved8BitPerColor && pixel_format <= PixelBitMask;
}

ModeFacts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
  const uint32_t format = static_cast<uint32_t>(info->PixelFormat);
  return {info->HorizontalResolution, info->VerticalResolution, static_cast<int32_t>(format),
          pixel_depth_bits(format, masks.RedMask, masks.GreenMask, masks.BlueMask,
                           masks.ReservedMask)};
}

/* QueryMode; the information buffer is copied and freed at once. */
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t number, ModeFacts *facts) {
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  const EFI_STATUS status = gop->QueryMode(gop, number, &size, &info);
  if (status != EFI_SUCCESS)
    return status;
  *facts = facts_of(info);
  boot_services()->FreePool(info);
  return EFI_SUCCESS;
}

/* The first GOP, in handle order, with a usable current mode on a handle
 * that also carries the console-out marker; else the first with a usable
 * current mode; else null. A handle whose GOP interface is null has none. */
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_gop(const EFI_GUID *protocol, const EFI_HANDLE *handles,
                                         uint32_t count) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *fallback = nullptr;
  for (uint32_t i = 0; i < count; i++) {
    void *interface = nullptr;
    if (handle_protocol_interface(handles[i], protocol, &interface) != EFI_SUCCESS)
      continue;
    auto *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
    if (!format_usable(gop->Mode->Info->PixelFormat))
      continue;
    void *marker = nullptr;
    if (boot_services()->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &marker) ==
        EFI_SUCCESS)
      return gop;
    if (fallback == nullptr)
      fallback = gop;
  }
  return fallback;
}

/* "mode=N": N when it exists and is usable, else the current mode. */
uint32_t mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  const uint32_t wanted = video_request.mode_number;
  if (wanted == current)
    return current;
  if (wanted >= gop->Mode->MaxMode) {
    log_message(LOG_ERROR "Requested mode is invalid\n");
    return current;
  }
  ModeFacts facts;
  if (query_mode(gop, wanted, &facts) != EFI_SUCCESS) {
    log_message(LOG_ERROR "Couldn't get mode information\n");
    return current;
  }
  if (!format_usable(facts.pixel_format)) {
    log_message(LOG_ERROR "Invalid PixelFormat\n");
    return current;
  }
  return wanted;
}

bool matches_resolution(const ModeFacts &facts) {
  const VideoRequest &wanted = video_request;
  return facts.width == wanted.width && facts.height == wanted.height &&
         (wanted.pixel_format < 0 || wanted.pixel_format == facts.pixel_format) &&
         (wanted.depth == VIDEO_DEPTH_ANY || wanted.depth == facts.depth);
}

/* WxH[-S]: the current mode when it matches, else the lowest-numbered
 * usable mode that does, else the current mode. */
uint32_t mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  if (matches_resolution(facts_of(gop->Mode->Info)))
    return current;
  const uint32_t count = gop->Mode->MaxMode;
  for (uint32_t number = 0; number < count; number++) {
    ModeFacts facts;
    if (number == current || query_mode(gop, number, &facts) != EFI_SUCCESS)
      continue;
    if (format_usable(facts.pixel_format) && matches_resolution(facts))
      return number;
  }
  log_message(LOG_ERROR "Couldn't find requested mode\n");
  return current;
}

/* "auto": the usable mode of the largest area, the deeper one of equal
 * areas; ties keep the current mode, then the lower number. */
uint32_t largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  const ModeFacts current_facts = facts_of(gop->Mode->Info);
  uint32_t best = current;
  uint32_t best_area = current_facts.width * current_facts.height;
  uint8_t best_depth = current_facts.depth;

  const uint32_t count = gop->Mode->MaxMode;
  for (uint32_t number = 0; number < count; number++) {
    ModeFacts facts;
    if (number == current || query_mode(gop, number, &facts) != EFI_SUCCESS ||
        !format_usable(facts.pixel_format))
      continue;
    const uint32_t area = facts.width * facts.height;
    if (area > best_area || (area == best_area && facts.depth > best_depth)) {
      best = number;
      best_area = area;
      best_depth = facts.depth;
    }
  }
  return best;
}

uint32_t format_name_offset(int32_t pixel_format) {
  switch (pixel_format) {
    case PixelRedGreenBlueReserved8BitPerColor: return FORMAT_NAME_RGB;
    case PixelBlueGreenRedReserved8BitPerColor: return FORMAT_NAME_BGR;
    case PixelBitMask: return FORMAT_NAME_BIT_MASK;
    case PixelBltOnly: return FORMAT_NAME_BLT_ONLY;
    default: return FORMAT_NAME_OTHER;
  }
}

/* "list": one line per queryable mode, then a wait for a key (or a stall
 * when the wait cannot be used). Changes no mode. */
void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  const uint32_t count = gop->Mode->MaxMode;
  log_message("Available graphics modes are 0-%u\n", count - 1);
  console_write_text(LIST_LEGEND);

  for (uint32_t number = 0; number < count; number++) {
    ModeFacts facts;
    if (query_mode(gop, number, &facts) != EFI_SUCCESS)
      continue;
    /* Only PixelBitMask modes show their depth; "%.0hhu" prints 0 as nothing. */
    const uint8_t shown_depth = facts.pixel_format == PixelBitMask ? facts.depth : 0;
    log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", number,
                number == current ? CURRENT_MARK : NO_MARK,
                format_usable(facts.pixel_format) ? NO_MARK : UNUSABLE_MARK, facts.width,
                facts.height, FORMAT_NAMES + format_name_offset(facts.pixel_format),
                shown_depth);
  }

  console_write_text(LIST_PROMPT);
  EFI_INPUT_KEY key;   /* read to consume the key stroke, not used */
  const EFI_STATUS status = wait_for_key_or_timeout(MODE_LIST_WAIT_MICROSECONDS, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    log_message(LOG_ERROR "Unable to read key, continuing in 10 seconds\n");
    boot_services()->Stall(MODE_LIST_WAIT_MICROSECONDS);
  }
}

/* The mode that video_request asks for on this GOP; the current one when
 * the request is none, cannot be met, or is the list. */
uint32_t requested_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  const uint32_t current = gop->Mode->Mode;
  switch (video_request.kind) {
    case VIDEO_REQUEST_MODE: return mode_by_number(gop, current);
    case VIDEO_REQUEST_RESOLUTION: return mode_by_resolution(gop, current);
    case VIDEO_REQUEST_AUTO: return largest_mode(gop, current);
    case VIDEO_REQUEST_LIST: list_modes(gop, current); return current;
    default: return current;
  }
}

}  // namespace

EFI_STATUS setup_framebuffer(DisplayInfoRecord *record, const EFI_GUID *protocol,
                             UINTN handle_buffer_size) {
  EFI_BOOT_SERVICES *boot = boot_services();
  void *buffer = nullptr;
  EFI_STATUS status = boot->AllocatePool(EfiLoaderData, handle_buffer_size, &buffer);
  if (status != EFI_SUCCESS)
    return status;
  auto *handles = static_cast<EFI_HANDLE *>(buffer);

  UINTN size = handle_buffer_size;
  status = boot->LocateHandle(ByProtocol, protocol, nullptr, &size, handles);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
  if (status == EFI_SUCCESS) {
    gop = choose_gop(protocol, handles, size / HANDLE_BYTES);
    if (gop == nullptr)
      status = EFI_NOT_FOUND;
  }
  if (gop != nullptr) {
    const uint32_t chosen = requested_mode(gop);
    if (chosen != gop->Mode->Mode && gop->SetMode(gop, chosen) != EFI_SUCCESS)
      log_message(LOG_ERROR "Failed to set requested mode\n");
    fill_display_info_record(record, gop);
  }
  boot->FreePool(handles);
  return status;
}

EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY *key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *input = firmware_system_table->ConIn;
  if (input == nullptr)
    return EFI_UNSUPPORTED;

  EFI_BOOT_SERVICES *boot = boot_services();
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = boot->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS)
    return status;

  status = boot->SetTimer(timer, TimerRelative,
                          static_cast<UINT64>(microseconds) * HUNDRED_NS_PER_MICROSECOND);
  if (status == EFI_SUCCESS) {
    EFI_EVENT events[2];
    events[KEY_EVENT_INDEX] = input->WaitForKey;
    events[TIMER_EVENT_INDEX] = timer;
    UINTN index = 0;
    status = boot->WaitForEvent(2, events, &index);
    if (status == EFI_SUCCESS)
      status = index == KEY_EVENT_INDEX ? input->ReadKeyStroke(input, key) : EFI_TIMEOUT;
  }
  boot->CloseEvent(timer);
  return status;
}
