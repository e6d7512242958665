// Turning a decoded header block into a Request: the refusals that reset
// the stream with PROTOCOL_ERROR, and the request's content length.
#include "https/http2/request_building.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace https::http2 {
namespace {

struct LengthCase {
  std::vector<std::string> values;  // the "content-length" fields, in order
  bool accepted;
  int64_t contentLength;
};

class ContentLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ContentLengths, AreReadOrRefused) {
  DecodedHeaders headers;
  headers.method = "POST";
  headers.scheme = "https";
  headers.authority = "x";
  headers.path = "/";
  headers.hasPseudo = true;
  for (const std::string& v : GetParam().values) headers.fields.add("Content-Length", v);
  ConnectionInfo info;
  Request request;
  RequestFacts facts;
  ASSERT_EQ(buildRequest(headers, true, info, request, facts), GetParam().accepted);
  if (GetParam().accepted) {
    EXPECT_EQ(request.contentLength, GetParam().contentLength);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ContentLengths,
                         ::testing::Values(LengthCase{{}, true, -1}, LengthCase{{"5"}, true, 5},
                                           LengthCase{{"5", "5"}, true, 5},  // the same length twice
                                           LengthCase{{"5", "6"}, false, 0},
                                           LengthCase{{"5", "5", "50"}, false, 0},
                                           LengthCase{{"abc"}, true, 0},  // not a number counts as 0
                                           LengthCase{{"abc", "0"}, false, 0}));

}  // namespace
}  // namespace https::http2
