// The short-lived threads that make relay calls for yonder-core: each holds a
// handle to the relay client, a clone of the runtime's sender and copies of
// its inputs, makes its call(s) and sends the ApiReply back. None touches the
// runtime's state.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vorn/yonder_runtime/messages/api_reply.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

using ApiCall = std::function<ApiReply(RelayClient&)>;

// One "yonder-api" worker making `call`. When the thread can't start,
// `on_fail` runs here (clearing a mark, answering a request); false then.
bool spawn_api_call(RuntimeState& state, ApiCall call, const std::function<void()>& on_fail = {});

// "yonder-flush": one reply per item in order, then FlushDone.
bool spawn_flush_worker(RuntimeState& state, bool unpairs, std::vector<std::string> items,
                        const std::function<void()>& on_fail);

// The pairing-code retirement worker.
void spawn_revoke_code_worker(RuntimeState& state, const std::string& code);

// "yonder-link-poll": GET /me every 3 s for 900 s, until an account shows.
void spawn_link_poller(RuntimeState& state);

// The account methods' workers; each answers its request when applied.
void spawn_sign_in_link_worker(RuntimeState& state, std::uint64_t request_id);
void spawn_sign_out_worker(RuntimeState& state, std::uint64_t request_id, bool wipe_backups);
void spawn_account_devices_worker(RuntimeState& state, std::uint64_t request_id);
// `path`: "/account/devices/{id}?wipe=true|false".
void spawn_remove_device_worker(RuntimeState& state, std::string path, std::string device_id, std::uint64_t request_id);

// The pair confirmation of a code this host claimed: POST /pair/{code}/confirm
// with {"fingerprint"}, the reply read as PairConfirm.
RelayResult<PairConfirm> confirm_with_fingerprint(RelayClient& client, const std::string& code,
                                                  const std::string& fingerprint);

}  // namespace vorn::yonder_runtime
