// The field table of every record: name, member and the rule by which it is
// read (required or not) and written (always, left out when none or default,
// or null when none). The generic readers and writers below walk these tables,
// so each record is described once for both directions.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/session_proto/message.hpp"

namespace vorn::session_proto::plain {

// Only Required makes a member mandatory when reading; members with any other rule may be absent.
// When writing, the rule matters only on two paths: NullWhenNone for std::optional members and
// DefaultOmitted for the rest. An optional member tagged Required is therefore left out when none,
// just like Optional.
enum class Rule : std::uint8_t {
  Required,        // must be given; always written
  Optional,        // std::optional, none when missing or null; left out when none
  NullWhenNone,    // std::optional, read like Optional; written as null when none
  Default,         // takes its default when missing; always written
  DefaultOmitted,  // takes its default when missing; left out when it holds the default
};
// Short names keep the record tables below readable.
inline constexpr Rule Req = Rule::Required;
inline constexpr Rule Opt = Rule::Optional;
inline constexpr Rule Null = Rule::NullWhenNone;
inline constexpr Rule Def = Rule::Default;
inline constexpr Rule DefOmit = Rule::DefaultOmitted;

// One entry of a record's table: the JSON name, a pointer to the member, and its rule. Its
// position in the table is both the write order and the index the readers use.
template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  Rule rule;
};

// R and T are deduced from the member pointer, so each table entry names only the member.
template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member, Rule rule) {
  return {name, member, rule};
}

template <class R>
struct Record;

// Any type with a Record specialisation is read and written through the generic record overloads.
template <class R>
concept IsRecord = requires { Record<R>::fields; };

