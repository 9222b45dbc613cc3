// The redirect's query reading and the page that answers it, without a socket. Oracles: the
// code and state are the form-decoded values of the query (each name's last value before the
// other name's first one); markup in a message never reaches the page unescaped.
#include "login/redirect_listener.hpp"
#include "net/form.hpp"
#include "support.hpp"

using kiv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kiv::fuzz::as_text(data, size);
    const kiv::FormFields fields = kiv::form_decode(text);
    std::optional<std::string> code, state;
    std::optional<kiv::AuthorizationRedirect> want;
    for (const auto& [name, value] : fields) {
        if (name == "code") code = value;
        if (name == "state") state = value;
        if (code && state) {
            want = kiv::AuthorizationRedirect{*code, *state};
            break;
        }
    }
    auto got = kiv::redirect_from_query(text);
    check(got.has_value() == want.has_value(), "redirect found by one reading only");
    if (got) {
        check(got->code == want->code && got->state == want->state, "another code or state");
    }
    check(kiv::form_decode(kiv::form_encode(fields)) == fields,
          "form fields do not survive encoding and decoding");
    const std::string page = kiv::login_redirect_html(400, text);
    const std::string empty = kiv::login_redirect_html(400, "");
    std::size_t tags = 0, template_tags = 0;
    for (char c : page) tags += c == '<';
    for (char c : empty) template_tags += c == '<';
    check(tags == template_tags, "markup of the message reached the page");
    return 0;
}
