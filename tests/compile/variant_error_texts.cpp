// Compiled on its own by the VariantError.* tests (not part of the test binary): an error's texts
// compile only with a function for every alternative and no catch-all.
#include <string>
#include <variant>

#include "util/variant_error.hpp"

namespace kiv {

struct SampleVariants {
    struct Missing {
        std::string name;
    };
    struct Cancelled {};
#ifdef KIV_UNLISTED_ALTERNATIVE
    struct Unlisted {};
    using Variant = std::variant<Missing, Cancelled, Unlisted>;
#else
    using Variant = std::variant<Missing, Cancelled>;
#endif
};

class Sample : public VariantError<SampleVariants> {
  public:
    using VariantError::VariantError;
    std::string message() const {
        return visit_text(Overload{
            [](const Missing& e) { return "missing " + e.name; },
#ifdef KIV_CATCH_ALL
            [](const auto&) { return "something else"; },
#else
            [](const Cancelled&) { return "cancelled"; },
#endif
        });
    }
};

std::string sample_message() { return Sample(Sample::Cancelled{}).message(); }

}  // namespace kiv
