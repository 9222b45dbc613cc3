// URL parsing and normalisation. Oracles: normalising is idempotent and its output parses; an
// authority with an invalid port is refused; an appended segment gives a URL that parses to
// itself.
#include "net/url.hpp"
#include "support.hpp"

using kiv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kiv::fuzz::as_text(data, size);
    auto url = kiv::Url::parse(text);
    if (!url) return 0;
    check(!kiv::fuzz::enabled("url-port") || !kiv::fuzz::has_invalid_port(text),
          "a URL with an invalid port was accepted", url->text());
    auto again = kiv::Url::parse(url->text());
    if (kiv::fuzz::enabled("url-idempotent")) {
        check(again.has_value(), "the normalised text does not parse", url->text());
        check(again->text() == url->text(), "normalisation is not idempotent",
              url->text() + " -> " + again->text());
    }
    if (!kiv::fuzz::enabled("url-idempotent")) return 0;
    if (auto appended = url->with_segment_appended("seg ?#/%")) {
        auto reread = kiv::Url::parse(appended->text());
        check(reread && reread->text() == appended->text(),
              "a URL with an appended segment does not parse to itself", appended->text());
    }
    return 0;
}
