// libFuzzer target over the manifest parser: the text a camera built with
// trusted keys reads from a package before anything is trusted.
//
// Input: a manifest's text. Checked for every input: the split into body and
// signature and the body's parse never crash or overrun; a body the parser
// accepts is exactly what the writer writes for what it parsed (one text per
// manifest), and every name it holds survives escaping.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "manifest/manifest.hpp"

namespace {

void fail(const char *what)
{
    std::fprintf(stderr, "manifest_fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string why;

    std::string_view body;
    manifest_signature sig;
    if (manifest_split(text, body, sig, why) == 0 &&
        (body.size() >= text.size() || sig.fingerprint.size() != 16 || sig.der.empty()))
        fail("a split that does not fit its text");

    manifest m;
    if (manifest_parse_body(text, m, why) != 0) {
        if (why.empty() || !m.entries.empty())
            fail("a refusal without a reason, or with entries left");
        return 0;
    }
    if (manifest_write_body(m) != text)
        fail("an accepted body that the writer does not write back");
    if (m.entries.size() > manifest_entry_cap)
        fail("more entries than the cap");
    for (const manifest_entry &e : m.entries) {
        std::string back;
        if (manifest_unescape(manifest_escape(e.path), back, why) != 0 || back != e.path)
            fail("a name that does not survive escaping");
    }
    return 0;
}
