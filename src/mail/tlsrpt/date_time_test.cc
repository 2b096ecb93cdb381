/*
 * Pins ParseDateTime from both sides: one table of accepted texts with their exact epoch seconds,
 * one of refused texts with the exact reason. Both tests walk their table under SCOPED_TRACE, so a
 * failure shows the text at hand. A fatal assertion on the outcome comes first in each step,
 * because the value or the error may be read only once it is known which of them is there.
 */
#include "mail/tlsrpt/date_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brinmor::mail::tlsrpt {
namespace BRINMOR_UNITY_ID {

TEST(TlsrptDateTimeTest, GivesWholeSecondsSinceTheEpoch) {
  struct Case {
    const char* Text;
    int64_t Want;
  };
  // Local time minus the offset gives the instant: 02:00 at +02:00 is midnight UTC, and 12:00 at
  // -05:30 is 17:30 UTC. The case just before 1970 shows which way the fraction is dropped:
  // 23:59:59.999999999 stays at second -1 and is not cut towards 0.
  const std::vector<Case> cases = {
      {"2024-03-10T00:00:00Z", 1'710'028'800},
      {"2024-03-10T02:00:00.123456789+02:00", 1'710'028'800},  // nine digits and an offset; the fraction dropped
      {"2024-03-10T00:00:00.9Z", 1'710'028'800},  // dropped, not rounded
      {"2024-03-10t00:00:00z", 1'710'028'800},
      {"2024-02-29T12:00:00-05:30", 1'709'227'800},  // a leap day, a negative offset with minutes
      {"2000-01-01T00:00:00+23:59", 946'598'460},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"0001-01-01T00:00:00Z", -62'135'596'800},
      {"9999-12-31T23:59:59Z", 253'402'300'799},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = ParseDateTime(c.Text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.Want);
  }
}

TEST(TlsrptDateTimeTest, RefusesWhatIsNoRfc3339DateTime) {
  struct Case {
    std::string Text;
    const char* Why;
  };
  // Shape is told apart from range: 2024-3-10 fails on its form, while 2024-13-10 has the right
  // form and fails on its month. The last day of February depends on the year: 29 is refused for
  // 2023 but accepted for 2024 above.
  const std::vector<Case> cases = {
      {"", "the date is not of the form YYYY-MM-DD"},
      {"2024-03-10", "no 'T' between the date and the time"},
      {"2024-3-10T00:00:00Z", "the date is not of the form YYYY-MM-DD"},
      {"2024-03-10 00:00:00Z", "no 'T' between the date and the time"},
      {"2024-03-10T0:00:00Z", "the time is not of the form hh:mm:ss"},
      {"2024-03-10T00:00Z", "the time is not of the form hh:mm:ss"},
      {"2024-03-10T00:00:00", "no time zone: 'Z' or an offset must follow the time"},
      {"2024-03-10T00:00:00.Z", "the fraction of a second must have 1 to 9 digits"},
      {"2024-03-10T00:00:00.1234567890Z", "the fraction of a second must have 1 to 9 digits"},
      {"2024-03-10T00:00:00+0200", "the offset is not of the form +hh:mm or -hh:mm"},
      {"2024-03-10T00:00:00+2:00", "the offset is not of the form +hh:mm or -hh:mm"},
      {"2024-03-10T00:00:00+24:00", "offset out of range"},
      {"2024-03-10T00:00:00+01:60", "offset out of range"},
      {"2024-03-10T00:00:00ZZ", "extra text after the time zone"},
      {"2024-03-10T00:00:00+02:00 ", "extra text after the time zone"},
      {"2024-00-10T00:00:00Z", "month out of range"},
      {"2024-13-10T00:00:00Z", "month out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-03-00T00:00:00Z", "day out of range"},
      {"2024-03-10T24:00:00Z", "hour out of range"},
      {"2024-03-10T00:60:00Z", "minute out of range"},
      {"2024-03-10T00:00:60Z", "second out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = ParseDateTime(c.Text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message(), "parsing \"" + c.Text + "\" as RFC 3339: " + c.Why);
  }
}

}  // namespace
}  // namespace brinmor::mail::tlsrpt
