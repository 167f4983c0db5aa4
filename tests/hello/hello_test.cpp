/*
 * Tests the hello message and its LAN acceptance checks. hello_new builds and signs a Hello with a
 * Keys set. The signature is lowercase hex HMAC-SHA256 over hello_sign_text, which covers only
 * kind, id, name, platform, port and ts. serialize_hello writes compact JSON with the ten keys in
 * a fixed order, and deserialize_hello reads any key order but rejects bad types, ranges,
 * duplicates and trailing data. check_lan_hello turns a datagram, its sender and a LanHelloContext
 * into a verdict with the cleaned hello, the IPv4 sender and address-update flags; the tests fix
 * the order of its steps.
 */
#include "proto/hello.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <string>

#include "lib/crypto.hpp"
#include "lib/hex.hpp"
#include "lib/json.hpp"

namespace brisvane {
namespace {

const Keys& keys_a() {
  // Static local, so the keys are derived once and shared by every test.
  static const Keys k = derive_keys("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345");
  return k;
}
const Keys& keys_b() {
  // A second, unrelated key set for the mismatch and wrong-key cases.
  static const Keys k = derive_keys("other key");
  return k;
}

constexpr std::uint64_t kNow = 1'700'000'000'000;

std::string wire(const Hello& h) {
  std::string out;
  // Serialization failure is recorded as a test failure, and the text so far is still returned.
  EXPECT_TRUE(serialize_hello(h, out).has_value());
  return out;
}

ByteSpan span_of(const std::string& s) { return as_bytes(s); }

TEST(HelloWire, BuiltHelloHasTheTenKeysInOrderWithoutSpaces) {
  Hello h = hello_new(keys_a(), "hello", "dev-1", "Desk \"A\"", 47821, kNow);
  // The sign text is a fixed tag and then kind, id, name, platform, port and ts, joined by "|".
  // The quotes in the name appear raw here, not escaped.
  std::string text = "BVHL1|hello|dev-1|Desk \"A\"|linux|47821|1700000000000";
  // The expected signature is recomputed independently from mac_key over that exact text.
  auto mac = hmac_sha256(keys_a().mac_key, as_bytes(text));
  std::string sig = hex_lower(mac);
  EXPECT_EQ(hello_sign_text(h), text);
  EXPECT_EQ(h.sig, sig);
  // The group the keys supply is eight characters long.
  EXPECT_EQ(h.group.size(), 8u);
  // The wire form has no whitespace, the fixed key order, JSON-escaped quotes in name, and port
  // and ts as bare integers.
  EXPECT_EQ(wire(h), R"({"app":"brisvane","v":1,"kind":"hello","id":"dev-1","name":"Desk \"A\"","platform":"linux",)"
                     R"("port":47821,"ts":1700000000000,"group":")" +
                         keys_a().group + R"(","sig":")" + sig + R"("})");
}

TEST(HelloWire, SerializeAppendsToTheBuffer) {
  Hello h = hello_new(keys_a(), "reply", "x", "y", 1, 2);
  std::string out = "prefix";
  ASSERT_TRUE(serialize_hello(h, out).has_value());
  // The JSON is appended after existing content, and the buffer is not cleared.
  EXPECT_EQ(out.rfind("prefix{\"app\":", 0), 0u);
}

TEST(HelloWire, RoundTripKeepsEveryField) {
  // Multi-byte UTF-8 in id and name, the top port value and the largest uint64 ts must all survive
  // the round trip.
  Hello h = hello_new(keys_a(), "reply", "d\xC3\xA9v", "N\xE2\x82\xAC", 65535, 18446744073709551615ull);
  auto back = deserialize_hello(span_of(wire(h)));
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, h);
}

