// Sealed notifications: the record's JSON both ways, sealing against the
// python3-cryptography vector, and every refusal of opening.
#include "vorn/yonder/notification.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "session/fixture.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/base/hex.hpp"

namespace vorn::yonder {
namespace {

// Reads lines of the form "name value", skipping blank lines and lines starting with '#'. A later
// line with the same name overwrites an earlier one, and a missing file yields an empty map.
std::map<std::string, std::string> vectors() {
  std::map<std::string, std::string> v;
  std::ifstream in(YONDER_TEST_DATA "/session_vectors.txt");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') v[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  return v;
}

// The negative expires_at and the non-ASCII check mark exercise number and UTF-8 encoding in the
// JSON; event_type and terminal_title stay unset.
NotificationPayload sample() {
  NotificationPayload n;
  n.title = "Build done";
  n.body = "all green \u2713";
  n.pane_id = "p1";
  n.host_name = "box";
  n.ts = 1700000000;
  n.event_id = "e7";
  n.expires_at = -5;
  return n;
}

TEST(Notification, MatchesTheIndependentVector) {
  auto v = vectors();
  // The pair key and the nonce are fixed, so the key, the JSON and the sealed string must each
  // match the external vector exactly.
  Key32 pair = testing::fill32(0x81);
  auto key = notification_key(pair);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(to_hex(*key), v["notify_key"]);
  Bytes json = *from_hex(v["notify_json"]);
  EXPECT_EQ(notification_to_json(sample()), std::string(json.begin(), json.end()));
  // The scripted source yields only the vector's nonce; a request of any other length would make
  // it fail.
  auto sealed = seal_notification(pair, sample(), testing::scripted_random({*from_hex(v["notify_nonce"])}));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*sealed, v["notify_sealed"]);
  auto opened = open_notification(pair, v["notify_sealed"]);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, sample());
}

TEST(Notification, JsonForms) {
  NotificationPayload min;
  min.title = "t";
  // Unset optional fields are left out rather than written as null, while empty strings and a ts
  // of 0 are written.
  EXPECT_EQ(notification_to_json(min), R"({"title":"t","body":"","pane_id":"","host_name":"","ts":0})");

  // Object form: fields may come in any order, unknown keys are skipped, and a null expires_at
  // reads as absent.
  auto obj = notification_from_json(
      R"( {"ts":3,"host_name":"h","pane_id":"p","body":"b","title":"t","extra":[1],"expires_at":null})");
  ASSERT_TRUE(obj.ok()) << obj.error_text();
  EXPECT_EQ(obj->ts, 3);
  EXPECT_FALSE(obj->expires_at.has_value());
  // Array form is positional with 12 elements: index 6 is event_type, 7 is expires_at and 11 is
  // terminal_title.
  auto arr = notification_from_json(R"(["t","b","p","h",4,null,"x",9,null,null,null,"tt"])");
  ASSERT_TRUE(arr.ok()) << arr.error_text();
  EXPECT_EQ(arr->event_type, "x");
  EXPECT_EQ(arr->expires_at, 9);
  EXPECT_EQ(arr->terminal_title, "tt");

  struct Case {
    const char* json;
    const char* error_starts;
  };
  const Case cases[] = {
      {R"({"title":"t","body":"b","pane_id":"p","host_name":"h"})", "missing field `ts`"},
      {R"({"title":"t","title":"u"})", "duplicate field `title`"},
      {R"(["t","b","p","h",4])", "invalid length 5, expected struct NotificationPayload with 12 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct NotificationPayload"},
  };
  for (const Case& c : cases) {
    auto r = notification_from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    // rfind(prefix, 0) == 0 tests that the error starts with the expected text, so anything
    // appended after it may vary.
    EXPECT_EQ(r.error_text().rfind(c.error_starts, 0), 0u) << r.error_text();
  }
}

TEST(Notification, SealingAndRefusals) {
  Key32 pair = testing::fill32(0x81);
  auto a = seal_notification(pair, sample());
  auto b = seal_notification(pair, sample());
  ASSERT_TRUE(a.ok() && b.ok());
  // Each seal draws a fresh random nonce, so two seals of the same payload differ, yet both open
  // to it.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*open_notification(pair, *a), sample());
  EXPECT_EQ(*open_notification(pair, *b), sample());

  // Another pair key derives another notification key, so opening fails at decryption.
  EXPECT_EQ(open_notification(testing::fill32(0x82), *a).error().code_text(), "decrypt");
  EXPECT_EQ(open_notification(pair, "***").error().text(), "notify payload is not valid base64url");
  auto short_blob = open_notification(pair, base64_encode(std::string(27, 'x')));
  // 28 bytes is the smallest valid blob: it is the size an empty plaintext seals to, as checked
  // further down.
  EXPECT_EQ(short_blob.error().text(), "sealed blob must be 28 bytes, got 27");

  std::string blob = *base64_decode(*a);
  for (std::size_t i = 0; i < blob.size(); ++i) {
    // Flips bit 0 and bit 7 of every byte, whether in the nonce, the ciphertext or the tag. Each
    // change must be caught as a decrypt error before any JSON parsing.
    for (int bit = 0; bit < 8; bit += 7) {
      std::string bad = blob;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      ASSERT_EQ(open_notification(pair, base64_encode(bad)).error().code_text(), "decrypt") << i;
    }
  }

  // An empty plaintext opens and then fails as JSON.
  auto key = notification_key(pair);
  // Sealing directly with the derived key skips the JSON encoder, so decryption succeeds and the
  // JSON step is what fails.
  auto empty = aead_seal_random_nonce(*key, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 28u);
  auto r = open_notification(pair, base64_encode(std::string(empty->begin(), empty->end())));
  EXPECT_EQ(r.error().code_text(), "bad_json");
  EXPECT_EQ(r.error().text().rfind("malformed notification body: ", 0), 0u);

  // With no randomness scripted, sealing reports that the 12-byte nonce could not be read.
  auto no_entropy = seal_notification(pair, sample(), testing::scripted_random({}));
  EXPECT_EQ(no_entropy.error().text(), "could not read 12 random bytes from the OS");
}

}  // namespace
}  // namespace vorn::yonder
