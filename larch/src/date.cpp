#include "date.hpp"

#include <time.h>

namespace larch {

namespace {
constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void putTwo(char* p, int value) noexcept {
  p[0] = static_cast<char>('0' + value / 10);
  p[1] = static_cast<char>('0' + value % 10);
}

void putName(char* p, const char* name) noexcept {
  p[0] = name[0];
  p[1] = name[1];
  p[2] = name[2];
}
}  // namespace

void formatHTTPDate(std::time_t time, char (&out)[httpDateLength]) noexcept {
  std::tm tm{};
  gmtime_r(&time, &tm);
  // "Thu, 01 Jan 1970 00:00:00 GMT"
  char* p = out;
  putName(p, dayNames[tm.tm_wday]);
  p[3] = ',';
  p[4] = ' ';
  putTwo(p + 5, tm.tm_mday);
  p[7] = ' ';
  putName(p + 8, monthNames[tm.tm_mon]);
  p[11] = ' ';
  const int year = tm.tm_year + 1900;
  putTwo(p + 12, (year / 100) % 100);
  putTwo(p + 14, year % 100);
  p[16] = ' ';
  putTwo(p + 17, tm.tm_hour);
  p[19] = ':';
  putTwo(p + 20, tm.tm_min);
  p[22] = ':';
  putTwo(p + 23, tm.tm_sec);
  p[25] = ' ';
  p[26] = 'G';
  p[27] = 'M';
  p[28] = 'T';
}

std::string_view httpDate(std::time_t time) noexcept {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[httpDateLength];
  if (time != cachedSecond) {
    formatHTTPDate(time, cached);
    cachedSecond = time;
  }
  return std::string_view(cached, httpDateLength);
}

std::time_t currentSecond() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec;
}

}  // namespace larch