TEST(HelloSignature, OnlySignedFieldsBreakTheSignature) {
  struct Case {
    const char* field;
    std::function<void(Hello&)> change;
    bool still_valid;
  };
  // app, v and group are not in the sign text, so changing them leaves the signature valid. Every
  // other field changes the text.
  const Case cases[] = {
      {"kind", [](Hello& h) { h.kind = "reply"; }, false},
      {"id", [](Hello& h) { h.id += "x"; }, false},
      {"name", [](Hello& h) { h.name = "Desk2"; }, false},
      {"platform", [](Hello& h) { h.platform = "windows"; }, false},
      {"port", [](Hello& h) { h.port = 47822; }, false},
      {"ts", [](Hello& h) { h.ts += 1; }, false},
      // Moving a separator between fields must not keep the signature.
      {"name|platform", [](Hello& h) { h.name = "Desk|linux"; h.platform = ""; }, false},
      {"app", [](Hello& h) { h.app = "other"; }, true},
      {"v", [](Hello& h) { h.v = 7; }, true},
      {"group", [](Hello& h) { h.group = "00000000"; }, true},
  };
  for (const auto& c : cases) {
    Hello h = hello_new(keys_a(), "hello", "dev-1", "Desk", 47821, kNow);
    // Each case starts from a freshly signed hello that verifies before it is changed.
    ASSERT_TRUE(verify_hello_sig(keys_a(), hello_sign_text(h), h.sig));
    c.change(h);
    // The old signature is checked against the text rebuilt from the changed fields.
    EXPECT_EQ(verify_hello_sig(keys_a(), hello_sign_text(h), h.sig), c.still_valid) << c.field;
  }
}

TEST(HelloSignature, SigForms) {
  Hello h = hello_new(keys_a(), "hello", "dev-1", "Desk", 47821, kNow);
  std::string text = hello_sign_text(h);
  std::string upper = h.sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Makes sure the signature has hex letters, so the upper-case case really differs.
  ASSERT_NE(upper, h.sig);
  struct Case {
    const char* what;
    std::string sig;
    bool valid;
  };
  // Only exactly 64 hex digits of the right MAC pass. Case does not matter, but length, non-hex
  // digits and a single changed digit all do.
  const Case cases[] = {
      {"correct", h.sig, true},
      {"upper case", upper, true},
      {"odd length", h.sig.substr(0, 63), false},
      {"non-hex", "zz" + h.sig.substr(2), false},
      {"62 digits", h.sig.substr(0, 62), false},
      {"66 digits", h.sig + "00", false},
      {"empty", "", false},
      {"one bit off", h.sig.substr(0, 63) + (h.sig[63] == '0' ? "1" : "0"), false},
      {"other key", hello_new(keys_b(), "hello", "dev-1", "Desk", 47821, kNow).sig, false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_hello_sig(keys_a(), text, c.sig), c.valid) << c.what;
}

// --- Reading ----------------------------------------------------------------

OrderedJson good_json() {
  // Parsed as OrderedJson so that erasing or replacing a key keeps the rest in wire order when
  // dumped.
  Hello h = hello_new(keys_a(), "hello", "dev-1", "Desk", 47821, kNow);
  return OrderedJson::parse(wire(h));
}

// Reads a hello from a plain string.
Result<Hello> read(const std::string& s) { return deserialize_hello(span_of(s)); }

TEST(HelloRead, RequiredKeysMissingAreErrors) {
  // Each of these eight keys is required on its own; group and sig are not in the list.
  for (const char* key : {"app", "v", "kind", "id", "name", "platform", "port", "ts"}) {
    OrderedJson j = good_json();
    j.erase(key);
    auto r = read(j.dump());
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error().kind, IoKind::InvalidData);
    // The error text must mention "Hello", so a caller can tell what failed to parse.
    EXPECT_NE(r.error().text.find("Hello"), std::string::npos) << r.error().text;
  }
}

TEST(HelloRead, GroupAndSigAreOptional) {
  OrderedJson j = good_json();
  j.erase("group");
  j.erase("sig");
  auto r = read(j.dump());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // An absent group or sig reads as an empty string.
  EXPECT_EQ(r->group, "");
  EXPECT_EQ(r->sig, "");
  EXPECT_EQ(r->name, "Desk");
}

