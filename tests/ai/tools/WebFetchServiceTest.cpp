/*
 * Runs page fetching, address screening, result-page parsing and web search against small HTTP
 * servers on the loopback interface. The standard session refuses loopback, so a test that needs
 * an answer builds a session that opens just its own server's port. The two entry points fail
 * differently: fetchURL throws, and a helper turns the exception into its message, while searchWeb
 * returns the failure as ordinary text. The address and parser tests need no server and call the
 * static functions directly. Exact messages are compared where the wording is part of the
 * contract; elsewhere a test only asks that the fetch failed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "ai/tools/WebFetchService.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"

namespace qarn {
namespace {

using testing::LoopbackHTTPServer;
using Response = LoopbackHTTPServer::Response;

// The port is read from the running server, so the server has to exist first. A session made here
// admits that one port; a second server in the same test stays refused, which the redirect test
// depends on.
WebFetchSession sessionFor(const LoopbackHTTPServer& server) {
    return WebFetchSession::allowingLoopbackPortsForTesting({server.port()});
}

// The message a fetch fails with, or "" when it succeeds.
std::string failureOf(const std::string& url, int64_t limit, const WebFetchSession& session) {
    // Only WebFetchError becomes text. Any other exception type escapes and fails the calling test
    // instead of passing as an expected refusal.
    try {
        (void)WebFetchService::fetchURL(url, limit, session);
    } catch (const WebFetchError& error) {
        return error.message();
    }
    // An empty string therefore means success, and tests that do not pin the wording check that
    // the result is not empty.
    return "";
}

// The location goes into the header as given, so a test can point it at another server or at
// another scheme.
Response redirect(const std::string& location) {
    Response r;
    r.status = 302;
    r.reason = "Found";
    r.headers = {{"Location", location}};
    return r;
}

TEST(WebFetchService, TheSizeLimitIsInclusive) {
    LoopbackHTTPServer server;
    // The two bodies differ by one byte: 2000000 bytes under a limit of 2000000 are returned
    // whole, and 2000001 are refused.
    server.route("/exact", Response::text(200, std::string(2000000, 'x')));
    server.route("/over", Response::text(200, std::string(2000001, 'x')));
    server.route("/empty", Response::text(200, ""));
    const WebFetchSession session = sessionFor(server);
    EXPECT_EQ(WebFetchService::fetchURL(server.url("/exact"), 2000000, session), std::string(2000000, 'x'));
    // The message names the limit, not the size of the body, in units of 1024 bytes rounded down:
    // 2000000 / 1024 is 1953.1, shown as 1953, and 1000000 / 1024 is 976.6, shown as 976.
    EXPECT_EQ(failureOf(server.url("/over"), 2000000, session), "内容超过 1953KB 上限");
    EXPECT_EQ(failureOf(server.url("/over"), 1000000, session), "内容超过 976KB 上限");
    // fetchURL is called directly here because failureOf would discard the body. An empty page is
    // a successful fetch with empty text, not an error.
    EXPECT_EQ(WebFetchService::fetchURL(server.url("/empty"), 2000000, session), "");
    // The session's headers go out with the plain GET.
    const auto requests = server.requests();
    // This has to stop the test when nothing was recorded, since front() on an empty vector is
    // undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().method, "GET");
    ASSERT_TRUE(requests.front().header("User-Agent"));
    // rfind with position 0 can only match at the start, so this is a prefix test and leaves the
    // rest of the value free.
    EXPECT_EQ(requests.front().header("User-Agent")->rfind("Qarn/", 0), 0u);
}

TEST(WebFetchService, TheStatusIsTestedBeforeTheSize) {
    LoopbackHTTPServer server;
    // This body is also over the limit, so both errors would apply. Expecting the status text
    // shows which check comes first.
    server.route("/missing", Response::text(404, std::string(3000000, 'e')));
    server.route("/busy", Response::text(503, "busy"));
    server.route("/fine", Response::text(302, "moved nowhere"));
    const WebFetchSession session = sessionFor(server);
    EXPECT_EQ(failureOf(server.url("/missing"), 2000000, session), "HTTP 404");
    EXPECT_EQ(failureOf(server.url("/busy"), 2000000, session), "HTTP 503");
    // A redirect without a place to go is an answer like any other below 400.
    EXPECT_EQ(WebFetchService::fetchURL(server.url("/fine"), 2000000, session), "moved nowhere");
}

TEST(WebFetchService, BytesThatAreNotUTF8AreNoText) {
    LoopbackHTTPServer server;
    // In UTF-8, E9 opens a three-byte sequence, but a space follows it here, so the bytes cannot
    // be decoded. The next route holds the same words properly encoded.
    server.route("/latin1", Response::text(200, "caf\xE9 cr\xE8me"));
    server.route("/utf8", Response::text(200, "café crème"));
    const WebFetchSession session = sessionFor(server);
    // Undecodable bytes do not make the fetch fail: the caller gets this fixed text in place of
    // the body.
    EXPECT_EQ(WebFetchService::fetchURL(server.url("/latin1"), 2000000, session), "<非文本响应>");
    EXPECT_EQ(WebFetchService::fetchURL(server.url("/utf8"), 2000000, session), "café crème");
}

TEST(WebFetchService, AnEndlessBodyEndsAtTheLimit) {
    LoopbackHTTPServer server;
    // The body is framed by the closing of the connection, and the server holds that open after
    // 1100000 bytes. No length is there to test in advance and no end ever comes, so the limit of
    // 1000000 has to be applied while bytes arrive.
    Response endless;
    endless.framing = Response::Framing::close;
    endless.pieces = {{0, std::string(1100000, 'z')}};
    endless.ending = Response::Ending::holdOpen;
    server.route("/endless", endless);
    EXPECT_EQ(failureOf(server.url("/endless"), 1000000, sessionFor(server)), "内容超过 976KB 上限");
    // The fetch must also hang up instead of leaving the transfer running. The server notices this
    // in its own time, hence the wait.
    EXPECT_TRUE(server.waitFor([&] { return server.clientDisconnects() >= 1; }, testing::kPatience));
}

TEST(WebFetchService, OnlyHttpAndHttpsAreFetched) {
    // Several of these addresses point at loopback, which the standard session refuses with a
    // different message. Getting the scheme message shows that the scheme is judged before the
    // address. The upper-case FILE entry is refused in the same way.
    const WebFetchSession session = WebFetchSession::standard();
    for (const std::string& url :
         {std::string("file:///etc/passwd"), std::string("gopher://127.0.0.1:70/x"), std::string("dict://127.0.0.1/d"),
          std::string("ftp://127.0.0.1/x"), std::string("FILE:/etc/passwd"), std::string("javascript:alert(1)")})
        EXPECT_EQ(failureOf(url, 2000000, session), "只支持 http 和 https 网址") << url;
    EXPECT_FALSE(failureOf("not a url", 2000000, session).empty());
}

TEST(WebFetchService, TheProductionRuleRefusesLoopbackDirectlyAndThroughRedirects) {
    // Two servers are needed: the session made for the front one opens its port only, so the
    // target is reachable neither directly nor by way of a redirect.
    LoopbackHTTPServer target;
    target.route("/secret", Response::text(200, "secret"));
    LoopbackHTTPServer front;
    front.route("/hop", redirect(target.url("/secret")));
    front.route("/file", redirect("file:///etc/passwd"));

    const std::string refused = "禁止访问本机、局域网或保留地址";
    EXPECT_EQ(failureOf(target.url("/secret"), 2000000, WebFetchSession::standard()), refused);
    // Giving the host as a name must bring the same refusal as the server's own URL.
    EXPECT_EQ(failureOf("http://localhost:" + std::to_string(target.port()) + "/secret", 2000000,
                        WebFetchSession::standard()),
              refused);
    // The first hop is the test's own server; the one it redirects to is held to the rule.
    EXPECT_EQ(failureOf(front.url("/hop"), 2000000, sessionFor(front)), refused);
    // Comparing messages would not show when the refusal happened. An empty request list does: in
    // all three attempts the target was never asked, so the rule acts before a request is sent.
    EXPECT_TRUE(target.requests().empty());
    // The wording for a redirect to another scheme is left open. It must fail, and its message
    // must not carry text from the local file.
    const std::string viaFile = failureOf(front.url("/file"), 2000000, sessionFor(front));
    EXPECT_FALSE(viaFile.empty());
    EXPECT_EQ(viaFile.find("root:"), std::string::npos);
}

TEST(WebFetchService, RedirectsAreFollowedFiveTimes) {
    LoopbackHTTPServer server;
    // Routes /r0 to /r5 each point to the next, and /r6 answers. Starting at /r1 takes five
    // redirects and arrives; starting at /r0 takes six and is refused.
    for (int i = 0; i < 6; ++i)
        server.route("/r" + std::to_string(i), redirect(server.url("/r" + std::to_string(i + 1))));
    server.route("/r6", Response::text(200, "arrived"));
    const WebFetchSession session = sessionFor(server);
    EXPECT_EQ(WebFetchService::fetchURL(server.url("/r1"), 1000, session), "arrived");
    const std::string tooMany = failureOf(server.url("/r0"), 1000, session);
    EXPECT_NE(tooMany.find("redirected too many times"), std::string::npos) << tooMany;
}

TEST(WebFetchService, ACancelledSessionFailsWithItsOwnError) {
    LoopbackHTTPServer server;
    Response silent;
    // The route never answers, so the fetch has no response that it could return as a success.
    silent.neverAnswer = true;
    server.route("/silent", silent);
    WebFetchSession session = sessionFor(server);
    // The token is cancelled before the fetch begins, so an already cancelled session must be
    // refused too.
    session.token.cancel();
    EXPECT_FALSE(failureOf(server.url("/silent"), 1000, session).empty());
}

// Turns address text into the socket form that the checks take. The storage is zeroed and large
// enough for either family, and the port stays 0. Text that is neither IPv4 nor IPv6 records a
// failure but does not stop the test.
sockaddr_storage addressOf(const std::string& text) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
    } else {
        ADD_FAILURE() << text;
    }
    return storage;
}

TEST(WebFetchService, PublicAddresses) {
    const std::vector<std::pair<std::string, bool>> cases = {{"8.8.8.8", true},
                                                             {"1.1.1.1", true},
                                                             {"172.32.0.1", true},
                                                             {"100.128.0.1", true},
                                                             {"127.0.0.1", false},
                                                             {"127.255.0.9", false},
                                                             {"10.1.2.3", false},
                                                             {"172.16.0.1", false},
                                                             {"172.31.255.255", false},
                                                             {"192.168.1.1", false},
                                                             {"169.254.169.254", false},
                                                             {"100.100.100.200", false},
                                                             {"0.0.0.0", false},
                                                             {"0.1.2.3", false},
                                                             {"224.0.0.1", false},
                                                             {"239.255.255.250", false},
                                                             {"255.255.255.255", false},
                                                             {"2001:4860:4860::8888", true},
                                                             {"2606:4700::1111", true},
                                                             {"::1", false},
                                                             {"::", false},
                                                             {"::ffff:127.0.0.1", false},
                                                             {"::ffff:169.254.169.254", false},
                                                             {"::ffff:8.8.8.8", true},
                                                             {"::127.0.0.1", false},
                                                             {"64:ff9b::a00:1", false},
                                                             {"64:ff9b::808:808", true},
                                                             {"fe80::1", false},
                                                             {"fd00::1", false},
                                                             {"fc00::1", false},
                                                             {"fec0::1", false},
                                                             {"ff02::1", false}};
    for (const auto& [text, isPublic] : cases) {
        const sockaddr_storage storage = addressOf(text);
        const auto* address = reinterpret_cast<const sockaddr*>(&storage);
        // The length must fit the family, because the check looks at it as well as at the bytes.
        const size_t length = storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        EXPECT_EQ(WebFetchService::isPublicAddress(address, length), isPublic) << text;
        // The standard session adds no exceptions, so it must agree with the plain check for each
        // entry.
        EXPECT_EQ(WebFetchSession::standard().allows(address, length), isPublic) << text;
    }
    const sockaddr_storage v4 = addressOf("127.0.0.1");
    // Four bytes cannot hold a whole sockaddr_in, and the answer for such a length is false.
    EXPECT_FALSE(WebFetchService::isPublicAddress(reinterpret_cast<const sockaddr*>(&v4), 4)) << "short length";
}

TEST(WebFetchService, TheTestSwitchOpensOnlyItsLoopbackPorts) {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loopback.sin_port = htons(4242);
    sockaddr_in privateNet = loopback;
    privateNet.sin_addr.s_addr = htonl(0x0A000001);
    const WebFetchSession session = WebFetchSession::allowingLoopbackPortsForTesting({4242});
    // The address is taken by reference and read at each call, so the port changed below is seen
    // by the last check.
    const auto allows = [&](const sockaddr_in& a) {
        return session.allows(reinterpret_cast<const sockaddr*>(&a), sizeof a);
    };
    EXPECT_TRUE(allows(loopback));
    EXPECT_FALSE(allows(privateNet));
    loopback.sin_port = htons(4243);
    EXPECT_FALSE(allows(loopback));
}

// Builds a page of links in the markup the parser looks for. Addresses and titles are inserted
// without escaping, so a test can put entities, tags and line breaks in them.
std::string resultsPage(const std::vector<std::pair<std::string, std::string>>& links) {
    std::string page = "<html><body><table>\n";
    for (const auto& [href, title] : links)
        page += "<tr><td><a rel=\"nofollow\" href=\"" + href + "\" class='result-link'>" + title + "</a></td></tr>\n";
    return page + "</table></body></html>";
}

TEST(WebFetchService, SearchResultsAreTheFirstLinksWithTitles) {
    // Links 0 to 2 have blank titles. With a limit of 8, links 0 to 7 are taken and the blank ones
    // dropped, which leaves titles 3 to 7; links 8 and 9 do not move up to fill the gaps.
    std::vector<std::pair<std::string, std::string>> links;
    for (int i = 0; i < 10; ++i)
        links.emplace_back("https://e.example/" + std::to_string(i), i < 3 ? " " : "Title " + std::to_string(i));
    // The limit counts the three empty ones too.
    EXPECT_EQ(WebFetchService::parseSearchResults(resultsPage(links), 8, "q"),
              "Title 3\n  https://e.example/3\nTitle 4\n  https://e.example/4\nTitle 5\n  https://e.example/5\n"
              "Title 6\n  https://e.example/6\nTitle 7\n  https://e.example/7");
    // The query is used only for the text that reports no results, and it appears there unescaped.
    EXPECT_EQ(WebFetchService::parseSearchResults(resultsPage(links), 0, "q"), "搜索无结果（q）");
    EXPECT_EQ(WebFetchService::parseSearchResults("<html>nothing</html>", 8, "rock & roll"),
              "搜索无结果（rock & roll）");
}

TEST(WebFetchService, TitlesLoseTagsAndThreeEntitiesOnce) {
    // The expected titles fix the order of the steps. Tags go first, or the <b> decoded from
    // &lt;b&gt; would be stripped as well. Then &amp; is decoded before &lt;, so &amp;lt; becomes
    // &lt; and then <. Each replacement is a single pass: &amp;amp; stops at &amp;. Blanks are
    // trimmed at the ends, but an inner line break stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a &amp;amp; b", "a &amp; b"},
        {"a &amp;lt; b", "a < b"},
        {"x &lt;b&gt; y", "x <b> y"},
        {"<b>bold</b> word", "bold word"},
        {"say &quot;hi&quot;", "say &quot;hi&quot;"},
        {"\n  spaced\t \n", "spaced"},
        {"multi\nline <span\nclass=\"x\">text</span>", "multi\nline text"},
    };
    // The address also holds &amp;, which must come back undecoded: only titles are cleaned.
    for (const auto& [raw, title] : cases)
        EXPECT_EQ(WebFetchService::parseSearchResults(resultsPage({{"https://a.example/?x=1&amp;y=2", raw}}), 8, "q"),
                  title + "\n  https://a.example/?x=1&amp;y=2")
            << raw;
    // An address that is empty never matches; a title that is only markup is dropped.
    EXPECT_EQ(WebFetchService::parseSearchResults(resultsPage({{"https://b.example", "<img src=x>"}}), 8, "q"),
              "搜索无结果（q）");
}

TEST(WebFetchService, AnUnclosedPageEndsTheScan) {
    // Every opening would be scanned to the end for a closing tag that never comes.
    std::string page = resultsPage({{"https://first.example/", "First"}});
    // Each opening is 46 bytes, about 920000 in all. Scanning from every one of them to the end
    // would read more than nine thousand million bytes, so the scan has to give up at the first
    // that has no closing tag.
    for (int i = 0; i < 20000; ++i) page += "<a rel=\"nofollow\" href=\"https://x.example/\">t ";
    EXPECT_EQ(WebFetchService::parseSearchResults(page, 8, "q"), "First\n  https://first.example/");
    // Cutting at </html> removes the one complete link and leaves only unclosed ones.
    EXPECT_EQ(WebFetchService::parseSearchResults(page.substr(page.find("</html>")), 8, "q"), "搜索无结果（q）");
}

TEST(WebFetchService, SearchSendsTheQueryAsOneValue) {
    LoopbackHTTPServer server;
    server.route("/lite/", Response::text(200, resultsPage({{"https://r.example/1", "First &amp; best"},
                                                            {"https://r.example/2", "Second"}})));
    // Blanks and the line break around the value must be trimmed, and its final slash must not
    // double: the recorded targets begin with /lite/, not //lite/.
    testing::ScopedEnv base(WebFetchService::searchBaseURLVariable, (" " + server.url("/") + "\n").c_str());
    const WebFetchSession session = sessionFor(server);
    EXPECT_EQ(WebFetchService::searchWeb("rock & roll", 8, session),
              "First & best\n  https://r.example/1\nSecond\n  https://r.example/2");
    EXPECT_EQ(WebFetchService::searchWeb("c++ a=b", 1, session), "First & best\n  https://r.example/1");
    (void)WebFetchService::searchWeb("钢琴 intro/~._-", 8, session);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Spaces become %20, and a plus sign in the query becomes %2B, because a bare plus is commonly
    // read back as a space. Ampersand and equals are escaped so that they cannot start another
    // parameter.
    EXPECT_EQ(requests[0].target, "/lite/?q=rock%20%26%20roll");
    EXPECT_EQ(requests[1].target, "/lite/?q=c%2B%2B%20a%3Db");
    // Text outside ASCII is escaped byte by byte from its UTF-8 form, the slash is escaped too,
    // and the four marks ~._- stay as they are.
    EXPECT_EQ(requests[2].target, "/lite/?q=%E9%92%A2%E7%90%B4%20intro%2F~._-");
}

TEST(WebFetchService, SearchFailuresAreTexts) {
    LoopbackHTTPServer server;
    // This base has no final slash, and the same /lite/ route must still be reached.
    testing::ScopedEnv base(WebFetchService::searchBaseURLVariable, server.url("").c_str());
    const WebFetchSession session = sessionFor(server);
    server.route("/lite/", Response::text(503, "down"));
    EXPECT_EQ(WebFetchService::searchWeb("q", 8, session), "搜索失败：HTTP 503");
    // One byte past 1000000, the limit that the message shows as 976.
    server.route("/lite/", Response::text(200, std::string(1000001, ' ')));
    EXPECT_EQ(WebFetchService::searchWeb("q", 8, session), "搜索失败：内容超过 976KB 上限");
    // The link is well formed, but the stray byte makes the whole page undecodable. The parser
    // then sees the placeholder text, finds no link in it and reports no results, not a failure.
    server.route("/lite/", Response::text(200, "<a rel=\"nofollow\" href=\"https://x\">caf\xE9</a>"));
    EXPECT_EQ(WebFetchService::searchWeb("rock & roll", 8, session), "搜索无结果（rock & roll）");
    // The production rule holds for the search page as for any other.
    EXPECT_EQ(WebFetchService::searchWeb("q", 8, WebFetchSession::standard()),
              "搜索失败：禁止访问本机、局域网或保留地址");
    {
        testing::ScopedEnv broken(WebFetchService::searchBaseURLVariable, "not a url");
        EXPECT_EQ(WebFetchService::searchWeb("q", 8, session), "搜索失败：URL 构造错误");
    }
    {
        // A value of blanks only counts as not set, so the default applies.
        testing::ScopedEnv unset(WebFetchService::searchBaseURLVariable, "  ");
        EXPECT_EQ(WebFetchService::searchBaseURL(), WebFetchService::defaultSearchBaseURL);
    }
}

}  // namespace
}  // namespace qarn
