#include "altls/core/hostonly.h"

#include <gtest/gtest.h>

namespace tavro::altls {
namespace {

TEST(HostOnly, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"Site.ULVO", "site.ulvo"},
      {" site.ulvo:443 ", "site.ulvo"},
      {"site.ulvo.", "site.ulvo"},
      {"site.ulvo..", "site.ulvo."},  // only one trailing dot goes
      {"site.ulvo.:8443", "site.ulvo"},
      {"[::1]:443", "::1"},
      {"[FE80::1]:80", "fe80::1"},
      {"::1", "::1"},                 // bare IPv6 does not split
      {"site.ulvo:", "site.ulvo"},    // empty port still splits
      {"a:b:c", "a:b:c"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostOnly(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace tavro::altls