TEST(HelloRead, AnyKeyOrderAndUnknownKeysSkipped) {
  Hello h = hello_new(keys_a(), "hello", "dev-1", "Desk", 47821, kNow);
  // Keys in reverse order with a nested unknown key among them must still give back the same
  // Hello.
  std::string s = R"({"sig":")" + h.sig + R"(","extra":{"a":[1,2]},"ts":1700000000000,"port":47821,)"
                  R"("platform":"linux","name":"Desk","id":"dev-1","kind":"hello","v":1,"group":")" +
                  h.group + R"(","app":"brisvane"})";
  auto r = read(s);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, h);
}

TEST(HelloRead, BadValuesAreErrors) {
  const std::string base = wire(hello_new(keys_a(), "hello", "dev-1", "Desk", 47821, kNow));
  // Replaces one key's value with raw JSON in an otherwise valid hello.
  auto with = [&](const std::string& key, const std::string& raw) {
    OrderedJson j = OrderedJson::parse(base);
    j[key] = OrderedJson::parse(raw);
    return j.dump();
  };
  struct Case {
    std::string what;
    std::string text;
  };
  // Port must be an integer from 0 to 65535 and ts an unsigned 64-bit integer. v must fit 32 bits,
  // and the string fields must be strings. Repeating any key, known or unknown, is an error. So
  // are trailing bytes and invalid UTF-8 (0xC3 followed by a byte that cannot continue it).
  const Case cases[] = {
      {"port above 65535", with("port", "65536")},
      {"negative port", with("port", "-1")},
      {"port as text", with("port", "\"47821\"")},
      {"port fractional", with("port", "47821.0")},
      {"negative ts", with("ts", "-1")},
      {"ts above 64 bits", with("ts", "18446744073709551616")},
      {"ts fractional", with("ts", "1.5")},
      {"v above 32 bits", with("v", "4294967296")},
      {"v as text", with("v", "\"1\"")},
      {"app number", with("app", "5")},
      {"name null", with("name", "null")},
      {"group number", with("group", "12345678")},
      {"sig array", with("sig", "[]")},
      {"duplicate key", base.substr(0, base.size() - 1) + R"(,"name":"Other"})"},
      {"duplicate unknown key", base.substr(0, base.size() - 1) + R"(,"x":1,"x":2})"},
      {"not an object", "[1,2]"},
      {"trailing bytes", base + "x"},
      {"two objects", base + base},
      {"empty", ""},
      {"invalid UTF-8", with("name", "\"ok\"").replace(with("name", "\"ok\"").find("ok"), 2, "\xC3\x28")},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    EXPECT_FALSE(r.has_value()) << c.what;
  }
  // The largest allowed values and a zero ts still read, which pins the limits to the far edge.
  EXPECT_TRUE(read(with("port", "65535")).has_value());
  EXPECT_TRUE(read(with("ts", "0")).has_value());
  EXPECT_TRUE(read(with("v", "4294967295")).has_value());
}

// --- Acceptance -------------------------------------------------------------

sockaddr_storage from_v4(const char* dotted, std::uint16_t port = 47820) {
  // IPv4 sender address; the port defaults to 47820.
  return make_sockaddr(*parse_ipv4(dotted), port);
}

// An IPv6 loopback sender, copied into sockaddr_storage as the checks receive it.
sockaddr_storage from_v6() {
  sockaddr_in6 s6{};
  s6.sin6_family = AF_INET6;
  s6.sin6_port = htons(47820);
  s6.sin6_addr = in6addr_loopback;
  sockaddr_storage out{};
  std::memcpy(&out, &s6, sizeof s6);
  return out;
}

// A hello signed with `keys` after `change` was applied to a fresh one.
std::string signed_hello(const Keys& keys, const std::function<void(Hello&)>& change = {}) {
  Hello h = hello_new(keys, "hello", "peer-1", "Laptop", 47821, kNow);
  // Without a change, the signature from hello_new is kept. With one, the hello is re-signed so
  // that only the later checks judge the change.
  if (change) {
    change(h);
    h.sig = sign_text(keys, hello_sign_text(h));
  }
  return wire(h);
}

