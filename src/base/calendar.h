// UTC calendar arithmetic on Unix seconds in the proleptic Gregorian calendar (H. Hinnant's
// algorithms): no time zone, no libc.
#pragma once

#include <cstdint>

const int64_t kDay = 86400;

struct Civil {
  int64_t Y, M, D;
};

// Days since 1970-01-01 of a date, and back.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d);
Civil civilFromDays(int64_t days);
// a / b rounded towards minus infinity.
int64_t floorDiv(int64_t a, int64_t b);
// The first second of the UTC calendar month that holds t.
int64_t monthStart(int64_t t);
