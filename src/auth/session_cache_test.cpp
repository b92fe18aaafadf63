/*
 * Checks SessionCache alone, without a database or a running clock: each call is handed its
 * instant, so edges are tested to the nanosecond. The tests cover when an entry stops being
 * served, how the generation number keeps out a late Put, and what a full cache does.
 */
#include "auth/session_cache.h"

#include <gtest/gtest.h>

namespace tallowmere::auth {
namespace {

using namespace std::chrono_literals;

constexpr auto kAge = 2s;
constexpr auto kLastSeen = 60s;
const db::Instant kT0 = db::Instant::FromUnix(1'750'000'000);

std::shared_ptr<const Principal> SessionExpiringAt(db::Instant expires_at) {
  Principal p;
  p.session.id = "s";
  p.session.expires_at = expires_at;
  return std::make_shared<const Principal>(std::move(p));
}

TEST(SessionCache, AnEntryServesOnlyWhileYoungLiveAndNotDueForALastSeenWrite) {
  struct Case {
    const char* what;
    db::Instant expires_at;
    db::Instant last_seen;
    std::chrono::nanoseconds asked_after;
    bool served;
  };
  // Each row breaks at most one of the limits in Live. At exactly 2s the age is no longer below
  // the limit, while a last use exactly 60s back still passes: T0 - 59s asked at T0 + 1s gives
  // 60s, T0 - 60s asked at T0 + 1ns gives 1ns too much.
  const Case cases[] = {
      {"young", kT0 + 12h, kT0, kAge - 1ns, true},
      {"aged out", kT0 + 12h, kT0, kAge, false},
      {"clock went back", kT0 + 12h, kT0, -1ns, false},
      {"session expired", kT0 + 1s, kT0, 1s, false},
      {"last seen due", kT0 + 12h, kT0 - kLastSeen, 1ns, false},
      {"last seen exactly a minute ago", kT0 + 12h, kT0 - kLastSeen + 1s, 1s, true},
  };
  for (const Case& c : cases) {
    SessionCache cache(4, kAge, kLastSeen);
    cache.Put("h", SessionExpiringAt(c.expires_at), c.last_seen, cache.Generation(), kT0);
    EXPECT_EQ(cache.Get("h", kT0 + c.asked_after) != nullptr, c.served) << c.what;
  }
}

TEST(SessionCache, ALookupThatRacedAnInvalidationIsNotStored) {
  SessionCache cache(4, kAge, kLastSeen);
  const uint64_t before = cache.Generation();
  cache.Put("a", SessionExpiringAt(kT0 + 1h), kT0, before, kT0);
  cache.Invalidate();
  EXPECT_FALSE(cache.Get("a", kT0));
  cache.Put("b", SessionExpiringAt(kT0 + 1h), kT0, before, kT0);
  EXPECT_FALSE(cache.Get("b", kT0)) << "read before the invalidation";
  cache.Put("b", SessionExpiringAt(kT0 + 1h), kT0, cache.Generation(), kT0);
  EXPECT_TRUE(cache.Get("b", kT0));
}

TEST(SessionCache, ItHoldsAtMostItsCapacityAndMakesRoomOnlyFromStaleEntries) {
  SessionCache cache(2, kAge, kLastSeen);
  for (const char* key : {"a", "b", "c"}) {
    cache.Put(key, SessionExpiringAt(kT0 + 1h), kT0, cache.Generation(), kT0);
  }
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_TRUE(cache.Get("a", kT0));
  EXPECT_TRUE(cache.Get("b", kT0));
  EXPECT_FALSE(cache.Get("c", kT0)) << "a full cache stores nothing new";

  // At T0 + 2s both held entries are exactly at the age limit, so Put drops them before storing c
  // and one remains.
  cache.Put("c", SessionExpiringAt(kT0 + 1h), kT0 + kAge, cache.Generation(), kT0 + kAge);
  EXPECT_EQ(cache.Size(), 1u) << "the aged entries made room";
  EXPECT_TRUE(cache.Get("c", kT0 + kAge));
}

}  // namespace
}  // namespace tallowmere::auth
