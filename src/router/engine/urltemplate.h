// The compiled URL template of an external route: the redirector and the route trace fill it
// with the request's base URL, host and path to get the redirect target. Built by the
// deployment; immutable and shared by every thread that redirects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/ds/reports.h"
#include "pkg/gotmpl/gotmpl.h"
#include "pkg/helpers/result.h"

namespace helmix::reqrouter {

class URLTemplate {
 public:
  // Parses the route's template text inside {{define "T"}}...{{end}} as the template set
  // "extroute<ID>". Only the fields BaseURL, Host and Path are known.
  static Result<std::shared_ptr<const URLTemplate>> Parse(int64_t route_id,
                                                          const std::string& text);

  // Runs "T" on the data; the text is not escaped. An error leaves the caller to its fallback.
  Result<std::string> Execute(const ds::URLData& data) const;
  const std::string& Text() const { return text_; }

 private:
  URLTemplate() = default;
  std::string text_;
  std::shared_ptr<const gotmpl::Template> tmpl_;
};

}  // namespace helmix::reqrouter
