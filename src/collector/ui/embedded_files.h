// The setup page's files, embedded in the executable when it is built (the
// build generates the table from the files under collector/ui/ui).
#pragma once

#include <optional>
#include <string_view>

namespace sc {

// The bytes of the embedded file `name` ("ui/setup.html", "ui/setup.js",
// "ui/setup.css", "ui/icon.png", "ui/favicon.png"); nullopt for any other
// name. The bytes live as long as the program.
std::optional<std::string_view> EmbeddedFile(std::string_view name);

}  // namespace sc
