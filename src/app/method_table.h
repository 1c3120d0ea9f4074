// The bound-method table: method name -> handler taking the page's JSON
// argument array and answering a JSON result or an error text. Handlers are
// registered with typed C++ signatures; argument count and types are checked
// here, once, so every method rejects bad calls with the same clear texts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/result.h"

namespace qb::app {

// A result already written as compact JSON text (a scan's records, kept
// encoded between calls): the bridges send it as it stands.
struct RawJson {
  // How many bytes a producer of a large text keeps free at its start, so
  // that the bridges' envelopes ({"result":..., a script's call) are written
  // into the same string instead of a copy of it.
  static constexpr size_t kRoom = 128;

  std::string text;  // `room` spaces, then the JSON
  size_t items = 0;  // how many elements, when the text is an array
  size_t room = 0;
};

// What a method answers: a value, or JSON text already encoded.
class Reply {
 public:
  Reply(Json value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Reply(RawJson raw)  // NOLINT: implicit on purpose
      : raw_(std::move(raw.text)), items_(raw.items), room_(std::min(raw.room, raw_.size())), is_raw_(true) {}

  bool is_raw() const { return is_raw_; }
  // Elements of an array reply (0 for anything else).
  size_t ArraySize() const { return is_raw_ ? items_ : value_.is_array() ? value_.size() : 0; }
  // The compact text, as AppendJson would write the value, with room for
  // `room_after` more bytes.
  void AppendTo(std::string& out, size_t room_after = 0) const;
  // `prefix`, the compact text and `suffix` as one string. A raw reply's own
  // string becomes the result: the prefix goes into the room kept at its
  // start and the spaces left over stay between the two, where JSON and
  // JavaScript allow them, so a large text is neither copied nor moved.
  std::string Wrap(std::string_view prefix, std::string_view suffix) &&;
  // The value; raw text is parsed back (for callers that look inside).
  Json TakeJson() &&;

 private:
  std::string_view RawText() const { return std::string_view(raw_).substr(room_); }

  Json value_;
  std::string raw_;
  size_t items_ = 0;
  size_t room_ = 0;
  bool is_raw_ = false;
};

namespace detail {

template <class T>
struct ArgType;

template <>
struct ArgType<std::string> {
  static constexpr const char* kName = "a string";
  static bool Get(Json& j, std::string& out) {
    if (j.is_null()) return out.clear(), true;
    if (!j.is_string()) return false;
    out = std::move(j.get_ref<std::string&>());
    return true;
  }
};
// A trailing argument the page may leave out (older callers do).
template <>
struct ArgType<std::optional<std::string>> {
  static constexpr const char* kName = "a string";
  static bool Get(Json& j, std::optional<std::string>& out) {
    if (j.is_null()) return out.reset(), true;
    if (!j.is_string()) return false;
    out = std::move(j.get_ref<std::string&>());
    return true;
  }
};
template <>
struct ArgType<bool> {
  static constexpr const char* kName = "a boolean";
  static bool Get(Json& j, bool& out) {
    if (j.is_null()) return out = false, true;
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
  }
};
template <>
struct ArgType<int64_t> {
  static constexpr const char* kName = "an integer";
  static bool Get(Json& j, int64_t& out) {
    if (j.is_null()) return out = 0, true;
    if (!j.is_number_integer()) return false;
    out = j.get<int64_t>();
    return true;
  }
};
template <>
struct ArgType<std::vector<std::string>> {
  static constexpr const char* kName = "a list of strings";
  static bool Get(Json& j, std::vector<std::string>& out) {
    out.clear();
    if (j.is_null()) return true;
    if (!j.is_array()) return false;
    for (Json& e : j) {
      if (!e.is_string()) return false;
      out.push_back(std::move(e.get_ref<std::string&>()));
    }
    return true;
  }
};
template <>
struct ArgType<std::map<std::string, std::string>> {
  static constexpr const char* kName = "an object of strings";
  static bool Get(Json& j, std::map<std::string, std::string>& out) {
    out.clear();
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_string()) return false;
      out[it.key()] = std::move(it.value().get_ref<std::string&>());
    }
    return true;
  }
};
// A record the handler decodes itself (for example the settings object).
template <>
struct ArgType<Json> {
  static constexpr const char* kName = "a JSON value";
  static bool Get(Json& j, Json& out) {
    out = std::move(j);
    return true;
  }
};

template <class T>
struct IsOptionalArg : std::false_type {};
template <class T>
struct IsOptionalArg<std::optional<T>> : std::true_type {};

// How many leading parameters the caller must send; optional ones come last.
template <class Tuple, size_t... I>
constexpr size_t RequiredArgs(std::index_sequence<I...>) {
  size_t n = 0;
  ((n += IsOptionalArg<std::tuple_element_t<I, Tuple>>::value ? 0 : 1), ...);
  return n;
}

template <class T>
concept HasToJson = requires(const T& v) {
  { ToJson(v) } -> std::convertible_to<Json>;
};

// Forwards, so that a result the method is done with (a scan's whole text)
// is moved into the reply instead of copied.
template <class T>
Reply ValueToReply(T&& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, RawJson>) return Reply(std::forward<T>(v));
  else if constexpr (HasToJson<std::decay_t<T>>) return Reply(ToJson(std::forward<T>(v)));
  else return Reply(Json(std::forward<T>(v)));
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, std::string>> : std::true_type {};

template <class R>
Result<Reply> ResultToReply(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Status>) {
    if (!r) return Fail(r.error());
    return Reply(Json());
  } else if constexpr (IsResult<T>::value) {
    if (!r) return Fail(r.error());
    return ValueToReply(*std::forward<R>(r));
  } else {
    return ValueToReply(std::forward<R>(r));
  }
}