// A null keys pointer stands for a missing sync key. The own id is "me" and the clock is kNow.
LanHelloContext context(const Keys* keys = &keys_a()) {
  LanHelloContext ctx;
  ctx.keys = keys;
  ctx.own_id = "me";
  ctx.now_ms = kNow;
  return ctx;
}

// Shortcut that returns only the verdict, with a default IPv4 sender.
LanHelloVerdict verdict(const std::string& datagram, const LanHelloContext& ctx = context(),
                        const sockaddr_storage& from = from_v4("10.77.0.2")) {
  return check_lan_hello(span_of(datagram), from, ctx).verdict;
}

TEST(LanHello, AcceptsAGoodHelloWithItsSender) {
  auto r = check_lan_hello(span_of(signed_hello(keys_a())), from_v4("10.77.0.2", 5555), context());
  ASSERT_EQ(r.verdict, LanHelloVerdict::Accepted);
  ASSERT_TRUE(r.hello.has_value());
  EXPECT_EQ(r.hello->id, "peer-1");
  EXPECT_EQ(r.hello->port, 47821);
  // The sender is the IPv4 address alone; its source port 5555 is not part of it.
  EXPECT_EQ(r.sender, parse_ipv4("10.77.0.2"));
  // With no last_accepted_ts callback, an accepted hello may update the address, and newest_ts is
  // its own ts.
  EXPECT_TRUE(r.may_update_address);
  EXPECT_EQ(r.newest_ts, kNow);
}

TEST(LanHello, StepsThatIgnore) {
  using V = LanHelloVerdict;
  const std::string good = signed_hello(keys_a());
  // Data that does not parse is ignored.
  EXPECT_EQ(verdict("not json"), V::Ignored);
  // Without keys and from an IPv6 sender, a good hello is still ignored.
  EXPECT_EQ(verdict(good, context(nullptr)), V::Ignored) << "no sync key";
  EXPECT_EQ(verdict(good, context(), from_v6()), V::Ignored) << "IPv6 sender";
  // app must equal "brisvane" exactly; a near match or a trailing space is ignored.
  EXPECT_EQ(verdict(signed_hello(keys_a(), [](Hello& h) { h.app = "brisvanf"; })), V::Ignored);
  EXPECT_EQ(verdict(signed_hello(keys_a(), [](Hello& h) { h.app = "brisvane "; })), V::Ignored);
  // A hello carrying our own id is ignored.
  EXPECT_EQ(verdict(signed_hello(keys_a(), [](Hello& h) { h.id = "me"; })), V::Ignored) << "own id";
  // Changing the name after signing leaves a signature that no longer fits, so the hello is
  // ignored.
  OrderedJson bad_sig = OrderedJson::parse(good);
  bad_sig["name"] = "Changed";
  EXPECT_EQ(verdict(bad_sig.dump()), V::Ignored) << "signature";
  // v and the port value are never tested.
  EXPECT_EQ(verdict(signed_hello(keys_a(), [](Hello& h) { h.v = 99; h.port = 0; })), V::Accepted);
}

// Limits are counted in bytes: id up to 64, name up to 256, platform up to 32. One byte more is
// ignored.
TEST(LanHello, SizeLimitsInBytes) {
  using V = LanHelloVerdict;
  const std::string e_acute = "\xC3\xA9";
  std::string name256, name257;
  // 128 two-byte characters make 256 bytes, the limit exactly, and the extra "a" goes one byte
  // over.
  for (int i = 0; i < 128; ++i) name256 += e_acute;  // 128 characters, 256 bytes
  name257 = name256 + "a";
  struct Case {
    const char* what;
    std::function<void(Hello&)> change;
    V want;
  };
  const Case cases[] = {
      {"id 64", [](Hello& h) { h.id = std::string(64, 'i'); }, V::Accepted},
      {"id 65", [](Hello& h) { h.id = std::string(65, 'i'); }, V::Ignored},
      {"name 256", [&](Hello& h) { h.name = name256; }, V::Accepted},
      {"name 257", [&](Hello& h) { h.name = name257; }, V::Ignored},
      {"platform 32", [](Hello& h) { h.platform = std::string(32, 'p'); }, V::Accepted},
      {"platform 33", [](Hello& h) { h.platform = std::string(33, 'p'); }, V::Ignored},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(signed_hello(keys_a(), c.change)), c.want) << c.what;
}

