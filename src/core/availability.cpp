#include "core/availability.hpp"

#include <algorithm>
#include <array>

#include "platform/clock.hpp"
#include "util/utf8.hpp"

namespace talvo {
namespace {

constexpr std::uint32_t kMaxMinutes = 10080;
constexpr std::uint32_t kLastMinuteOfDay = 1439;

const char* const kDurationError = "Durée attendue : 1 à 10080 minutes ; 0 désactive la limite d’activité";
const char* const kRangeError = "Plage horaire invalide";
const char* const kNotAnAvailability = "Réglages de disponibilité illisibles";

constexpr std::array<std::string_view, 8> kKeys = {"idleMinutes", "activeMinutes", "mode", "days",
                                                   "start",       "end",           "from", "until"};

bool read_field(std::size_t index, const Json& value, Availability& out) {
  auto u32 = [&value](std::uint32_t& field) {
    auto v = json_as_u32(value);
    if (!v) return false;
    field = *v;
    return true;
  };
  auto i64 = [&value](std::int64_t& field) {
    auto v = json_as_i64(value);
    if (!v) return false;
    field = *v;
    return true;
  };
  switch (index) {
    case 0: return u32(out.idleMinutes);
    case 1: return u32(out.activeMinutes);
    case 2: {
      auto v = json_as_string(value);
      if (!v) return false;
      out.mode = std::move(*v);
      return true;
    }
    case 3: {
      if (!value.is_array()) return false;
      std::vector<std::uint32_t> days;
      days.reserve(value.size());
      for (const Json& element : value) {
        auto day = json_as_u32(element);
        if (!day) return false;
        days.push_back(*day);
      }
      out.days = std::move(days);
      return true;
    }
    case 4: return u32(out.start);
    case 5: return u32(out.end);
    case 6: return i64(out.from);
    case 7: return i64(out.until);
    default: return false;
  }
}

bool contains_day(const std::vector<std::uint32_t>& days, unsigned day) {
  return std::find(days.begin(), days.end(), day) != days.end();
}

}  // namespace

Availability default_availability() { return Availability{}; }

std::optional<std::string> validate_availability(const Availability& schedule) {
  if (schedule.idleMinutes == 0 || schedule.idleMinutes > kMaxMinutes || schedule.activeMinutes > kMaxMinutes) {
    return std::string(kDurationError);
  }
  if (schedule.mode == "always") return std::nullopt;
  if (schedule.mode == "once") {
    if (schedule.from > 0 && schedule.from < schedule.until) return std::nullopt;
    return std::string(kRangeError);
  }
  if (schedule.mode == "weekly") {
    bool days_ok = !schedule.days.empty() && schedule.days.size() <= 7 &&
                   std::all_of(schedule.days.begin(), schedule.days.end(), [](std::uint32_t d) { return d <= 6; });
    if (days_ok && schedule.start <= kLastMinuteOfDay && schedule.end <= kLastMinuteOfDay &&
        schedule.start != schedule.end) {
      return std::nullopt;
    }
  }
  return std::string(kRangeError);
}

bool is_available_at(const Availability& schedule, std::int64_t unix_ms, unsigned local_weekday,
                     unsigned local_minute) {
  if (validate_availability(schedule)) return false;
  if (schedule.mode == "always") return true;
  if (schedule.mode == "once") return schedule.from <= unix_ms && unix_ms < schedule.until;
  // weekly (validation leaves no other mode)
  if (schedule.start < schedule.end) {
    return contains_day(schedule.days, local_weekday) && schedule.start <= local_minute &&
           local_minute < schedule.end;
  }
  // Over midnight: the part after midnight belongs to the day the range started on.
  return (contains_day(schedule.days, local_weekday) && local_minute >= schedule.start) ||
         (contains_day(schedule.days, (local_weekday + 6) % 7) && local_minute < schedule.end);
}

namespace {

// The eight fields in their written order; a plain Json then sorts them by name, an OrderedJson keeps it.
template <class Value>
Value availability_object(const Availability& schedule) {
  Value value = Value::object();
  value["idleMinutes"] = schedule.idleMinutes;
  value["activeMinutes"] = schedule.activeMinutes;
  value["mode"] = schedule.mode;
  value["days"] = schedule.days;
  value["start"] = schedule.start;
  value["end"] = schedule.end;
  value["from"] = schedule.from;
  value["until"] = schedule.until;
  return value;
}

}  // namespace

bool is_available_now(const Availability& schedule) {
  // "always" needs no clock: the local time (and its time zone lookup) is read only for the others.
  if (schedule.mode == "always") return is_available_at(schedule, 0, 0, 0);
  const platform::LocalNow now = platform::local_now();
  return is_available_at(schedule, now.unix_ms, now.weekday, now.minute);
}

std::string write_availability_json(const Availability& schedule) {
  return to_json_text(availability_object<OrderedJson>(schedule));
}

std::expected<Availability, std::string> read_availability_value(const Json& value) {
  Availability schedule;
  if (value.is_array()) {
    if (value.size() != kKeys.size()) return std::unexpected(std::string(kNotAnAvailability));
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!read_field(i, value[i], schedule)) return std::unexpected(std::string(kNotAnAvailability));
    }
    return schedule;
  }
  if (!value.is_object() || value.size() != kKeys.size()) return std::unexpected(std::string(kNotAnAvailability));
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const Json* member = json_member(value, kKeys[i]);
    if (member == nullptr || !read_field(i, *member, schedule)) {
      return std::unexpected(std::string(kNotAnAvailability));
    }
  }
  return schedule;
}

std::expected<Availability, std::string> read_availability_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(std::string(kNotAnAvailability));
  auto value = parse_json_strict(text);
  if (!value) return std::unexpected(std::string(kNotAnAvailability));
  return read_availability_value(*value);
}

Json availability_to_value(const Availability& schedule) {
  return availability_object<Json>(schedule);
}

}  // namespace talvo
