// The records' strict readers and exact writers: object and array forms,
// defaults, duplicate keys, integer ranges and types.
#include "vorn/yonder_runtime/state/records.hpp"

#include <gtest/gtest.h>

namespace vorn::yonder_runtime {
namespace {

// One row that reaches the reader's edges: an escaped quote and newline in the name, a negative
// created_at, and the largest i64 as last_seen_at.
const char* kRow =
    R"({"pair_id":"p1","peer_device_id":"d1","peer_name":"Phone \"1\"\n","peer_platform":"ios",)"
    R"("peer_sign_pk":"s","peer_kx_pk":"k","permission":"type","notify":true,"direct_addrs":["10.0.0.2:7000"],)"
    R"("created_at":-5,"last_seen_at":9223372036854775807,"kind":"guest"})";

TEST(Records, StateFileRoundTripsExactly) {
  std::string text = std::string(R"({"pairs":[)") + kRow + R"(],"kv":{"a\u0001b":"\t","yonder.x":"1"}})";
  auto data = record_from_text<FileData>(text);
  ASSERT_TRUE(data.ok()) << data.error_text();
  ASSERT_EQ(data->pairs.size(), 1u);
  EXPECT_EQ(data->pairs[0].peer_name, "Phone \"1\"\n");
  EXPECT_EQ(data->pairs[0].created_at, -5);
  EXPECT_EQ(data->pairs[0].last_seen_at, INT64_MAX);
  // The writer reproduces the input byte for byte, so key order, escapes and spacing all match. An
  // empty FileData still writes both keys.
  EXPECT_EQ(state_file_to_json(*data), text);
  EXPECT_EQ(state_file_to_json(FileData{}), R"({"pairs":[],"kv":{}})");
}

TEST(Records, RowDefaultsAndArrayForm) {
  // A missing direct_addrs or last_seen_at takes its default. The unknown key "extra" is skipped
  // whatever its value.
  auto row = record_from_text<PairRow>(
      R"({"pair_id":"p","peer_device_id":"d","peer_name":"n","peer_platform":"x","peer_sign_pk":"s",)"
      R"("peer_kx_pk":"k","permission":"view","notify":false,"created_at":1,"kind":"pair","extra":[1,{}]})");
  ASSERT_TRUE(row.ok()) << row.error_text();
  EXPECT_TRUE(row->direct_addrs.empty());
  EXPECT_FALSE(row->last_seen_at);

  // The array form gives the twelve fields by position in the object form's order, with null for
  // an absent last_seen_at.
  auto same = record_from_text<PairRow>(R"(["p","d","n","x","s","k","view",false,[],1,null,"pair"])");
  ASSERT_TRUE(same.ok()) << same.error_text();
  EXPECT_EQ(*same, *row);
  // The array may not stop where a field has no default, nor run long.
  EXPECT_FALSE(record_from_text<PairRow>(R"(["p","d","n","x","s","k","view",false])").ok());
  EXPECT_FALSE(record_from_text<PairRow>(R"(["p","d","n","x","s","k","view",false,[],1,null,"pair",1])").ok());
}

TEST(Records, StateFileFaults) {
  const std::string head = R"({"pair_id":"p","peer_device_id":"d","peer_name":"n","peer_platform":"x",)"
                           R"("peer_sign_pk":"s","peer_kx_pk":"k","permission":"view",)";
  struct Case {
    const char* what;
    std::string text;
  };
  // Every case must be refused. A bool is not a number. Integers must be plain digits within i64,
  // and 9223372036854775808 is INT64_MAX plus one. Null is not text. A key may appear only once
  // per object at any level. kv values must be text. The input must be exactly one value.
  const Case cases[] = {
      {"notify as a number", R"({"pairs":[)" + head + R"("notify":1,"created_at":1,"kind":"pair"}]})"},
      {"no created_at", R"({"pairs":[)" + head + R"("notify":true,"kind":"pair"}]})"},
      {"created_at with a fraction", R"({"pairs":[)" + head + R"("notify":true,"created_at":1.0,"kind":"pair"}]})"},
      {"created_at with an exponent", R"({"pairs":[)" + head + R"("notify":true,"created_at":1e3,"kind":"pair"}]})"},
      {"created_at above i64",
       R"({"pairs":[)" + head + R"("notify":true,"created_at":9223372036854775808,"kind":"pair"}]})"},
      {"null for a plain text", R"({"pairs":[)" + head + R"("notify":true,"created_at":1,"kind":null}]})"},
      {"a key given twice in a row",
       R"({"pairs":[)" + head + R"("notify":true,"notify":true,"created_at":1,"kind":"pair"}]})"},
      {"a top-level key given twice", R"({"pairs":[],"pairs":[]})"},
      {"a kv key given twice", R"({"kv":{"a":"1","a":"2"}})"},
      {"a kv value that is no text", R"({"kv":{"a":1}})"},
      {"trailing characters", R"({"pairs":[],"kv":{}} x)"},
      {"empty", ""},
      {"only white space", " \n\t"},
  };
  for (const auto& c : cases) EXPECT_FALSE(record_from_text<FileData>(c.text).ok()) << c.what;
  // Blanks around the value and unknown keys are fine.
  EXPECT_TRUE(record_from_text<FileData>(" \r\n{\"pairs\":[],\"more\":{\"x\":[1]}}\t\n").ok());
  // White space around the value and unknown keys are accepted, and "{}" gives empty pairs and kv.
  EXPECT_TRUE(record_from_text<FileData>("{}").ok());
}

TEST(Records, ShareDefaultsRangesAndWriter) {
  // In the six-element array form, the missing pinned and allowTyping default to true and pin
  // strikes default to 0.
  auto six = shares_from_text(R"([["c","p1",true,10,20,["a","b"]]])");
  ASSERT_TRUE(six.ok()) << six.error_text();
  EXPECT_TRUE((*six)[0].pinned);
  EXPECT_TRUE((*six)[0].allow_typing);
  EXPECT_EQ((*six)[0].pin_strikes, 0u);
  // The writer uses camelCase keys and leaves out pinStrikes when it is 0.
  EXPECT_EQ(shares_to_json(*six),
            R"([{"code":"c","paneId":"p1","web":true,"createdAt":10,"expiresAt":20,"pairIds":["a","b"],)"
            R"("pinned":true,"allowTyping":true}])");

  // This round trip uses extremes: a negative createdAt, both flags false, and 4294967295 strikes,
  // the largest u32.
  Share s{"c", "p", false, -1, 0, {}, false, false, 4294967295u};
  auto back = shares_from_text(shares_to_json({s}));
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ((*back)[0], s);

  // Refused: a fractional createdAt, strikes below zero or above the u32 maximum, a missing web
  // (which has no default), and a pair id that is not text.
  for (const char* bad :
       {R"([{"code":"c","paneId":"p","web":true,"createdAt":1.5,"expiresAt":2,"pairIds":[]}])",
        R"([{"code":"c","paneId":"p","web":true,"createdAt":1,"expiresAt":2,"pairIds":[],"pinStrikes":-1}])",
        R"([{"code":"c","paneId":"p","web":true,"createdAt":1,"expiresAt":2,"pairIds":[],"pinStrikes":4294967296}])",
        R"([{"code":"c","paneId":"p","createdAt":1,"expiresAt":2,"pairIds":[]}])",
        R"([{"code":"c","paneId":"p","web":true,"createdAt":1,"expiresAt":2,"pairIds":[1]}])"})
    EXPECT_FALSE(shares_from_text(bad).ok()) << bad;
}

TEST(Records, AccountDefaultsAndWriter) {
  // A missing role, trust or id takes its default. The writer emits role, email, tier and trust,
  // then id only when it is set.
  auto a = record_from_text<Account>(R"({"email":"a@b","tier":"t"})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->role, "device");
  EXPECT_EQ(a->trust, "trusted");
  EXPECT_FALSE(a->id);
  EXPECT_EQ(account_to_json(*a), R"({"role":"device","email":"a@b","tier":"t","trust":"trusted"})");
  a->id = "42";
  EXPECT_EQ(account_to_json(*a), R"({"role":"device","email":"a@b","tier":"t","trust":"trusted","id":"42"})");
  // A null id is accepted, as null_id below shows, so this refusal comes from the missing email.
  EXPECT_FALSE(record_from_text<Account>(R"({"id":null,"tier":"t"})").ok());
  EXPECT_FALSE(record_from_text<Account>(R"({"email":"a","tier":"t"}x)").ok());
  auto null_id = record_from_text<Account>(R"({"email":"a","tier":"t","id":null})");
  ASSERT_TRUE(null_id.ok());
  EXPECT_FALSE(null_id->id);
}

TEST(Records, RelayRecords) {
  // record_from_value reads an already parsed JsonValue. A claim with only a host id and a pair id
  // gets defaults for everything else.
  auto claim = record_from_value<PairClaim>(*JsonValue::parse(R"({"host":{"device_id":"h"},"pair_id":"p"})"));
  ASSERT_TRUE(claim.ok()) << claim.error_text();
  EXPECT_FALSE(claim->account_linked);
  EXPECT_EQ(claim->host.name, "");
  EXPECT_FALSE(claim->host.kx_pk);

  // A relay reply keeps the last of a key given twice.
  // A device without a name or platform may come as null: the empty text.
  auto nulls = record_from_value<DeviceJson>(*JsonValue::parse(R"({"device_id":"a","name":null,"platform":null})"));
  // A null name or platform becomes the empty text. A null device_id gets no such allowance and is
  // refused.
  ASSERT_TRUE(nulls.ok()) << nulls.error_text();
  EXPECT_EQ(nulls->name, "");
  EXPECT_EQ(nulls->platform, "");
  EXPECT_FALSE(record_from_value<DeviceJson>(*JsonValue::parse(R"({"device_id":null})")).ok());
  // JsonValue::parse keeps the later of two equal keys. record_from_text instead refuses such
  // input, as StateFileFaults shows.
  auto last = record_from_value<DeviceJson>(*JsonValue::parse(R"({"device_id":"a","device_id":"b"})"));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->device_id, "b");

  // The roster defaults are reachable true, host kind "gui", role "device" and trust "trusted".
  // revoked is kept as a JSON value and dumps unchanged.
  auto roster = record_from_value<RosterDevice>(*JsonValue::parse(R"({"device_id":"d","revoked":[1]})"));
  ASSERT_TRUE(roster.ok()) << roster.error_text();
  EXPECT_TRUE(roster->reachable);
  EXPECT_EQ(roster->host_kind, "gui");
  EXPECT_EQ(roster->role, "device");
  EXPECT_EQ(roster->trust, "trusted");
  EXPECT_EQ(roster->revoked.dump(), "[1]");
  // The error names the struct and the element count it expects, 13.
  auto short_array = record_from_text<RosterDevice>(R"(["device","gui"])");
  ASSERT_FALSE(short_array.ok());
  EXPECT_NE(short_array.error_text().find("struct RosterDevice with 13 elements"), std::string::npos)
      << short_array.error_text();

  // The array holds the pair id, a null, and the peer as a five-element array whose third element
  // is the platform and fifth the kx key.
  auto confirm = record_from_text<PairConfirm>(R"(["p",null,["d","n","web",null,"k"]])");
  ASSERT_TRUE(confirm.ok()) << confirm.error_text();
  EXPECT_EQ(confirm->peer.platform, "web");
  EXPECT_EQ(confirm->peer.kx_pk, "k");
  // A null expires_at reads as absent.
  auto pair_new = record_from_text<PairNew>(R"({"code":"C","expires_at":null})");
  ASSERT_TRUE(pair_new.ok());
  EXPECT_FALSE(pair_new->expires_at);
  // A pair id alone is not enough for PairJson.
  EXPECT_FALSE(record_from_text<PairJson>(R"({"pair_id":"p"})").ok());
}

TEST(Records, PairKindWords) {
  // Only the exact lowercase words are matched. Anything else, including "Guest" and the empty
  // text, gives Pair.
  EXPECT_EQ(pair_kind_from_text("account"), PairKind::Account);
  EXPECT_EQ(pair_kind_from_text("guest"), PairKind::Guest);
  EXPECT_EQ(pair_kind_from_text("Guest"), PairKind::Pair);
  EXPECT_EQ(pair_kind_from_text(""), PairKind::Pair);
  EXPECT_EQ(pair_kind_text(PairKind::Guest), "guest");
}

}  // namespace
}  // namespace vorn::yonder_runtime
