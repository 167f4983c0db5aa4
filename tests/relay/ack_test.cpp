// The acknowledgement record and how an incoming one finds the waiting send;
// the error notices' outcomes for inline sends only.
#include <gtest/gtest.h>

#include "lib/keys.hpp"
#include "relay/client.hpp"
#include "relay/relay_receive.hpp"

namespace brisvane {
namespace {

using namespace std::chrono_literals;

// The same keys are passed to relay_handle_ack below, so only an ack signed with them can verify.
const Keys kKeys = derive_keys("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345");
// The peer id is registered both in this lower-case form and in upper case, and sends still match,
// so device ids compare regardless of case.
const std::string kPeer = "0123abcd-0000-4000-8000-00000000beef";
const std::string kIv = "00112233445566778899aabbccddeeff";

// Builds an ack as the recipient would send it: the signature covers only ack_sign_text of iv and
// ok, so editing ok in the serialized text afterwards breaks it.
std::string signed_ack(const std::string& iv, bool ok, const Keys& keys = kKeys) {
  return serialize_ack(Ack{iv, "ack", ok, sign_text(keys, ack_sign_text(iv, ok))});
}

// Waits only 10 ms, so a slot that nothing completed reports TimedOut without stalling the test.
AckSlot::Wait wait_now(AckSlot& slot, AckOutcome& out) { return slot.wait(10ms, out); }

TEST(RelayAck, IsCompactSortedAndReadsBackIgnoringExtraMembers) {
  const std::string text = signed_ack(kIv, true);
  // Members come out sorted and without spaces, so the signature follows ok.
  EXPECT_TRUE(text.starts_with("{\"iv\":\"" + kIv + "\",\"kind\":\"ack\",\"ok\":true,\"sig\":\"")) << text;
  EXPECT_EQ(ack_sign_text(kIv, false), "ACK|" + kIv + "|0");
  // The unknown member "x" is skipped and ok false is read as given.
  auto extra = deserialize_ack(R"({"x":1,"iv":"a","kind":"ack","ok":false,"sig":"s"})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_FALSE(extra->ok);
  // Each is rejected: ok missing, ok not a boolean, not an object, and truncated JSON.
  for (const char* bad : {R"({"iv":"a","kind":"ack","sig":"s"})", R"({"iv":"a","kind":"ack","ok":1,"sig":"s"})",
                          R"([1])", "{"})
    EXPECT_FALSE(deserialize_ack(bad).has_value()) << bad;
}

TEST(RelayAck, OnlyASignedAckFromTheRecipientForTheExactIvCompletesTheSend) {
  const DeviceIdBytes peer = parse_uuid_bytes(kPeer).value();
  DeviceIdBytes other = peer;
  // Differs from the peer only in the lowest bit of its last byte.
  other[15] ^= 1;
  std::string upper_iv = kIv;
  // The signature is valid for the upper-cased iv, yet it must not complete the send registered
  // under the lower-case one, so ivs compare exactly.
  for (char& c : upper_iv) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string text;
    DeviceIdBytes from;
    bool completes;
  };
  const Keys other_keys = derive_keys("ZZZZ-EFGH-JKLM-NPQR-STUV-WXYZ-2345");
  const Case cases[] = {
      {"good", signed_ack(kIv, false), peer, true},
      {"another device", signed_ack(kIv, true), other, false},
      {"iv in upper case", signed_ack(upper_iv, true), peer, false},
      {"other key", signed_ack(kIv, true, other_keys), peer, false},
      {"flipped ok", [] {
         std::string t = signed_ack(kIv, false);
         // The first "false" in the text is the ok value, so this keeps the signature but changes
         // what it should cover.
         t.replace(t.find("false"), 5, "true");
         return t;
       }(), peer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RelayClient client;
    auto slot = client.register_pending_ack("0123ABCD-0000-4000-8000-00000000BEEF", kIv, true);
    // Every case returns true, even those that complete nothing, so the result says the message
    // was taken, not that it matched.
    EXPECT_TRUE(relay_handle_ack(client, kKeys, c.text, c.from));
    AckOutcome out;
    if (c.completes) {
      ASSERT_EQ(wait_now(*slot, out), AckSlot::Wait::Outcome);
      EXPECT_EQ(out.kind, AckOutcome::Kind::Acked);
      // An ack with ok false still completes the wait as Acked and carries ok in the outcome.
      EXPECT_FALSE(out.ok);
    } else {
      EXPECT_EQ(wait_now(*slot, out), AckSlot::Wait::TimedOut);
    }
  }
}

TEST(RelayAck, ErrorNoticesCompleteInlineSendsToThatDeviceOnly) {
  struct Case {
    std::string code;
    AckOutcome::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"offline", AckOutcome::Kind::Offline, ""},
      {"too_large", AckOutcome::Kind::Refused, "it is too large for Brisvane Remote"},
      {"quota", AckOutcome::Kind::Refused, "the monthly Brisvane Remote data limit is used up"},
      {"", AckOutcome::Kind::Refused, "Brisvane Remote refused it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    RelayClient client;
    auto inline_send = client.register_pending_ack(kPeer, kIv, true);
    // Registered with false as its last argument, so error notices leave it waiting.
    auto blob_send = client.register_pending_ack(kPeer, std::string(32, 'a'), false);
    auto elsewhere = client.register_pending_ack("ffffffff-0000-4000-8000-00000000beef", std::string(32, 'b'), true);
    // The empty code falls through to the generic refusal text.
    client.complete_on_delivery_error("0123ABCD-0000-4000-8000-00000000BEEF", c.code);
    AckOutcome out;
    ASSERT_EQ(wait_now(*inline_send, out), AckSlot::Wait::Outcome);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(wait_now(*blob_send, out), AckSlot::Wait::TimedOut);
    EXPECT_EQ(wait_now(*elsewhere, out), AckSlot::Wait::TimedOut);
  }
}

TEST(RelayAck, TheSessionsEndAndAReRegistrationCloseWaitingSends) {
  RelayClient client;
  auto first = client.register_pending_ack(kPeer, kIv, true);
  // A second registration for the same device and iv closes the first slot.
  auto second = client.register_pending_ack(kPeer, kIv, true);
  AckOutcome out;
  EXPECT_EQ(wait_now(*first, out), AckSlot::Wait::Closed);
  EXPECT_EQ(wait_now(*second, out), AckSlot::Wait::TimedOut);
  // Ending the link closes the slot that was still waiting.
  client.clear_link();
  EXPECT_EQ(wait_now(*second, out), AckSlot::Wait::Closed);
}

}  // namespace
}  // namespace brisvane
