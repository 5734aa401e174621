/*
 * Registers a host module named kTestHost whose one function records each DLL entry-point call
 * into EntryCalls. It also builds test DLL images that import that function and call it from their
 * entry point.
 */
#include "test_host.h"

#include "skin/call_address.h"
#include "skin/host_modules.h"
#include "skin/platform.h"

namespace kestrova::skin::test {
namespace {

std::uint32_t RecordEntry(std::uintptr_t instance, std::uintptr_t reason, std::uintptr_t reserved) {
  EntryCalls().push_back({instance, reason, reserved});
  return 1;
}

}  // namespace

std::vector<EntryCall>& EntryCalls() {
  static std::vector<EntryCall> calls;
  return calls;
}

// The static initializer registers the module once per process, however many tests call this.
void EnsureTestHost() {
  static const bool registered = RegisterHostModule(
      kTestHost, {{"RecordEntry", kRecordEntryOrdinal, CodeAddress(&RecordEntry)}});
  (void)registered;
}

HostModuleHandle TestHostHandle() {
  EnsureTestHost();
  return LoadHostModule(kTestHost);
}

// Registers the module first, so the image's import by name can be resolved when it loads.
pe::ImageBuilder RecordingDll(std::uint32_t imageBase, std::uint32_t entryResult) {
  EnsureTestHost();
  pe::ImageBuilder builder(imageBase);
  const pe::Ref record = builder.ImportByName(kTestHost, "RecordEntry");
  builder.SetEntryPoint(builder.AddCallThenReturn(record, entryResult));
  return builder;
}

// Reserves one page at base and releases whatever it got. The result is true only when the
// reservation landed exactly at base.
bool AddressFree(std::uint32_t base) {
  const std::uint32_t got = platform::ReserveLow(base, 0x1000);
  if (got != 0) {
    platform::ReleaseLow(got, 0x1000);
  }
  return got == base;
}

}  // namespace kestrova::skin::test
