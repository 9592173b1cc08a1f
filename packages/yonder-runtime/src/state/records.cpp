// Readers and writers of the remote-access records. Each record is listed once
// as its member table; the readers switch on the member's position, the
// writers follow the same order.
#include "vorn/yonder_runtime/state/records.hpp"

#include "vorn/base/format.hpp"

namespace vorn::yonder_runtime {

namespace {

// One-line readers, so each case in the member switches reads the same way.
bool read_text(JsonReader& r, std::string& out) { return r.read_string(out); }

// A JSON null gives an empty optional, as the callers below rely on.
bool read_opt_text(JsonReader& r, std::optional<std::string>& out) {
  return r.read_optional(out, [&](std::string& s) { return r.read_string(s); });
}

// The relay may send null where a device has no name or platform: read as
// the empty text the record keeps for an absent one.
bool read_text_or_null(JsonReader& r, std::string& out) {
  std::optional<std::string> text;
  if (!read_opt_text(r, text)) return false;
  out = text.value_or("");
  return true;
}

bool read_opt_i64(JsonReader& r, std::optional<std::int64_t>& out) {
  return r.read_optional(out, [&](std::int64_t& v) { return r.read_i64(v); });
}

// `out` is cleared first, so a reused vector keeps no old entries. Any non-string element fails
// the whole read.
bool read_texts(JsonReader& r, std::vector<std::string>& out) {
  out.clear();
  return r.read_seq([&] {
    std::string s;
    if (!r.read_string(s)) return false;
    out.push_back(std::move(s));
    return true;
  });
}

// A repeated key is an error naming that key, unlike the secrets file, where a later duplicate
// silently wins.
bool read_kv(JsonReader& r, KvMap& out) {
  out.clear();
  return r.read_map([&](std::string&& key) {
    std::string value;
    if (!r.read_string(value)) return false;
    if (out.contains(key)) return r.fail(format("duplicate key `{}`", key));
    out.emplace(std::move(key), std::move(value));
    return true;
  });
}

}  // namespace

// Any text other than "account" or "guest", including an empty one, reads as Pair.
PairKind pair_kind_from_text(std::string_view text) {
  if (text == "account") return PairKind::Account;
  if (text == "guest") return PairKind::Guest;
  return PairKind::Pair;
}

// Inverse of `pair_kind_from_text` for the three kinds, so each kind's text round-trips.
std::string_view pair_kind_text(PairKind kind) {
  switch (kind) {
    case PairKind::Account: return "account";
    case PairKind::Guest: return "guest";
    case PairKind::Pair: break;
  }
  return "pair";
}

bool read_record(JsonReader& r, PairRow& out) {
  // Position in this table is the index the switch below receives. Entries flagged `false` may be
  // absent from the input, as the Share writer shows by leaving out `pinStrikes` when it is zero.
  static constexpr JsonMember members[] = {
      {"pair_id"},
      {"peer_device_id"},
      {"peer_name"},
      {"peer_platform"},
      {"peer_sign_pk"},
      {"peer_kx_pk"},
      {"permission"},
      {"notify"},
      {"direct_addrs", false},
      {"created_at"},
      {"last_seen_at", false},
      {"kind"},
  };
  // The `default` case stands for the last member. Adding a member means inserting its case at its
  // table position and keeping `kind` last.
  return r.read_struct("PairRow", members, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(r, out.pair_id);
      case 1: return read_text(r, out.peer_device_id);
      case 2: return read_text(r, out.peer_name);
      case 3: return read_text(r, out.peer_platform);
      case 4: return read_text(r, out.peer_sign_pk);
      case 5: return read_text(r, out.peer_kx_pk);
      case 6: return read_text(r, out.permission);
      case 7: return r.read_bool(out.notify);
      case 8: return read_texts(r, out.direct_addrs);
      case 9: return r.read_i64(out.created_at);
      case 10: return read_opt_i64(r, out.last_seen_at);
      // The kind is kept as text in the row. Code that needs the enum converts it with
      // `pair_kind_from_text`.
      default: return read_text(r, out.kind);
    }
  });
}

bool read_record(JsonReader& r, FileData& out) {
  // Both members are optional, so "{}" reads as a file with no pairs and no key-values.
  static constexpr JsonMember members[] = {{"pairs", false}, {"kv", false}};
  return r.read_struct("FileData", members, [&](std::size_t i) {
    // Index 1 is `kv`; every other index, which can only be 0, is `pairs`.
    if (i == 1) return read_kv(r, out.kv);
    return read_records(r, out.pairs);
  });
}

