/*
 * Checks matching by kind, the text that wrapping and joining compose, and early return through
 * TRY and TRY_CTX, with small helpers that fail, pass or wrap a failure.
 */
#include "kernel/error.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

inline const ErrorKind ErrA{"test: a"};
inline const ErrorKind ErrB{"test: b"};
// Same text as ErrA but a different object, so it must not match.
inline const ErrorKind ErrSameText{"test: a"};

Result<int> Failing() { return Fail(ErrA); }
Result<int> Passing() { return 7; }

Result<int> AddOne(bool fail) {
  // When fail is true, TRY leaves the function with the error; otherwise v is 7 and the result 8.
  int v = TRY(fail ? Failing() : Passing());
  return v + 1;
}

Status WrapsWithContext() {
  TRY_CTX(Failing(), "loading");
  return {};
}

TEST(Error, KindsCompareByIdentityNotText) {
  Error e(ErrA);
  EXPECT_TRUE(e.Is(ErrA));
  EXPECT_FALSE(e.Is(ErrSameText));
  EXPECT_FALSE(e.Is(ErrB));
  EXPECT_EQ(e.Message(), "test: a");
}

TEST(Error, WrappingKeepsKindAndComposesText) {
  Error e = Error(ErrA).Wrap("data_dir /x").Wrap("open");
  EXPECT_TRUE(e.Is(ErrA));
  // The context added last stands first in the message.
  EXPECT_EQ(e.Message(), "open: data_dir /x: test: a");
  Error d = Error(ErrB).WithDetail("too short");
  EXPECT_TRUE(d.Is(ErrB));
  EXPECT_EQ(d.Message(), "test: b: too short");
  Error w = Error::Wrapped("migration 0001_init up: test: a", Error(ErrA));
  EXPECT_TRUE(w.Is(ErrA));
  EXPECT_FALSE(Error::Msg("plain").Is(ErrA));
}

TEST(Error, JoinListsMessagesAndMatchesAnyKind) {
  // The middle error has no kind: it adds a line of text but nothing for Is to match.
  Error j = Error::Join({Error(ErrA), Error::Msg("second"), Error(ErrB)});
  EXPECT_EQ(j.Message(), "test: a\nsecond\ntest: b");
  EXPECT_TRUE(j.Is(ErrA));
  EXPECT_TRUE(j.Is(ErrB));
  EXPECT_EQ(j.Joined().size(), 3u);
}

TEST(Error, TryPropagatesAndYieldsValues) {
  EXPECT_EQ(AddOne(false).value(), 8);
  auto r = AddOne(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrA));
  auto s = WrapsWithContext();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "loading: test: a");
}

}  // namespace
}  // namespace tallowmere
