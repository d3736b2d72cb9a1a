/*
 * Tests the HTTP status wording. status_text writes the code as three digits, a space and then its
 * phrase, or "<unknown status code>" for a code without one. A count over every code from 0 to 999
 * pins down how many codes have a phrase.
 */
#include <gtest/gtest.h>

#include "http/client.hpp"

namespace {

TEST(ReasonPhrase, WordingOfTheKnownCodesAndTheRest) {
  struct Case {
    unsigned code;
    const char* text;
  };
  // Codes from the middle of known ranges, such as 306, 420 and 509, have no phrase. Code 42 shows
  // the zero padding in "042".
  const Case cases[] = {
      {100, "100 Continue"},
      {203, "203 Non Authoritative Information"},
      {204, "204 No Content"},
      {226, "226 IM Used"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {414, "414 URI Too Long"},
      {416, "416 Range Not Satisfiable"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {425, "425 Too Early"},
      {451, "451 Unavailable For Legal Reasons"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {420, "420 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {42, "042 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(pk::http::status_text(c.code), c.text);
}

TEST(ReasonPhrase, ExactlySixtyTwoCodesHaveOne) {
  int known = 0;
  for (unsigned code = 0; code < 1000; ++code)
    if (pk::http::reason_phrase(code) != "<unknown status code>") ++known;
  // Exactly 62 codes have a phrase, so adding or removing one changes this count.
  EXPECT_EQ(known, 62);
}

}  // namespace
