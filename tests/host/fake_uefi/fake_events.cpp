// Events, timers and Stall of the fake firmware, on a simulated clock.
#include <algorithm>
#include <limits>

#include "fake_service.h"

namespace fake_uefi {

namespace {

// Event times and the clock count in 100 ns units, while Stall and press_key_at take microseconds:
// 1500 µs become 15000.
constexpr uint64_t HUNDRED_NS_PER_MICROSECOND = 10;
// Being the largest value, this drops out of std::min as soon as one waited event has a real due
// time.
constexpr uint64_t NEVER = std::numeric_limits<uint64_t>::max();

void note(const std::string &text) { fw().errors.push_back(text); }

// Moves the clock to `time`: scheduled keys that are due join ConIn's queue,
// timers that are due are signalled (periodic ones re-armed).
void advance_to(uint64_t time) {
  FakeFirmware &firmware = fw();
  FakeEvents &events = firmware.events;
  // The clock must not run backwards: WaitForEvent may pass a time that already lies behind it,
  // from a periodic timer lagging after a long Stall.
  events.now = std::max(events.now, time);
  while (!events.scheduled_keys.empty() && events.scheduled_keys.front().at <= events.now) {
    firmware.console.keys.push_back(events.scheduled_keys.front().key);
    events.scheduled_keys.erase(events.scheduled_keys.begin());
  }
  for (const auto &event : events.events) {
    if (event->closed || !event->armed || event->due > events.now)
      continue;
    event->signalled = true;
    // One call moves a periodic timer on by a single period. With period 100 and due 100, a jump
    // to 350 signals once and leaves due at 200, so a later wait gets the next signal without the
    // clock moving. A period of 0 marks a one-shot timer.
    if (event->period != 0)
      event->due += event->period;
    else
      event->armed = false;
  }
}

// The key event's state follows from the console queue, so it stays signalled until the queued
// keys are read, and the reset in WaitForEvent does not affect it.
bool signalled_now(const FakeEvents::Event &event) {
  return event.key_event ? !fw().console.keys.empty() : event.signalled;
}

// The next clock value at which `event` could become signalled, or NEVER.
uint64_t next_signal_time(const FakeEvents::Event &event) {
  const FakeEvents &events = fw().events;
  if (event.key_event)
    return events.scheduled_keys.empty() ? NEVER : events.scheduled_keys.front().at;
  return event.armed ? event.due : NEVER;
}

EFI_STATUS CreateEvent(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, void *context,
                       EFI_EVENT *event) {
  FAKE_ENTER("CreateEvent");
  const bool wait = (type & EVT_NOTIFY_WAIT) != 0;
  const bool signal = (type & EVT_NOTIFY_SIGNAL) != 0;
  if (event == nullptr || (wait && signal) || ((wait || signal) && notify == nullptr))
    return EFI_INVALID_PARAMETER;
  auto made = std::make_unique<FakeEvents::Event>();
  *made = {type, notify_tpl, notify, context, false, false, false, false, 0, 0};
  *event = made.get();
  fw().events.events.push_back(std::move(made));
  return EFI_SUCCESS;
}

EFI_STATUS SetTimer(EFI_EVENT handle, EFI_TIMER_DELAY type, UINT64 trigger_time) {
  FAKE_ENTER("SetTimer");
  FakeEvents &events = fw().events;
  FakeEvents::Event *event = events.find(handle);
  if (event == nullptr || event->closed || (event->type & EVT_TIMER) == 0) {
    note("SetTimer on an event that is no open timer");
    return EFI_INVALID_PARAMETER;
  }
  if (type != TimerCancel && type != TimerPeriodic && type != TimerRelative)
    return EFI_INVALID_PARAMETER;
  events.timer_settings.push_back({handle, type, trigger_time});
  // Cancelling only disarms: a signal that is already pending stays until a wait consumes it.
  event->armed = type != TimerCancel;
  event->period = type == TimerPeriodic ? trigger_time : 0;
  event->due = events.now + trigger_time;
  return EFI_SUCCESS;
}

EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT *list, UINTN *index) {
  FAKE_ENTER("WaitForEvent");
  if (count == 0 || list == nullptr || index == nullptr)
    return EFI_INVALID_PARAMETER;
  // The whole list is checked before any waiting, so a bad entry fails the call without consuming
  // a signal or moving the clock.
  std::vector<FakeEvents::Event *> waited;
  for (UINTN i = 0; i < count; i++) {
    FakeEvents::Event *event = fw().events.find(list[i]);
    if (event == nullptr || event->closed) {
      note("WaitForEvent on an unknown or closed event");
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
    if ((event->type & EVT_NOTIFY_SIGNAL) != 0) {
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
    waited.push_back(event);
  }
  for (;;) {
    // When several events are signalled, the lowest index wins and the others keep their signal
    // for a later wait.
    for (UINTN i = 0; i < count; i++) {
      if (signalled_now(*waited[i])) {
        waited[i]->signalled = false;   // waiting resets the event
        *index = i;
        return EFI_SUCCESS;
      }
    }
    uint64_t next = NEVER;
    for (const FakeEvents::Event *event : waited)
      next = std::min(next, next_signal_time(*event));
    // No armed timer and no scheduled key is left to end the wait, so it is recorded as an error
    // and returns instead of looping.
    if (next == NEVER) {
      note("WaitForEvent would wait forever");
      return EFI_UNSUPPORTED;
    }
    // This signals at least the event that supplied the time, so the next round returns.
    advance_to(next);
  }
}

EFI_STATUS CloseEvent(EFI_EVENT handle) {
  FAKE_ENTER("CloseEvent");
  FakeEvents::Event *event = fw().events.find(handle);
  if (event == nullptr || event->closed || event->key_event) {
    note("CloseEvent on an event the caller does not own");
    return EFI_INVALID_PARAMETER;
  }
  // The event stays in the list, marked closed, so that find still recognises its handle and later
  // use or a second close is reported.
  event->closed = true;
  event->armed = false;
  return EFI_SUCCESS;
}

EFI_STATUS Stall(UINTN microseconds) {
  FAKE_ENTER("Stall");
  fw().events.stalls.push_back(microseconds);
  advance_to(fw().events.now + microseconds * HUNDRED_NS_PER_MICROSECOND);
  return EFI_SUCCESS;
}

}  // namespace

void FakeEvents::press_key_at(uint64_t microseconds, EFI_INPUT_KEY key) {
  ScheduledKey scheduled{microseconds * HUNDRED_NS_PER_MICROSECOND, key};
  // The queue stays sorted by time, as advance_to and next_signal_time look only at its front.
  // upper_bound puts a key behind those of the same time, keeping the order of the calls.
  auto later = std::upper_bound(
      scheduled_keys.begin(), scheduled_keys.end(), scheduled.at,
      [](uint64_t at, const ScheduledKey &other) { return at < other.at; });
  scheduled_keys.insert(later, scheduled);
}

unsigned FakeEvents::open_events() const {
  unsigned open = 0;
  for (const auto &event : events)
    open += !event->closed && !event->key_event;
  return open;
}

// The handle is only compared, not dereferenced, so an unknown one yields null. Closed events are
// found too; callers check for that.
FakeEvents::Event *FakeEvents::find(EFI_EVENT event) const {
  for (const auto &candidate : events) {
    if (candidate.get() == event)
      return candidate.get();
  }
  return nullptr;
}

void FakeFirmware::install_events() {
  boot_services.CreateEvent = CreateEvent;
  boot_services.SetTimer = SetTimer;
  boot_services.WaitForEvent = WaitForEvent;
  boot_services.CloseEvent = CloseEvent;
  boot_services.Stall = Stall;
  // Made once, so installing again keeps the same handle. It joins the ordinary list so that
  // WaitForEvent can find it.
  if (events.key_event == nullptr) {
    auto key_event = std::make_unique<FakeEvents::Event>();
    *key_event = {EVT_NOTIFY_WAIT, TPL_NOTIFY, nullptr, nullptr, true, false, false, false, 0, 0};
    events.key_event = key_event.get();
    events.events.push_back(std::move(key_event));
  }
  console.input.protocol.WaitForKey = events.key_event;
}

}  // namespace fake_uefi
