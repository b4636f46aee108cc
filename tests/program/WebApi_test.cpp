// The real binary's web API as its clients see it, over plain HTTP and over
// HTTPS with a certificate made for the test: management requests answered
// as over TCP, the answers to every other request, the web files and their
// types, the cap on a request body, kept-alive connections, and idle or slow
// peers that must not lock an operator out.
#include "ClientHello.h"
#include "HeldHandshakes.h"
#include "HttpClient.h"
#include "TestCertificate.h"
#include "Version.h"
#include "WendaraProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::HttpConnection;
using testsupport::HttpResponse;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

std::string hostname()
{
    char name[1024] = {0};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// What every reply to an "rrm" or "vrrp" request begins with.
std::string header()
{
    return "{\"version\":\"2.1\",\"server\":\"" + hostname() + "\",\"wendara_version\":\"" +
           rrm::WENDARA_VERSION + "\"";
}

std::string post(const std::string& body, const std::string& path = "/")
{
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ProgramWebApi : public ::testing::Test {
protected:
    void start(const std::string& global = "")
    {
        p.write_logger_config();
        p.write_config(global);
        p.start({p.config_path()});
        ASSERT_TRUE(p.wait_for_port(p.api_port)) << p.stderr_text();
        ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();
    }
    void TearDown() override
    {
        if (!p.running())
            return;
        p.interrupt();
        EXPECT_EQ(0, p.wait(60s).code) << p.stderr_text();
    }
    std::string url(const std::string& path, const char* scheme = "http") const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(p.api_port) + path;
    }
    // curl's first response to these arguments.
    static HttpResponse curl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-sS", "-i", "--max-time", "30"});
        return testsupport::parse_http_text(testsupport::run_curl(args).out);
    }
    // A body sent in chunks (curl's "Transfer-Encoding: chunked") and one
    // sent only once the server says so ("Expect: 100-continue") are
    // answered as the same body with its length. Told to wait up to 10 s for
    // the server's word, curl does not wait for it: those requests take
    // about as long as the ones with a length (measured in turns, in sums).
    void bodies_without_a_length_are_taken(const char* scheme, std::vector<std::string> options)
    {
        // A request of 200 kB that curl sends in several chunks.
        const std::string body = "{\"rrm\":{}}" + std::string(200000, ' ');
        const std::string file = p.etc() / "request.json";
        testsupport::put_file(file, body);
        const std::string domains = header() + ",\"domains\":[]}";
        const std::string continued = "HTTP/1.1 100 Continue\r\n\r\n";
        struct Case {
            const char* name;
            std::vector<std::string> args;
            bool continues;
        };
        const std::vector<Case> cases = {
            {"length", {"--data-binary", "@" + file}, false},
            {"chunked", {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + file}, false},
            {"expect", {"-H", "Expect: 100-continue", "--data-binary", "@" + file}, true},
            {"chunked, expect",
             {"-H", "Transfer-Encoding: chunked", "-H", "Expect: 100-continue", "--data-binary",
              "@" + file},
             true},
        };
        std::vector<std::chrono::steady_clock::duration> spent(cases.size());
        for (int turn = 0; turn < 3; ++turn)
            for (size_t i = 0; i < cases.size(); ++i) {
                SCOPED_TRACE(cases[i].name);
                std::vector<std::string> args = {"-sS", "-i", "--max-time", "30",
                                                 "--expect100-timeout", "10"};
                args.insert(args.end(), options.begin(), options.end());
                args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
                args.push_back(url("/", scheme));
                const auto began = std::chrono::steady_clock::now();
                std::string out = testsupport::run_curl(args).out;
                spent[i] += std::chrono::steady_clock::now() - began;
                const bool got_continue = out.compare(0, continued.size(), continued) == 0;
                EXPECT_EQ(cases[i].continues, got_continue) << out.substr(0, 200);
                if (got_continue)
                    out.erase(0, continued.size());
                const HttpResponse got = testsupport::parse_http_text(out);
                EXPECT_EQ(200, got.status);
                EXPECT_EQ("application/json", got.header("content-type"));
                EXPECT_EQ(domains, got.body);
            }
        for (size_t i = 1; i < cases.size(); ++i)
            EXPECT_LT(spent[i], 5 * spent[0]) << cases[i].name;
    }
    HttpResponse exchange(const std::string& request)
    {
        HttpConnection connection(p.api_port);
        connection.send(request);
        return connection.read_response(30s);
    }

    WendaraProcess p;
};