// The checks hand on only cleaned names and platforms, whatever the
// verdict; the signature still covers the bytes as sent.
TEST(LanHello, HandsOnCleanedNameAndPlatform) {
  // Puts a newline, an escape and other added bytes into name and platform. The signature is made
  // over these dirty values.
  auto dirty = [](Hello& h) {
    h.name = "Lap\ntop\x1b\xE2\x80\xAE";
    h.platform = "li\x7fnux\xC2\x85";
  };
  struct Case {
    const char* what;
    const Keys& keys;
    std::uint64_t ts;
    LanHelloVerdict want;
  } cases[] = {
      {"accepted", keys_a(), kNow, LanHelloVerdict::Accepted},
      {"other key", keys_b(), kNow, LanHelloVerdict::KeyMismatch},
      {"clock off", keys_a(), kNow - 3'600'000, LanHelloVerdict::ClockOff},
  };
  // The cleaning happens whatever the verdict, so Accepted, KeyMismatch and ClockOff all hand on
  // "Laptop" and "linux".
  for (const auto& c : cases) {
    auto r = check_lan_hello(span_of(signed_hello(c.keys,
                                                  [&](Hello& h) {
                                                    dirty(h);
                                                    h.ts = c.ts;
                                                  })),
                             from_v4("10.77.0.5"), context());
    ASSERT_EQ(r.verdict, c.want) << c.what;
    EXPECT_EQ(r.hello->name, "Laptop") << c.what;
    EXPECT_EQ(r.hello->platform, "linux") << c.what;
  }
}

// A hello from another group gives KeyMismatch and still returns the hello and sender.
TEST(LanHello, OtherGroupIsAKeyMismatchWhateverTheSignature) {
  auto r = check_lan_hello(span_of(signed_hello(keys_b())), from_v4("10.77.0.3"), context());
  ASSERT_EQ(r.verdict, LanHelloVerdict::KeyMismatch);
  ASSERT_TRUE(r.hello.has_value());
  EXPECT_EQ(r.hello->name, "Laptop");
  EXPECT_EQ(r.sender, parse_ipv4("10.77.0.3"));

  // A hello with neither group nor sig also counts as another group.
  OrderedJson j = OrderedJson::parse(signed_hello(keys_a()));
  j.erase("group");
  j.erase("sig");
  EXPECT_EQ(verdict(j.dump()), LanHelloVerdict::KeyMismatch) << "group and sig absent";

  // A stale hello of another group still gives the notice: the time window is
  // the last test, after the signature.
  EXPECT_EQ(verdict(signed_hello(keys_b(), [](Hello& h) { h.ts = kNow - 10ull * 86'400'000; })),
            LanHelloVerdict::KeyMismatch);
  // Size limits and the own id come before the group test.
  EXPECT_EQ(verdict(signed_hello(keys_b(), [](Hello& h) { h.name = std::string(257, 'n'); })),
            LanHelloVerdict::Ignored);
  // The own-id test, like the size limits, comes before the group test and ignores the hello.
  EXPECT_EQ(verdict(signed_hello(keys_b(), [](Hello& h) { h.id = "me"; })), LanHelloVerdict::Ignored);
}

