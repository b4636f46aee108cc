#pragma once
// The command processor of the management API and the base of its front
// ends (the TCP API, the web API and the VRRP worker). A front end parses one
// request, a JSON object, and hands it to process_request, which picks the
// handler by the request's first member of "cfg", "rrm" and "vrrp" and
// returns one reply text allocated with malloc (the front end frees it), or
// null when no handler answers.
//
// Handlers run on the thread of the front end that received the request:
// the CLI API thread or the main thread, possibly at the same moment, or on
// the VRRP worker's thread for the role requests and the changes of the
// server section (and the configuration commands that come while one is
// owed). The configuration commands and
// the VRRP role requests are serialised among themselves by one
// process-wide mutex, taken before any registry lock;
// queries take only the registry's and the workers' locks (see
// docs/design/management.md).

#include "Config.h"
#include "DomainBackups.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace rrm {

class JsonReader;
class JsonWriter;
class ReplySource;
class RRM;
class RrmWorker;

class Api {
public:
    // The "version" that every reply begins with.
    static constexpr const char* kReplyVersion = "2.1";
    // How long the domain list waits for a domain's lock before it gives
    // the counts of the domain's last finished step: a step of an ordinary
    // domain is over well within it.
    static constexpr std::chrono::milliseconds DOMAIN_COUNTS_PATIENCE{50};

    explicit Api(RRM* registry);
    virtual ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    virtual void connect() = 0;
    // Clears the running flag.
    virtual void stop();
    virtual void run() = 0;

    // The dispatch of one parsed request: "cfg", else "rrm", else "vrrp"
    // (with "role" to process_vrrp_role_request, without to
    // process_vrrp_command). Null when the request has none of them or the
    // handler gives no reply. Exceptions of the handlers reach the caller.
    char* process_request(const JsonReader& request);
    // Whether a request's reply may be large or its work long: a domain's
    // query (its status, an AP's state, its reports) or the session list.
    // The front ends build such replies off the thread that serves their
    // connections (ReplyBuilders); the rest is answered at once.
    static bool is_costly(const JsonReader& request);
    // A request that process_request answers with a running domain's status,
    // as a reply made AP by AP as its peer takes it (StatusReply): the head
    // and the AP lists are taken here, inside the domain worker's lock. Null
    // for any other request (process_request answers it).
    std::unique_ptr<ReplySource> open_status(const JsonReader& request);
    // The reply of a costly request, as a front end's builder threads make
    // it: a domain's status made as the peer takes it (open_status), any
    // other whole (dispatch). Null when nothing answers.
    std::unique_ptr<ReplySource> open_reply(const JsonReader& request);

    // Configuration commands; null when the command is refused (nothing is
    // then saved or restarted). An edit is saved as it is made
    // (GlobalConfig::edit_and_save) and `edit` tells how that went; after a
    // command that edited nothing the file is written again as it was.
    // An edit whose file could not be written is undone and answered as a
    // failure: "add_status" kNotSavedStatus, "remove_status" 2, or for a
    // set "status" "failure" with "error" kNotSavedError.
    static constexpr const char* kNotSavedStatus = "Configuration could not be saved.";
    static constexpr const char* kNotSavedError = "configuration could not be saved";
    static constexpr int kRemoveNotSaved = 2;
    char* process_cfg_command(RRM& registry, const JsonReader& command);
    bool process_cfg_get_command(RRM& registry, const JsonReader& command, const char* level,
                                 JsonWriter& reply);
    bool process_cfg_set_command(RRM& registry, const JsonReader& command, const char* level,
                                 JsonWriter& reply, bool& restart_all, bool& restart_domains,
                                 std::list<std::string>& domains,
                                 GlobalConfig::EditResult& edit);
    bool process_cfg_add_command(RRM& registry, const JsonReader& command, const char* level,
                                 JsonWriter& reply, bool& restart_domains,
                                 std::list<std::string>& domains,
                                 GlobalConfig::EditResult& edit);
    bool process_cfg_remove_command(RRM& registry, const JsonReader& command, const char* level,
                                    JsonWriter& reply, bool& restart_domains,
                                    std::list<std::string>& domains,
                                    GlobalConfig::EditResult& edit);
    // Appends every configured domain whose pattern is `pattern`.
    void form_restart_domains_list(RRM& registry, const std::string& pattern,
                                   std::list<std::string>& domains);

    // Queries of the running state; never null.
    char* process_rrm_command(RRM& registry, const JsonReader& command);
    void process_rrm_cmd_get_domains(RRM& registry, const JsonReader& command, JsonWriter& reply);
    void process_rrm_cmd_drop_session(RRM& registry, const JsonReader& command,
                                      JsonWriter& reply);
    void process_rrm_cmd_get_ap(RrmWorker& worker, const JsonReader& command, JsonWriter& reply);
    void process_rrm_cmd_start_optimization(RrmWorker& worker, const JsonReader& command,
                                            JsonWriter& reply);

    // The stored optimisation reports of a domain (ApiReports.cpp). Each
    // writes what it found and "status".
    void process_rrm_cmd_get_report(const JsonReader& command, JsonWriter& reply,
                                    const std::string& reports_path);
    void process_rrm_cmd_get_report_list(const JsonReader& command, JsonWriter& reply,
                                         const std::string& domain,
                                         const std::string& reports_path, bool domain_exists);
    void process_rrm_cmd_get_last_report(const JsonReader& command, JsonWriter& reply,
                                         const std::string& domain,
                                         const std::string& reports_path, bool domain_exists);

    // The VRRP role: reads it without "role", switches it with "master" or
    // "backup". A switch to master restores the command's "domains", or,
    // when it has none, those of `saved` (may be empty). Never null.
    char* process_vrrp_command(RRM& registry, const JsonReader& command,
                               const std::function<void(const DomainBackups::Restore&)>& saved =
                                   nullptr);

    bool is_running() const { return running.load(); }

    // Serialises the commands that change the configuration or the role,
    // process-wide (both front ends run them).
    static std::mutex& command_mutex();

protected:
    // Answers one parsed request: a reply text allocated with malloc, or null
    // when no handler answers it (process_request). Called on the front
    // ends' builder threads too.
    virtual char* dispatch(const JsonReader& request);
    // A "vrrp" request with "role", as the compact text of its "vrrp" member.
    // The front ends hand it to the VRRP worker; here nobody answers it.
    virtual char* process_vrrp_role_request(const std::string& text);

    // Starts a reply of an "rrm" or "vrrp" command: "version", "server",
    // "wendara_version".
    void add_server_header(RRM& registry, JsonWriter& reply) const;
    // The reply's text in a malloc'd copy.
    static char* finish_reply(const JsonWriter& reply);
    static char* finish_text_reply(const std::string& reply);
    // Runs a query on a domain worker inside its lock; the domain query
    // proper.
    void process_rrm_domain_query(RrmWorker& worker, const JsonReader& command,
                                  const std::string& domain, JsonWriter& reply);
    // A domain query that asks for the domain's status ("details").
    static bool is_status_query(const JsonReader& command);

    std::atomic<bool> running{false};
    std::atomic<bool> stop_request{false};
    RRM* registry;
};

}  // namespace rrm