template <class T>
struct Signature;
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

}  // namespace detail

class MethodTable {
 public:
  using Handler = std::function<Result<Reply>(Json args)>;

  // Binds a callable (usually a lambda) whose parameters are any of:
  // std::string, bool, int64_t, std::vector<std::string>,
  // std::map<std::string, std::string>, Json. It may return void, Status,
  // Result<T> or T, where T is RawJson, Json-convertible or has a ToJson
  // overload.
  template <class F>
  void Bind(std::string name, F fn) {
    using Sig = detail::Signature<decltype(&F::operator())>;
    using Args = typename Sig::Args;
    handlers_[name] = [name, fn = std::move(fn)](Json args) -> Result<Reply> {
      return Invoke<Args>(name, fn, args, std::make_index_sequence<std::tuple_size_v<Args>>{});
    };
  }

  // Runs the method; "unknown method: NAME" when it is not bound. The
  // arguments are moved into the handler's parameters, not copied.
  Result<Json> Call(const std::string& name, Json args) const;
  // The same, answering the reply as the method gave it: the bridges write
  // its text without building (or parsing back) a value.
  Result<Reply> CallReply(const std::string& name, Json args) const;
  bool Has(const std::string& name) const { return handlers_.count(name) != 0; }
  std::vector<std::string> Names() const;

 private:
  template <class Args, class F, size_t... I>
  static Result<Reply> Invoke(const std::string& name, const F& fn, Json& args, std::index_sequence<I...>) {
    constexpr size_t n = sizeof...(I);
    constexpr size_t required = detail::RequiredArgs<Args>(std::index_sequence<I...>{});
    size_t got = args.is_array() ? args.size() : (args.is_null() ? 0 : 1);
    if (!args.is_array() && !args.is_null()) return Fail(fmt::format("{}: arguments must be an array", name));
    if constexpr (required == n) {
      if (got != n) return Fail(fmt::format("{}: expected {} argument{}, got {}", name, n, n == 1 ? "" : "s", got));
    } else {
      if (got < required || got > n)
        return Fail(fmt::format("{}: expected {} argument{} ({} with the optional ones), got {}", name, required,
                                required == 1 ? "" : "s", n, got));
    }
    Args values;
    std::string err;
    (void)((Extract<I>(name, args, values, err)) && ...);
    if (!err.empty()) return Fail(err);
    if constexpr (std::is_void_v<std::invoke_result_t<const F&, std::tuple_element_t<I, Args>&...>>) {
      fn(std::get<I>(values)...);
      return Reply(Json());
    } else {
      return detail::ResultToReply(fn(std::get<I>(values)...));
    }
  }

  template <size_t I, class Args>
  static bool Extract(const std::string& name, Json& args, Args& values, std::string& err) {
    using T = std::tuple_element_t<I, Args>;
    Json missing;  // an optional argument left out
    Json& a = args.is_array() && I < args.size() ? args[I] : missing;
    if (detail::ArgType<T>::Get(a, std::get<I>(values))) return true;
    err = fmt::format("{}: argument {} must be {}", name, I + 1, detail::ArgType<T>::kName);
    return false;
  }

  std::map<std::string, Handler> handlers_;
};

}  // namespace qb::app