// A ts within 900000 ms of now either way is accepted, and one millisecond beyond is ClockOff.
TEST(LanHello, FreshnessWindowBoundaries) {
  using V = LanHelloVerdict;
  struct Case {
    std::int64_t offset;
    V want;
  };
  const Case cases[] = {
      {0, V::Accepted},
      {900'000, V::Accepted},
      {-900'000, V::Accepted},
      {900'001, V::ClockOff},
      {-900'001, V::ClockOff},
      {-20 * 60'000, V::ClockOff},
      {-10ll * 86'400'000, V::ClockOff},
  };
  for (const auto& c : cases) {
    // Offsets are added in signed arithmetic and then cast back to the unsigned ts.
    auto ts = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + c.offset);
    auto r = check_lan_hello(span_of(signed_hello(keys_a(), [&](Hello& h) { h.ts = ts; })),
                             from_v4("10.77.0.4"), context());
    EXPECT_EQ(r.verdict, c.want) << c.offset;
    // A clock notice needs to know whom and where.
    ASSERT_TRUE(r.hello.has_value()) << c.offset;
    EXPECT_EQ(r.hello->id, "peer-1");
    EXPECT_EQ(r.sender, parse_ipv4("10.77.0.4"));
  }
  // The signature is checked first: a hello that is not ours says nothing
  // about its clock.
  OrderedJson forged =
      OrderedJson::parse(signed_hello(keys_a(), [](Hello& h) { h.ts = kNow - 20 * 60'000; }));
  forged["name"] = "Changed";
  // A stale hello with a broken signature is Ignored, not ClockOff, because the signature is
  // checked before the time.
  EXPECT_EQ(verdict(forged.dump()), V::Ignored);
  // Near the ends of the number range nothing wraps around.
  LanHelloContext early = context();
  // With now at 100, ts 0 is 100 ms off and accepted. UINT64_MAX is far off, not a small wrapped
  // difference.
  early.now_ms = 100;
  EXPECT_EQ(verdict(signed_hello(keys_a(), [](Hello& h) { h.ts = 0; }), early), V::Accepted);
  EXPECT_EQ(verdict(signed_hello(keys_a(), [](Hello& h) { h.ts = UINT64_MAX; }), early),
            V::ClockOff);
  LanHelloContext late = context();
  // With now at UINT64_MAX, ts 0 is ClockOff. UINT64_MAX-900000 sits exactly on the bound and is
  // accepted.
  late.now_ms = UINT64_MAX;
  EXPECT_EQ(verdict(signed_hello(keys_a(), [](Hello& h) { h.ts = 0; }), late), V::ClockOff);
  EXPECT_EQ(verdict(signed_hello(keys_a(), [](Hello& h) { h.ts = UINT64_MAX - 900'000; }), late), V::Accepted);
}

// The last accepted ts for the peer's id decides the flags. With none or an older one, the address
// may move. With an equal one the hello is equally_new and may not. With a newer one it may not
// either. newest_ts is the larger of the two.
TEST(LanHello, OnlyANewerHelloMayMoveTheAddress) {
  struct Case {
    std::optional<std::uint64_t> last;
    bool may_update;
    bool equally_new;
    std::uint64_t newest;
  };
  const Case cases[] = {
      {std::nullopt, true, false, kNow},
      {kNow - 1, true, false, kNow},
      {kNow, false, true, kNow},  // the same hello again: another copy, or a replay
      {kNow + 1, false, false, kNow + 1},
  };
  for (const auto& c : cases) {
    LanHelloContext ctx = context();
    std::string asked;
    // Records which id the check asked about, and answers with the case's last value.
    ctx.last_accepted_ts = [&](std::string_view id) {
      asked = std::string(id);
      return c.last;
    };
    auto r = check_lan_hello(span_of(signed_hello(keys_a())), from_v4("10.77.0.9"), ctx);
    ASSERT_EQ(r.verdict, LanHelloVerdict::Accepted);
    EXPECT_EQ(asked, "peer-1");
    // The case's last value, or 0 if there is none, labels any failure.
    EXPECT_EQ(r.may_update_address, c.may_update) << (c.last ? *c.last : 0);
    EXPECT_EQ(r.equally_new, c.equally_new) << (c.last ? *c.last : 0);
    EXPECT_EQ(r.newest_ts, c.newest);
  }
}

}  // namespace
}  // namespace brisvane
