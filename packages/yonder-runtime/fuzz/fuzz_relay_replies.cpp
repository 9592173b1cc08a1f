// Fuzzes the readers of the relay's reply records. The first byte picks the
// reader, the rest is the reply body, parsed as the request engine parses it.
// A list of pairs that reads holds one pair per element, and a roster keeps
// only devices that have an id.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn/base/json.hpp"
#include "vorn/yonder_runtime/pairing/roster.hpp"
#include "vorn/yonder_runtime/state/account.hpp"
#include "vorn/yonder_runtime/state/records.hpp"

using namespace vorn;
using namespace vorn::yonder_runtime;

namespace {

template <class T>
void read_one(const JsonValue& reply, Result<T> (*reader)(const JsonValue&)) {
  auto record = reader(reply);
  if (!record.ok()) (void)record.error_text();
}

void pair_list(const JsonValue& reply) {
  auto pairs = read_pair_json_list(reply);
  if (pairs.ok() && pairs->size() != reply.as_array()->size()) __builtin_trap();
}

void roster(const JsonValue& reply) {
  auto devices = parse_roster_reply(reply);
  if (!devices.ok()) return;
  for (const RosterDevice& d : *devices) {
    if (d.device_id.empty()) __builtin_trap();
    (void)roster_device_is_trusted(d);
  }
  JsonValue rows = account_devices_answer(reply, "own");
  if (!rows.is_array()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  auto parsed = JsonValue::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!parsed.ok()) return 0;
  const JsonValue& reply = *parsed;
  switch (pick % 8) {
    case 0: read_one(reply, &read_pair_new); break;
    case 1: read_one(reply, &read_pair_claim); break;
    case 2: read_one(reply, &read_pair_confirm); break;
    case 3: read_one(reply, &read_device_json); break;
    case 4: read_one(reply, &read_pair_json); break;
    case 5: pair_list(reply); break;
    case 6:
      read_one(reply, &read_roster_device);
      roster(reply);
      break;
    case 7: (void)account_from_reply(reply, (pick & 0x80) != 0); break;
  }
  return 0;
}
