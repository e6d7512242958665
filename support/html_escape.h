// The five-character HTML escape of the server's own pages (redirect bodies,
// directory listings) and of the template function "html": & < > " ' become
// &amp; &lt; &gt; &#34; &#39;, every other byte stays.
#pragma once

#include <string>
#include <string_view>

namespace support {

void appendHtmlEscaped(std::string& out, std::string_view text);
std::string htmlEscaped(std::string_view text);

}  // namespace support
