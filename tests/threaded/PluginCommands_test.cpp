// The klish plug-in clish_plugin_radmon, loaded by the stand-in shell, against
// a stand-in TCP API on 127.0.0.1 that records every request and answers with
// replies written here by hand in the server's reply forms: the registration,
// the exact request of every command, what each prints and returns for the
// server's answers, and the transport's failures.
#include "ClishHost.h"
#include "FakeApiServer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <json-c/json.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
// The plug-in calls these when it is opened in this process by the export
// test below; nothing is registered then.
void* clish_plugin_add_sym(void*, void*, const char*)
{
    // Returning null for every symbol means nothing gets registered when the export and reader
    // tests open the plug-in with dlopen here. The definition is still needed, because RTLD_NOW
    // resolves all of the plug-in's references while it loads.
    return nullptr;
}
// This is the counterpart for the symbols that the registration test lists as "psym", the ones
// klish also runs in its check and dry-run modes. It is likewise a no-op in this process.
void* clish_plugin_add_psym(void*, void*, const char*)
{
    return nullptr;
}
}

namespace {

using testsupport::clish_result;
using testsupport::ClishCommand;
using testsupport::ClishRun;
using testsupport::FakeApiServer;
using testsupport::run_clish;

// Runs the commands with the plug-in pointed at `server` first; the port
// command's own result line is checked and left out of the returned output.
ClishRun run_against(const FakeApiServer& server, const std::vector<ClishCommand>& commands,
                     const std::string& preload = "", const std::vector<std::string>& options = {})
{
    // The port command goes first, so every later command in this shell run connects to this
    // server. Tests that need a fresh server make a fresh run, each with its own prepended port
    // command.
    std::vector<ClishCommand> all{{"rrm-api-cli-port", std::to_string(server.port())}};
    all.insert(all.end(), commands.begin(), commands.end());
    ClishRun run = run_clish(all, options, preload);
    // The shell process itself has to end normally with code 0 even when the commands fail.
    // Command failures show up only as result lines in run.out, never in the exit status.
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(0, run.code) << run.err;
    const std::string first = "result: 0\n";
    // rfind(first, 0) tests for a prefix. The port command prints nothing of its own, so its whole
    // output is expected to be this one result line.
    EXPECT_EQ(0u, run.out.rfind(first, 0)) << run.out;
    // Erase only when the prefix is there. If the check above fails, the rest of the output then
    // stays whole, and the callers' comparisons show exactly what the shell printed.
    if (run.out.rfind(first, 0) == 0)
        run.out.erase(0, first.size());
    return run;
}

// The header every "rrm" reply starts with.
const std::string kRrmHeader = R"("version":"2.1","server":"ap-host","wendara_version":"1.0.0")";

// Concatenates `times` copies of `text`. Zero or a negative count gives the empty string. Used to
// build expected runs of identical result lines.
std::string repeat(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

// ---- registration ----

// Every symbol with whether klish runs it in its check and dry-run modes:
// all but the 24 commands that change the server (the 22 setters and the
// domain addition and removal).
struct Symbol {
    // The symbol name as klish knows it, compared against the "-l" listing and used to look up
    // permanence in check mode.
    const char* name;
    // True when the symbol is registered as "psym", meaning klish runs it even in check and
    // dry-run modes. False when it is registered as a plain "sym".
    bool permanent;
};
// This is kept in the plug-in's registration order, because the registration test compares the
// listing as one string. There are 36 entries in all: 12 permanent (the 11 readers plus
// "rrm-api-cli-port") and 24 that change the server.
const std::vector<Symbol> kSymbols = {
    {"rrm-show-cfg", true},
    {"rrm-show-cfg-domain-list", true},
    {"completion-domain-cfgs", true},
    {"rrm-show-all", true},
    {"rrm-show-unreg", true},
    {"rrm-show-reg", true},
    {"rrm-show-domain", true},
    {"rrm-show-session", true},
    {"rrm-show-list-ap", true},
    {"rrm-show-ap", true},
    {"rrm-show-api-cli-port", true},
    {"rrm-cfg-domain-add", false},
    {"rrm-cfg-domain-remove", false},
    {"rrm-cfg-enable", false},
    {"rrm-cfg-domain-limit", false},
    {"rrm-cfg-listen-port", false},
    {"rrm-cfg-cli-api-port", false},
    {"rrm-cfg-https", false},
    {"rrm-cfg-tavik-rrm-scan", false},
    {"rrm-cfg-tavik-hd-mode", false},
    {"rrm-cfg-away-timeout", false},
    {"rrm-cfg-tpc", false},
    {"rrm-cfg-ap-rssi-threshold-2g", false},
    {"rrm-cfg-ap-rssi-threshold-5g", false},
    {"rrm-cfg-ap-rssi-threshold-6g", false},
    {"rrm-cfg-hysteresis-2g", false},
    {"rrm-cfg-hysteresis-5g", false},
    {"rrm-cfg-hysteresis-6g", false},
    {"rrm-cfg-dca", false},
    {"rrm-cfg-balance", false},
    {"rrm-cfg-blacklist-threshold-high", false},
    {"rrm-cfg-blacklist-threshold-low", false},
    {"rrm-cfg-load-balance-sta-high", false},
    {"rrm-cfg-load-balance-sta-low", false},
    {"rrm-cfg-use-all-ap-balance", false},
    {"rrm-api-cli-port", true},
};

TEST(PluginRegistration, InitRegistersTheThirtySixCommandsInOrderAndOnlyTheSafeOnesPermanent)
{
    const ClishRun run = run_clish({}, {"-l"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(0, run.code) << run.err;
    std::string expected;
    // Counting the changing symbols out of the table itself guards the table. If one flag were
    // flipped, the count of 24 would fail even if the listing matched.
    int changing = 0;
    for (const Symbol& symbol : kSymbols) {
        expected += std::string(symbol.name) + (symbol.permanent ? " psym\n" : " sym\n");
        changing += symbol.permanent ? 0 : 1;
    }
    EXPECT_EQ(24, changing);
    // The listing is compared as a single string, so this checks the symbols' order and kind as
    // well as their presence.
    EXPECT_EQ(expected, run.out);
    EXPECT_EQ("", run.err);
}

TEST(PluginRegistration, LibraryExportsTheCommandsAndReadersButNotItsTransport)
{
    // RADMON_PLUGIN comes from the build. RTLD_NOW makes every undefined reference resolve at
    // once, so a missing symbol fails here rather than later on first use.
    void* library = ::dlopen(RADMON_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << ::dlerror();
    // This holds the init entry point, the two JSON readers tested below and the 36 command
    // functions, in the same order as kSymbols.
    const char* exported[] = {
        "clish_plugin_clish_rrm_func_init",
        "get_int",
        "get_string",
        "rrm_show_cfg",
        "rrm_show_cfg_domain_list",
        "rrm_completion_domain_cfgs",
        "rrm_show_rrm",
        "rrm_show_rrm_unreg",
        "rrm_show_rrm_reg",
        "rrm_show_domain",
        "rrm_show_session",
        "rrm_show_list_ap",
        "rrm_show_ap",
        "rrm_show_api_cli_port",
        "rrm_cfg_domain_add",
        "rrm_cfg_domain_remove",
        "rrm_cfg_rrm_enable",
        "rrm_cfg_domain_limit",
        "rrm_cfg_listen_port",
        "rrm_cfg_cli_api_port",
        "rrm_cfg_https",
        "rrm_cfg_tavik_rrm_scan",
        "rrm_cfg_tavik_hd_mode",
        "rrm_cfg_away_timeout",
        "rrm_cfg_tpc",
        "rrm_cfg_ap_rssi_threshold_2g",
        "rrm_cfg_ap_rssi_threshold_5g",
        "rrm_cfg_ap_rssi_threshold_6g",
        "rrm_cfg_hysteresis_2g",
        "rrm_cfg_hysteresis_5g",
        "rrm_cfg_hysteresis_6g",
        "rrm_cfg_dca",
        "rrm_cfg_balance",
        "rrm_cfg_blacklist_threshold_high",
        "rrm_cfg_blacklist_threshold_low",
        "rrm_cfg_load_balance_sta_high",
        "rrm_cfg_load_balance_sta_low",
        "rrm_cfg_use_all_ap_balance",
        "rrm_api_cli_port",
    };
    // dlsym on the handle finds only names in the library's dynamic symbol table, so a non-null
    // result means that name is exported.
    for (const char* name : exported)
        EXPECT_NE(nullptr, ::dlsym(library, name)) << name;
    // A null result for these means the transport helper, the setter helper and the port variable
    // are not in the dynamic table, so nothing outside the plug-in can bind to them.
    for (const char* name : {"execute_rrm_command", "rrm_cfg_set_param", "port"})
        EXPECT_EQ(nullptr, ::dlsym(library, name)) << name;
    ::dlclose(library);
}

// The readers are called straight through dlsym, outside klish, so their handling of absent, null
// and mistyped members can be checked one by one.
TEST(PluginReaders, MissingOrNullMembersReadAsZeroAndTheEmptyText)
{
    void* library = ::dlopen(RADMON_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << ::dlerror();
    using GetInt = int (*)(json_object*, const char*);
    using GetString = const char* (*)(json_object*, const char*);
    // The function pointer types are taken as int(json_object*, const char*) and const
    // char*(json_object*, const char*). Each is checked non-null before use.
    const auto get_int = reinterpret_cast<GetInt>(::dlsym(library, "get_int"));
    const auto get_string = reinterpret_cast<GetString>(::dlsym(library, "get_string"));
    ASSERT_NE(nullptr, get_int);
    ASSERT_NE(nullptr, get_string);

    // json-c's integer conversion: strings are read as decimal numbers,
    // booleans as 0 or 1, doubles truncated; containers give 0.
    const struct {
        // Worked cases: "12" reads as 12 because strings are parsed as decimal, "abc" gives 0, 2.9
        // truncates to 2, and true gives 1. A top-level array [5] has no member "n", so it gives
        // 0.
        const char* json;
        int value;
    } ints[] = {
        {R"({"n":5})", 5},      {R"({"n":-7})", -7}, {R"({"n":"12"})", 12},
        {R"({"n":"abc"})", 0},  {R"({"n":true})", 1}, {R"({"n":2.9})", 2},
        {R"({"n":null})", 0},   {R"({})", 0},        {R"({"n":[1]})", 0},
        {R"([5])", 0},
    };
    // Each case is parsed fresh. json_object_put then drops the only reference that
    // json_tokener_parse handed back, releasing the whole tree before the next case.
    for (const auto& c : ints) {
        json_object* msg = json_tokener_parse(c.json);
        ASSERT_NE(nullptr, msg) << c.json;
        // A missing member ({}) and a null one both give 0, the same value as an explicit zero.
        // Callers cannot tell them apart through this reader.
        EXPECT_EQ(c.value, get_int(msg, "n")) << c.json;
        json_object_put(msg);
    }

    // A number, null, a missing member and an array all read as the empty text. A string member,
    // even an empty one, is returned as it stands.
    const struct {
        const char* json;
        const char* text;
    } texts[] = {
        {R"({"s":"office"})", "office"}, {R"({"s":""})", ""}, {R"({"s":5})", ""},
        {R"({"s":null})", ""},           {R"({})", ""},       {R"({"s":["x"]})", ""},
    };
    for (const auto& c : texts) {
        json_object* msg = json_tokener_parse(c.json);
        ASSERT_NE(nullptr, msg) << c.json;
        const char* text = get_string(msg, "s");
        // The reader hands back a non-null pointer for every case, so callers can print the result
        // without a null check.
        ASSERT_NE(nullptr, text) << c.json;
        // This comparison runs before json_object_put, so the text is read while msg is still
        // alive.
        EXPECT_STREQ(c.text, text) << c.json;
        json_object_put(msg);
    }
    ::dlclose(library);
}

// ---- how the klish host calls the commands ----

// Every command that asks the server, with a script it accepts.
const std::vector<ClishCommand> kAskingCommands = {
    {"rrm-show-cfg", "global"},
    {"rrm-show-cfg-domain-list", ""},
    {"completion-domain-cfgs", ""},
    {"rrm-show-all", ""},
    {"rrm-show-unreg", ""},
    {"rrm-show-reg", ""},
    {"rrm-show-domain", "site-1"},
    {"rrm-show-session", ""},
    {"rrm-show-list-ap", "site-1"},
    {"rrm-show-ap", "site-1\n00:11:22:33:44:00"},
    {"rrm-cfg-domain-add", "site-1"},
    {"rrm-cfg-domain-remove", "site-1"},
    {"rrm-cfg-enable", "global\n1"},
    {"rrm-cfg-listen-port", "global\n8099"},
    {"rrm-cfg-cli-api-port", "global\n8082"},
    {"rrm-cfg-https", "global\n0"},
    {"rrm-cfg-tavik-rrm-scan", "common\n1"},
    {"rrm-cfg-tavik-hd-mode", "common\n1"},
    {"rrm-cfg-away-timeout", "common\n120"},
    {"rrm-cfg-tpc", "common\n1"},
    {"rrm-cfg-ap-rssi-threshold-2g", "common\n-70"},
    {"rrm-cfg-ap-rssi-threshold-5g", "common\n-70"},
    {"rrm-cfg-ap-rssi-threshold-6g", "common\n-70"},
    {"rrm-cfg-hysteresis-2g", "common\n2"},
    {"rrm-cfg-hysteresis-5g", "common\n2"},
    {"rrm-cfg-hysteresis-6g", "common\n2"},
    {"rrm-cfg-dca", "common\n1"},
    {"rrm-cfg-balance", "common\n1"},
    {"rrm-cfg-blacklist-threshold-high", "common\n-65"},
    {"rrm-cfg-blacklist-threshold-low", "site-1\n-75"},
    {"rrm-cfg-load-balance-sta-high", "site-1\n20"},
    {"rrm-cfg-load-balance-sta-low", "site-1\n5"},
    {"rrm-cfg-use-all-ap-balance", "site-1\n0"},
};


// The script-needing commands send nothing, so exactly five requests reach the server: one cfg get
// and four rrm queries, matched in kSymbols order below.
TEST(PluginHostCalls, EveryCommandBoundAsAnActionWithoutTextFailsOrRunsWithoutScript)
{
    // klish calls a command's own action with no place for an output text
    // and, when the action has no text, no script. The commands that need no
    // script ask the server as usual; the others fail without sending, and
    // the completion has nowhere to put its text.
    const std::string domains = "{" + kRrmHeader +
                                R"(,"domains":[{"name":"site-1","ap-count":1,"unanswered-ap-count":0,)"
                                R"("deleted-ap-count":0,"common-config":1}]})";
    FakeApiServer server;
    // This answers "rrm-show-cfg-domain-list", the only command without a script that sends a cfg
    // get. Its one domain becomes the printed "site-1" line.
    server.reply(R"({"version":"2.1","domains":[{"name":"site-1","config":"common","time_zone":""}]})");
    // These three identical replies answer "rrm-show-all", "rrm-show-unreg" and "rrm-show-reg",
    // which ask in that kSymbols order.
    for (int i = 0; i < 3; ++i)
        server.reply(domains);
    // This answers "rrm-show-session", the last asking command in kSymbols order.
    server.reply("{" + kRrmHeader + R"(,"websock-sessions":[{"id":1,"peer":"127.0.0.1"}]})");
    // The domain line printed for site-1. With common-config 1, it appears under "Domains with
    // common config" and not under "Configured domains".
    const std::string site = "  Domain: site-1 (1 active APs, 0 unanswered APs, 0 deleted APs)\n";
    // Commands absent from this map print nothing and return -1. The port display reads the
    // current port without asking the server, and the port setter, given no script, refuses the
    // empty value.
    std::map<std::string, std::string> printed = {
        {"rrm-show-cfg-domain-list", clish_result("Domain configurations:\n  \"site-1\"\n", 0)},
        {"rrm-show-all", clish_result(site, 0)},
        {"rrm-show-unreg", clish_result("Domains with common config:\n" + site, 0)},
        {"rrm-show-reg", clish_result("Configured domains:\n", 0)},
        {"rrm-show-session", clish_result("  Session id: 1, address: 127.0.0.1\n", 0)},
        {"rrm-show-api-cli-port",
         clish_result("api_cli port: " + std::to_string(server.port()) + "\n", 0)},
        {"rrm-api-cli-port", clish_result("Invalid value '' for api_cli port\n", -1)},
    };
    std::vector<ClishCommand> commands;
    std::string expected;
    for (const Symbol& symbol : kSymbols) {
        // The "action:notext:" prefix makes the host call the symbol as a command's own action
        // with no output place. The "ignored" script is not passed on, as the failures without
        // requests show.
        commands.push_back({std::string("action:notext:") + symbol.name, "ignored"});
        const auto found = printed.find(symbol.name);
        // Each symbol adds its expected output in kSymbols order, which is the order the commands
        // run in.
        expected += found != printed.end() ? found->second : clish_result("", -1);
    }
    const ClishRun run = run_against(server, commands);
    EXPECT_EQ(expected, run.out);
    EXPECT_EQ("", run.err);
    // This exact list also proves that no setter, add or remove reached the server without its
    // script.
    EXPECT_EQ((std::vector<std::string>{
                  R"({"cfg":{"operation":"get","level":"domain"}})",
                  R"({"rrm":{}})",
                  R"({"rrm":{}})",
                  R"({"rrm":{}})",
                  R"({"rrm":{"sessions":1}})",
              }),
              server.requests());
}

// A completion is only useful when its result has somewhere to go. Bound as a command's own action
// it fails without asking, whether or not a script is given.
TEST(PluginHostCalls, CompletionGivesItsTextOnlyWhereThereIsAPlaceForIt)
{
    FakeApiServer server;
    // This answers the first completion call that has a text place. The second such call gets the
    // "lab" reply, so each "out:" line can be matched to its call.
    server.reply(R"({"version":"2.1","domains":[{"name":"site-1","config":"common","time_zone":""}]})");
    server.reply(R"({"version":"2.1","domains":[{"name":"lab","config":"common","time_zone":""}]})");
    const ClishRun run = run_against(server, {{"action:completion-domain-cfgs", ""},
                                              // As a dynamic VAR's action, with and without text.
                                              {"completion-domain-cfgs", ""},
                                              {"notext:completion-domain-cfgs", ""},
                                              {"action:completion-domain-cfgs", "site-1"}});
    // An "out:" line shows the text the completion hands back, printed after its result line. Each
    // name is followed by one blank, so one domain gives "site-1 ".
    EXPECT_EQ(clish_result("", -1) + clish_result("", 0) + "out: \"site-1 \"\n" +
                  clish_result("", 0) + "out: \"lab \"\n" + clish_result("", -1),
              run.out);
    EXPECT_EQ("", run.err);
    // Only the two calls made as a dynamic VAR's action reach the server. The two action-bound
    // calls send nothing.
    EXPECT_EQ(2u, server.requests().size());
}

TEST(PluginHostCalls, CheckModeRunsOnlyTheCommandsThatLeaveTheServerAsItIs)
{
    // In check mode the commands that would change the server are skipped
    // (and count as succeeded, as in klish); the others ask as usual and get
    // the server's {"status":"error"}, which only "rrm-show-cfg" prints.
    auto permanent = [](const std::string& name) {
        for (const Symbol& symbol : kSymbols)
            if (name == symbol.name)
                return symbol.permanent;
        ADD_FAILURE() << "no symbol " << name;
        return false;
    };
    // The domain limit is added here because kAskingCommands leaves it out. It never reaches the
    // server in any mode, since the server has no domain limit.
    std::vector<ClishCommand> commands = kAskingCommands;
    commands.push_back({"rrm-cfg-domain-limit", "global\n3"});
    // The port setter is permanent, so it runs even in check mode. The port display that follows
    // then shows 8082 instead of the FakeApiServer's port.
    commands.push_back({"rrm-api-cli-port", "8082"});
    commands.push_back({"rrm-show-api-cli-port", ""});
    std::string expected;
    size_t reads = 0;
    for (const ClishCommand& c : commands) {
        if (c.first == "rrm-api-cli-port")
            expected += clish_result("", 0);
        else if (c.first == "rrm-show-api-cli-port")
            expected += clish_result("api_cli port: 8082\n", 0);
        else if (!permanent(c.first))
            expected += clish_result("", 0);
        else if (c.first == "rrm-show-cfg")
            expected += clish_result("{\n  \"status\":\"error\"\n}\n", 0);
        else
            expected += clish_result("", -1);
        // Counts the permanent commands that ask the server. The two port commands are permanent
        // but work locally, so the "port" substring test leaves them out. The 10 readers of
        // kAskingCommands give 10.
        reads += permanent(c.first) && c.first.find("port") == std::string::npos ? 1 : 0;
    }
    FakeApiServer server;
    const ClishRun run = run_against(server, commands, "", {"-d"});
    EXPECT_EQ(expected, run.out);
    EXPECT_EQ("", run.err);
    const std::vector<std::string> requests = server.requests();
    EXPECT_EQ(10u, reads);
    EXPECT_EQ(reads, requests.size());
    // Every request has to be an "rrm" query or a cfg "get". A set, add or remove appearing here
    // would mean a changing command ran in check mode.
    for (const std::string& request : requests)
        EXPECT_TRUE(request.rfind(R"({"rrm":)", 0) == 0 ||
                    request.find(R"("operation":"get")") != std::string::npos)
            << request;
}

// ---- port ----

TEST(PluginPort, PortIsSetOnlyToATcpPortAndShown)
{
    // Each bad value is refused with the error line and leaves 9000.
    std::vector<ClishCommand> commands{{"rrm-show-api-cli-port", ""},
                                       {"rrm-api-cli-port", "9000"},
                                       {"rrm-show-api-cli-port", ""}};
    // This runs without a server. The first display shows the plug-in's starting port, 8082,
    // before any set.
    std::string expected = clish_result("api_cli port: 8082\n", 0) + clish_result("", 0) +
                           clish_result("api_cli port: 9000\n", 0);
    // Rejected values: 0 and 65536 fall outside 1..65535, and 70000 and -1 are further out. "abc",
    // "", "90x" and "9000 1" are not one whole number. Unlike the setters, the port command does
    // not take just the first word.
    for (const char* bad : {"0", "65536", "70000", "-1", "abc", "", "90x", "9000 1"}) {
        commands.push_back({"rrm-api-cli-port", bad});
        commands.push_back({"rrm-show-api-cli-port", ""});
        expected += clish_result(std::string("Invalid value '") + bad + "' for api_cli port\n", -1);
        expected += clish_result("api_cli port: 9000\n", 0);
    }
    // The ends of the range, and a value as a script line with its newline.
    for (const char* good : {"1", "65535", "8099\n"}) {
        commands.push_back({"rrm-api-cli-port", good});
        commands.push_back({"rrm-show-api-cli-port", ""});
        expected += clish_result("", 0);
        // std::atoi stops at the newline, so "8099\n" gives the expected 8099 in the display line.
        expected += clish_result("api_cli port: " + std::to_string(std::atoi(good)) + "\n", 0);
    }
    const ClishRun run = run_clish(commands);
    EXPECT_EQ(expected, run.out);
    EXPECT_EQ("", run.err);
}

TEST(PluginPort, CommandsGoToThePortSet)
{
    // Two servers with no replies queued. Every show-all fails, so only the connection counts show
    // where the requests went.
    FakeApiServer first, second;
    const ClishRun run = run_clish({{"rrm-api-cli-port", std::to_string(first.port())},
                                    {"rrm-show-all", ""},
                                    {"rrm-api-cli-port", std::to_string(second.port())},
                                    {"rrm-show-all", ""},
                                    {"rrm-show-all", ""}});
    // Each port set gives an empty result 0, and each show-all gives -1 because the servers answer
    // nothing usable.
    EXPECT_EQ(repeat(clish_result("", 0) + clish_result("", -1), 2) + clish_result("", -1),
              run.out);
    // One show-all ran while the first port was set and two after the switch. Each command
    // connects anew to whichever port is set when it runs.
    EXPECT_EQ(1, first.connections());
    EXPECT_EQ(2, second.connections());
}

// ---- setters ----

TEST(PluginSetters, EverySetterSendsItsKeyWhereTheServerAppliesIt)
{
    // Server-section keys go to level "global", domain settings to the
    // pattern "common" (the common settings).
    const struct {
        // The klish symbol of the setter command.
        const char* symbol;
        // The configuration key the plug-in sends, and names in its messages.
        const char* key;
        // True for server-section keys, which the server applies only at level "global". False for
        // domain settings, sent to the pattern "common".
        bool server_key;
        // The value exactly as typed in the script, which is also how it appears in the JSON
        // request.
        const char* value;
    } setters[] = {
        {"rrm-cfg-enable", "enabled", true, "1"},
        {"rrm-cfg-listen-port", "listen_port", true, "8099"},
        {"rrm-cfg-cli-api-port", "cli_api_port", true, "8083"},
        {"rrm-cfg-https", "use_https", true, "0"},
        {"rrm-cfg-tavik-rrm-scan", "use_tavik_rrm_scan", false, "1"},
        {"rrm-cfg-tavik-hd-mode", "use_hd_mode", false, "0"},
        {"rrm-cfg-away-timeout", "away_timeout", false, "300"},
        {"rrm-cfg-tpc", "use_tpc", false, "1"},
        {"rrm-cfg-ap-rssi-threshold-2g", "ap_rssi_threshold_2g", false, "-70"},
        {"rrm-cfg-ap-rssi-threshold-5g", "ap_rssi_threshold_5g", false, "-72"},
        {"rrm-cfg-ap-rssi-threshold-6g", "ap_rssi_threshold_6g", false, "-74"},
        {"rrm-cfg-hysteresis-2g", "hysteresis_2g", false, "2"},
        {"rrm-cfg-hysteresis-5g", "hysteresis_5g", false, "3"},
        {"rrm-cfg-hysteresis-6g", "hysteresis_6g", false, "4"},
        {"rrm-cfg-dca", "use_dca", false, "0"},
        {"rrm-cfg-balance", "use_balance", false, "1"},
        {"rrm-cfg-blacklist-threshold-high", "blacklist_thr_high", false, "-60"},
        {"rrm-cfg-blacklist-threshold-low", "blacklist_thr_low", false, "-80"},
        {"rrm-cfg-load-balance-sta-high", "load_balance_sta_high", false, "30"},
        {"rrm-cfg-load-balance-sta-low", "load_balance_sta_low", false, "6"},
        {"rrm-cfg-use-all-ap-balance", "use_all_ap_balance", false, "1"},
    };
    FakeApiServer server;
    std::vector<ClishCommand> commands;
    std::vector<std::string> requests;
    std::string expected;
    for (const auto& s : setters) {
        // The level word is both the script's first line and the selector of the request form.
        // "global" gives level "global", and "common" gives level "pattern" with pattern "common".
        const std::string level = s.server_key ? "global" : "common";
        commands.push_back({s.symbol, level + "\n" + s.value});
        // Requests are compared as text, so member order matters: "config" first, then
        // "operation", then the level members. The value is written unquoted, as a JSON number.
        const std::string config = std::string(R"({"cfg":{"config":{")") + s.key + "\":" + s.value;
        if (s.server_key) {
            requests.push_back(config + R"(},"operation":"set","level":"global"}})");
            // The reply echoes the set with an empty invalid_parameters array, which the plug-in
            // reports as success.
            server.reply(
                R"({"version":"2.1","invalid_parameters":[],"operation":"set","level":"global"})");
        } else {
            requests.push_back(config +
                               R"(},"operation":"set","level":"pattern","pattern":"common"}})");
            server.reply(R"({"version":"2.1","invalid_parameters":[],"operation":"set",)"
                         R"("level":"pattern","pattern":"common"})");
        }
        // The success line names the configuration key, not the klish symbol. For example,
        // "rrm-cfg-tpc" prints "'use_tpc' was successfully changed.".
        expected += clish_result(std::string("'") + s.key + "' was successfully changed.\n", 0);
    }
    const ClishRun run = run_against(server, commands);
    EXPECT_EQ(expected, run.out);
    EXPECT_EQ("", run.err);
    // One request per setter, 21 in all, in the same order as the commands.
    EXPECT_EQ(requests, server.requests());
}

TEST(PluginSetters, OutcomeFollowsTheServersAnswer)
{
    // A successful set at the common pattern: operation "set", level "pattern" and an empty
    // invalid_parameters array.
    const std::string kSetCommon =
        R"({"version":"2.1","invalid_parameters":[],"operation":"set","level":"pattern","pattern":"common"})";
    // In these cases, success needs an empty invalid_parameters array and operation "set" in the
    // answer. A missing or non-array list, another operation, or "status":"failure" all give -1. A
    // failure's "error" text is appended to the message.
    const struct {
        const char* name;
        const char* symbol;
        const char* script;
        std::string reply;
        const char* request;
        const char* printed;
        int result;
    } cases[] = {
        {"a domain's setting: the server needs the domain's pattern and refuses",
         "rrm-cfg-tpc", "site-1\n5", R"({"status":"error"})",
         R"({"cfg":{"config":{"use_tpc":5},"operation":"set","level":"domain","domain":"site-1"}})",
         "Error while setting use_tpc = 5(site-1)\n", -1},
        {"value out of the server's range", "rrm-cfg-away-timeout", "common\n5",
         R"({"version":"2.1","invalid_parameters":[{"away_timeout":5}],"operation":"set","level":"pattern","pattern":"common"})",
         R"({"cfg":{"config":{"away_timeout":5},"operation":"set","level":"pattern","pattern":"common"}})",
         "Invalid value '5' for away_timeout\n", -1},
        {"a leading zero is still decimal", "rrm-cfg-away-timeout", "common\n0300", kSetCommon,
         R"({"cfg":{"config":{"away_timeout":300},"operation":"set","level":"pattern","pattern":"common"}})",
         "'away_timeout' was successfully changed.\n", 0},
        {"a plus sign", "rrm-cfg-hysteresis-2g", "common\n+3", kSetCommon,
         R"({"cfg":{"config":{"hysteresis_2g":3},"operation":"set","level":"pattern","pattern":"common"}})",
         "'hysteresis_2g' was successfully changed.\n", 0},
        {"only the first word of the value line counts", "rrm-cfg-blacklist-threshold-low",
         "common\n-80 dBm\nmore", kSetCommon,
         R"({"cfg":{"config":{"blacklist_thr_low":-80},"operation":"set","level":"pattern","pattern":"common"}})",
         "'blacklist_thr_low' was successfully changed.\n", 0},
        {"a value beyond 32 bits is sent as typed, for the server to judge",
         "rrm-cfg-away-timeout", "common\n4294967306",
         R"({"version":"2.1","invalid_parameters":[{"away_timeout":4294967306}],"operation":"set","level":"pattern","pattern":"common"})",
         R"({"cfg":{"config":{"away_timeout":4294967306},"operation":"set","level":"pattern","pattern":"common"}})",
         "Invalid value '4294967306' for away_timeout\n", -1},
        {"the largest 64-bit integer is still a number", "rrm-cfg-away-timeout",
         "common\n9223372036854775807",
         R"({"version":"2.1","invalid_parameters":[{"away_timeout":9223372036854775807}],"operation":"set","level":"pattern","pattern":"common"})",
         R"({"cfg":{"config":{"away_timeout":9223372036854775807},"operation":"set","level":"pattern","pattern":"common"}})",
         "Invalid value '9223372036854775807' for away_timeout\n", -1},
        {"an answer without invalid_parameters", "rrm-cfg-enable", "global\n1",
         R"({"version":"2.1"})",
         R"({"cfg":{"config":{"enabled":1},"operation":"set","level":"global"}})",
         "Error while setting enabled = 1(global)\n", -1},
        {"invalid_parameters that is no array", "rrm-cfg-enable", "global\n1",
         R"({"version":"2.1","invalid_parameters":{},"operation":"set","level":"global"})",
         R"({"cfg":{"config":{"enabled":1},"operation":"set","level":"global"}})",
         "Error while setting enabled = 1(global)\n", -1},
        // Applied, but the server could not save it and undid it.
        {"a change the server could not save", "rrm-cfg-tpc", "common\n0",
         R"({"version":"2.1","invalid_parameters":[],"operation":"set","level":"pattern","pattern":"common","status":"failure","error":"configuration could not be saved"})",
         R"({"cfg":{"config":{"use_tpc":0},"operation":"set","level":"pattern","pattern":"common"}})",
         "Error while setting use_tpc = 0(common): configuration could not be saved\n", -1},
        {"an answer that is not the set's", "rrm-cfg-enable", "global\n0",
         R"({"version":"2.1","invalid_parameters":[],"operation":"add"})",
         R"({"cfg":{"config":{"enabled":0},"operation":"set","level":"global"}})",
         "Error while setting enabled = 0(global)\n", -1},
    };
    // A fresh server for each case, so its request list holds only that case's single request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApiServer server;
        server.reply(c.reply);
        const ClishRun run = run_against(server, {{c.symbol, c.script}});
        // Each case is one command, so the output is a single result line with the expected text
        // and code.
        EXPECT_EQ(clish_result(c.printed, c.result), run.out);
        EXPECT_EQ("", run.err);
        EXPECT_EQ(std::vector<std::string>{c.request}, server.requests());
    }
}

TEST(PluginSetters, WhatTheServerWouldNotApplyIsRefusedWithoutSending)
{
    // Cases the plug-in refuses before connecting. The printed line names the key, the value and
    // the level word in parentheses, for example "use_tpc = 1(global)".
    const struct {
        const char* symbol;
        const char* script;
        const char* printed;
    } cases[] = {
        // A domain setting at the server section would be ignored by it.
        {"rrm-cfg-tpc", "global\n1", "Error while setting use_tpc = 1(global)\n"},
        {"rrm-cfg-away-timeout", "global\n300", "Error while setting away_timeout = 300(global)\n"},
        // A server key anywhere else would be ignored too.
        {"rrm-cfg-enable", "common\n1", "Error while setting enabled = 1(common)\n"},
        {"rrm-cfg-listen-port", "site-1\n8099", "Error while setting listen_port = 8099(site-1)\n"},
        // The server has no domain limit at all.
        {"rrm-cfg-domain-limit", "global\n10", "Error while setting domain_limit = 10(global)\n"},
        {"rrm-cfg-domain-limit", "common\n10", "Error while setting domain_limit = 10(common)\n"},
        {"rrm-cfg-domain-limit", "site-1\n10", "Error while setting domain_limit = 10(site-1)\n"},
        // Without a value line the setters fail silently.
        {"rrm-cfg-tpc", "global", ""},
        {"rrm-cfg-tpc", "common\n", ""},
        {"rrm-cfg-enable", "", ""},
        {"rrm-cfg-enable", "\n\n", ""},
    };
    // No replies are queued. Any request that slipped through would show in the connection count
    // below.
    FakeApiServer server;
    std::vector<ClishCommand> commands;
    std::string expected;
    for (const auto& c : cases) {
        commands.push_back({c.symbol, c.script});
        // A script with no value line fails with -1 and prints nothing, so those cases expect the
        // empty text.
        expected += clish_result(c.printed, -1);
    }
    const ClishRun run = run_against(server, commands);
    EXPECT_EQ(expected, run.out);
    EXPECT_EQ("", run.err);
    // Zero connections shows that every refusal happens before the plug-in even connects, not
    // after an answer.
    EXPECT_EQ(0, server.connections());
}

TEST(PluginSetters, AValueThatIsNoWholeDecimalNumberIsRefusedWithoutSending)
{
    // Read as 0 (or as its leading digits) these would switch things off or
    // set another value than the one meant.
    const struct {
        // Each case has one setter with a value that strtol would read as something other than
        // what was typed.
        const char* symbol;
        const char* script;
        // Refusal text quotes the value as typed, including a tab or a sign. For example, "-70dBm"
        // gives "Invalid value '-70dBm' for ap_rssi_threshold_2g".
        const char* printed;
    } cases[] = {
        {"rrm-cfg-enable", "global\noff", "Invalid value 'off' for enabled\n"},
        {"rrm-cfg-enable", "global\non", "Invalid value 'on' for enabled\n"},
        {"rrm-cfg-tpc", "common\nfalse", "Invalid value 'false' for use_tpc\n"},
        // The letter O for a zero, a unit glued to the number.
        {"rrm-cfg-https", "global\n1O", "Invalid value '1O' for use_https\n"},
        {"rrm-cfg-ap-rssi-threshold-2g", "common\n-70dBm",
         "Invalid value '-70dBm' for ap_rssi_threshold_2g\n"},
        {"rrm-cfg-away-timeout", "common\n1.5", "Invalid value '1.5' for away_timeout\n"},
        {"rrm-cfg-away-timeout", "common\n1e3", "Invalid value '1e3' for away_timeout\n"},
        // Not decimal: strtol base 10 would stop at the x and send 0.
        {"rrm-cfg-listen-port", "global\n0x1f90", "Invalid value '0x1f90' for listen_port\n"},
        {"rrm-cfg-hysteresis-5g", "common\n-", "Invalid value '-' for hysteresis_5g\n"},
        {"rrm-cfg-hysteresis-5g", "common\n+", "Invalid value '+' for hysteresis_5g\n"},
        {"rrm-cfg-hysteresis-5g", "common\n--3", "Invalid value '--3' for hysteresis_5g\n"},
        // A tab is no word separator of the script: it stays in the value.
        {"rrm-cfg-dca", "common\n1\t", "Invalid value '1\t' for use_dca\n"},
        // Beyond a 64-bit integer: strtol would send the largest one.
        {"rrm-cfg-away-timeout", "common\n99999999999999999999",
         "Invalid value '99999999999999999999' for away_timeout\n"},
        {"rrm-cfg-ap-rssi-threshold-5g", "common\n-99999999999999999999",
         "Invalid value '-99999999999999999999' for ap_rssi_threshold_5g\n"},
        // Also where the server would not apply the key.
        {"rrm-cfg-domain-limit", "site-1\nten", "Invalid value 'ten' for domain_limit\n"},
    };
    FakeApiServer server;
    std::vector<ClishCommand> commands;
    std::string expected;
    for (const auto& c : cases) {
        commands.push_back({c.symbol, c.script});
        expected += clish_result(c.printed, -1);
    }
    // The cases run in one shell run. A refusal does not stop the commands after it, so all 15
    // result lines are expected in order.
    const ClishRun run = run_against(server, commands);
    EXPECT_EQ(expected, run.out);
    EXPECT_EQ("", run.err);
    // The value check comes before the level check and the connect. Even the domain-limit case,
    // which would be refused anyway, reports the bad value first.
    EXPECT_EQ(0, server.connections());
}

// ---- configuration ----

TEST(PluginConfig, ShowCfgAsksForTheLevelAndPrintsAnyReplyPretty)
{
    FakeApiServer server;
    // The replies are taken in order, one per show: global, common, site-1, then an error answer
    // for the second global.
    server.reply(R"({"version":"2.1","enabled":1,"api_port":8089,"reports_path":"/var/lib/reports"})");
    server.reply(R"({"version":"2.1","use_tpc":1,"optimization_time":"00:00"})");
    server.reply(
        R"({"version":"2.1","domains":[{"name":"site-1","config":"common","time_zone":"+03:00"}]})");
    // Even a bare error object is printed with result 0. The show prints whatever object comes
    // back and does not judge it.
    server.reply(R"({"status":"error"})");
    // "common" and "site-1" are passed as level words. The request list below shows how each word
    // maps to a level.
    const ClishRun run = run_against(server, {{"rrm-show-cfg", "global"},
                                              {"rrm-show-cfg", "common"},
                                              {"rrm-show-cfg", "site-1"},
                                              {"rrm-show-cfg", "global"}});
    // json-c's pretty form: two blanks a level, none after the colon, "/" escaped.
    EXPECT_EQ(clish_result("{\n"
                           "  \"version\":\"2.1\",\n"
                           "  \"enabled\":1,\n"
                           "  \"api_port\":8089,\n"
                           "  \"reports_path\":\"\\/var\\/lib\\/reports\"\n"
                           "}\n",
                           0) +
                  clish_result("{\n"
                               "  \"version\":\"2.1\",\n"
                               "  \"use_tpc\":1,\n"
                               "  \"optimization_time\":\"00:00\"\n"
                               "}\n",
                               0) +
                  clish_result("{\n"
                               "  \"version\":\"2.1\",\n"
                               "  \"domains\":[\n"
                               "    {\n"
                               "      \"name\":\"site-1\",\n"
                               "      \"config\":\"common\",\n"
                               "      \"time_zone\":\"+03:00\"\n"
                               "    }\n"
                               "  ]\n"
                               "}\n",
                               0) +
                  clish_result("{\n  \"status\":\"error\"\n}\n", 0),
              run.out);
    EXPECT_EQ("", run.err);
    // The common settings are the pattern "common" to the server.
    EXPECT_EQ((std::vector<std::string>{
                  R"({"cfg":{"operation":"get","level":"global"}})",
                  R"({"cfg":{"operation":"get","level":"pattern","pattern":"common"}})",
                  R"({"cfg":{"operation":"get","level":"domain","domain":"site-1"}})",
                  R"({"cfg":{"operation":"get","level":"global"}})",
              }),
              server.requests());
}

TEST(PluginConfig, DomainListAndCompletionNameEveryConfiguredDomain)
{
    // Two domains with different patterns and time zones. Only their names appear in the list and
    // in the completion.
    const std::string two =
        R"({"version":"2.1","domains":[{"name":"site-1","config":"common","time_zone":""},)"
        R"({"name":"lab","config":"floor-2","time_zone":"+03:00"}]})";
    // An empty list prints just the header and still returns 0. The completion gives the empty
    // text.
    const std::string none = R"({"version":"2.1","domains":[]})";
    // 30 names of 17 characters: 30 x 18 = 540 characters with their blanks,
    // more than twice the first buffer's 256 bytes.
    std::string many = R"({"version":"2.1","domains":[)";
    std::string many_names;
    for (int i = 0; i < 30; ++i) {
        // Each name is "building-", two digits (10 to 39) and "-floor": 9 + 2 + 6 = 17 characters.
        const std::string name = "building-" + std::to_string(10 + i) + "-floor";
        many += std::string(i ? "," : "") + R"({"name":")" + name + R"(","config":"common","time_zone":""})";
        many_names += name + " ";
    }
    many += "]}";
    // 30 names times 18 characters (17 plus the blank) is 540, the size the completion's text has
    // to reach in full.
    ASSERT_EQ(540u, many_names.size());

    FakeApiServer server;
    // Three list runs and then four completion runs take these replies in order. Each ends with an
    // error answer, so both commands show their -1 case.
    for (const std::string& reply :
         {two, none, std::string(R"({"status":"error"})"), two, none, many,
          std::string(R"({"status":"error"})")})
        server.reply(reply);
    const ClishRun run = run_against(server, {{"rrm-show-cfg-domain-list", ""},
                                              {"rrm-show-cfg-domain-list", ""},
                                              {"rrm-show-cfg-domain-list", ""},
                                              {"completion-domain-cfgs", ""},
                                              {"completion-domain-cfgs", ""},
                                              {"completion-domain-cfgs", ""},
                                              {"completion-domain-cfgs", ""}});
    // The list prints one quoted name per line under its header. The completion gives one "out:"
    // line of blank-separated names, and the 540-character text arrives whole.
    EXPECT_EQ(clish_result("Domain configurations:\n  \"site-1\"\n  \"lab\"\n", 0) +
                  clish_result("Domain configurations:\n", 0) + clish_result("", -1) +
                  clish_result("", 0) + "out: \"site-1 lab \"\n" + clish_result("", 0) +
                  "out: \"\"\n" + clish_result("", 0) + "out: \"" + many_names + "\"\n" +
                  clish_result("", -1),
              run.out);
    EXPECT_EQ("", run.err);
    // Both commands ask with the same domain-level get, seven times in all.
    EXPECT_EQ(std::vector<std::string>(7, R"({"cfg":{"operation":"get","level":"domain"}})"),
              server.requests());
}

TEST(PluginConfig, DomainAddSendsLevelAndPatternAndReportsTheStatus)
{
    // Case fields: a one-line script "site-1" adds the domain with pattern "common", and a second
    // script line picks the pattern. "SUCCESS" in capitals still counts as success.
    const struct {
        const char* name;
        const char* script;
        const char* reply;
        const char* request;
        const char* printed;
        int result;
    } cases[] = {
        {"added with the common settings", "site-1",
         R"({"version":"2.1","invalid_parameters":[],"operation":"add","domain":"site-1","add_status":"Success"})",
         R"({"cfg":{"config":{"pattern":"common"},"operation":"add","level":"domain","domain":"site-1"}})",
         "'site-1' config was successfully added.\n", 0},
        {"added with a pattern, status in capitals", "lab\nfloor-2",
         R"({"version":"2.1","invalid_parameters":[],"operation":"add","domain":"lab","add_status":"SUCCESS"})",
         R"({"cfg":{"config":{"pattern":"floor-2"},"operation":"add","level":"domain","domain":"lab"}})",
         "'lab' config was successfully added.\n", 0},
        {"refused by the server", "site-1",
         R"({"version":"2.1","invalid_parameters":[{"pattern":"common"}],"operation":"add","domain":"site-1","add_status":"Domain exists or chosen pattern not exists."})",
         R"({"cfg":{"config":{"pattern":"common"},"operation":"add","level":"domain","domain":"site-1"}})",
         "Error while adding new domain config site-1. Domain exists or chosen pattern not exists.\n",
         -1},
        {"no status at all", "site-2", R"({"status":"error"})",
         R"({"cfg":{"config":{"pattern":"common"},"operation":"add","level":"domain","domain":"site-2"}})",
         "Error while adding new domain config site-2. \n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApiServer server;
        server.reply(c.reply);
        // The add sends the pattern inside "config" and the domain at level "domain", in one
        // request per case.
        const ClishRun run = run_against(server, {{"rrm-cfg-domain-add", c.script}});
        // A refusal prints the server's add_status after the domain name. With no add_status, the
        // text after ". " is empty.
        EXPECT_EQ(clish_result(c.printed, c.result), run.out);
        EXPECT_EQ(std::vector<std::string>{c.request}, server.requests());
    }
}

TEST(PluginConfig, DomainRemoveSucceedsOnlyOnAStatusOfZero)
{
    // Only remove_status 0 succeeds. Although get_int reads null as 0, a null remove_status fails
    // here, and so does a missing one.
    const struct {
        const char* reply;
        const char* printed;
        int result;
    } cases[] = {
        {R"({"version":"2.1","operation":"remove","domain":"site-1","remove_status":0})",
         "'site-1' config was successfully removed.\n", 0},
        {R"({"version":"2.1","operation":"remove","domain":"site-1","remove_status":1})",
         "Error while removing domain config site-1.\n", -1},
        // Removed, but the server could not save it and undid it.
        {R"({"version":"2.1","operation":"remove","domain":"site-1","remove_status":2})",
         "Error while removing domain config site-1: the configuration could not be saved.\n",
         -1},
        // The server's answer to a request it could not handle removed nothing.
        {R"({"status":"error"})", "Error while removing domain config site-1.\n", -1},
        {R"({"version":"2.1","operation":"remove","domain":"site-1","remove_status":null})",
         "Error while removing domain config site-1.\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeApiServer server;
        server.reply(c.reply);
        // The remove sends no "config" member, only operation "remove", level "domain" and the
        // domain name.
        const ClishRun run = run_against(server, {{"rrm-cfg-domain-remove", "site-1"}});
        EXPECT_EQ(clish_result(c.printed, c.result), run.out);
        EXPECT_EQ(std::vector<std::string>{
                      R"({"cfg":{"operation":"remove","level":"domain","domain":"site-1"}})"},
                  server.requests());
    }
}

// ---- domains and sessions ----

TEST(PluginDomains, DomainListsPrintOneLinePerDomain)
{
    // "default" has only a name. Its counts print as 0, and a missing common-config counts as not
    // common, so it falls under "Configured domains".
    const std::string three =
        "{" + kRrmHeader +
        R"(,"domains":[{"name":"site-1","ap-count":3,"unanswered-ap-count":1,"deleted-ap-count":2,"common-config":0},)"
        R"({"name":"lab","ap-count":4,"unanswered-ap-count":0,"deleted-ap-count":0,"common-config":1},)"
        R"({"name":"default"}]})";
    const std::string none = "{" + kRrmHeader + R"(,"domains":[]})";
    // A reply without a "domains" member makes all three commands fail with -1 and print nothing.
    const std::string error = "{" + kRrmHeader + "}";
    FakeApiServer server;
    // Nine replies for nine commands, three of each reply form.
    for (const std::string& reply : {three, three, three, none, none, none, error, error, error})
        server.reply(reply);
    const ClishRun run = run_against(server, {{"rrm-show-all", ""},
                                              {"rrm-show-reg", ""},
                                              {"rrm-show-unreg", ""},
                                              {"rrm-show-all", ""},
                                              {"rrm-show-reg", ""},
                                              {"rrm-show-unreg", ""},
                                              {"rrm-show-all", ""},
                                              {"rrm-show-reg", ""},
                                              {"rrm-show-unreg", ""}});
    const std::string site = "  Domain: site-1 (3 active APs, 1 unanswered APs, 2 deleted APs)\n";
    const std::string lab = "  Domain: lab (4 active APs, 0 unanswered APs, 0 deleted APs)\n";
    // A worker that is no domain worker has only a name.
    const std::string other = "  Domain: default (0 active APs, 0 unanswered APs, 0 deleted APs)\n";
    // show-all lists every domain without a header. show-reg lists the domains whose common-config
    // is not 1, under its header, and show-unreg lists those whose common-config is 1. An empty
    // array still prints the headers.
    EXPECT_EQ(clish_result(site + lab + other, 0) +
                  clish_result("Configured domains:\n" + site + other, 0) +
                  clish_result("Domains with common config:\n" + lab, 0) + clish_result("", 0) +
                  clish_result("Configured domains:\n", 0) +
                  clish_result("Domains with common config:\n", 0) +
                  repeat(clish_result("", -1), 3),
              run.out);
    // All three commands send the same bare "rrm" query and differ only in how they filter the
    // answer.
    EXPECT_EQ(std::vector<std::string>(9, R"({"rrm":{}})"), server.requests());
}

TEST(PluginDomains, SessionsPrintIdAndPeer)
{
    FakeApiServer server;
    // Each session prints as one line with its id and peer. An empty array prints nothing and
    // returns 0.
    server.reply("{" + kRrmHeader +
                 R"(,"websock-sessions":[{"id":3,"peer":"127.0.0.1"},{"id":14,"peer":"10.0.0.7"}]})");
    server.reply("{" + kRrmHeader + R"(,"websock-sessions":[]})");
    // Without "websock-sessions" the command fails with -1 and prints nothing.
    server.reply("{" + kRrmHeader + "}");
    const ClishRun run = run_against(
        server, {{"rrm-show-session", ""}, {"rrm-show-session", ""}, {"rrm-show-session", ""}});
    EXPECT_EQ(clish_result("  Session id: 3, address: 127.0.0.1\n"
                           "  Session id: 14, address: 10.0.0.7\n",
                           0) +
                  clish_result("", 0) + clish_result("", -1),
              run.out);
    // The sessions query asks with "sessions":1 inside the "rrm" object.
    EXPECT_EQ(std::vector<std::string>(3, R"({"rrm":{"sessions":1}})"), server.requests());
}

// A domain status with every metric different, so that a value printed on
// another metric's line shows.
const std::string kDomainStatus =
    "{" + kRrmHeader +
    R"(,"details":{"name":"site-1","metrics":{"rrm-response-expected":101,"rrm-response-count":2,)"
    R"("rrm-mode-response-expected":303,"rrm-mode-response-count":4,)"
    R"("rrm-config-changed-expected":505,"rrm-config-changed-count":6,)"
    R"("timer-request-modes-expected":707,"timer-request-modes-count":8,)"
    R"("timer-request-scan-expected":909,"timer-request-scan-count":10,)"
    R"("timer-optimize-expected":1111,"timer-optimize-count":12},)"
    R"("ap-count":2,"unanswered-ap-count":1,"deleted-ap-count":0,"queue-size":0,"rrm-status":0,"fbt-status":0,)"
    R"("aps":[{"board":"wl-7","mac":"00:11:22:33:44:00","serial":"S1","hw":"1.0","radios":[]},)"
    R"({"board":"wl-9","mac":"00:11:22:33:55:00","serial":"S2","hw":"1.0","radios":[]}],)"
    R"("unanswered-aps":[{"board":"wl-7","mac":"00:11:22:33:66:00","serial":"S3","hw":"1.0","radios":[]}],)"
    R"("deleted-aps":[]}})";

// Each list header names the list and a count, followed by a trailing blank. Each AP line gives
// the MAC, then the board, after a tab.
const std::string kDomainLists = "Active APs (2 APs): \n"
                                 "\tAP: 00:11:22:33:44:00, wl-7\n"
                                 "\tAP: 00:11:22:33:55:00, wl-9\n"
                                 "Unanswered APs (1 APs): \n"
                                 "\tAP: 00:11:22:33:66:00, wl-7\n"
                                 "Deleted APs (0 APs): \n";

// rrm-show-domain prints the three counts, the lists and the metrics. rrm-show-list-ap prints only
// the lists from the same kind of reply.
TEST(PluginDomains, DomainStatusPrintsCountsListsAndMetrics)
{
    // Without metrics, and with a list that is no array: both left out.
    const std::string sparse =
        "{" + kRrmHeader +
        R"(,"details":{"name":"lab","ap-count":0,"unanswered-ap-count":0,"deleted-ap-count":1,)"
        R"("aps":[],"unanswered-aps":null,"deleted-aps":[{"board":"wl-2","mac":"00:11:22:33:77:00"}]}})";
    // An "error" member in place of "details" makes both commands fail with -1 and print nothing.
    const std::string unknown = "{" + kRrmHeader + R"(,"error":"domain not found"})";
    FakeApiServer server;
    for (const std::string& reply : {kDomainStatus, sparse, unknown, kDomainStatus, unknown})
        server.reply(reply);
    const ClishRun run = run_against(server, {{"rrm-show-domain", "site-1"},
                                              {"rrm-show-domain", "lab"},
                                              {"rrm-show-domain", "nowhere"},
                                              {"rrm-show-list-ap", "site-1"},
                                              {"rrm-show-list-ap", "nowhere"}});
    // Each "-expected" metric prints with " us" appended, and each "-count" metric prints bare.
    // The distinct values show that every line carries its own metric.
    EXPECT_EQ(clish_result("Domain site-1:\n"
                           "ap-count: 2\n"
                           "unanswered-ap-count: 1\n"
                           "deleted-ap-count: 0\n" +
                               kDomainLists +
                               "Metrics:\n"
                               "rrm-response-expected: 101 us\n"
                               "rrm-response-count: 2\n"
                               "rrm-mode-response-expected: 303 us\n"
                               "rrm-mode-response-count: 4\n"
                               "rrm-config-changed-expected: 505 us\n"
                               "rrm-config-changed-count: 6\n"
                               "timer-request-modes-expected: 707 us\n"
                               "timer-request-modes-count: 8\n"
                               "timer-request-scan-expected: 909 us\n"
                               "timer-request-scan-count: 10\n"
                               "timer-optimize-expected: 1111 us\n"
                               "timer-optimize-count: 12\n",
                           0) +
                  clish_result("Domain lab:\n"
                               "ap-count: 0\n"
                               "unanswered-ap-count: 0\n"
                               "deleted-ap-count: 1\n"
                               "Active APs (0 APs): \n"
                               "Deleted APs (1 APs): \n"
                               "\tAP: 00:11:22:33:77:00, wl-2\n",
                               0) +
                  clish_result("", -1) + clish_result(kDomainLists, 0) + clish_result("", -1),
              run.out);
    // Both commands send the same query form, "rrm" with the domain name.
    EXPECT_EQ((std::vector<std::string>{
                  R"({"rrm":{"domain":"site-1"}})",
                  R"({"rrm":{"domain":"lab"}})",
                  R"({"rrm":{"domain":"nowhere"}})",
                  R"({"rrm":{"domain":"site-1"}})",
                  R"({"rrm":{"domain":"nowhere"}})",
              }),
              server.requests());
}

// ---- one AP ----

// Radio 0 as the server writes it (VAPs, no "ssids"), in parts so that tests
// can leave one out; radio 1 with a plain "ssids" list, a channel list holding
// null and no clients.
const std::string kRadio0Head =
    R"({"id":0,"mac":"00:11:22:33:44:00","mac-offset":0,"radio-mac-count":16,"status":1,)"
    R"("power-changed":-3,"conflicted":1,"locked-tpc":0,"locked-dca":1,"locked-balancer":1,)"
    R"("locked-80211v":1,"channel":6,"band":2,"power":17,"max-power":20,"min-power":1,)"
    R"("bandwidth":20,"primary-channel":0)";
// The radio's channel list, printed on one line with a trailing blank.
const std::string kRadio0Channels = R"(,"available-channels":[1,6,11])";
// The VAP objects supply the SSIDs when there is no "ssids" list. Each SSID prints quoted and
// followed by a blank.
const std::string kRadio0Vaps =
    R"(,"vaps":[{"id":0,"ssid":"office","mac":"00:11:22:33:44:00"},{"id":1,"ssid":"guest","mac":"00:11:22:33:44:01"}])";
// Each station prints as MAC, signal and SSID separated by three blanks. "no-balance" is not
// printed.
const std::string kRadio0Clients =
    R"(,"assoc_clients":[{"mac":"AA:BB:CC:00:00:01","dbm-signal":-61,"ssid":"office","no-balance":0},)"
    R"({"mac":"AA:BB:CC:00:00:02","dbm-signal":-70,"ssid":"guest","no-balance":1}])";
// The whole radio 0. Tests that leave out a part build it from the head and the other parts
// instead.
const std::string kRadio0 = kRadio0Head + kRadio0Channels + kRadio0Vaps + kRadio0Clients + "}";
// Printing reads the null channel as 0 and the number 5 in "ssids" as the empty text. With an
// empty client list, no "Stations:" header is printed.
const std::string kRadio1 =
    R"({"id":1,"mac":"00:11:22:33:44:10","status":0,"power-changed":0,"conflicted":0,)"
    R"("locked-tpc":1,"locked-dca":0,"channel":36,"bandwidth":80,"power":20,"max-power":23,)"
    R"("available-channels":[36,null,44],"ssids":["lab",5],"assoc_clients":[]})";

// Only these fields of a radio are printed. Band, min-power, locked-balancer, mac-offset and the
// like are skipped.
const std::string kRadio0Lines = "\tRadio 0:\n"
                                 "\t\tMac: 00:11:22:33:44:00\n"
                                 "\t\tStatus: 1\n"
                                 "\t\tPower changed: -3\n"
                                 "\t\tConflicted: 1\n"
                                 "\t\tLockedTPC: 0\n"
                                 "\t\tLockedDCA: 1\n"
                                 "\t\tChannel: 6\n"
                                 "\t\tBandwidth: 20\n"
                                 "\t\tPower: 17\n"
                                 "\t\tMax power: 20\n";

// Builds a reply holding the AP under `list`. The list name picks the first printed line, for
// example "deleted-ap" gives "AP at deleted AP list".
std::string ap_reply(const std::string& list, const std::string& ap)
{
    return "{" + kRrmHeader + ",\"" + list + "\":" + ap + "}";
}

TEST(PluginShowAp, PrintsTheApAndEveryRadio)
{
    // "received" prints as the interfaces line, and the radio count comes from the interfaces
    // array. Here that array holds kRadio0 and kRadio1, so it prints "AP have 2 radios".
    const std::string full = ap_reply(
        "active-ap", R"({"mac":"00:11:22:33:44:00","active":1,"ap-mac-count":48,"use-wildcard-80211r":0,)"
                     R"("radios":{"received":1,"interfaces":[)" + kRadio0 + "," + kRadio1 +
                         R"(]},"visible-members":[],"visible-rogue":[]})");
    FakeApiServer server;
    server.reply(full);
    const ClishRun run = run_against(server, {{"rrm-show-ap", "site-1\n00:11:22:33:44:00"}});
    EXPECT_EQ(clish_result("AP at active AP list\n"
                           "AP 00:11:22:33:44:00:\n"
                           "\tActive: 1\n"
                           "\tInterfaces configuration received: 1\n"
                           "\tAP have 2 radios\n" +
                               kRadio0Lines +
                               "\t\tAvailable channels:\n"
                               "\t\t\t1 6 11 \n"
                               "\t\tSSIDs:\n"
                               "\t\t\t\"office\" \"guest\" \n"
                               "\t\tStations:\n"
                               "\t\t\tAA:BB:CC:00:00:01   -61   office\n"
                               "\t\t\tAA:BB:CC:00:00:02   -70   guest\n"
                               "\tRadio 1:\n"
                               "\t\tMac: 00:11:22:33:44:10\n"
                               "\t\tStatus: 0\n"
                               "\t\tPower changed: 0\n"
                               "\t\tConflicted: 0\n"
                               "\t\tLockedTPC: 1\n"
                               "\t\tLockedDCA: 0\n"
                               "\t\tChannel: 36\n"
                               "\t\tBandwidth: 80\n"
                               "\t\tPower: 20\n"
                               "\t\tMax power: 23\n"
                               "\t\tAvailable channels:\n"
                               "\t\t\t36 0 44 \n"
                               "\t\tSSIDs:\n"
                               "\t\t\t\"lab\" \"\" \n",
                           0),
              run.out);
    EXPECT_EQ("", run.err);
    // The query names both the domain and the AP, taken from the script's two lines.
    EXPECT_EQ(std::vector<std::string>{R"({"rrm":{"domain":"site-1","ap":"00:11:22:33:44:00"}})"},
              server.requests());
}

TEST(PluginShowAp, StopsAtTheFirstPartThatIsMissing)
{
    // The first two lines that every case with a "deleted-ap" reply prints.
    const std::string head_deleted = "AP at deleted AP list\nAP 00:11:22:33:44:00:\n";
    const std::string radio_head = "\tActive: 0\n"
                                   "\tInterfaces configuration received: 1\n"
                                   "\tAP have 1 radios\n" +
                                   kRadio0Lines;
    // Wraps one radio in an inactive AP with configuration received, so that each case lacks just
    // one part of that radio.
    auto with_radio = [](const std::string& list, const std::string& radio) {
        return ap_reply(list, R"({"mac":"00:11:22:33:44:00","active":0,"radios":{"received":1,"interfaces":[)" +
                                  radio + "]}}");
    };
    // Each case's printing stops at the first missing part with -1, and everything printed before
    // that point stays. An AP with an empty interfaces array still succeeds.
    const struct {
        const char* name;
        std::string reply;
        std::string printed;
        int result;
    } cases[] = {
        {"an AP without radios", 
         ap_reply("deleted-ap", R"({"mac":"00:11:22:33:44:00","active":0,"radios":{"received":0,"interfaces":[]}})"),
         head_deleted + "\tActive: 0\n\tInterfaces configuration received: 0\n\tAP have 0 radios\n", 0},
        {"no radios object",
         ap_reply("unanswered-ap", R"({"mac":"00:11:22:33:44:00","active":0})"),
         "AP at unanswered AP list\nAP 00:11:22:33:44:00:\n\tActive: 0\n", -1},
        {"no interfaces",
         ap_reply("deleted-ap", R"({"mac":"00:11:22:33:44:00","active":0,"radios":{"received":1}})"),
         head_deleted + "\tActive: 0\n\tInterfaces configuration received: 1\n", -1},
        {"no channel list", with_radio("deleted-ap", kRadio0Head + kRadio0Vaps + kRadio0Clients + "}"),
         head_deleted + radio_head, -1},
        {"neither SSIDs nor VAPs", with_radio("deleted-ap", kRadio0Head + kRadio0Channels + kRadio0Clients + "}"),
         head_deleted + radio_head + "\t\tAvailable channels:\n\t\t\t1 6 11 \n", -1},
        {"no client list", with_radio("deleted-ap", kRadio0Head + kRadio0Channels + kRadio0Vaps + "}"),
         head_deleted + radio_head +
             "\t\tAvailable channels:\n\t\t\t1 6 11 \n\t\tSSIDs:\n\t\t\t\"office\" \"guest\" \n",
         -1},
        {"an AP in no list", "{" + kRrmHeader + R"(,"error":"ap not found"})", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApiServer server;
        server.reply(c.reply);
        const ClishRun run = run_against(server, {{"rrm-show-ap", "site-1\n00:11:22:33:44:00"}});
        EXPECT_EQ(clish_result(c.printed, c.result), run.out);
        // Every case sends exactly one query, including the one that ends at the missing-AP error.
        EXPECT_EQ(1u, server.requests().size());
    }
}

TEST(PluginShowAp, AScriptWithoutTheMacSendsNothing)
{
    FakeApiServer server;
    // A script with no MAC line, with an empty MAC line, or with no lines at all sends nothing.
    const ClishRun run = run_against(
        server, {{"rrm-show-ap", "site-1"}, {"rrm-show-ap", "site-1\n"}, {"rrm-show-ap", ""}});
    EXPECT_EQ(repeat(clish_result("", -1), 3), run.out);
    // No connection at all, so the missing MAC is caught before the plug-in connects.
    EXPECT_EQ(0, server.connections());
}

// ---- transport ----


TEST(PluginTransport, ServerNotRunningGivesTheConnectLineForEveryCommand)
{
    // A port with no listener, so every connect fails with ECONNREFUSED. Only the port set, which
    // works locally, succeeds.
    const int port = testsupport::free_port();
    std::vector<ClishCommand> commands{{"rrm-api-cli-port", std::to_string(port)}};
    commands.insert(commands.end(), kAskingCommands.begin(), kAskingCommands.end());
    const ClishRun run = run_clish(commands);
    const int asking = static_cast<int>(kAskingCommands.size());
    // The port set gives result 0. Each of the asking commands then fails with -1, in order.
    EXPECT_EQ(clish_result("", 0) + repeat(clish_result("", -1), asking), run.out);
    // Each failed connect writes its own "connect:" line to stderr, one per asking command.
    EXPECT_EQ(repeat("connect: Connection refused\n", asking), run.err);
}

TEST(PluginTransport, RepliesThatAreNoJsonObjectAreReceiveFailures)
{
    const struct {
        const char* name;
        // A null reply makes the server close without answering. The other replies are written
        // raw, without being checked as JSON.
        const char* reply;  // null: the server closes without a reply
        const char* err;
    } cases[] = {
        {"closed without a reply", nullptr, "recv: No data available\n"},
        {"not JSON", "not json", "recv: Bad message\n"},
        {"cut short", R"({"version":"2.1","domains":[)", "recv: Bad message\n"},
        {"something after the object", R"({"version":"2.1","domains":[]}{})", "recv: Bad message\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApiServer server;
        // Exactly one of these is arranged for each case before the command runs.
        if (c.reply)
            server.reply(c.reply);
        else
            server.close_without_reply();
        const ClishRun run = run_against(server, {{"rrm-show-all", ""}});
        EXPECT_EQ(clish_result("", -1), run.out);
        // The errno text tells the cases apart: "No data available" for a close with no bytes, and
        // "Bad message" for anything that is not exactly one JSON object.
        EXPECT_EQ(c.err, run.err);
    }
    // Blanks after the object are no fault.
    FakeApiServer server;
    // A blank and a newline after the object are accepted. Only non-blank text after it counts as
    // a bad reply.
    server.reply("{" + kRrmHeader + R"(,"domains":[]} )" + "\n");
    const ClishRun run = run_against(server, {{"rrm-show-all", ""}});
    EXPECT_EQ(clish_result("", 0), run.out);
    EXPECT_EQ("", run.err);
}

TEST(PluginTransport, LongRequestsAndRepliesTravelWhole)
{
    // A request far longer than one send takes (every send is cut to 1000
    // bytes, every other one refused for now) and a reply far longer than one
    // read.
    const std::string name(120000, 'd');
    std::string reply = "{" + kRrmHeader + R"(,"domains":[)";
    std::string printed;
    for (int i = 0; i < 5000; ++i) {
        const std::string domain = "domain-" + std::to_string(i);
        reply += std::string(i ? "," : "") + R"({"name":")" + domain + R"(","ap-count":)" +
                 std::to_string(i) + R"(,"unanswered-ap-count":1,"deleted-ap-count":2,"common-config":0})";
        printed += "  Domain: " + domain + " (" + std::to_string(i) +
                   " active APs, 1 unanswered APs, 2 deleted APs)\n";
    }
    reply += "]}";
    // 5000 domain entries make the reply well over 400000 bytes, far more than a single read.
    ASSERT_GT(reply.size(), 400000u);

    FakeApiServer server;
    // The first reply answers the long show-domain with an error, so that command fails. Its
    // request is still recorded and checked below.
    server.reply("{" + kRrmHeader + R"(,"error":"domain not found"})");
    server.reply(reply);
    // SHORT_SEND is preloaded into the shell, so its sends are cut and refused as the comment
    // above describes.
    const ClishRun run =
        run_against(server, {{"rrm-show-domain", name}, {"rrm-show-all", ""}}, SHORT_SEND);
    EXPECT_EQ(clish_result("", -1) + clish_result(printed, 0), run.out);
    EXPECT_EQ("", run.err);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    // The long request is compared as text. On a mismatch only its size is printed, not its 120
    // kB.
    EXPECT_TRUE(requests[0] == R"({"rrm":{"domain":")" + name + "\"}}") << requests[0].size();
}

TEST(PluginTransport, AServerThatNeverAnswersEndsTheCommandWithATimeOut)
{
    FakeApiServer server;
    // The server keeps the connection open and never answers, so the query runs to its receive
    // time-out.
    server.hold();
    const ClishRun run = run_against(server, {{"rrm-show-all", ""}});
    EXPECT_EQ(clish_result("", -1), run.out);
    EXPECT_EQ("recv: Connection timed out\n", run.err);
    // The request itself arrived. The failure is only in waiting for the reply.
    EXPECT_EQ(std::vector<std::string>{R"({"rrm":{}})"}, server.requests());
}

// A change waits for its answer as long as the server keeps the connection
// open: the server carries a change out after the VRRP role requests ahead
// of it, seconds for a switch to master with large backups. A setter used to
// give up after 10 s ("recv: Connection timed out") on a change the server
// then made. A setter and a domain add answered 10.5 s after they were sent
// now report the server's answer; a query still gives up after its 10 s
// (above).
TEST(PluginTransport, AChangeAnsweredLaterThanAQueryMayWaitReportsTheAnswer)
{
    using namespace std::chrono_literals;
    FakeApiServer server;
    // 10500 ms is just past the 10 s a query waits, so a setter that gave up like a query would
    // fail here.
    server.reply_after(10500ms, R"({"version":"2.1","invalid_parameters":[],"operation":"set",)"
                                R"("level":"pattern","pattern":"common"})");
    server.reply_after(10500ms, R"({"version":"2.1","invalid_parameters":[],"operation":"add",)"
                                R"("domain":"site-1","add_status":"Success"})");
    // Two changing commands in one run, each delayed, so both the setter path and the domain-add
    // path are held to the longer wait.
    const ClishRun run = run_against(
        server, {{"rrm-cfg-away-timeout", "common\n300"}, {"rrm-cfg-domain-add", "site-1"}});
    EXPECT_EQ(clish_result("'away_timeout' was successfully changed.\n", 0) +
                  clish_result("'site-1' config was successfully added.\n", 0),
              run.out);
    EXPECT_EQ("", run.err);
    // Each change sent its request once. Waiting longer did not make the plug-in resend.
    EXPECT_EQ(2u, server.requests().size());
}

TEST(PluginTransport, AServerThatClosesBeforeReadingDoesNotEndTheShell)
{
    // Whether the close meets the send or the wait for the reply depends on
    // timing; either way the command fails and the shell goes on.
    FakeApiServer server;
    // The server closes each connection without reading the request.
    server.close_unread();
    // A 120000-character request makes it likely that the close meets the send, where a write to a
    // closed socket raises SIGPIPE.
    const ClishRun run = run_against(server, {{"rrm-show-domain", std::string(120000, 'd')},
                                              {"rrm-show-api-cli-port", ""}});
    // The port display still runs afterwards, which shows the shell process was not ended by the
    // failed send.
    EXPECT_EQ(clish_result("", -1) +
                  clish_result("api_cli port: " + std::to_string(server.port()) + "\n", 0),
              run.out);
    // Either failure point is accepted. The stderr line starts with "send: " or "recv: " depending
    // on where the close was met.
    EXPECT_TRUE(run.err.rfind("send: ", 0) == 0 || run.err.rfind("recv: ", 0) == 0) << run.err;
}

}  // namespace
