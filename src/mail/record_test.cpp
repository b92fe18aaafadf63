/*
 * Pins the stored JSON byte for byte, key order included, then reads it back and checks that
 * malformed records are refused.
 */
#include "mail/record.h"

#include <gtest/gtest.h>

namespace tallowmere::mail {
namespace {

TEST(RecordTest, WritesTheKeysInOrderAndLeavesOutEmptyOnes) {
  // The length is given because the password contains a NUL, which would otherwise end the string.
  // The bytes 01 ff 00 become "Af8A", so the case covers binary data in base64.
  StoredRecord full{"smtp.example.org", 465, "me", "Fernholt <noreply@example.org>", std::string("\x01\xff\0", 3),
                    true};
  EXPECT_EQ(EncodeRecord(full),
            R"({"host":"smtp.example.org","port":465,"username":"me","from":"Fernholt <noreply@example.org>",)"
            R"("password_enc":"Af8A","allow_insecure":true})");
  StoredRecord bare{"smtp.example.org", 587, "", "noreply@example.org", "", false};
  EXPECT_EQ(EncodeRecord(bare), R"({"host":"smtp.example.org","port":587,"username":"","from":"noreply@example.org"})");

  auto back = DecodeRecord(EncodeRecord(full));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->host, full.host);
  EXPECT_EQ(back->port, full.port);
  EXPECT_EQ(back->username, full.username);
  EXPECT_EQ(back->from, full.from);
  EXPECT_EQ(back->password_enc, full.password_enc);
  EXPECT_TRUE(back->allow_insecure);
}

TEST(RecordTest, RefusesARecordOfTheWrongShape) {
  // The first three are not JSON objects at all; the others are objects with one value of the
  // wrong type or encoding.
  for (const char* json : {"", "[]", "{", R"({"host":5})", R"({"port":"587"})", R"({"port":5.5})",
                           R"({"password_enc":"not base64!"})", R"({"allow_insecure":"yes"})"}) {
    EXPECT_FALSE(DecodeRecord(json)) << json;
  }
}

}  // namespace
}  // namespace tallowmere::mail
