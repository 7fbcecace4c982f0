// External-route URL templates over the template interpreter of pkg/gotmpl.
#include "src/router/engine/urltemplate.h"

#include "pkg/helpers/textfmt.h"

namespace helmix::reqrouter {

Result<std::shared_ptr<const URLTemplate>> URLTemplate::Parse(int64_t route_id,
                                                              const std::string& text) {
  // Built once, never freed; only these three fields pass the parser.
  static const gotmpl::ParseOptions* opts = [] {
    auto* o = new gotmpl::ParseOptions();
    o->fields = {"BaseURL", "Host", "Path"};
    return o;
  }();
  // The wrapper lets Execute run the text by the name "T"; "extroute<ID>" is what parse errors
  // cite.
  auto t = gotmpl::Template::Parse(Sprintf("extroute%d", route_id),
                                   "{{define \"T\"}}" + text + "{{end}}", *opts);
  if (!t.ok()) {
    return t.error();
  }
  std::shared_ptr<URLTemplate> out(new URLTemplate());
  out->text_ = text;
  out->tmpl_ = std::move(t.value());
  return std::shared_ptr<const URLTemplate>(std::move(out));
}

Result<std::string> URLTemplate::Execute(const ds::URLData& data) const {
  // The data map is built afresh on each call.
  gotmpl::Value v(gotmpl::Map{{"BaseURL", gotmpl::Value(data.BaseURL)},
                              {"Host", gotmpl::Value(data.Host)},
                              {"Path", gotmpl::Value(data.Path)}});
  return tmpl_->Execute("T", v);
}

}  // namespace helmix::reqrouter
