// Pairing links: exact refusals in order, round trips and
// the share web address.
#include "vorn/yonder/pair_link.hpp"

#include <gtest/gtest.h>

#include "vorn/base/base64.hpp"

namespace vorn::yonder {
namespace {

// Valid 32-byte values for h and k, built by encoding repeated bytes.
const std::string kH = base64url_encode(std::string(32, '\x11'));
const std::string kK = base64url_encode(std::string(32, '\x22'));

// The prefix ends where the query begins, so link() appends the query directly after it.
std::string link(std::string_view query) { return std::string(kPairLinkPrefix) + std::string(query); }
std::string good() { return link("v=1&r=relay.example&c=ABCD&h=" + kH + "&k=" + kK + "&n=Box"); }

// Reduces a parse to "ok" or its exact error text, so the cases can be written as text-and-verdict
// pairs.
std::string verdict(std::string_view text) {
  auto r = parse_pair_url(text);
  return r.ok() ? "ok" : r.error_text();
}

TEST(PairLink, Refusals) {
  // A valid tail of the fields after v, so the version cases can fail only on v.
  const std::string rest = "&r=r&c=c&h=" + kH + "&k=" + kK + "&n=n";
  struct Case {
    std::string text;
    const char* want;
  };
  // The order of the cases follows the order of checks. Prefix and path come first, matched
  // case-sensitively after trimming surrounding whitespace. Then come query syntax, duplicates and
  // percent-escapes. Finally each field is checked in the order v, r, c, h, k, n, and a field is
  // reported missing only once the earlier ones pass. v must be an unsigned value that fits in 32
  // bits, a leading '+' is accepted, and n may be empty.
  const Case cases[] = {
      {"http://x", "not a vorn://yonder/pair URL"},
      {"VORN://yonder/pair?v=1", "not a vorn://yonder/pair URL"},
      {"vorn://yonder/pair", "not a vorn://yonder/pair URL"},
      {"vorn://yonder/pair?", "empty query"},
      {"  vorn://yonder/pair?\n", "empty query"},
      {good() + "&", "query part without '='"},
      {link("v=1&v=1"), "duplicate query parameter"},
      {link("n=%2"), "truncated percent-escape"},
      {link("n=%"), "truncated percent-escape"},
      {link("n=%zz"), "bad percent-escape"},
      {link("n=%ff"), "field is not UTF-8"},
      {link("r=x"), "missing v"},
      {link("v=" + rest), "v is not a number"},
      {link("v=+" + rest), "v is not a number"},
      {link("v=-1" + rest), "v is not a number"},
      {link("v=4294967296" + rest), "v is not a number"},
      {link("v=2" + rest), "unsupported payload version"},
      {link("v=1&c=c"), "missing r"},
      {link("v=1&r=relay%20host&c=c"), "relay host is empty or malformed"},
      {link("v=1&r=&c=c"), "relay host is empty or malformed"},
      {link("v=1&r=a%C2%85b&c=c"), "relay host is empty or malformed"},
      {link("v=1&r=r"), "missing c"},
      {link("v=1&r=r&c=a%09b"), "code is empty or malformed"},
      {link("v=1&r=r&c=c"), "missing h"},
      {link("v=1&r=r&c=c&h=" + kH + "="), "h is not a 32-byte base64url device_id"},
      {link("v=1&r=r&c=c&h=" + base64url_encode(std::string(31, 'a'))), "h is not a 32-byte base64url device_id"},
      {link("v=1&r=r&c=c&h=" + kH), "missing k"},
      {link("v=1&r=r&c=c&h=" + kH + "&k=abc"), "k is not a 32-byte base64url key"},
      {link("v=1&r=r&c=c&h=" + kH + "&k=" + kK), "missing n"},
      {good(), "ok"},
      {link("v=+1" + rest), "ok"},
      {"\t " + good() + " \r\n", "ok"},
      {good() + "&x=1&xy=%zz", "ok"},  // unknown keys are not examined
      {link("n=n&k=" + kK + "&h=" + kH + "&c=c&r=r&v=1"), "ok"},
      {link("v=1&r=r&c=c&h=" + kH + "&k=" + kK + "&n="), "ok"},
  };
  // Streaming the case text makes a failure name the link that caused it.
  for (const Case& c : cases) EXPECT_EQ(verdict(c.text), c.want) << c.text;
}

TEST(PairLink, ValuesDecode) {
  // '+' stays a literal plus rather than becoming a space. Only the first '=' splits key from
  // value, so c keeps "c=d". The escape %C3%A9 decodes to é.
  auto r = parse_pair_url(link("v=1&r=a%41+b&c=c=d&h=" + kH + "&k=" + kK + "&n=caf%C3%A9"));
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->relay_host, "aA+b");
  EXPECT_EQ(r->code, "c=d");
  EXPECT_EQ(r->name, "caf\u00e9");
  // host_device_id is kept as its base64url text, while the key is decoded into bytes.
  EXPECT_EQ(r->host_device_id, kH);
  EXPECT_EQ(r->key[0], 0x22);
  EXPECT_EQ(r->version, 1u);
}

TEST(PairLink, MintThenParse) {
  Key32 h{}, k{};
  for (int i = 0; i < 32; ++i) {
    h[i] = static_cast<std::uint8_t>(i * 7);
    k[i] = static_cast<std::uint8_t>(255 - i);
  }
  std::string url = mint_pair_url("https://relay.example/", "AB-12", h, k, "Jörg's Büro & Co");
  EXPECT_EQ(url.substr(0, kPairLinkPrefix.size() + 4), std::string(kPairLinkPrefix) + "v=1&");
  // Minting percent-escapes the name, including the apostrophe, spaces and the ampersand, so the
  // name cannot split the query.
  EXPECT_NE(url.find("&n=J%C3%B6rg%27s%20B%C3%BCro%20%26%20Co"), std::string::npos) << url;
  auto r = parse_pair_url(url);
  ASSERT_TRUE(r.ok()) << r.error_text();
  // The relay host is carried through unchanged, scheme and trailing slash included.
  EXPECT_EQ(r->relay_host, "https://relay.example/");
  EXPECT_EQ(r->code, "AB-12");
  EXPECT_EQ(r->host_device_id, base64url_encode(std::string(h.begin(), h.end())));
  EXPECT_EQ(r->key, k);
  EXPECT_EQ(r->name, "Jörg's Büro & Co");
}

TEST(PairLink, ShareWebAddress) {
  Key32 h{}, k{};
  // Bytes of 0xfb encode to base64url text made of '-' and '_'. The share address percent-escapes
  // these as %2D and %5F.
  h.fill(0xfb);  // base64url "-_" characters
  k.fill(0x01);
  std::string hk = base64url_encode(std::string(h.begin(), h.end()));
  std::string kk = base64url_encode(std::string(k.begin(), k.end()));
  auto escape = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '-' ? "%2D" : c == '_' ? "%5F" : std::string(1, c);
    return out;
  };
  EXPECT_EQ(share_url_from_pair_link(mint_pair_url("https://relay.example//", "C0DE", h, k, "Büro 1")),
            "https://relay.example/s/C0DE#v=1&h=" + escape(hk) + "&k=" + escape(kk) + "&n=Büro%201");
  EXPECT_EQ(share_url_from_pair_link(mint_pair_url("relay.example", "C", h, k, "n")),
            "https://relay.example/s/C#v=1&h=" + escape(hk) + "&k=" + escape(kk) + "&n=n");
  // Text that is not a pairing link is returned unchanged.
  EXPECT_EQ(share_url_from_pair_link("not a link"), "not a link");
}

}  // namespace
}  // namespace vorn::yonder