bool read_record(JsonReader& r, Share& out) {
  // The names here are camelCase, unlike the snake_case rows, and `write_record` for Share must
  // spell them the same.
  static constexpr JsonMember members[] = {
      {"code"},
      {"paneId"},
      {"web"},
      {"createdAt"},
      {"expiresAt"},
      {"pairIds"},
      {"pinned", false},
      {"allowTyping", false},
      {"pinStrikes", false},
  };
  return r.read_struct("Share", members, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(r, out.code);
      case 1: return read_text(r, out.pane_id);
      case 2: return r.read_bool(out.web);
      case 3: return r.read_i64(out.created_at);
      case 4: return r.read_i64(out.expires_at);
      case 5: return read_texts(r, out.pair_ids);
      case 6: return r.read_bool(out.pinned);
      case 7: return r.read_bool(out.allow_typing);
      // Strikes are read as a 32-bit unsigned number and written back through `u64`.
      default: return r.read_u32(out.pin_strikes);
    }
  });
}

bool read_record(JsonReader& r, Account& out) {
  // Only email and tier are required. Role, trust and id may be missing.
  static constexpr JsonMember members[] = {
      {"role", false}, {"email"}, {"tier"}, {"trust", false}, {"id", false},
  };
  return r.read_struct("Account", members, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(r, out.role);
      case 1: return read_text(r, out.email);
      case 2: return read_text(r, out.tier);
      case 3: return read_text(r, out.trust);
      default: return read_opt_text(r, out.id);
    }
  });
}

bool read_record(JsonReader& r, DeviceJson& out) {
  // Only the device id is required. Name and platform may be null and read as empty text, and
  // `decode_peer_keys` later rejects a missing kx_pk.
  static constexpr JsonMember members[] = {
      {"device_id"}, {"name", false}, {"platform", false}, {"sign_pk", false}, {"kx_pk", false},
  };
  return r.read_struct("DeviceJson", members, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(r, out.device_id);
      case 1: return read_text_or_null(r, out.name);
      case 2: return read_text_or_null(r, out.platform);
      case 3: return read_opt_text(r, out.sign_pk);
      default: return read_opt_text(r, out.kx_pk);
    }
  });
}

bool read_record(JsonReader& r, PairNew& out) {
  static constexpr JsonMember members[] = {{"code"}, {"kind", false}, {"expires_at", false}};
  return r.read_struct("PairNew", members, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(r, out.code);
      case 1: return read_opt_text(r, out.kind);
      default: return read_opt_i64(r, out.expires_at);
    }
  });
}

bool read_record(JsonReader& r, PairJson& out) {
  // The peer is a nested DeviceJson, read with the same rules as above.
  static constexpr JsonMember members[] = {{"pair_id"}, {"peer"}, {"kind", false}};
  return r.read_struct("PairJson", members, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(r, out.pair_id);
      case 1: return read_record(r, out.peer);
      default: return read_opt_text(r, out.kind);
    }
  });
}

bool read_record(JsonReader& r, PairClaim& out) {
  // The host is a nested DeviceJson. Both account flags may be absent.
  static constexpr JsonMember members[] = {
      {"host"}, {"pair_id"}, {"kind", false}, {"account_linked", false}, {"account_on_confirm", false},
  };
  return r.read_struct("PairClaim", members, [&](std::size_t i) {
    switch (i) {
      case 0: return read_record(r, out.host);
      case 1: return read_text(r, out.pair_id);
      case 2: return read_opt_text(r, out.kind);
      case 3: return r.read_bool(out.account_linked);
      default: return r.read_bool(out.account_on_confirm);
    }
  });
}

bool read_record(JsonReader& r, PairConfirm& out) {
  static constexpr JsonMember members[] = {{"pair_id"}, {"kind", false}, {"peer"}};
  return r.read_struct("PairConfirm", members, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(r, out.pair_id);
      case 1: return read_opt_text(r, out.kind);
      default: return read_record(r, out.peer);
    }
  });
}

