// The page server's record and its root page handler.
#pragma once

#include <memory>

#include "https/http/request.h"
#include "https/http/response_writer.h"
#include "template/html/template_set.h"

namespace pageserver {

// The greeting name: the one data value of the page.
inline constexpr std::string_view kGreetingName = "Quendo";

// The page server's record. Its one field holds the parsed page template
// ("template" in the record's description; a keyword in C++, hence the
// trailing underscore). Set once before the listener opens, never replaced.
struct server {
  std::shared_ptr<tmpl::HtmlTemplateSet> template_;

  // Renders the page for the raw request target "/" exactly; every other
  // target gets the not-found answer. Execution errors are logged; what was
  // written before the error stays in the response.
  void handleRoot(https::ResponseWriter& w, https::Request& r) const;
};

}  // namespace pageserver