// The stringised type name is used in read_struct and in "struct X" error texts. The order of the
// fields tuple is the JSON member order on write and the element order for positional arrays in
// from_value.
#define VORN_RECORD(T, ...)                                      \
  template <>                                                    \
  struct Record<T> {                                             \
    static constexpr std::string_view name = #T;                 \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

// A member whose type is itself a record, or a vector or optional of one, is handled by recursing
// through the IsRecord overloads. DefaultOmitted members are left out when they equal a
// value-initialised T, meaning an empty vector or map, false, zero, or an enum's first word. For
// example, an AttachOk with size_mode Host writes no size_mode member, while Fit writes
// "size_mode":"fit". A Null member such as agent is written as "agent":null when none.
VORN_RECORD(SidebarMarker, field("id", &SidebarMarker::id, Req), field("kind", &SidebarMarker::kind, Req),
            field("title", &SidebarMarker::title, Req))
VORN_RECORD(PaneSidebar, field("section_id", &PaneSidebar::section_id, Req),
            field("markers", &PaneSidebar::markers, DefOmit), field("trailing", &PaneSidebar::trailing, DefOmit))
VORN_RECORD(AgentInfo, field("name", &AgentInfo::name, Req), field("state", &AgentInfo::state, Req),
            field("session_id", &AgentInfo::session_id, Opt))
VORN_RECORD(TaskCount, field("done", &TaskCount::done, Req), field("total", &TaskCount::total, Req))
VORN_RECORD(PaneProgress, field("state", &PaneProgress::state, Req), field("percent", &PaneProgress::percent, Opt))
VORN_RECORD(PaneProgramStatus, field("state", &PaneProgramStatus::state, Req),
            field("kind", &PaneProgramStatus::kind, Opt), field("progress", &PaneProgramStatus::progress, Opt),
            field("app", &PaneProgramStatus::app, Opt), field("title", &PaneProgramStatus::title, Opt),
            field("msg", &PaneProgramStatus::msg, Opt))
VORN_RECORD(PaneActivity, field("text", &PaneActivity::text, Opt), field("prompt", &PaneActivity::prompt, Opt),
            field("tasks", &PaneActivity::tasks, Opt), field("progress", &PaneActivity::progress, Opt),
            field("program_status", &PaneActivity::program_status, Opt))
VORN_RECORD(PaneInfo, field("pane_id", &PaneInfo::pane_id, Req), field("tab_index", &PaneInfo::tab_index, Req),
            field("tab_title", &PaneInfo::tab_title, Req), field("title", &PaneInfo::title, Req),
            field("cwd", &PaneInfo::cwd, Opt), field("group", &PaneInfo::group, Opt),
            field("sidebar", &PaneInfo::sidebar, Opt), field("cols", &PaneInfo::cols, Req),
            field("rows", &PaneInfo::rows, Req), field("agent", &PaneInfo::agent, Null),
            field("unread", &PaneInfo::unread, Opt), field("activity", &PaneInfo::activity, Opt),
            field("icon", &PaneInfo::icon, Opt), field("host_icon", &PaneInfo::host_icon, Opt),
            field("shareable", &PaneInfo::shareable, Req))
VORN_RECORD(Candidate, field("kind", &Candidate::kind, Req), field("proto", &Candidate::proto, Req),
            field("addr", &Candidate::addr, Req), field("priority", &Candidate::priority, Opt))
VORN_RECORD(DirectInfo, field("port", &DirectInfo::port, Req), field("addrs", &DirectInfo::addrs, Req),
            field("candidates", &DirectInfo::candidates, DefOmit))

VORN_RECORD(Hello, field("eph_pk", &Hello::eph_pk, Req), field("nonce", &Hello::nonce, Req),
            field("sig", &Hello::sig, Req), field("proto", &Hello::proto, Req))
VORN_RECORD(Join, field("pin_proof", &Join::pin_proof, Opt), field("candidates", &Join::candidates, DefOmit))
VORN_RECORD(JoinOk, field("permission", &JoinOk::permission, Req), field("host_name", &JoinOk::host_name, Req),
            field("panes", &JoinOk::panes, Req), field("direct", &JoinOk::direct, Null),
            field("approval", &JoinOk::approval, DefOmit), field("sizing", &JoinOk::sizing, DefOmit),
            field("open_panes", &JoinOk::open_panes, DefOmit), field("peek", &JoinOk::peek, DefOmit),
            field("reopen_panes", &JoinOk::reopen_panes, DefOmit), field("host_calls", &JoinOk::host_calls, DefOmit),
            field("tunnels", &JoinOk::tunnels, DefOmit), field("resume", &JoinOk::resume, DefOmit))
VORN_RECORD(JoinFail, field("reason", &JoinFail::reason, Req), field("tries_left", &JoinFail::tries_left, Opt))
VORN_RECORD(PaneList, field("panes", &PaneList::panes, Req))
VORN_RECORD(Attach, field("pane_id", &Attach::pane_id, Req), field("from", &Attach::from, Opt),
            field("input_seq", &Attach::input_seq, Opt))
VORN_RECORD(AttachOk, field("pane_id", &AttachOk::pane_id, Req), field("permission", &AttachOk::permission, Opt),
            field("cols", &AttachOk::cols, Req), field("rows", &AttachOk::rows, Req),
            field("snapshot", &AttachOk::snapshot, Req), field("epoch", &AttachOk::epoch, Req),
            field("size_mode", &AttachOk::size_mode, DefOmit), field("size_by", &AttachOk::size_by, Opt),
            field("offset", &AttachOk::offset, Opt), field("reset", &AttachOk::reset, DefOmit),
            field("input_seq", &AttachOk::input_seq, Opt))
VORN_RECORD(Detach, field("pane_id", &Detach::pane_id, Req), field("reason", &Detach::reason, Opt))
VORN_RECORD(PaneOpen, field("request_id", &PaneOpen::request_id, Req))
VORN_RECORD(PaneOpened, field("request_id", &PaneOpened::request_id, Req), field("pane_id", &PaneOpened::pane_id, Opt),
            field("error", &PaneOpened::error, Opt))
VORN_RECORD(PanePeek, field("request_id", &PanePeek::request_id, Req), field("pane_id", &PanePeek::pane_id, Req),
            field("rows", &PanePeek::rows, Req), field("cols", &PanePeek::cols, Req))
VORN_RECORD(PanePeeked, field("request_id", &PanePeeked::request_id, Req), field("pane_id", &PanePeeked::pane_id, Req),
            field("cols", &PanePeeked::cols, Def), field("rows", &PanePeeked::rows, Def),
            field("snapshot", &PanePeeked::snapshot, DefOmit), field("error", &PanePeeked::error, Opt))
VORN_RECORD(PaneReopen, field("request_id", &PaneReopen::request_id, Req), field("pane_id", &PaneReopen::pane_id, Req))
VORN_RECORD(Resize, field("pane_id", &Resize::pane_id, Req), field("cols", &Resize::cols, Req),
            field("rows", &Resize::rows, Req), field("size_mode", &Resize::size_mode, DefOmit),
            field("size_by", &Resize::size_by, Opt))
VORN_RECORD(Resync, field("pane_id", &Resync::pane_id, Req), field("cols", &Resync::cols, Req),
            field("rows", &Resync::rows, Req), field("snapshot", &Resync::snapshot, Req),
            field("epoch", &Resync::epoch, Req), field("size_mode", &Resync::size_mode, DefOmit),
            field("size_by", &Resync::size_by, Opt), field("offset", &Resync::offset, Opt))
VORN_RECORD(ResyncRequest, field("pane_id", &ResyncRequest::pane_id, Req))
VORN_RECORD(Ack, field("pane_id", &Ack::pane_id, Req), field("received", &Ack::received, Req),
            field("epoch", &Ack::epoch, Req))
VORN_RECORD(Viewport, field("pane_id", &Viewport::pane_id, Req), field("cols", &Viewport::cols, Req),
            field("rows", &Viewport::rows, Req), field("visible", &Viewport::visible, Req))
VORN_RECORD(SizeClaim, field("pane_id", &SizeClaim::pane_id, Req), field("extend", &SizeClaim::extend, Req))
VORN_RECORD(InputAck, field("pane_id", &InputAck::pane_id, Req), field("seq", &InputAck::seq, Req))
VORN_RECORD(PaneState, field("pane_id", &PaneState::pane_id, Req), field("agent", &PaneState::agent, Null),
            field("title", &PaneState::title, Req), field("cwd", &PaneState::cwd, Opt),
            field("activity", &PaneState::activity, Opt))
VORN_RECORD(Bye, field("reason", &Bye::reason, Req))
VORN_RECORD(Punch, field("candidates", &Punch::candidates, Req), field("window_ms", &Punch::window_ms, Req),
            field("token", &Punch::token, Req))
VORN_RECORD(UploadBegin, field("transfer_id", &UploadBegin::transfer_id, Req),
            field("file_name", &UploadBegin::file_name, Req), field("size", &UploadBegin::size, Req))
VORN_RECORD(UploadDone, field("transfer_id", &UploadDone::transfer_id, Req), field("path", &UploadDone::path, Opt),
            field("error", &UploadDone::error, Opt))
VORN_RECORD(HostCall, field("request_id", &HostCall::request_id, Req), field("pane_id", &HostCall::pane_id, Opt),
            field("method", &HostCall::method, Req), field("params", &HostCall::params, Def))
VORN_RECORD(HostReply, field("request_id", &HostReply::request_id, Req), field("ok", &HostReply::ok, Req),
            field("result", &HostReply::result, Opt), field("error", &HostReply::error, Opt))
VORN_RECORD(TunnelOpen, field("tunnel_id", &TunnelOpen::tunnel_id, Req), field("port", &TunnelOpen::port, Req))
VORN_RECORD(TunnelOpened, field("tunnel_id", &TunnelOpened::tunnel_id, Req), field("ok", &TunnelOpened::ok, Req),
            field("error", &TunnelOpened::error, Opt))
VORN_RECORD(TunnelClose, field("tunnel_id", &TunnelClose::tunnel_id, Req))
VORN_RECORD(DHello, field("proto", &DHello::proto, Req), field("client", &DHello::client, Req),
            field("platform", &DHello::platform, Req), field("client_id", &DHello::client_id, Req))
VORN_RECORD(DWelcome, field("proto", &DWelcome::proto, Req), field("version", &DWelcome::version, Req),
            field("hostname", &DWelcome::hostname, Req), field("os", &DWelcome::os, Req),
            field("arch", &DWelcome::arch, Req), field("user", &DWelcome::user, Req),
            field("caps", &DWelcome::caps, Def))
VORN_RECORD(DError, field("code", &DError::code, Req), field("message", &DError::message, Def))
VORN_RECORD(SessionNew, field("request_id", &SessionNew::request_id, Req), field("name", &SessionNew::name, Opt),
            field("if_exists", &SessionNew::if_exists, Def), field("cols", &SessionNew::cols, Req),
            field("rows", &SessionNew::rows, Req), field("term", &SessionNew::term, Opt),
            field("cwd", &SessionNew::cwd, Opt), field("command", &SessionNew::command, Opt),
            field("env", &SessionNew::env, DefOmit), field("widen_ambiguous", &SessionNew::widen_ambiguous, DefOmit),
            field("repaint_dedup", &SessionNew::repaint_dedup, Opt))
VORN_RECORD(SessionKill, field("pane_id", &SessionKill::pane_id, Req))
VORN_RECORD(SessionExit, field("pane_id", &SessionExit::pane_id, Req), field("code", &SessionExit::code, Opt))
VORN_RECORD(AgentHint, field("pane_id", &AgentHint::pane_id, Req), field("state", &AgentHint::state, Req),
            field("kind", &AgentHint::kind, Opt))
#undef VORN_RECORD

// ---- helpers over the tables ----

template <class R>
constexpr std::size_t field_count() {
  // This count fixes the size of the member arrays and the seen flags used when reading.
  return std::tuple_size_v<std::decay_t<decltype(Record<R>::fields)>>;
}

// Builds the name and required-flag list that read_struct and from_value match against; only
// Rule::Required sets the flag.
template <class R>
constexpr auto json_members() {
  return std::apply(
      [](const auto&... f) {
        return std::array<JsonMember, sizeof...(f)>{JsonMember{f.name, f.rule == Rule::Required}...};
      },
      Record<R>::fields);
}

// Calls fn(field) for field number i.
template <class R, class Fn>
bool with_field(std::size_t i, Fn&& fn) {
  // Maps a runtime index to a compile-time field. The || fold stops at the first call that returns
  // true, so only field i reaches fn. For example, with i = 2, one() declines the first two fields
  // and calls fn on the third. An index at or past the end calls nothing and gives false.
  return std::apply(
      [&](const auto&... f) {
        std::size_t k = 0;
        bool ok = false;
        auto one = [&](const auto& field) {
          if (k++ != i) return false;
          ok = fn(field);
          return true;
        };
        (void)(one(f) || ...);
        return ok;
      },
      Record<R>::fields);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- reading JSON text ----

bool read_json(JsonReader& r, std::string& v);
// All overloads are declared before any template body, so a template reading a nested type, such
// as a vector of records, finds its element's overload at the point of definition.
bool read_json(JsonReader& r, bool& v);
bool read_json(JsonReader& r, std::uint8_t& v);
bool read_json(JsonReader& r, std::uint16_t& v);
bool read_json(JsonReader& r, std::uint32_t& v);
bool read_json(JsonReader& r, std::uint64_t& v);
bool read_json(JsonReader& r, std::int32_t& v);
bool read_json(JsonReader& r, JsonValue& v);
bool read_json(JsonReader& r, ClientPlatform& v);
bool read_json(JsonReader& r, std::map<std::string, std::string>& v);
bool read_json(JsonReader& r, CodePointRange& v);
template <WordEnum E>
bool read_json(JsonReader& r, E& v);
template <class T>
bool read_json(JsonReader& r, std::optional<T>& v);
template <class T>
bool read_json(JsonReader& r, std::vector<T>& v);
template <IsRecord R>
bool read_json(JsonReader& r, R& v);

// The index is the word's position in EnumWords; for example, "fit" read as a SizeMode gives index
// 1, which is Fit.
template <WordEnum E>
bool read_json(JsonReader& r, E& v) {
  std::size_t index = 0;
  if (!r.read_enum(EnumWords<E>::words, index)) return false;
  v = static_cast<E>(index);
  return true;
}

template <class T>
bool read_json(JsonReader& r, std::optional<T>& v) {
  // read_optional decides between none and a value; the value itself is read by the overload for
  // T.
  return r.read_optional(v, [&](T& x) { return read_json(r, x); });
}

template <class T>
bool read_json(JsonReader& r, std::vector<T>& v) {
  // Each element is appended, and v is not cleared first, so it should start empty.
  return r.read_seq([&] {
    // Each element starts value-initialised, so record members that the element does not give keep
    // their defaults.
    T x{};
    if (!read_json(r, x)) return false;
    v.push_back(std::move(x));
    return true;
  });
}

template <IsRecord R>
bool read_json(JsonReader& r, R& v) {
  // Built once per record type. read_struct calls back with the index of each member it meets, and
  // with_field routes that index to the matching member.
  static constexpr auto members = json_members<R>();
  return r.read_struct(Record<R>::name, members, [&](std::size_t i) {
    return with_field<R>(i, [&](const auto& f) { return read_json(r, v.*(f.member)); });
  });
}

// ---- writing ----

void write_json(JsonWriter& w, const std::string& v);
void write_json(JsonWriter& w, bool v);
void write_json(JsonWriter& w, std::uint8_t v);
void write_json(JsonWriter& w, std::uint16_t v);
void write_json(JsonWriter& w, std::uint32_t v);
void write_json(JsonWriter& w, std::uint64_t v);
void write_json(JsonWriter& w, std::int32_t v);
void write_json(JsonWriter& w, const JsonValue& v);
void write_json(JsonWriter& w, const ClientPlatform& v);
void write_json(JsonWriter& w, const std::map<std::string, std::string>& v);
void write_json(JsonWriter& w, const CodePointRange& v);
template <WordEnum E>
void write_json(JsonWriter& w, E v);
template <class T>
void write_json(JsonWriter& w, const std::vector<T>& v);
template <IsRecord R>
void write_json(JsonWriter& w, const R& v);

template <WordEnum E>
void write_json(JsonWriter& w, E v) {
  // Writes the word at the enum's position, the inverse of read_json above.
  w.string(to_word(v));
}

template <class T>
void write_json(JsonWriter& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& x : v) write_json(w, x);
  w.end_array();
}

// For std::optional members, a value is always written; when none, only NullWhenNone writes the
// key, as null, and every other rule leaves it out. For other members, only DefaultOmitted can
// skip, and only when the value equals T{}; Required and Default are always written.
template <class R, class T>
void write_field(JsonWriter& w, const R& rec, const Field<R, T>& f) {
  const T& v = rec.*(f.member);
  if constexpr (IsOptional<T>::value) {
    if (v) {
      w.key(f.name);
      write_json(w, *v);
    } else if (f.rule == Rule::NullWhenNone) {
      w.key(f.name);
      w.null();
    }
  } else {
    if (f.rule == Rule::DefaultOmitted && v == T{}) return;
    w.key(f.name);
    write_json(w, v);
  }
}

template <IsRecord R>
void write_json(JsonWriter& w, const R& v) {
  w.begin_object();
  // Members are written in table order, which is the declared order the encoder relies on.
  std::apply([&](const auto&... f) { (write_field(w, v, f), ...); }, Record<R>::fields);
  w.end_object();
}

// ---- reading parsed values (no text position) ----

// Collects the first error of a read from a JsonValue.
struct ValueReader {
  // Only the first failure is kept; later fail() calls still return false but leave the message
  // unchanged.
  std::string error;
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  bool invalid_type(const JsonValue& v, std::string_view expected);
};

bool from_value(ValueReader& r, const JsonValue& v, std::string& out);
bool from_value(ValueReader& r, const JsonValue& v, std::uint8_t& out);
bool from_value(ValueReader& r, const JsonValue& v, std::uint16_t& out);
bool from_value(ValueReader& r, const JsonValue& v, std::uint32_t& out);
bool from_value(ValueReader& r, const JsonValue& v, AgentState& out);
template <class T>
bool from_value(ValueReader& r, const JsonValue& v, std::optional<T>& out);
template <class T>
bool from_value(ValueReader& r, const JsonValue& v, std::vector<T>& out);
template <IsRecord R>
bool from_value(ValueReader& r, const JsonValue& v, R& out);

// A null resets the optional. A member that is missing altogether never reaches here, so it keeps
// its earlier value.
template <class T>
bool from_value(ValueReader& r, const JsonValue& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T x{};
  if (!from_value(r, v, x)) return false;
  out = std::move(x);
  return true;
}

template <class T>
bool from_value(ValueReader& r, const JsonValue& v, std::vector<T>& out) {
  // Anything but an array fails with "a sequence". Elements are appended, and the first failing
  // element stops the read.
  const auto* a = v.as_array();
  if (!a) return r.invalid_type(v, "a sequence");
  for (const auto& e : *a) {
    T x{};
    if (!from_value(r, e, x)) return false;
    out.push_back(std::move(x));
  }
  return true;
}

std::string invalid_length_text(std::size_t n, std::string_view expected);

// Accepts a record in two forms. In the array form, element i fills field i, and a short array is
// allowed only if the missing fields are not Required. For example, Ack given [1, 5] fails at
// index 2 with "invalid length 2, expected struct Ack with 3 elements". In the object form, keys
// are matched by name and unknown keys are ignored. Fields left unset keep out's earlier values.
template <IsRecord R>
bool from_value(ValueReader& r, const JsonValue& v, R& out) {
  constexpr std::size_t n = field_count<R>();
  static constexpr auto members = json_members<R>();
  const std::string expected = std::string("struct ") + std::string(Record<R>::name);
  if (const auto* a = v.as_array()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i < a->size()) {
        if (!with_field<R>(i, [&](const auto& f) { return from_value(r, (*a)[i], out.*(f.member)); })) return false;
      } else if (members[i].required) {
        return r.fail(
            invalid_length_text(i, expected + " with " + std::to_string(n) + (n == 1 ? " element" : " elements")));
      }
    }
    // The array's excess length is checked only after the first n elements have been read, so an
    // error in those elements is reported first.
    if (a->size() > n) return r.fail(invalid_length_text(a->size(), "fewer elements in array"));
    return true;
  }
  if (const auto* o = v.as_object()) {
    // The seen flags mark each name that was matched, so missing Required fields are found after
    // all keys have been read.
    std::array<bool, n> seen{};
    for (const auto& [key, value] : *o) {
      for (std::size_t i = 0; i < n; ++i) {
        if (members[i].name != key) continue;
        seen[i] = true;
        if (!with_field<R>(i, [&](const auto& f) { return from_value(r, value, out.*(f.member)); })) return false;
      }
    }
    for (std::size_t i = 0; i < n; ++i)
      if (members[i].required && !seen[i]) return r.fail("missing field `" + std::string(members[i].name) + "`");
    return true;
  }
  // Values that are neither arrays nor objects are reported as not being "struct X".
  return r.invalid_type(v, expected);
}

}  // namespace vorn::session_proto::plain
