// What every local page served through the bridge answers with: never
// cached, never framed, no referrer, and a content security policy that lets
// only the page's own script (by its nonce) run.
#pragma once

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "e2e/tunnel.h"

namespace tavro::pages {

// `rest`: the policy's directives after the script's.
inline void ExpectLocalPageHeaders(const e2e::Reply& r, const std::string& rest) {
  EXPECT_EQ(HeaderValue(r, "cache-control"), "no-store");
  EXPECT_EQ(HeaderValue(r, "x-frame-options"), "deny");
  EXPECT_EQ(HeaderValue(r, "referrer-policy"), "no-referrer");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex("<script nonce=\"([0-9a-f]{24})\">")));
  EXPECT_EQ(HeaderValue(r, "content-security-policy"),
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'nonce-" + m[1].str() + "'" + rest);
}

}  // namespace tavro::pages
