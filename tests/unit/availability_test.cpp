#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/availability.hpp"
#include "platform/clock.hpp"

namespace talvo {
namespace {

const char* const kDuration = "Durée attendue : 1 à 10080 minutes ; 0 désactive la limite d’activité";
const char* const kRange = "Plage horaire invalide";

Availability weekly(std::vector<std::uint32_t> days, std::uint32_t start, std::uint32_t end) {
  Availability a;
  a.mode = "weekly";
  a.days = std::move(days);
  a.start = start;
  a.end = end;
  return a;
}

Availability once(std::int64_t from, std::int64_t until) {
  Availability a;
  a.mode = "once";
  a.from = from;
  a.until = until;
  return a;
}

TEST(Availability, DefaultValues) {
  const Availability d = default_availability();
  EXPECT_EQ(d.idleMinutes, 60u);
  EXPECT_EQ(d.activeMinutes, 0u);
  EXPECT_EQ(d.mode, "always");
  EXPECT_EQ(d.days, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(d.start, 480u);
  EXPECT_EQ(d.end, 1020u);
  EXPECT_EQ(d.from, 0);
  EXPECT_EQ(d.until, 0);
  EXPECT_FALSE(validate_availability(d).has_value());
}

TEST(Availability, ValidationTable) {
  auto with = [](Availability a, auto edit) {
    edit(a);
    return a;
  };
  struct Case {
    std::string name;
    Availability schedule;
    const char* error;  // nullptr: valid
  };
  const Availability base = default_availability();
  const std::vector<Case> cases = {
      {"default", base, nullptr},
      {"idle 0", with(base, [](Availability& a) { a.idleMinutes = 0; }), kDuration},
      {"idle 10081", with(base, [](Availability& a) { a.idleMinutes = 10081; }), kDuration},
      {"idle and active 10080", with(base, [](Availability& a) { a.idleMinutes = a.activeMinutes = 10080; }), nullptr},
      {"active 10081", with(base, [](Availability& a) { a.activeMinutes = 10081; }), kDuration},
      {"idle 1, active 0", with(base, [](Availability& a) { a.idleMinutes = 1; }), nullptr},
      {"duration comes first, even for an invalid weekly range",
       with(weekly({}, 5, 5), [](Availability& a) { a.idleMinutes = 0; }), kDuration},
      {"duration comes first, even for an unknown mode",
       with(base, [](Availability& a) { a.mode = "never"; a.activeMinutes = 20000; }), kDuration},
      {"once valid", once(1, 2), nullptr},
      {"once from 0", once(0, 5), kRange},
      {"once negative from", once(-10, 5), kRange},
      {"once from equal to until", once(1000, 1000), kRange},
      {"once from after until", once(2000, 1000), kRange},
      {"weekly valid", weekly({0}, 480, 1020), nullptr},
      {"weekly over midnight", weekly({4}, 1320, 360), nullptr},
      {"weekly repeated days", weekly({0, 0, 0}, 0, 1), nullptr},
      {"weekly seven days", weekly({0, 1, 2, 3, 4, 5, 6}, 0, 1439), nullptr},
      {"weekly no day", weekly({}, 480, 1020), kRange},
      {"weekly eight days", weekly({0, 1, 2, 3, 4, 5, 6, 0}, 480, 1020), kRange},
      {"weekly day 7", weekly({7}, 480, 1020), kRange},
      {"weekly start 1440", weekly({0}, 1440, 1020), kRange},
      {"weekly end 1440", weekly({0}, 480, 1440), kRange},
      {"weekly start equal to end", weekly({0}, 600, 600), kRange},
      {"mode in another case", with(base, [](Availability& a) { a.mode = "Always"; }), kRange},
      {"unknown mode", with(base, [](Availability& a) { a.mode = "toujours"; }), kRange},
      {"empty mode", with(base, [](Availability& a) { a.mode = ""; }), kRange},
  };
  for (const Case& c : cases) {
    auto error = validate_availability(c.schedule);
    if (c.error == nullptr) {
      EXPECT_FALSE(error.has_value()) << c.name << ": " << error.value_or("");
    } else {
      EXPECT_EQ(error.value_or("(valid)"), c.error) << c.name;
    }
  }
}

TEST(Availability, EvaluationTable) {
  constexpr std::int64_t now = 1'760'000'000'123;
  constexpr unsigned mon = 0, tue = 1, fri = 4, sat = 5, sun = 6;
  Availability always_invalid = default_availability();
  always_invalid.idleMinutes = 0;
  Availability upper_mode = default_availability();
  upper_mode.mode = "WEEKLY";
  struct Case {
    std::string name;
    Availability schedule;
    std::int64_t unix_ms;
    unsigned weekday;
    unsigned minute;
    bool available;
  };
  const Availability monday = weekly({mon}, 480, 1020);
  const Availability friday_night = weekly({fri}, 1320, 360);
  const Availability sunday_night = weekly({sun}, 1380, 60);
  const std::vector<Case> cases = {
      {"always", default_availability(), now, tue, 0, true},
      {"always but invalid", always_invalid, now, tue, 0, false},
      {"mode in capitals", upper_mode, now, mon, 600, false},
      {"once, a millisecond inside", once(now - 1, now + 1), now, mon, 0, true},
      {"once, at from", once(now, now + 1), now, mon, 0, true},
      {"once, at until", once(now - 1, now), now, mon, 0, false},
      {"once, before", once(now + 1, now + 2), now, mon, 0, false},
      {"once ignores the local day and minute", once(now - 1, now + 1), now, sun, 1439, true},
      {"once, invalid range", once(now, now), now, mon, 0, false},
      {"monday 08:00", monday, now, mon, 480, true},
      {"monday 16:59", monday, now, mon, 1019, true},
      {"monday 17:00", monday, now, mon, 1020, false},
      {"monday 07:59", monday, now, mon, 479, false},
      {"tuesday 10:00", monday, now, tue, 600, false},
      {"friday 22:00", friday_night, now, fri, 1320, true},
      {"friday 23:59", friday_night, now, fri, 1439, true},
      {"saturday 00:00", friday_night, now, sat, 0, true},
      {"saturday 05:59", friday_night, now, sat, 359, true},
      {"saturday 06:00", friday_night, now, sat, 360, false},
      {"friday 21:59", friday_night, now, fri, 1319, false},
      {"saturday 23:00", friday_night, now, sat, 1380, false},
      {"friday 05:00 (the range started thursday, not listed)", friday_night, now, fri, 300, false},
      {"sunday night wraps to monday 00:30", sunday_night, now, mon, 30, true},
      {"sunday night, monday 01:00", sunday_night, now, mon, 60, false},
      {"invalid weekly", weekly({7}, 0, 1439), now, mon, 600, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_available_at(c.schedule, c.unix_ms, c.weekday, c.minute), c.available) << c.name;
  }
}

// Sets a fixed time zone for one test and puts the previous one back.
class FixedTimeZone {
 public:
  explicit FixedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~FixedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(Availability, RealClockUsesTheLocalTimeZone) {
  // Three hours east of UTC, no daylight saving time.
  FixedTimeZone zone("TLV-3");
  for (int attempt = 0; attempt < 3; ++attempt) {
    const platform::LocalNow now = platform::local_now();
    // The local day and minute computed independently from the instant.
    const std::int64_t local_seconds = now.unix_ms / 1000 + 3 * 3600;
    const std::int64_t days_since_epoch = local_seconds / 86400;
    const unsigned expected_weekday = static_cast<unsigned>((days_since_epoch + 3) % 7);  // 1970-01-01: Thursday
    const unsigned expected_minute = static_cast<unsigned>((local_seconds % 86400) / 60);
    ASSERT_EQ(now.weekday, expected_weekday);
    ASSERT_EQ(now.minute, expected_minute);
    const std::int64_t wall_ms = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
    EXPECT_LE(std::llabs(now.unix_ms - wall_ms), 2000);

    // A two-minute range starting now (the day before is listed too, so a range over midnight
    // still counts) and the same range on every other day.
    const unsigned day = now.weekday;
    Availability here = weekly({day, (day + 6) % 7}, now.minute, (now.minute + 2) % 1440);
    std::vector<std::uint32_t> other_days;
    for (unsigned d = 0; d < 7; ++d) {
      if (d != day && d != (day + 6) % 7) other_days.push_back(d);
    }
    Availability elsewhere = weekly(other_days, now.minute, (now.minute + 2) % 1440);
    const bool here_now = is_available_now(here);
    const bool elsewhere_now = is_available_now(elsewhere);
    if (platform::local_now().minute != now.minute) continue;  // the minute turned meanwhile: try again
    EXPECT_TRUE(here_now);
    EXPECT_FALSE(elsewhere_now);
    EXPECT_TRUE(is_available_now(once(now.unix_ms - 60'000, now.unix_ms + 60'000)));
    EXPECT_FALSE(is_available_now(once(now.unix_ms - 60'000, now.unix_ms - 1)));
    // "always" holds at any time, unless the schedule is not valid.
    Availability always = default_availability();
    EXPECT_TRUE(is_available_now(always));
    always.idleMinutes = 0;
    ASSERT_TRUE(validate_availability(always).has_value());
    EXPECT_FALSE(is_available_now(always));
    return;
  }
  FAIL() << "the clock kept turning the minute";
}

TEST(Availability, WriterAndValueForms) {
  const std::string text = write_availability_json(default_availability());
  EXPECT_EQ(text,
            R"({"idleMinutes":60,"activeMinutes":0,"mode":"always","days":[0,1,2,3,4],"start":480,"end":1020,"from":0,"until":0})");
  auto back = read_availability_text(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, default_availability());

  Availability custom = once(-5, 9'007'199'254'740'993);
  custom.mode = "on\"ce\\";
  custom.days = {};
  EXPECT_EQ(write_availability_json(custom),
            R"({"idleMinutes":60,"activeMinutes":0,"mode":"on\"ce\\","days":[],"start":480,"end":1020,"from":-5,"until":9007199254740993})");
  auto custom_back = read_availability_text(write_availability_json(custom));
  ASSERT_TRUE(custom_back.has_value());
  EXPECT_EQ(*custom_back, custom);

  EXPECT_EQ(to_json_text(availability_to_value(weekly({6, 0}, 1320, 360))),
            R"({"activeMinutes":0,"days":[6,0],"end":360,"from":0,"idleMinutes":60,"mode":"weekly","start":1320,"until":0})");
}

TEST(Availability, ReaderTable) {
  const std::string keys = R"("idleMinutes":30,"activeMinutes":120,"mode":"weekly","days":[4],"start":1320,"end":360,"from":-1,"until":9223372036854775807)";
  Availability expected = weekly({4}, 1320, 360);
  expected.idleMinutes = 30;
  expected.activeMinutes = 120;
  expected.from = -1;
  expected.until = 9223372036854775807;
  auto object_with = [&](const std::string& replace, const std::string& by) {
    std::string text = "{" + keys + "}";
    auto at = text.find(replace);
    EXPECT_NE(at, std::string::npos) << replace;
    return text.replace(at, replace.size(), by);
  };
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"object", "{" + keys + "}", true},
      {"array in the order of the fields", R"([30,120,"weekly",[4],1320,360,-1,9223372036854775807])", true},
      {"object in another order",
       R"({"until":9223372036854775807,"from":-1,"end":360,"start":1320,"days":[4],"mode":"weekly","activeMinutes":120,"idleMinutes":30})",
       true},
      {"white space around", " \n{" + keys + "}\t ", true},
      {"a ninth key", "{" + keys + R"(,"extra":1})", false},
      {"without until", object_with(R"(,"until":9223372036854775807)", ""), false},
      {"a key given twice", "{" + keys + R"(,"idleMinutes":30})", false},
      {"a key in another case", object_with("\"idleMinutes\"", "\"IdleMinutes\""), false},
      {"array of seven", R"([30,120,"weekly",[4],1320,360,-1])", false},
      {"array of nine", R"([30,120,"weekly",[4],1320,360,-1,0,0])", false},
      {"decimal point", object_with("\"idleMinutes\":30", "\"idleMinutes\":30.0"), false},
      {"exponent", object_with("\"start\":1320", "\"start\":1.32e3"), false},
      {"negative unsigned", object_with("\"activeMinutes\":120", "\"activeMinutes\":-1"), false},
      {"unsigned too large", object_with("\"idleMinutes\":30", "\"idleMinutes\":4294967296"), false},
      {"signed too large", object_with("\"until\":9223372036854775807", "\"until\":9223372036854775808"), false},
      {"negative day", object_with("\"days\":[4]", "\"days\":[-1]"), false},
      {"string for a number", object_with("\"end\":360", "\"end\":\"360\""), false},
      {"null", object_with("\"from\":-1", "\"from\":null"), false},
      {"mode as a number", object_with("\"mode\":\"weekly\"", "\"mode\":1"), false},
      {"days null", object_with("\"days\":[4]", "\"days\":null"), false},
      {"byte-order mark", "\xEF\xBB\xBF{" + keys + "}", false},
      {"trailing bytes", "{" + keys + "}x", false},
      {"invalid UTF-8", object_with("\"weekly\"", "\"week\xffly\""), false},
      {"not JSON", "always", false},
      {"a string", "\"always\"", false},
  };
  for (const Case& c : cases) {
    auto read = read_availability_text(c.text);
    EXPECT_EQ(read.has_value(), c.accepted) << c.name;
    if (c.accepted && read) {
      EXPECT_EQ(*read, expected) << c.name;
    }
    if (!c.accepted && !read) {
      EXPECT_FALSE(read.error().empty()) << c.name;
    }
  }

  // The value reader follows the same rules.
  auto value = read_availability_value(Json::parse("{" + keys + "}"));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, expected);
  EXPECT_FALSE(read_availability_value(Json::parse("{" + keys + R"(,"x":0})")).has_value());
  EXPECT_FALSE(read_availability_value(Json()).has_value());
  EXPECT_FALSE(read_availability_value(Json::parse("[30,120,\"weekly\",[4],1320,360,-1,1.5]")).has_value());
}

}  // namespace
}  // namespace talvo
