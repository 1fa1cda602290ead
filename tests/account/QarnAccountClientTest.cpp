/*
 * Exercises the account client from the bytes it sends to the results and errors it hands back.
 * Wire tests pass real HTTP through QarnAccountURLTransport to a loopback server, or to a Python
 * peer in a child process, and then inspect the recorded requests. Tests about statuses and bodies
 * put a ScriptedAccountTransport under the client instead, so that a path answers with a chosen
 * status, even -1. accountErrorOf() turns a thrown account error into a value that can be
 * compared, and some tests call static helpers directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "account/AccountFakes.h"
#include "account/QarnAccountClient.h"
#include "model/settings/AppVersion.h"
#include "platform/ChildProcess.h"
#include "platform/HTTPClient.h"
#include "platform/Json.h"
#include "platform/NetworkError.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Patience.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::LoopbackHTTPServer;
using testing::ScriptedAccountTransport;
using Response = LoopbackHTTPServer::Response;

// The client holds the server's address as its base, so the server has to outlive the calls made
// through the returned client.
QarnAccountClient loopbackClient(const LoopbackHTTPServer& server) {
    return QarnAccountClient(server.url(""), std::make_shared<QarnAccountURLTransport>());
}

Response json200(const std::string& body) { return Response::text(200, body, "application/json"); }

// The account error a call ends in, or none when it succeeds or fails otherwise.
std::optional<QarnAccountError> accountErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const QarnAccountError& error) {
        return error;
    } catch (...) {}
    // A NetworkError also ends here, so an empty result does not by itself prove success; tests
    // about transport failures use EXPECT_THROW instead.
    return std::nullopt;
}

// Each row pairs one call with the request it must produce and the answer it gets. The loop sends
// it over a real socket and compares method, path, query, headers and body.
TEST(QarnAccountClient, EveryEndpointOnTheWire) {
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> query;
        std::optional<std::string> authorization;
        // nullopt demands an empty body without a Content-Type, which applies to some POST calls
        // too, such as logout.
        std::optional<Json> body;
        Response answer;
        std::function<void(const QarnAccountClient&)> callAndCheck;
    };
    // The lambdas hold this string by reference, so it must live as long as cases is used.
    const std::string phone = "13812345678";
    const std::vector<Case> cases = {
        {"GET", "/api/captcha", std::nullopt, std::nullopt, std::nullopt,
         json200(R"({"id":"c1","image":"data:image/png;base64,AAAA"})"),
         [](const QarnAccountClient& c) {
             EXPECT_EQ(c.captchaChallenge(), (QarnAccountClient::CaptchaChallenge{"c1", "data:image/png;base64,AAAA"}));
         }},
        {"POST", "/api/auth/phone/send-code", std::nullopt, std::nullopt, Json{{"phone", phone}}, json200("{}"),
         [&](const QarnAccountClient& c) {
             // Captcha values that are not given are left out of the body, not sent as null.
             EXPECT_EQ(c.sendPhoneCode(phone, std::nullopt, std::nullopt),
                       QarnAccountClient::PhoneCodeSendResult::sent);
         }},
        {"POST", "/api/auth/phone/send-code", std::nullopt, std::nullopt, Json{{"phone", phone}, {"captcha_id", "c1"}},
         json200("not read"),
         [&](const QarnAccountClient& c) {
             // The answer is not JSON, yet the call succeeds: the success status decides, and the
             // body is not decoded.
             EXPECT_EQ(c.sendPhoneCode(phone, "c1", std::nullopt), QarnAccountClient::PhoneCodeSendResult::sent);
         }},
        {"POST", "/api/auth/phone/send-code", std::nullopt, std::nullopt,
         Json{{"phone", phone}, {"captcha_id", "c1"}, {"captcha_code", "k9"}}, Response::text(204, ""),
         [&](const QarnAccountClient& c) {
             EXPECT_EQ(c.sendPhoneCode(phone, "c1", "k9"), QarnAccountClient::PhoneCodeSendResult::sent);
         }},
        {"POST", "/api/auth/email/send-code", std::nullopt, std::nullopt, Json{{"email", "a@x.com"}},
         Response::text(204, ""), [](const QarnAccountClient& c) { c.sendEmailCode("a@x.com"); }},
        {"POST", "/api/auth/phone/login", std::nullopt, std::nullopt, Json{{"phone", phone}, {"code", "123456"}},
         json200(R"({"token":"t1","is_new":true,"user_id":"u1"})"),
         [&](const QarnAccountClient& c) {
             EXPECT_EQ(c.loginWithPhoneCode(phone, "123456"), (QarnLoginResponse{"t1", true, "u1"}));
         }},
        {"POST", "/api/auth/email/login", std::nullopt, std::nullopt, Json{{"email", " a@x.com "}, {"code", "1"}},
         json200(R"({"token":"t2"})"),
         [](const QarnAccountClient& c) {
             // The address goes out with its spaces, untrimmed. The answer has a token alone, so
             // is_new reads as false and user_id as none.
             EXPECT_EQ(c.loginWithEmailCode(" a@x.com ", "1"), (QarnLoginResponse{"t2", false, std::nullopt}));
         }},
        {"POST", "/api/auth/login", std::nullopt, std::nullopt, Json{{"email", "a@x.com"}, {"password", "p/w \"1\""}},
         json200(R"({"token":"t3","is_new":false,"user_id":null})"),
         [](const QarnAccountClient& c) {
             EXPECT_EQ(c.loginWithEmailPassword("a@x.com", "p/w \"1\""),
                       (QarnLoginResponse{"t3", false, std::nullopt}));
         }},
        {"GET", "/api/auth/me", std::nullopt, "Bearer tok", std::nullopt, json200(R"({"has_password":false})"),
         [](const QarnAccountClient& c) {
             QarnAccountProfile expected;
             EXPECT_EQ(c.profile("tok"), expected);
         }},
        {"POST", "/api/auth/logout", std::nullopt, "Bearer t", std::nullopt, json200(""),
         [](const QarnAccountClient& c) { c.logout("t"); }},
        {"GET", "/v1/ai/config", std::nullopt, "Bearer ", std::nullopt, json200(R"({"model":"deep-1"})"),
         [](const QarnAccountClient& c) { EXPECT_EQ(c.aiConfig("").model, "deep-1"); }},
        {"POST", "/api/auth/wechat/desktop/session", std::nullopt, std::nullopt, std::nullopt,
         json200(R"({"login_id":"L1","qr_url":"https://q.example/x","expires_in":120})"),
         [](const QarnAccountClient& c) {
             EXPECT_EQ(c.wechatDesktopSession(), (QarnWeChatDesktopSessionResponse{"L1", "https://q.example/x", 120}));
         }},
        {"GET", "/api/auth/wechat/desktop/wait", "login_id=a%26b%3Dc%2Bd%23e%20f", std::nullopt, std::nullopt,
         Response::text(202, ""),
         [](const QarnAccountClient& c) {
             // Reserved characters in the id are escaped so that they cannot end or split the
             // parameter: & becomes %26, = becomes %3D, + becomes %2B, # becomes %23, and the
             // space becomes %20, not a plus sign.
             EXPECT_EQ(c.wechatDesktopWait("a&b=c+d#e f"), QarnWeChatDesktopWaitResult::pending());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // A new server for each row, so its request list holds this call alone and a count of one
        // also rules out a retry.
        LoopbackHTTPServer server;
        server.route(c.path, c.answer);
        c.callAndCheck(loopbackClient(server));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(r.header("Authorization").has_value(), c.authorization.has_value());
        if (c.authorization) {  // the raw line: the reader trims the value
            // With the empty token of the aiConfig row, the expected line is "Authorization:
            // Bearer " with its trailing space, which the trimmed header value would not show.
            EXPECT_NE(std::find(r.headerLines.begin(), r.headerLines.end(), "Authorization: " + *c.authorization),
                      r.headerLines.end());
        }
        EXPECT_EQ(r.header("X-Qarn-Client-Version"), AppVersion::versionString());
        EXPECT_EQ(r.header("Expect"), std::nullopt);
        if (c.body) {
            // Comparing parsed values makes key order and spacing irrelevant here; the Python test
            // below compares the exact text.
            EXPECT_EQ(json::parse(r.body), *c.body);
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        } else {
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("Content-Type"), std::nullopt) << "no body, no content type";
        }
    }
}

TEST(QarnAccountClient, SuccessIsExactly200To299) {
    struct Case {
        int status;
        bool plainSucceeds;   // a call that reads no answer
        bool decodeSucceeds;  // a call that decodes the answer
    };
    // Rows sit on both sides of each limit: 199 and 300 fail, 200 and 299 succeed. 204 separates
    // the two kinds of call, because it succeeds without a body to decode.
    for (const Case& c : std::vector<Case>{{199, false, false},
                                           {200, true, true},
                                           {204, true, false},
                                           {299, true, true},
                                           {300, false, false},
                                           {401, false, false},
                                           {-1, false, false}}) {
        SCOPED_TRACE(c.status);
        auto service = std::make_shared<ScriptedAccountTransport>();
        // With 204 the email call ends well, while profile() has nothing to decode and reports
        // invalidResponse, not an HTTP error.
        const std::string body = c.status == 204 ? "" : R"({"has_password":true})";
        service->on("api/auth/email/send-code", c.status, body);
        service->on("api/auth/me", c.status, body);
        const auto client = testing::clientOver(service);
        const auto plain = accountErrorOf([&] { client->sendEmailCode("a@x.com"); });
        const auto decoded = accountErrorOf([&] { (void)client->profile("t"); });
        EXPECT_EQ(!plain, c.plainSucceeds);
        EXPECT_EQ(!decoded, c.decodeSucceeds);
        if (c.status == 204) {
            EXPECT_EQ(decoded, QarnAccountError::invalidResponse());
        }
        if (!c.plainSucceeds) {
            EXPECT_EQ(plain, QarnAccountError::http(c.status, body));
        }
    }
}

TEST(QarnAccountClient, AnswersThatDoNotDecodeAreInvalidResponses) {
    // is_new may be missing but, when present, must be a boolean; the token must be present and a
    // string. Each of these bodies ends in invalidResponse despite the status 200.
    for (const char* body : {"", "not json", "[]", R"({"token":null})", R"({"token":5})", R"({"is_new":true})",
                             R"({"token":"t","is_new":"yes"})"}) {
        auto service = std::make_shared<ScriptedAccountTransport>();
        service->on("api/auth/login", 200, body);
        EXPECT_EQ(accountErrorOf([&] { (void)testing::clientOver(service)->loginWithEmailPassword("a", "b"); }),
                  QarnAccountError::invalidResponse())
            << body;
    }
    auto service = std::make_shared<ScriptedAccountTransport>();
    service->on("api/auth/me", 200, R"({"wechat":true})");
    service->on("api/auth/wechat/desktop/session", 200, R"({"login_id":"L","qr_url":"q"})");
    const auto client = testing::clientOver(service);
    EXPECT_EQ(accountErrorOf([&] { (void)client->profile("t"); }), QarnAccountError::invalidResponse())
        << "has_password is required";
    EXPECT_EQ(accountErrorOf([&] { (void)client->wechatDesktopSession(); }), QarnAccountError::invalidResponse());

    // A base that is no URL ends in the same account error, not in a NetworkError.
    QarnAccountClient nowhere("not a url", std::make_shared<QarnAccountURLTransport>());
    EXPECT_EQ(accountErrorOf([&] { (void)nowhere.captchaChallenge(); }), QarnAccountError::invalidResponse());
}

TEST(QarnAccountClient, PhoneCodeRefusalsThatAreResults) {
    struct Case {
        int status;
        std::string body;
        std::optional<QarnAccountClient::PhoneCodeSendResult> result;
    };
    // A refusal becomes a result when the status is 429 and a known code sits inside the error
    // object. The same codes with 400, or at the top level, stay errors.
    const std::vector<Case> cases = {
        {429, R"({"error":{"code":"CAPTCHA_REQUIRED","message":"需要图形验证码"}})",
         QarnAccountClient::PhoneCodeSendResult::captchaRequired},
        {429, R"({"error":{"code":"SMS_DAILY_CAP"}})", QarnAccountClient::PhoneCodeSendResult::dailyCap},
        {429, R"({"error":{"code":"SLOW_DOWN"}})", std::nullopt},
        {429, R"({"code":"SMS_DAILY_CAP"})", std::nullopt},
        {429, "too many", std::nullopt},
        {400, R"({"error":{"code":"CAPTCHA_REQUIRED"}})", std::nullopt},
        {400, R"({"error":{"code":"SMS_DAILY_CAP"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto service = std::make_shared<ScriptedAccountTransport>();
        service->on("api/auth/phone/send-code", c.status, c.body);
        service->on("api/auth/email/send-code", c.status, c.body);
        const auto client = testing::clientOver(service);
        if (c.result) {
            EXPECT_EQ(client->sendPhoneCode("13812345678", std::nullopt, std::nullopt), *c.result) << c.body;
        } else {
            EXPECT_EQ(accountErrorOf([&] { (void)client->sendPhoneCode("13812345678", std::nullopt, std::nullopt); }),
                      QarnAccountError::http(c.status, c.body));
        }
        EXPECT_EQ(accountErrorOf([&] { client->sendEmailCode("a@x.com"); }), QarnAccountError::http(c.status, c.body))
            << "e-mail codes know no such results";
    }
}

TEST(QarnAccountClient, WeChatWaitStatuses) {
    struct Case {
        int status;
        std::string body;
        std::optional<QarnWeChatDesktopWaitResult> result;
        std::optional<QarnAccountError> error;
    };
    // This call reads statuses more narrowly than the others: 200 is decoded, 202 means still
    // waiting, 404 means expired, and 201 is an error although it lies between 200 and 299.
    const std::vector<Case> cases = {
        {200, R"({"token":"w1","is_new":true})", QarnWeChatDesktopWaitResult::loggedIn({"w1", true, std::nullopt}),
         std::nullopt},
        {200, "{}", std::nullopt, QarnAccountError::invalidResponse()},
        {202, "{}", QarnWeChatDesktopWaitResult::pending(), std::nullopt},
        {404, "{}", QarnWeChatDesktopWaitResult::expired(), std::nullopt},
        {201, "{}", std::nullopt, QarnAccountError::http(201, "{}")},
        {410, "gone", std::nullopt, QarnAccountError::http(410, "gone")},
    };
    for (const auto& c : cases) {
        auto service = std::make_shared<ScriptedAccountTransport>();
        service->on("api/auth/wechat/desktop/wait", c.status, c.body);
        const auto client = testing::clientOver(service);
        if (c.result) {
            EXPECT_EQ(client->wechatDesktopWait("L"), *c.result) << c.status;
        } else {
            EXPECT_EQ(accountErrorOf([&] { (void)client->wechatDesktopWait("L"); }), c.error) << c.status;
        }
        EXPECT_EQ(service->requests().at(0).url,
                  std::string(ScriptedAccountTransport::baseURL) + "/api/auth/wechat/desktop/wait?login_id=L");
    }
}

TEST(QarnAccountClient, ErrorTextsAndCodes) {
    const std::string longMessage(400, 'x');
    // At more than 400 bytes this body does not fit in the snippet. Cut off inside the message, it
    // is no longer JSON, so errorText falls back to the general wording.
    const std::string longBody = R"({"error":{"message":")" + longMessage + R"("}})";
    struct Case {
        std::string body;
        std::string text;
    };
    // The server's message is shown when it is a non-empty string at error.message. A message at
    // the top level, of another type or in an unreadable body gives the text with the status
    // number.
    const std::vector<Case> cases = {
        {R"({"error":{"message":"验证码错误"}})", "验证码错误"},
        {R"({"message":"top level"})", "请求失败（HTTP 400）"},
        {R"({"error":{"message":""}})", "请求失败（HTTP 400）"},
        {R"({"error":{"message":5}})", "请求失败（HTTP 400）"},
        {R"({"error":"bad"})", "请求失败（HTTP 400）"},
        {"<html>", "请求失败（HTTP 400）"},
        {longBody, "请求失败（HTTP 400）"},
    };
    for (const auto& c : cases) {
        auto service = std::make_shared<ScriptedAccountTransport>();
        service->on("api/auth/login", 400, c.body);
        const auto error = accountErrorOf(
            [&] { (void)testing::clientOver(service)->loginWithEmailPassword("a", "b"); });
        ASSERT_TRUE(error);
        EXPECT_EQ(QarnAccountClient::errorText(error->status(), error->bodySnippet()), c.text) << c.body;
    }
    // The code comes from the whole body, also past the snippet.
    const std::string longCoded = R"({"error":{"message":")" + longMessage + R"(","code":"SMS_DAILY_CAP"}})";
    EXPECT_EQ(QarnAccountClient::errorCode(longCoded), "SMS_DAILY_CAP");
    EXPECT_EQ(QarnAccountClient::errorCode(R"({"error":{"code":7}})"), std::nullopt);
    EXPECT_EQ(QarnAccountClient::errorCode("nope"), std::nullopt);
    EXPECT_EQ(QarnAccountClient::errorText(-1, ""), "请求失败（HTTP -1）");

    // 299 ASCII bytes and then a three-byte character: cut inside it, the snippet is empty.
    const std::string cut = std::string(299, 'a') + "错";
    EXPECT_EQ(QarnAccountClient::bodySnippet(cut), "");
    EXPECT_EQ(QarnAccountClient::bodySnippet(std::string(297, 'a') + "错"), std::string(297, 'a') + "错");
    EXPECT_EQ(QarnAccountClient::bodySnippet("\xff"), "") << "never repaired";
}

TEST(QarnAccountClient, MainlandPhoneRule) {
    // Eleven ASCII digits are needed. The accepted numbers here begin with 13 or 19, while eleven
    // digits that begin with 10, 11 or 12 are refused.
    for (const char* valid : {"13812345678", "19999999999", "13000000000"})
        EXPECT_TRUE(QarnAccountInputRules::isValidMainlandPhone(valid)) << valid;
    // Input is matched as it stands: no trimming of spaces or a newline, no +86 prefix, and no
    // full-width or Arabic digits.
    for (const char* invalid :
         {"10812345678", "11812345678", "12812345678", "1381234567", "138123456789", "+8613812345678", " 13812345678",
          "13812345678 ", "13812345678\n", "", "１３８１２３４５６７８", "138١٢٣٤٥٦٧٨", "1381234567a"})
        EXPECT_FALSE(QarnAccountInputRules::isValidMainlandPhone(invalid)) << invalid;
}

TEST(QarnAccountClient, ClientVersionHeader) {
    // The build number is added in brackets, unless it is 0 as in the next case; with neither
    // field present the version is 0.0.0.
    EXPECT_EQ(
        QarnAccountClient::clientVersion(Json{{"CFBundleShortVersionString", "2.1.0"}, {"CFBundleVersion", "57"}}),
        "2.1.0 (57)");
    EXPECT_EQ(QarnAccountClient::clientVersion(Json{{"CFBundleShortVersionString", "2.1.0"}, {"CFBundleVersion", "0"}}),
              "2.1.0");
    EXPECT_EQ(QarnAccountClient::clientVersion(Json::object()), "0.0.0");
}

// The redirect target would give a valid profile, so following it would make the call succeed.
// Instead the 302 itself is the error, and the server sees a single request, on the first path.
TEST(QarnAccountClient, ABearerTokenNeverFollowsARedirect) {
    LoopbackHTTPServer server;
    Response moved = Response::text(302, "");
    moved.headers.emplace_back("Location", server.url("/elsewhere"));
    server.route("/api/auth/me", moved);
    server.route("/elsewhere", json200(R"({"has_password":true})"));
    EXPECT_EQ(accountErrorOf([&] { (void)loopbackClient(server).profile("secret"); }), QarnAccountError::http(302, ""));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/api/auth/me");
}

TEST(QarnAccountClient, TransportFailuresPassThroughUnchanged) {
    // The port is taken from a live server that is gone when the block ends, so the connection
    // goes to an address where it no longer listens.
    std::string closedAddress;
    {
        LoopbackHTTPServer gone;
        closedAddress = gone.url("");
    }
    QarnAccountClient client(closedAddress, std::make_shared<QarnAccountURLTransport>());
    EXPECT_THROW((void)client.profile("t"), NetworkError);

    LoopbackHTTPServer server;
    // One byte above the cap. The error is an HTTPRequestError and not invalidResponse, so the
    // answer is refused for its size, not for failing to decode.
    server.route("/api/auth/me", json200(std::string(QarnAccountURLTransport::maxBodyBytes + 1, ' ')));
    EXPECT_THROW((void)loopbackClient(server).profile("t"), HTTPRequestError) << "answers are read with a cap";
}

TEST(QarnAccountClient, RequestDescriptionsHideSecrets) {
    // Secrets sit in two places, the Authorization header and three body fields; the e-mail
    // address and the version beside them must stay readable.
    QarnAccountHTTPRequest request{"POST",
                                   "http://127.0.0.1:9/api/auth/login",
                                   {{"Authorization", "Bearer tok-123"}, {"X-Qarn-Client-Version", "2.1.0"}},
                                   R"({"email":"a@x.com","password":"pw-456","code":"789","captcha_code":"c-0"})"};
    const std::string text = request.describe();
    for (const char* secret : {"tok-123", "pw-456", "789", "c-0"}) EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_NE(text.find("a@x.com"), std::string::npos);
    EXPECT_NE(text.find("2.1.0"), std::string::npos);
    std::ostringstream printed;
    // GoogleTest prints values through this operator when a comparison fails, so it must hide the
    // token too.
    printed << QarnLoginResponse{"tok-123", true, "u"};
    EXPECT_EQ(printed.str().find("tok-123"), std::string::npos);
}

// The same requests as read by Python's own HTTP server: the bytes our client puts on the wire.
TEST(QarnAccountClient, APythonServerReadsTheRequestsAsIntended) {
    const auto python = testing::pythonWith("http.server", "python3");
    testing::TempDir dir;
    const std::string log = (dir / "requests.jsonl").string();
    // Each request becomes one JSON line in the log, flushed before the answer goes out. latin-1
    // maps each byte to one character, so any body can be logged. Port 0 lets the system choose a
    // free port, which is printed at once for the test to read.
    const char* script = R"(
import http.server, json, sys
log = open(sys.argv[1], 'a')
answers = json.loads(sys.argv[2])
class Peer(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def serve(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length)
        log.write(json.dumps({'method': self.command, 'path': self.path,
                              'headers': [[k, v] for k, v in self.headers.items()],
                              'body': body.decode('latin-1')}) + '\n')
        log.flush()
        status, text = answers.get(self.path.split('?')[0], [404, '{}'])
        data = text.encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = serve
    do_POST = serve
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Peer)
print(server.server_address[1], flush=True)
for _ in range(int(sys.argv[3])):
    server.handle_request()
)";
    const Json answers = {{"/api/auth/logout", {200, "{}"}},
                          {"/api/auth/login", {200, R"({"token":"t9","is_new":true})"}},
                          {"/api/auth/phone/send-code", {429, R"({"error":{"code":"CAPTCHA_REQUIRED"}})"}},
                          {"/api/auth/me", {200, R"({"has_password":true,"phone":"13812345678"})"}}};
    // The callback appends to output under this mutex while the test waits for it. The three
    // locals are declared before peer, so they are destroyed after it and the callback's
    // references stay valid.
    std::mutex mutex;
    std::condition_variable changed;
    std::string output;
    ProcessOptions options;
    // handle_request() takes one connection, so "4" stands for the four client calls below, each
    // on a connection of its own. A further call needs a higher number, or the script will have
    // stopped serving.
    options.arguments = {python.string(), "-c", script, log, answers.dump(), "4"};
    options.onOutput = [&](std::string_view bytes) {
        std::lock_guard lock(mutex);
        output.append(bytes);
        changed.notify_all();
    };
    options.timeLimit = 60;
    options.endWithParent = true;
    auto peer = ChildProcess::launch(std::move(options));
    {
        std::unique_lock lock(mutex);
        // The newline shows that the whole port number has arrived; output may come in pieces, so
        // the first bytes alone are not enough.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::duration<double>(testing::kPatience),
                                     [&] { return output.find('\n') != std::string::npos; }));
    }
    const QarnAccountClient client("http://127.0.0.1:" + output.substr(0, output.find('\n')),
                                   std::make_shared<QarnAccountURLTransport>());
    // The order of the four calls fixes the meaning of seen[0] to seen[3] below.
    client.logout("t");
    EXPECT_EQ(client.loginWithEmailPassword("a@x.com", "pw"), (QarnLoginResponse{"t9", true, std::nullopt}));
    EXPECT_EQ(client.sendPhoneCode("13812345678", "c1", std::nullopt),
              QarnAccountClient::PhoneCodeSendResult::captchaRequired);
    EXPECT_EQ(client.profile("t").phone, "13812345678");
    // Waiting for the peer to exit comes before reading the log, and a failed script is reported
    // here instead of as missing lines.
    ASSERT_TRUE(peer->wait().succeeded());

    std::vector<Json> seen;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) seen.push_back(json::parse(line));
    ASSERT_EQ(seen.size(), 4u);
    // The map looks names up with their exact case, so these checks also pin the spelling of the
    // headers.
    const auto headersOf = [](const Json& request) {
        std::map<std::string, std::string> out;
        for (const auto& pair : request["headers"]) out[pair[0].get<std::string>()] = pair[1].get<std::string>();
        return out;
    };
    const auto logout = headersOf(seen[0]);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["path"], "/api/auth/logout");
    EXPECT_EQ(logout.at("Authorization"), "Bearer t");
    EXPECT_EQ(logout.at("X-Qarn-Client-Version"), AppVersion::versionString());
    EXPECT_EQ(logout.count("Content-Type"), 0u);
    EXPECT_EQ(logout.count("Expect"), 0u);
    EXPECT_EQ(seen[0]["body"], "");

    const auto login = headersOf(seen[1]);
    EXPECT_EQ(login.at("Content-Type"), "application/json");
    EXPECT_EQ(login.count("Authorization"), 0u);
    // Compared as text: compact, with keys in alphabetical order, so captcha_id comes before phone
    // in the next check.
    EXPECT_EQ(seen[1]["body"], R"({"email":"a@x.com","password":"pw"})");
    EXPECT_EQ(seen[2]["body"], R"({"captcha_id":"c1","phone":"13812345678"})");
    EXPECT_EQ(seen[3]["method"], "GET");
    EXPECT_EQ(headersOf(seen[3]).at("Authorization"), "Bearer t");
}

}  // namespace
}  // namespace qarn
