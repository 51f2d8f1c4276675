// The setup page template. The only user of the template engine, which is
// header-only and heavy: keep it in this one translation unit.
#include <kainjow/mustache.hpp>

#include "collector/ui/embedded_files.h"
#include "collector/ui/local_ui.h"

namespace sc {

std::string RenderSetupPage(const std::string& nonce, const std::string& version, int year) {
  auto text = EmbeddedFile("ui/setup.html");
  if (!text) return {};
  // A template object keeps render state, so each page gets its own; the
  // page is small and parsing it costs microseconds.
  kainjow::mustache::mustache page{std::string(*text)};
  if (!page.is_valid()) return {};
  kainjow::mustache::data values;
  values.set("Nonce", nonce);
  if (version.empty())
    values.set("Version", kainjow::mustache::data(false));
  else
    values.set("Version", version);
  values.set("Year", std::to_string(year));
  // {{Name}} escapes & < > " ' and more for HTML.
  std::string out = page.render(values);
  if (!page.is_valid()) return {};
  return out;
}

}  // namespace sc
