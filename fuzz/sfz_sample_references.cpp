// SFZ text as the sample-reference scanner reads it from outside instrument files: references are
// trimmed, distinct, on one line, never generators and never hold a NUL; rewriting every value
// finds the same opcodes again, a new value reads back as written, and rewriting a value with
// itself changes nothing.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "library/SFZSampleReference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    namespace ref = qarn::SFZSampleReference;
    const std::string_view text = qarn::fuzz::text(data, size);

    const std::vector<std::string> raw = ref::rawReferences(text);
    for (size_t i = 0; i < raw.size(); ++i) {
        const std::string& r = raw[i];
        QARN_FUZZ_REQUIRE(!r.empty() && r.front() != '*');
        QARN_FUZZ_REQUIRE(r.find_first_of("\r\n<\\") == std::string::npos && r.find('\0') == std::string::npos);
        QARN_FUZZ_REQUIRE(r.front() != ' ' && r.back() != ' ' && r.front() != '\t' && r.back() != '\t');
        for (size_t j = 0; j < i; ++j) QARN_FUZZ_REQUIRE(raw[j] != r);
    }
    QARN_FUZZ_REQUIRE(ref::names(text).size() <= raw.size());

    size_t replaced = 0;
    const std::string marked = ref::rewrite(text, [&replaced](const std::string&) {
        ++replaced;
        return std::string("X");
    });
    QARN_FUZZ_REQUIRE((replaced == 0) == raw.empty());
    QARN_FUZZ_REQUIRE(ref::rawReferences(marked) ==
                      (raw.empty() ? std::vector<std::string>{} : std::vector<std::string>{"X"}));

    const auto same = [](const std::string& value) { return value; };
    const std::string normalised = ref::rewrite(text, same);
    QARN_FUZZ_REQUIRE(normalised == text);
    QARN_FUZZ_REQUIRE(ref::rawReferences(normalised) == raw);
    QARN_FUZZ_REQUIRE(ref::rewrite(normalised, same) == normalised);
    // A new value that holds what reads as a comment elsewhere is still read back whole.
    std::vector<std::string> slashedRaw;
    for (const std::string& r : raw) slashedRaw.push_back(r + "//x");
    const std::string slashed = ref::rewrite(text, [](const std::string& value) { return value + "//x"; });
    QARN_FUZZ_REQUIRE(ref::rawReferences(slashed) == slashedRaw);
    if (raw.empty()) {
        QARN_FUZZ_REQUIRE(ref::rewritePaths(text) == text && ref::rewriteFlatPaths(text) == text);
    }
    (void)ref::usesIndirectPaths(text);
    return 0;
}
