// The words the program and the usage-data service agree on: request paths,
// event names, property keys and their fixed values. Everything that leaves
// the program as usage data is spelled here and nowhere else.
#pragma once

#include <cstdint>
#include <string_view>

namespace brisvane::usage {

// Requests (POST, JSON body with sorted keys).
inline constexpr std::string_view kConsentPath = "/v1/consent";
inline constexpr std::string_view kEventsPath = "/v1/events";

// The version of the consent text the user answered; every choice records it.
inline constexpr std::uint32_t kConsentVersion = 1;

// Where a consent choice was made.
inline constexpr std::string_view kSourceOnboarding = "onboarding";
inline constexpr std::string_view kSourceSettings = "settings";

// Consent states in a consent request and in "consent_change".
inline constexpr std::string_view kStateIn = "in";
inline constexpr std::string_view kStateOut = "out";

// Event names.
inline constexpr std::string_view kEventConsentChange = "consent_change";
inline constexpr std::string_view kEventFeatureUsed = "feature_used";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventTransfer = "transfer";
inline constexpr std::string_view kEventScreenView = "screen_view";
inline constexpr std::string_view kEventClick = "click";
inline constexpr std::string_view kEventOnboardingAnswer = "onboarding_answer";

// Property keys.
inline constexpr std::string_view kPropState = "state";
inline constexpr std::string_view kPropSource = "source";
inline constexpr std::string_view kPropFeature = "feature";
inline constexpr std::string_view kPropCode = "code";
inline constexpr std::string_view kPropComponent = "component";
inline constexpr std::string_view kPropKind = "kind";
inline constexpr std::string_view kPropDirection = "direction";
inline constexpr std::string_view kPropRoute = "route";
inline constexpr std::string_view kPropResult = "result";
inline constexpr std::string_view kPropCount = "count";
inline constexpr std::string_view kPropBytes = "bytes";
inline constexpr std::string_view kPropScreen = "screen";
inline constexpr std::string_view kPropElementId = "element_id";
inline constexpr std::string_view kPropQuestionId = "question_id";
inline constexpr std::string_view kPropAnswer = "answer";

// "feature_used" values.
inline constexpr std::string_view kFeatureKeySaved = "key_saved";
inline constexpr std::string_view kFeatureDeviceAddedByIp = "device_added_by_ip";
inline constexpr std::string_view kFeatureDeviceForgotten = "device_forgotten";
inline constexpr std::string_view kFeatureClipboardPaused = "clipboard_paused";

// "error" codes and components.
inline constexpr std::string_view kErrorClipboardWriteFailed = "clipboard_write_failed";
inline constexpr std::string_view kComponentClipboard = "clipboard";
inline constexpr std::string_view kErrorListenFailed = "listen_failed";
inline constexpr std::string_view kComponentEngine = "engine";

// "transfer" results.
inline constexpr std::string_view kResultOk = "ok";
inline constexpr std::string_view kResultFail = "fail";

}  // namespace brisvane::usage
