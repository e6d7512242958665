// The text that the HTML escaping filters write in place of a value they
// refuse. It is harmless in every context and easy to search for when a page
// shows it.
#pragma once

#include <string_view>

namespace tmpl {

inline constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

}  // namespace tmpl
