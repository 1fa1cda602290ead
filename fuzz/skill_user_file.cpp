// "user_skills.json" as the skill store reads it: a usable file loads without built-in entries and
// writes back what it read; an unusable one loads empty, stays as it was, and is kept aside whole
// before the first change replaces it. The store never throws.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "ai/tools/skills/AISkillStore.h"
#include "platform/Files.h"
#include "platform/Json.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const fs::path scratch = qarn::fuzz::scratch();
    qarn::fuzz::empty(scratch);
    const std::string bytes(qarn::fuzz::text(data, size));
    const fs::path builtins = scratch / "builtin_skills.json";
    const fs::path user = scratch / "AISkills" / "user_skills.json";
    qarn::fuzz::writeFile(builtins,
                          R"({"version":1,"skills":[{"id":"builtin.a","name":"A","trigger":"a","instructions":"a"}]})");
    qarn::fuzz::writeFile(user, bytes);

    std::optional<qarn::AISkillStore::UserFile> decoded;
    try {
        decoded = qarn::AISkillStore::UserFile::decode(bytes);
    } catch (const qarn::JsonError&) {}
    qarn::AISkillStore store(user, builtins);
    QARN_FUZZ_REQUIRE(qarn::readFile(user) == bytes);
    QARN_FUZZ_REQUIRE(store.skills.get().size() == 1 + store.userSkills().size());
    for (const qarn::AISkill& skill : store.userSkills()) QARN_FUZZ_REQUIRE(!skill.isBuiltin());

    if (decoded) {
        QARN_FUZZ_REQUIRE(store.disabledBuiltinIDs() == decoded->disabledBuiltinIDs);
        size_t kept = 0;
        for (const qarn::AISkill& skill : decoded->userSkills) {
            if (skill.isBuiltin()) continue;
            QARN_FUZZ_REQUIRE(kept < store.userSkills().size() && store.userSkills()[kept] == skill);
            ++kept;
        }
        QARN_FUZZ_REQUIRE(kept == store.userSkills().size());
        const std::string written = decoded->encode();
        QARN_FUZZ_REQUIRE(qarn::AISkillStore::UserFile::decode(written) == *decoded);
    } else {
        QARN_FUZZ_REQUIRE(store.userSkills().empty() && store.disabledBuiltinIDs().empty());
    }

    // The first change: an unusable file goes aside whole; the new file reads back.
    QARN_FUZZ_REQUIRE(store.create("n", "t", "i").has_value());
    size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(user.parent_path())) {
        if (!entry.path().filename().string().starts_with("user_skills.json.corrupt-")) continue;
        ++aside;
        QARN_FUZZ_REQUIRE(qarn::readFile(entry.path()) == bytes);
    }
    QARN_FUZZ_REQUIRE(aside == (decoded ? 0u : 1u));
    const auto saved = qarn::AISkillStore::UserFile::decode(qarn::readFile(user));
    QARN_FUZZ_REQUIRE(saved.userSkills == store.userSkills());
    QARN_FUZZ_REQUIRE(saved.disabledBuiltinIDs == store.disabledBuiltinIDs());
    return 0;
}