bool read_record(JsonReader& r, RosterDevice& out) {
  // Most roster members are optional. `revoked` is read through the generic value reader rather
  // than a typed one.
  static constexpr JsonMember members[] = {
      {"role", false},         {"host_kind", false}, {"device_id"},      {"name", false},       {"platform", false},
      {"sign_pk", false},      {"kx_pk", false},     {"trust", false},   {"trusted_at", false}, {"trusted_via", false},
      {"last_seen_at", false}, {"reachable", false}, {"revoked", false},
  };
  return r.read_struct("RosterDevice", members, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(r, out.role);
      case 1: return read_text(r, out.host_kind);
      case 2: return read_text(r, out.device_id);
      case 3: return read_text(r, out.name);
      case 4: return read_text(r, out.platform);
      case 5: return read_opt_text(r, out.sign_pk);
      case 6: return read_opt_text(r, out.kx_pk);
      case 7: return read_text(r, out.trust);
      case 8: return read_opt_i64(r, out.trusted_at);
      case 9: return read_opt_text(r, out.trusted_via);
      case 10: return read_opt_i64(r, out.last_seen_at);
      case 11: return r.read_bool(out.reachable);
      default: return r.read_value(out.revoked);
    }
  });
}

// Writes every member in table order, with null for a missing `last_seen_at`, so the reader sees
// each field present.
void write_record(JsonWriter& w, const PairRow& row) {
  w.begin_object();
  w.key("pair_id").string(row.pair_id);
  w.key("peer_device_id").string(row.peer_device_id);
  w.key("peer_name").string(row.peer_name);
  w.key("peer_platform").string(row.peer_platform);
  w.key("peer_sign_pk").string(row.peer_sign_pk);
  w.key("peer_kx_pk").string(row.peer_kx_pk);
  w.key("permission").string(row.permission);
  w.key("notify").boolean(row.notify);
  w.key("direct_addrs").begin_array();
  for (const auto& a : row.direct_addrs) w.string(a);
  w.end_array();
  w.key("created_at").i64(row.created_at);
  w.key("last_seen_at");
  if (row.last_seen_at)
    w.i64(*row.last_seen_at);
  else
    w.null();
  w.key("kind").string(row.kind);
  w.end_object();
}

void write_record(JsonWriter& w, const Share& share) {
  w.begin_object();
  w.key("code").string(share.code);
  w.key("paneId").string(share.pane_id);
  w.key("web").boolean(share.web);
  w.key("createdAt").i64(share.created_at);
  w.key("expiresAt").i64(share.expires_at);
  w.key("pairIds").begin_array();
  for (const auto& p : share.pair_ids) w.string(p);
  w.end_array();
  w.key("pinned").boolean(share.pinned);
  w.key("allowTyping").boolean(share.allow_typing);
  // A zero strike count is left out, which the reader accepts because `pinStrikes` is optional.
  if (share.pin_strikes != 0) w.key("pinStrikes").u64(share.pin_strikes);
  w.end_object();
}

// Pairs come first, then key-values in the map's own order.
std::string state_file_to_json(const FileData& data) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("pairs").begin_array();
  for (const auto& row : data.pairs) write_record(w, row);
  w.end_array();
  w.key("kv").begin_object();
  for (const auto& [key, value] : data.kv) w.key(key).string(value);
  w.end_object();
  w.end_object();
  return out;
}

std::string shares_to_json(const std::vector<Share>& shares) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (const auto& s : shares) write_record(w, s);
  w.end_array();
  return out;
}

std::string account_to_json(const Account& account) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("role").string(account.role);
  w.key("email").string(account.email);
  w.key("tier").string(account.tier);
  w.key("trust").string(account.trust);
  // The id is written only when present, matching its optional reader member.
  if (account.id) w.key("id").string(*account.id);
  w.end_object();
  return out;
}

// Works on an already parsed value. The first element that fails ends the read with its error, so
// no partial list is returned.
Result<std::vector<PairJson>> read_pair_json_list(const JsonValue& v) {
  const auto* list = v.as_array();
  if (!list) return make_error(format("invalid type: {}, expected a sequence", json_describe_value(v)));
  std::vector<PairJson> out;
  out.reserve(list->size());
  for (const JsonValue& element : *list) {
    auto pair = read_pair_json(element);
    if (!pair.ok()) return std::move(pair).error();
    out.push_back(std::move(*pair));
  }
  return out;
}

}  // namespace vorn::yonder_runtime
