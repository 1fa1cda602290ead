/*
 * Checks the record describing a cloud model service: how its endpoint is completed, what its JSON
 * contains and what counts as equal. The constructor normalises the endpoint, while fromJson takes
 * the stored text unchanged. The key stays in memory only: toJson leaves it out and fromJson
 * ignores it, so whoever loads a provider has to supply the key separately.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/settings/AICloudProvider.h"

namespace qarn {
namespace {

TEST(AICloudProvider, NormalizeEndpoint) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // Outer whitespace goes first, then trailing slashes, and the path is appended unless the text
    // already ends with it. That comparison respects case and does not parse URLs, so a query
    // string simply gets the path added after it. Blank input stays empty, yet "/" becomes the
    // bare path, so emptiness is decided before slashes are removed.
    const Case cases[] = {
        {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/v1///", "https://api.example.com/v1/chat/completions"},
        {"  https://api.example.com/v1/ \n", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/chat/completions", "https://api.example.com/chat/completions"},
        {"https://api.example.com/chat/completions//", "https://api.example.com/chat/completions"},
        {"https://api.example.com/CHAT/COMPLETIONS", "https://api.example.com/CHAT/COMPLETIONS/chat/completions"},
        {"https://x/chat/completions?x=1", "https://x/chat/completions?x=1/chat/completions"},
        {"/", "/chat/completions"},
        {"   \t\n", ""},
        {"", ""},
        {"api.example.com", "api.example.com/chat/completions"},
    };
    for (const Case& c : cases) EXPECT_EQ(AICloudProvider::normalizeEndpoint(c.input), c.expected) << c.input;
}

TEST(AICloudProvider, ConstructionNormalisesOnlyTheEndpoint) {
    // Spaces in the name and model and the repeated model entry are all kept, so only the endpoint
    // may differ from what was passed in.
    AICloudProvider p("id-1", " Name ", "https://h/v1///", "sk-1", " m ", {"a", "a"});
    EXPECT_EQ(p.id(), "id-1");
    EXPECT_EQ(p.name, " Name ");
    EXPECT_EQ(p.endpoint, "https://h/v1/chat/completions");
    EXPECT_EQ(p.apiKey, "sk-1");
    EXPECT_EQ(p.model, " m ");
    EXPECT_EQ(p.availableModels, (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(AICloudProvider("x", "n", "", "", "m", {}).endpoint, "");
}

TEST(AICloudProvider, JsonNeverCarriesTheKeyAndKeepsTheEndpointVerbatim) {
    AICloudProvider p("id-1", "DeepSeek", "https://h/v1", "sk-secret", "deepseek-chat", {});
    const Json json = p.toJson();
    EXPECT_EQ(json, Json::parse(R"({"id": "id-1", "name": "DeepSeek", "endpoint": "https://h/v1/chat/completions",
                                    "model": "deepseek-chat", "availableModels": []})"));
    // Searches the written text as well, which would catch the key under any field name.
    EXPECT_EQ(json::write(json).find("sk-secret"), std::string::npos);

    // The input carries a key and an unknown field; both are skipped without an error. The absent
    // model list becomes an empty one.
    const AICloudProvider read = AICloudProvider::fromJson(
        Json::parse(R"({"id": "p", "name": "n", "endpoint": "https://h/v1", "model": "m", "apiKey": "sk", "x": 1})"));
    EXPECT_EQ(read.endpoint, "https://h/v1") << "decoding does not normalise";
    EXPECT_EQ(read.apiKey, "");
    EXPECT_TRUE(read.availableModels.empty());
}

TEST(AICloudProvider, RequiredKeysAndTypes) {
    // The first three rows each lack one required key. The list of models may be absent, but once
    // present it must be an array of strings. Null does not stand in for a required text, and
    // numbers are not converted.
    const char* bad[] = {
        R"({"id": "p", "name": "n", "endpoint": "e"})",
        R"({"id": "p", "name": "n", "model": "m"})",
        R"({"name": "n", "endpoint": "e", "model": "m"})",
        R"({"id": "p", "name": null, "endpoint": "e", "model": "m"})",
        R"({"id": 1, "name": "n", "endpoint": "e", "model": "m"})",
        R"({"id": "p", "name": "n", "endpoint": "e", "model": "m", "availableModels": "m"})",
        R"({"id": "p", "name": "n", "endpoint": "e", "model": "m", "availableModels": [1]})",
    };
    for (const char* text : bad) EXPECT_THROW(AICloudProvider::fromJson(Json::parse(text)), JsonError) << text;
}

TEST(AICloudProvider, EqualityIncludesTheKey) {
    AICloudProvider a("p", "n", "e", "k1", "m", {});
    AICloudProvider b = a;
    EXPECT_EQ(a, b);
    // Since JSON drops the key, a provider with a non-empty key does not equal its own copy read
    // back from JSON.
    b.apiKey = "k2";
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qarn
