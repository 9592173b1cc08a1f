// The enumerations of the session protocol. Each travels as one lower-case
// word; the numeric value is the word's position in its list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::session_proto {

enum class AgentState : std::uint8_t { Idle, Processing, AwaitingInput, Completed };
enum class AgentHintState : std::uint8_t { Idle, Busy, Awaiting };
using HintState = AgentHintState;
enum class IfExists : std::uint8_t { Attach, Error };
enum class CandidateKind : std::uint8_t { Host, Mapped, Reflexive, Relay };
enum class CandidateProto : std::uint8_t { Tcp, Udp };
enum class JoinFailReason : std::uint8_t { Pin, PinRetired, Disabled, NotPaired };
enum class Sizing : std::uint8_t { Host, Shared };
enum class Approval : std::uint8_t { Always, Ask };
enum class SizeMode : std::uint8_t { Host, Fit, Extended };
enum class Permission : std::uint8_t { View, Type };

template <class E>
struct EnumWords;

template <>
struct EnumWords<AgentState> {
  static constexpr std::string_view words[] = {"idle", "processing", "awaiting-input", "completed"};
};
template <>
struct EnumWords<AgentHintState> {
  static constexpr std::string_view words[] = {"idle", "busy", "awaiting"};
};
template <>
struct EnumWords<IfExists> {
  static constexpr std::string_view words[] = {"attach", "error"};
};
template <>
struct EnumWords<CandidateKind> {
  static constexpr std::string_view words[] = {"host", "mapped", "reflexive", "relay"};
};
template <>
struct EnumWords<CandidateProto> {
  static constexpr std::string_view words[] = {"tcp", "udp"};
};
template <>
struct EnumWords<JoinFailReason> {
  static constexpr std::string_view words[] = {"pin", "pin_retired", "disabled", "not_paired"};
};
template <>
struct EnumWords<Sizing> {
  static constexpr std::string_view words[] = {"host", "shared"};
};
template <>
struct EnumWords<Approval> {
  static constexpr std::string_view words[] = {"always", "ask"};
};
template <>
struct EnumWords<SizeMode> {
  static constexpr std::string_view words[] = {"host", "fit", "extended"};
};
template <>
struct EnumWords<Permission> {
  static constexpr std::string_view words[] = {"view", "type"};
};

template <class E>
concept WordEnum = std::is_enum_v<E> && requires { EnumWords<E>::words; };

template <WordEnum E>
constexpr std::string_view to_word(E e) {
  return EnumWords<E>::words[static_cast<std::size_t>(e)];
}

// Exact, case-sensitive match.
template <WordEnum E>
constexpr std::optional<E> from_word(std::string_view word) {
  std::size_t i = 0;
  for (std::string_view w : EnumWords<E>::words) {
    if (w == word) return static_cast<E>(i);
    ++i;
  }
  return std::nullopt;
}

// A client's platform: one of four named ones, or any other text, kept as
// given and written back unchanged.
struct ClientPlatform {
  enum class Kind : std::uint8_t { Macos, Windows, Ios, Linux, Other };
  Kind kind = Kind::Other;
  std::string other;  // the text when kind is Other

  // Maps a `platform` text; never fails.
  static ClientPlatform from_text(std::string text);
  std::string_view text() const;

  bool operator==(const ClientPlatform&) const = default;
};

}  // namespace vorn::session_proto
