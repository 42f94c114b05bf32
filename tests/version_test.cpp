/*
 * Checks that the linked library reports the version VEXA_EXPECTED_VERSION names.
 */
#include "vexa/Version.h"

#include <gtest/gtest.h>

TEST(VersionTest, LibraryReportsTheProjectVersion) {
  ASSERT_NE(Vexa::libraryVersion(), nullptr);
  EXPECT_STREQ(Vexa::libraryVersion(), VEXA_EXPECTED_VERSION);
}