TEST_F(ProgramWebApi, ManagementRequestsAreAnsweredAsOverTcp)
{
    start();
    struct Case {
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {"{\"rrm\":{}}", header() + ",\"domains\":[]}"},
        {"{\"rrm\":{\"domain\":\"nowhere\"}}", header() + ",\"error\":\"domain not found\"}"},
        {"{\"vrrp\":{}}", header() + ",\"role\":\"master\",\"status\":\"success\"}"},
        {"{\"cfg\":{\"operation\":\"get\",\"level\":\"pattern\"}}",
         "{\"version\":\"2.1\",\"patterns\":[{\"name\":\"common\"}]}"},
        // Only the first of "cfg", "rrm" and "vrrp" counts.
        {"{\"vrrp\":{},\"rrm\":{}}", header() + ",\"domains\":[]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const HttpResponse reply = curl({"-d", c.request, url("/")});
        EXPECT_EQ(200, reply.status);
        EXPECT_EQ("application/json", reply.header("content-type"));
        EXPECT_EQ(std::to_string(c.reply.size()), reply.header("content-length"));
        EXPECT_EQ(c.reply, reply.body);
        EXPECT_EQ(c.reply, testsupport::tcp_exchange(p.cli_port, c.request, 30s));
    }

    // A change made over HTTP is what the TCP API sees, and the other way.
    HttpResponse added = curl({"-d",
                               "{\"cfg\":{\"operation\":\"add\",\"level\":\"domain\",\"domain\":"
                               "\"site-1\",\"config\":{\"pattern\":\"common\"}}}",
                               url("/any/path")});
    EXPECT_EQ(200, added.status) << added.body;
    testsupport::tcp_exchange(
        p.cli_port,
        "{\"cfg\":{\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"site-2\",\"config\":{"
        "\"pattern\":\"common\",\"time_zone\":\"+02:00\"}}}",
        30s);
    const std::string domains =
        "{\"version\":\"2.1\",\"domains\":[{\"name\":\"site-1\",\"config\":\"common\","
        "\"time_zone\":\"\"},{\"name\":\"site-2\",\"config\":\"common\",\"time_zone\":\"+02:00\"}]}";
    const std::string get = "{\"cfg\":{\"operation\":\"get\",\"level\":\"domain\"}}";
    EXPECT_EQ(domains, curl({"-d", get, url("/")}).body);
    EXPECT_EQ(domains, testsupport::tcp_exchange(p.cli_port, get, 30s));
}

TEST_F(ProgramWebApi, UnusableRequestsAreAnswered400)
{
    start();
    struct Case {
        const char* what;
        std::string request;
    };
    const Case cases[] = {
        {"not JSON", post("hello")},
        {"JSON but not an object", post("[{\"rrm\":{}}]")},
        {"a number", post("5")},
        {"no known member", post("{\"show\":{}}")},
        {"a configuration command without a reply", post("{\"cfg\":{}}")},
        {"a NUL byte behind a request", post(std::string("{\"rrm\":{}}\0{}", 13))},
        {"an empty body", post("")},
        {"a length that is not a number",
         "POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n{\"rrm\":{}}"},
        {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n{}"},
        {"a length beyond any number", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(400, exchange(c.request).status);
    }
    EXPECT_TRUE(p.wait_for_log("WARNING server/ApiWeb.cpp parse_request: Receive "
                               "corrupted JSON-request.\n"));
    // The server goes on.
    EXPECT_EQ(header() + ",\"domains\":[]}", exchange(post("{\"rrm\":{}}")).body);
}

TEST_F(ProgramWebApi, EveryOtherRequestIsAnswered)
{
    start();
    testsupport::put_file(p.www_path() + "/index.html", "<p>wendara</p>");
    // What a new user tries first.
    const HttpResponse first = curl({url("/")});
    EXPECT_EQ(404, first.status);

    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const std::string rrm = "{\"rrm\":{}}";
    const Case cases[] = {
        {"an unknown path", "GET /api/domains HTTP/1.1\r\nHost: t\r\n\r\n", 404},
        {"a missing web file", "GET /www/wendara/missing.js HTTP/1.1\r\nHost: t\r\n\r\n", 404},
        {"beside the mount point", "GET /www/wendarax/index.html HTTP/1.1\r\nHost: t\r\n\r\n",
         404},
        {"HEAD of an unknown path", "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n", 404},
        {"DELETE without a body", "DELETE / HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"OPTIONS", "OPTIONS / HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"PUT with a length of 0", "PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400},
        // A body without a length would be read up to the library's 100 MiB.
        {"POST without a length", "POST / HTTP/1.1\r\nHost: t\r\n\r\n" + rrm, 411},
        {"a chunked body",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na\r\n" + rrm + "\r\n0\r\n\r\n",
         200},
        {"a WebSocket upgrade",
         "GET / HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         400},
        // The method and the path of an API request are not looked at.
        {"PUT with a request", "PUT /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n" + rrm, 200},
        {"GET with a request", "GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\n" + rrm, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, exchange(c.request).status);
    }
}

TEST_F(ProgramWebApi, WebFilesAreServedWithTheirTypes)
{
    start();
    const std::string www = p.www_path();
    ASSERT_EQ(0, ::mkdir((www + "/sub").c_str(), 0755));
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    struct File {
        const char* name;
        std::string content;
        const char* type;  // the library's own table of types
    };
    const File files[] = {
        {"index.html", "<html>wendara</html>", "text/html"},
        {"app.js", "var x = 1;", "text/javascript"},
        {"style.css", "p { color: red }", "text/css"},
        {"data.json", "{\"a\":1}", "application/json"},
        {"logo.png", png, "image/png"},
        {"icon.svg", "<svg/>", "image/svg+xml"},
        {"notes.txt", "plain", "text/plain"},
        {"sub/index.html", "<p>sub</p>", "text/html"},
        {"sub/page.htm", "<p>page</p>", "text/html"},
    };
    for (const File& f : files)
        testsupport::put_file(www + "/" + f.name, f.content);
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        const HttpResponse got = curl({url(std::string("/www/wendara/") + f.name)});
        EXPECT_EQ(200, got.status);
        EXPECT_EQ(f.type, got.header("content-type"));
        EXPECT_EQ(std::to_string(f.content.size()), got.header("content-length"));
        EXPECT_TRUE(got.body == f.content);
    }
    // The default document of the mount point (the library sends a client
    // that leaves out the last slash there first) and of a folder under it.
    const HttpResponse bare = curl({url("/www/wendara")});
    EXPECT_EQ(301, bare.status);
    EXPECT_EQ(url("/www/wendara/"), bare.header("location"));
    HttpResponse followed = curl({"-L", url("/www/wendara")});
    while (followed.status == 301)  // curl -i shows every response it followed
        followed = testsupport::parse_http_text(followed.body);
    EXPECT_EQ(200, followed.status);
    EXPECT_EQ("<html>wendara</html>", followed.body);
    EXPECT_EQ("<html>wendara</html>", curl({url("/www/wendara/")}).body);
    EXPECT_EQ("<p>sub</p>", curl({url("/www/wendara/sub/")}).body);

    // A file of a type the library does not know is refused, not guessed.
    testsupport::put_file(www + "/blob.bin", "data");
    EXPECT_EQ(415, curl({url("/www/wendara/blob.bin")}).status);

    // Nothing above the folder: the configuration lies next to it.
    for (const char* path : {"/www/wendara/../wendara.conf", "/www/wendara/%2e%2e/wendara.conf",
                             "/www/wendara/sub/../../wendara.conf"}) {
        SCOPED_TRACE(path);
        const HttpResponse got = curl({"--path-as-is", url(path)});
        EXPECT_EQ(404, got.status);
        EXPECT_EQ(std::string::npos, got.body.find("api_port"));
    }

    // A peer that asks for the close gets it as soon as the file is sent,
    // not when the library's 5 s timeouts would end the connection.
    HttpConnection once(p.api_port);
    ASSERT_TRUE(once.send("GET /www/wendara/app.js HTTP/1.0\r\n\r\n"));
    EXPECT_EQ("var x = 1;", once.read_response(30s).body);
    EXPECT_TRUE(once.wait_closed(4s));
}

TEST_F(ProgramWebApi, KeptAliveConnectionCarriesRequestsInTurn)
{
    start();
    HttpConnection c(p.api_port);
    ASSERT_TRUE(c.send(post("{\"vrrp\":{}}")));
    EXPECT_EQ(header() + ",\"role\":\"master\",\"status\":\"success\"}",
              c.read_response(30s).body);
    // The second body is read afresh: with the first in front of it, it
    // would not parse.
    ASSERT_TRUE(c.send(post("{\"rrm\":{}}")));
    EXPECT_EQ(header() + ",\"domains\":[]}", c.read_response(30s).body);
    ASSERT_TRUE(c.send("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(404, c.read_response(30s).status);

    // A body sent in pieces is answered once, after the last piece.
    const std::string request = post("{\"rrm\":{}}");
    ASSERT_TRUE(c.send(request.substr(0, request.size() - 4)));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(c.send(request.substr(request.size() - 4)));
    EXPECT_EQ(header() + ",\"domains\":[]}", c.read_response(30s).body);
    EXPECT_EQ(0, c.read_response(1s).status);
}

TEST_F(ProgramWebApi, RequestsPipelinedBehindAnotherAreNotCarriedOut)
{
    start();
    const std::string add = "{\"cfg\":{\"operation\":\"add\",\"level\":\"domain\",\"domain\":"
                            "\"piped\",\"config\":{\"pattern\":\"common\"}}}";
    // Three requests in one go, the second and third sent without waiting
    // for the first's answer: the first is answered, then the connection
    // closes; what followed it gets no answer (no "400") and is not carried
    // out. The peer sends it again on a new connection.
    {
        HttpConnection c(p.api_port);
        ASSERT_TRUE(c.send(post("{\"rrm\":{}}") + post(add) + post("{\"vrrp\":{}}")));
        EXPECT_EQ(header() + ",\"domains\":[]}", c.read_response(30s).body);
        EXPECT_EQ(0, c.read_response(30s).status);
        EXPECT_TRUE(c.wait_closed(30s));
    }
    // Behind a request without a body the library itself refuses what
    // follows (403) and closes; it is not carried out either.
    {
        HttpConnection c(p.api_port);
        ASSERT_TRUE(c.send("GET /nothing HTTP/1.1\r\n\r\n" + post(add) + post("{\"vrrp\":{}}")));
        EXPECT_EQ(404, c.read_response(30s).status);
        const int behind = c.read_response(30s).status;
        EXPECT_TRUE(behind == 0 || behind == 403) << behind;
        EXPECT_TRUE(c.wait_closed(30s));
    }
    const std::string domains = exchange(post("{\"cfg\":{\"operation\":\"get\",\"level\":\"domain\"}}")).body;
    EXPECT_EQ("{\"version\":\"2.1\",\"domains\":[]}", domains);
    // Sent again, in turn on one connection, both are carried out.
    HttpConnection again(p.api_port);
    ASSERT_TRUE(again.send(post(add)));
    EXPECT_EQ(200, again.read_response(30s).status);
    ASSERT_TRUE(again.send(post("{\"vrrp\":{}}")));
    EXPECT_EQ(header() + ",\"role\":\"master\",\"status\":\"success\"}", again.read_response(30s).body);
    EXPECT_NE(std::string::npos,
              exchange(post("{\"cfg\":{\"operation\":\"get\",\"level\":\"domain\"}}")).body.find("\"piped\""));
}

TEST_F(ProgramWebApi, ABodyOverOneMebibyteIsRefused)
{
    start();
    const std::string rrm = "{\"rrm\":{}}";
    const std::string domains = header() + ",\"domains\":[]}";

    // 1 MiB = 1048576 bytes: the largest body taken.
    const std::string largest = rrm + std::string(1048576 - rrm.size(), ' ');
    HttpResponse got = exchange(post(largest));
    EXPECT_EQ(200, got.status);
    EXPECT_EQ(domains, got.body);

    // One byte more is refused from its length alone, before any of it is
    // sent, and the connection closed.
    HttpConnection over(p.api_port);
    ASSERT_TRUE(over.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n"));
    EXPECT_EQ(413, over.read_response(30s).status);
    EXPECT_TRUE(over.wait_closed(30s));

    // 100 MiB sent regardless: the server closes the connection long before
    // it is through, instead of taking it all in.
    const size_t total = 100u << 20;
    HttpConnection flood(p.api_port);
    ASSERT_TRUE(flood.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                           std::to_string(total) + "\r\n\r\n"));
    const std::string chunk(1 << 20, 'x');
    size_t sent_total = 0;
    for (;;) {
        size_t sent = 0;
        const bool all = flood.send(chunk, &sent);
        sent_total += sent;
        if (!all || sent_total >= total)
            break;
    }
    EXPECT_LT(sent_total, total);

    // And it goes on serving.
    got = curl({"-d", rrm, url("/")});
    EXPECT_EQ(200, got.status);
    EXPECT_EQ(domains, got.body);
}

TEST_F(ProgramWebApi, BodiesInChunksOrAfterAContinueAreTaken)
{
    start();
    bodies_without_a_length_are_taken("http", {});
}

// Chunks as other clients frame them (extensions, a trailer, sizes in
// capitals, one byte at a time) are taken; a body in chunks beyond the
// bounds of a body with a length, framing beyond twice that bound whatever
// data it carries, framing that is not chunks, or a coding that could be
// read two ways is not.
TEST_F(ProgramWebApi, BodiesInChunksAreHeldToTheBoundsOfBodiesWithALength)
{
    start();
    const std::string domains = header() + ",\"domains\":[]}";
    const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 2 MiB of spaces behind the request: over the 1 MiB a body may have.
    std::string over = "{\"rrm\":{}}" + std::string(2 << 20, ' ');
    std::string over_chunks;
    for (size_t at = 0; at < over.size(); at += 65536) {
        char size[16];
        const size_t take = std::min<size_t>(65536, over.size() - at);
        std::snprintf(size, sizeof size, "%zx\r\n", take);
        over_chunks += size + over.substr(at, take) + "\r\n";
    }
    over_chunks += "0\r\n\r\n";
    std::string bytewise;
    for (char c : std::string("{\"rrm\":{}}"))
        bytewise += std::string("1\r\n") + c + "\r\n";
    bytewise += "0\r\n\r\n";
    // Framing past twice the bound of a body, its data well within it: the
    // request in chunks of a byte each with an extension of 250 bytes (3 MiB
    // of framing for 12 kB of data), and in a byte a chunk (3 MiB of framing
    // for 0.5 MB). Without a bound on the framing, one request could make
    // the server read 270 MB (a megabyte of data, 256 bytes of framing a
    // byte).
    const std::string rrm_spaced = "{\"rrm\":{}}" + std::string(12000, ' ');
    std::string extended;
    for (char c : rrm_spaced)
        extended += "1;" + std::string(250, 'x') + "\r\n" + c + "\r\n";
    extended += "0\r\n\r\n";
    std::string tiny = bytewise.substr(0, bytewise.size() - 5);
    while (tiny.size() < (3u << 20))
        tiny += "1\r\n \r\n";
    tiny += "0\r\n\r\n";
    const std::string chunked_body = "A\r\n{\"rrm\":{}}\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;  // 0: closed without an answer
    };
    const std::vector<Case> cases = {
        {"extensions, trailer, capitals",
         head + "5;name=value\r\n{\"rrm\r\nA\r\n\":{}}     \r\n0\r\nX-Sum: 1\r\n\r\n", 200},
        {"a byte a chunk", head + bytewise, 200},
        {"over the bound", head + over_chunks, 0},
        {"framing over the bound: extensions", head + extended, 0},
        {"framing over the bound: a byte a chunk", head + tiny, 0},
        {"not chunks", head + "zz\r\n{\"rrm\":{}}\r\n0\r\n\r\n", 0},
        {"a chunk without its line end", head + "A\r\n{\"rrm\":{}}XX0\r\n\r\n", 0},
        // The length covers the whole body: read either way it is a
        // request, and only the two headers together earn the 400.
        {"chunked and a length",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: " +
             std::to_string(chunked_body.size()) + "\r\n\r\n" + chunked_body,
         400},
        {"chunked over HTTP/1.0",
         "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n{\"rrm\":{}}\r\n0\r\n\r\n", 400},
        {"another coding",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(p.api_port);
        connection.send(c.request);
        const HttpResponse got = connection.read_response(30s);
        EXPECT_EQ(c.status, got.status);
        if (c.status == 200) {
            EXPECT_EQ(domains, got.body);
            EXPECT_EQ("close", got.header("connection"));
        }
        // Whatever it got, the connection is closed after it.
        EXPECT_TRUE(connection.wait_closed(30s));
    }
    // And the server goes on answering.
    EXPECT_EQ(domains, curl({"-d", "{\"rrm\":{}}", url("/")}).body);
}

TEST_F(ProgramWebApi, IdleAndSlowConnectionsDoNotLockAnOperatorOut)
{
    start();
    const std::string rrm = "{\"rrm\":{}}";
    const std::string domains = header() + ",\"domains\":[]}";

    // The crowd comes from 127.0.0.2-127.0.0.11, 18 connections each, so
    // that every one of them is within its address's share and is taken;
    // the operator asks from 127.0.0.1, an address the crowd does not use.
    // (What one address beyond its share gets is the share tests' matter.)
    int next = 0;
    const auto open = [&] {
        const std::string source = "127.0.0." + std::to_string(2 + next++ % 10);
        return std::make_unique<HttpConnection>(p.api_port, source);
    };
    std::vector<std::unique_ptr<HttpConnection>> idle, slow_head, slow_body;
    for (int i = 0; i < 100; ++i)
        idle.push_back(open());
    for (int i = 0; i < 40; ++i) {
        slow_head.push_back(open());
        slow_body.push_back(open());
        slow_body.back()->send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n{");
    }
    // The slow ones send a byte of their request every 200 ms: the head
    // takes 10 s, the body 200 s.
    const std::string head = post(rrm);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (size_t at = 0; !stop.load(); ++at) {
            for (auto& c : slow_head)
                if (at < head.size())
                    ::send(c->fd(), head.data() + at, 1, MSG_NOSIGNAL);
            for (auto& c : slow_body)
                ::send(c->fd(), " ", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(200ms);
        }
    });
    std::this_thread::sleep_for(1s);

    // 180 connections open, 80 of them sending: operators get through, now
    // and while the idle ones are being timed out.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        const HttpResponse got = curl({"-d", rrm, url("/")});
        EXPECT_EQ(200, got.status);
        EXPECT_EQ(domains, got.body);
        std::this_thread::sleep_for(2s);
    }

    // None of them holds its connection for long: the idle ones and the
    // slow heads after a few seconds, the slow bodies after 30 s.
    for (auto* group : {&idle, &slow_head, &slow_body})
        for (auto& c : *group)
            EXPECT_TRUE(c->wait_closed(90s));
    stop.store(true);
    trickle.join();
    EXPECT_EQ(domains, curl({"-d", rrm, url("/")}).body);
}

class ProgramWebApiHttps : public ProgramWebApi {
protected:
    // A self-signed certificate for 127.0.0.1 and its key where the server
    // reads them.
    void make_certificate()
    {
        std::string why;
        cert = testsupport::make_test_certificate(p, why);
        ASSERT_FALSE(cert.empty()) << why;
    }
    std::string cert;
};

TEST_F(ProgramWebApiHttps, HttpsWithTheConfiguredCertificate)
{
    make_certificate();
    start("\"use_https\":1");
    const std::string rrm = "{\"rrm\":{}}";
    // curl checks the server against the certificate made above.
    HttpResponse got = curl({"--cacert", cert, "-d", rrm, url("/", "https")});
    EXPECT_EQ(200, got.status);
    EXPECT_EQ("application/json", got.header("content-type"));
    EXPECT_EQ(header() + ",\"domains\":[]}", got.body);

    // A client that would rather speak HTTP/2 gets HTTP/1.1, whose single
    // response carries the reply.
    got = curl({"--cacert", cert, "--http2", "-d", rrm, url("/", "https")});
    EXPECT_EQ(200, got.status);
    EXPECT_EQ(header() + ",\"domains\":[]}", got.body);

    EXPECT_EQ(400, curl({"--cacert", cert, "-d", "hello", url("/", "https")}).status);
    EXPECT_EQ(404, curl({"--cacert", cert, url("/nothing", "https")}).status);

    testsupport::put_file(p.www_path() + "/index.html", "<p>secure</p>");
    got = curl({"--cacert", cert, url("/www/wendara/", "https")});
    EXPECT_EQ(200, got.status);
    EXPECT_EQ("text/html", got.header("content-type"));
    EXPECT_EQ("<p>secure</p>", got.body);

    // Plain HTTP on the same port is sent to HTTPS.
    got = curl({url("/www/wendara/")});
    EXPECT_EQ(301, got.status);
    EXPECT_EQ("https://127.0.0.1:" + std::to_string(p.api_port) + "/", got.header("location"));
}

TEST_F(ProgramWebApiHttps, BodiesInChunksOrAfterAContinueAreTaken)
{
    make_certificate();
    start("\"use_https\":1");
    bodies_without_a_length_are_taken("https", {"--cacert", cert});
}

TEST_F(ProgramWebApiHttps, HandshakesAreBoundedPerAddressAndInAllWithRoomForAddressesAnsweredBefore)
{
    make_certificate();
    start("\"use_https\":1");
    // The operator on 127.0.0.1 has been answered before.
    EXPECT_EQ(200, curl({"--cacert", cert, "-d", "{\"rrm\":{}}", url("/", "https")}).status);
    // 127.0.0.2 begins as many handshakes as one address may have in
    // progress (connected, its ClientHello not sent yet); one more is
    // closed at once, before any TLS work, while those wait for their
    // peer, whom the server gives 5 s.
    std::vector<std::unique_ptr<HttpConnection>> handshaking;
    for (int i = 0; i < 8; ++i) {
        handshaking.push_back(std::make_unique<HttpConnection>(p.api_port, "127.0.0.2"));
        ASSERT_TRUE(handshaking.back()->connected());
    }
    HttpConnection over(p.api_port, "127.0.0.2");
    ASSERT_TRUE(over.connected());
    EXPECT_TRUE(over.wait_closed(30s));
    for (auto& c : handshaking)
        EXPECT_TRUE(c->still_open());
    EXPECT_TRUE(p.wait_for_log("WARNING server/TlsHandshakes.cpp report_refusal: Web API: 1 TLS "
                               "handshakes refused since the last such record, the latest from "
                               "127.0.0.2: one address may have 8 in progress and begin 16 a "
                               "second, and all together 128 may be in progress (96 of addresses not "
                               "answered over TLS lately; of the other 32, 1 for each address "
                               "answered)\n"))
        << p.all_logs_text();
    // Addresses never answered take what they may of the rest (96 in all),
    // and then get no more...
    for (int address = 3; address <= 13; ++address)
        for (int i = 0; i < 8; ++i) {
            handshaking.push_back(std::make_unique<HttpConnection>(
                p.api_port, "127.0.0." + std::to_string(address)));
            ASSERT_TRUE(handshaking.back()->connected());
        }
    HttpConnection fresh(p.api_port, "127.0.0.14");
    ASSERT_TRUE(fresh.connected());
    EXPECT_TRUE(fresh.wait_closed(30s));
    for (auto& c : handshaking)
        EXPECT_TRUE(c->still_open());
    // ...but the operator, answered over TLS before, gets a handshake.
    const HttpResponse got = curl({"--cacert", cert, "-d", "{\"rrm\":{}}", url("/", "https")});
    EXPECT_EQ(200, got.status);
    EXPECT_EQ(header() + ",\"domains\":[]}", got.body);
}

// 16 addresses of one peer, each answered over HTTPS once, then keep 8
// connections each that sent a ClientHello and nothing more, opening a new
// one as the server closes one (at its 5 s time-out, or at once when it is
// refused): together they would hold every handshake, those kept for
// addresses answered before included. The operator, answered over HTTPS
// before them, is served every time they are at it. (An address never
// answered competes with them for the handshakes open to all and is
// refused while they hold those.)
TEST_F(ProgramWebApiHttps, AddressesAnsweredOnceHoldingHalfDoneHandshakesLeaveTheOperatorServed)
{
    make_certificate();
    start("\"use_https\":1");
    const std::string rrm = "{\"rrm\":{}}";
    const auto https_from = [&](const std::string& source) {
        return curl({"--interface", source, "--cacert", cert, "-d", rrm, url("/", "https")});
    };
    ASSERT_EQ(200, https_from("127.0.0.1").status);
    std::vector<std::string> flood;
    for (int address = 40; address < 56; ++address)
        flood.push_back("127.0.0." + std::to_string(address));
    for (const std::string& source : flood)
        ASSERT_EQ(200, https_from(source).status) << source;

    testsupport::HeldHandshakes held(p.api_port, flood, 8);
    // They go on through several of the server's time-outs: once their first
    // handshakes have been timed out (and re-opened), and then on.
    // Waited for as long as they go on being re-opened.
    testsupport::wait_while_progressing([&] { return held.reopened() >= 128; },
                                        [&] { return static_cast<long long>(held.reopened()); },
                                        120s);
    EXPECT_GE(held.reopened(), 128);
    int served = 0;
    const int tries = 20;
    for (int attempt = 0; attempt < tries; ++attempt) {
        const HttpResponse got = https_from("127.0.0.1");
        if (got.status == 200 && got.body == header() + ",\"domains\":[]}")
            ++served;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(tries, served);
}

// Closes the connection with a reset (RST), as a peer that drops its
// handshake does, not with the orderly FIN.
void reset_socket(int fd)
{
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

// Every thread of the process is stopped (after SIGSTOP).
bool all_threads_stopped(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr)
        return false;
    bool stopped = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
        std::string text;
        std::getline(stat, text);
        // "pid (comm) S ...": the state follows the last ')'.
        const size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'T')
            stopped = false;
    }
    ::closedir(dir);
    return stopped;
}

// The server stopped for the life of the object: connections made meanwhile
// wait in its listen queue, and whatever their peers do to them is done
// before the server accepts them.
class Stopped {
public:
    explicit Stopped(const WendaraProcess& p) : p_(p)
    {
        p_.signal(SIGSTOP);
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!all_threads_stopped(p_.pid()) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
    }
    ~Stopped() { p_.signal(SIGCONT); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    const WendaraProcess& p_;
};

// The peer ports whose connections the preloaded peer_reset_wait holds at
// the program's getpeername until they are reset; below the kernel's
// ephemeral ports, so that no other connection (curl's) is held.
constexpr unsigned kFirstHeldPort = 20000;
constexpr unsigned kLastHeldPort = 29999;

// The server has accepted the connection from `client_port` to
// `server_port`: the kernel shows its socket with an inode (one still in the
// listen queue has none).
bool accepted_by_server(int server_port, unsigned client_port)
{
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout,
                inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto port_of = [](const std::string& address) {
                const size_t colon = address.rfind(':');
                return colon == std::string::npos
                           ? 0ul
                           : std::strtoul(address.c_str() + colon + 1, nullptr, 16);
            };
            if (port_of(local) == static_cast<unsigned long>(server_port) &&
                port_of(remote) == client_port && !inode.empty() && inode != "0")
                return true;
        }
    }
    return false;
}

// A TLS connection of a flood from `source` and a held port (see
// kFirstHeldPort), `sent` sent on it; its port goes to `port`.
int held_connection(int server_port, const std::string& source, unsigned& next_port,
                    const std::string& sent, unsigned& port)
{
    int fd = -1;
    while (fd < 0 && next_port <= kLastHeldPort) {
        port = next_port++;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);  // a port some other program holds: the next one
            fd = -1;
        }
    }
    if (fd < 0)
        return -1;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(server_port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        (!sent.empty() &&
         ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size()))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The server sent something on the connection (its flight), or closed it.
bool answered(int fd, int timeout_ms)
{
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, timeout_ms) == 1;
}

// Handshakes reset at every point: before any byte, after half a ClientHello
// and after a whole one, while the server is stopped (it accepts them
// already reset) and while it runs, and after the server's first flight was
// read. While it runs the program is made to ask for the peer's address only
// once the peer has reset (peer_reset_wait), as happens to it whenever a
// reset comes between the accept and that question. Each address does so
// more often than it may have handshakes in progress, 16 addresses more
// than all addresses together may: a count that did not go back to its
// address would lock that address out for good, and then every address.
// Afterwards a new address, addresses of the flood (answered over HTTPS
// before it) and the operator are each served, over HTTPS and plain HTTP.
TEST_F(ProgramWebApiHttps, HandshakesResetAtEveryPointGiveTheirCountsBack)
{
    make_certificate();
    p.set_environment({std::string("LD_PRELOAD=") + PEER_RESET_WAIT,
                       "WENDARA_TEST_RESET_PORTS=" + std::to_string(kFirstHeldPort) + "-" +
                           std::to_string(kLastHeldPort)},
                      "verify_asan_link_order=0");
    start("\"use_https\":1");
    const std::string hello = testsupport::client_hello();
    ASSERT_GT(hello.size(), 100u);
    ASSERT_EQ('\x16', hello[0]) << "a TLS handshake record";
    const std::string rrm = "{\"rrm\":{}}";
    const auto https_from = [&](const std::string& source) {
        return curl({"--interface", source, "--cacert", cert, "-d", rrm, url("/", "https")});
    };
    std::vector<std::string> flood;
    for (int address = 20; address < 36; ++address)
        flood.push_back("127.0.0." + std::to_string(address));
    ASSERT_EQ(200, https_from("127.0.0.1").status);
    for (const std::string& source : flood)
        ASSERT_EQ(200, https_from(source).status) << source;

    const std::vector<std::string> sent_before_reset = {std::string(),
                                                        hello.substr(0, hello.size() / 2), hello};
    // Reset before the server accepts them.
    {
        const Stopped stopped(p);
        for (const std::string& source : flood)
            for (int i = 0; i < 12; ++i) {
                HttpConnection c(p.api_port, source);
                ASSERT_TRUE(c.connected()) << source;
                const std::string& sent = sent_before_reset[i % 3];
                ASSERT_TRUE(sent.empty() || c.send(sent));
                // Reset as it closes.
                const linger abort{1, 0};
                ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
    }
    // Reset once the server's first flight is read: their hellos wait in
    // the listen queue, so that the server answers each as it accepts it
    // (and then, held, asks for its peer's address). Whichever is answered
    // first is reset first.
    unsigned next_port = kFirstHeldPort;
    std::vector<int> flights;
    {
        const Stopped stopped(p);
        for (const std::string& source : flood)
            for (int i = 0; i < 3; ++i) {
                unsigned port = 0;
                flights.push_back(held_connection(p.api_port, source, next_port, hello, port));
                ASSERT_GE(flights.back(), 0) << source << ":" << port;
            }
    }
    testsupport::Patience flights_patience(60s);
    while (!flights.empty() && !flights_patience.exhausted()) {
        std::vector<pollfd> ready;
        for (int fd : flights)
            ready.push_back(pollfd{fd, POLLIN, 0});
        if (::poll(ready.data(), ready.size(), 100) <= 0)
            continue;
        flights.clear();
        for (const pollfd& r : ready) {
            if (r.revents == 0) {
                flights.push_back(r.fd);
                continue;
            }
            char flight[16384];
            (void)::recv(r.fd, flight, sizeof flight, 0);
            reset_socket(r.fd);
        }
    }
    EXPECT_TRUE(flights.empty()) << flights.size() << " never answered";
    for (int fd : flights)
        reset_socket(fd);
    // Reset once the server has accepted them (or refused them), before
    // any byte, after half a hello and after a whole one.
    for (const std::string& source : flood)
        for (int i = 0; i < 9; ++i) {
            unsigned port = 0;
            const int fd =
                held_connection(p.api_port, source, next_port, sent_before_reset[i % 3], port);
            ASSERT_GE(fd, 0) << source << ":" << port;
            testsupport::Patience patience(30s);
            bool seen = false;
            while (!seen && !patience.exhausted())
                seen = accepted_by_server(p.api_port, port) || answered(fd, 1);
            EXPECT_TRUE(seen) << source << ":" << port;
            reset_socket(fd);
        }

    // Each is served once the server has seen the resets (within the 5 s a
    // handshake may take, whatever the library did with them); a count kept
    // would refuse it for good.
    testsupport::Patience patience(60s);
    const auto served = [&](const std::function<HttpResponse()>& ask, int status) {
        HttpResponse got;
        do {
            got = ask();
            if (got.status == status)
                return got;
            std::this_thread::sleep_for(100ms);
        } while (!patience.exhausted());
        return got;
    };
    for (const std::string& source : {std::string("127.0.0.99"), flood.front(), flood[7],
                                      flood.back(), std::string("127.0.0.1")}) {
        SCOPED_TRACE(source);
        const HttpResponse got = served([&] { return https_from(source); }, 200);
        EXPECT_EQ(200, got.status);
        EXPECT_EQ(header() + ",\"domains\":[]}", got.body);
        // Plain HTTP on the port is still sent to HTTPS.
        EXPECT_EQ(301, served([&] { return curl({"--interface", source, url("/www/wendara/")}); },
                              301)
                           .status);
    }
}

TEST_F(ProgramWebApiHttps, HttpsWithoutItsCertificateIsAStartupErrorNamingPortAndHttps)
{
    p.write_logger_config();
    p.write_config("\"use_https\":1");
    p.start({p.config_path()});
    const WendaraProcess::Exit exit = p.wait(30s);
    EXPECT_TRUE(exit.exited) << p.stderr_text();
    EXPECT_EQ(1, exit.code);
    const std::string message =
        "Cannot create the web API server on port " + std::to_string(p.api_port) +
        " with HTTPS (certificate /etc/tavik-wendara/cert/server.pem, key "
        "/etc/tavik-wendara/cert/server.key.pem)";
    const std::string err = p.stderr_text();
    EXPECT_NE(std::string::npos, ("\n" + err).find("\nwendara: main: " + message + "\n")) << err;
    const std::string logs = p.all_logs_text();
    EXPECT_NE(std::string::npos, logs.find("ERROR server/main.cpp main: " + message + "\n"))
        << logs;
}

}  // namespace
