#pragma once
// The optimisation report files of a domain: three text files in the reports
// folder, appended by the domain's optimisation thread after each run,
// rewritten once a day by the clean-up, and read back by the management
// queries.
//
//   report_<domain>.txt      one line per captured radio of a run
//   report_cfg_<domain>.txt  one line per run: the domain settings row
//   report_idx_<domain>.txt  one line per run: its start date-time
//
// Every line is comma-separated, field 0 the format version "1.1", fields 1
// and 2 the UTC date and time at which the run started (the run's key).
//
// Return codes: 0 success; 22 for a missing, empty or malformed argument,
// field or date; 5 for a parse failure or a stream failure without errno;
// otherwise the errno of the failed file operation.
//
// Exclusion: every function that touches a domain's files holds that
// domain's ReportFilesLock while it does (see there).

#include "StartAges.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rrm {
class ApMap;
class DomainConfig;
class JsonWriter;
}  // namespace rrm

namespace reports {

// ------------------------------------------------------------ the record

// One radio's values for one run; fields 5 to 20 of its report line.
struct RadioReport {
    int32_t before_power = 0;
    int32_t after_power = 0;
    int32_t before_eirp = 0;
    int32_t after_eirp = 0;
    int32_t before_channel = 0;
    int32_t after_channel = 0;
    int32_t radio_id = 0;
    int32_t bandwidth = 0;
    int32_t max_power = 0;
    int32_t min_power = 0;
    int32_t eirp_min = 0;
    int32_t eirp_max = 0;
    int32_t antenna_gain = 0;
    int32_t cable_loss = 0;
    int32_t primary_channel = 0;
    // Ascending channel numbers separated by single blanks.
    std::string available_channels;
};

// Report key (start date-time, AP MAC, radio MAC: fields 1 to 4 of the
// line) -> record. Its order is the order of the lines of a run.
using RadioReportMap = std::map<std::string, RadioReport>;

// ------------------------------------------------------- names and keys

// reports_path + "/report_" (or "/report_cfg_", "/report_idx_") + domain +
// ".txt". std::invalid_argument "<function>: Invalid argument 'domain_name'."
// for an empty domain name or one that could name a file outside the folder
// ('/', NUL, "." or ".."); then "...'report_files_path'." for an empty path.
std::string get_report_file_name(const std::string& domain_name,
                                 const std::string& report_files_path);
std::string get_report_config_file_name(const std::string& domain_name,
                                        const std::string& report_files_path);
std::string get_report_index_file_name(const std::string& domain_name,
                                       const std::string& report_files_path);

// start + "," + AP MAC + "," + radio MAC; std::invalid_argument for an
// empty argument (tested in that order).
std::string create_key_for_domain_radio_report(const std::string& optimize_start_date,
                                               const std::string& ap_mac_str,
                                               const std::string& radio_mac_str);

// ------------------------------------------------------------- exclusion

// Exclusive use of one domain's report files, for the optimisation thread's
// save, the clean-up's rewrite and the queries. Without it a save could land
// between the rewrite's copy and its commit and be lost, and a query could
// find the files half-renamed.
//
// Lock order: this lock is the innermost one. It may be taken while holding
// a worker lock or the workers-map lock; while holding it nothing takes
// another lock of the server (only the log hook's own), and events are
// raised after it is released.
//
// One lock for every domain whose files may be another domain's (the
// names that differ only by leading "cfg_" and "idx_": see key_of), so one
// file always has one lock. A slot exists only while someone holds or waits
// for it, so names that come from requests do not accumulate.
class ReportFilesLock {
public:
    // std::invalid_argument as get_report_file_name.
    ReportFilesLock(const std::string& domain_name, const std::string& report_files_path);
    ~ReportFilesLock();
    ReportFilesLock(const ReportFilesLock&) = delete;
    ReportFilesLock& operator=(const ReportFilesLock&) = delete;

    // Slots currently held or waited for (tests).
    static std::size_t slot_count();
    // The slot's name for a domain's files.
    static std::string key_of(const std::string& domain_name,
                              const std::string& report_files_path);

private:
    struct Slot;
    struct Table;
    static Table& table();

    std::string key_;
    Slot* slot_;
};

// ------------------------------------------------------ date and time

// "%Y-%m-%d,%H:%M:%S" of t, broken down in UTC or in local time; "" when it
// cannot be broken down.
std::string get_date_time_as_str(time_t t, bool utc);
std::string get_current_date_time_as_str(bool utc);
// "%Y-%m-%d,%H:%M:%S" read as UTC (characters after the seconds ignored);
// 22 with *t = -1 after an Error record.
int parse_date_time_fields_to_time_t(const std::string& text, time_t* t);

// ---------------------------------------------------------- line fields

// Field n (counted from 0) of line split at separator into out. 0 on
// success; otherwise 22 after an Error record, with out cleared.
int get_field_by_num_as_str(std::string_view line, size_t n, std::string& out, char separator,
                            bool allow_empty);
// A whole text as an int (strtol base 0); the value, or none and the error
// code after an Error record.
std::pair<std::optional<int>, int> str_to_int_with_log(const std::string& text);
// Field n of line as an int. 0 on success; otherwise a non-zero code after an
// Error record (value 0 when the field is missing or empty, unchanged when it
// does not convert).
int get_field_by_num_as_int(std::string_view line, size_t n, int& value, char separator);
// Fields 1 and 2 of a report line joined by ","; the field's code on failure.
int get_date_time_fields_from_file_line_as_str(const std::string& line, std::string* out);

// ------------------------------------------------- capture and save

// The radios of `aps` that a run may change (enabled, some available
// channel, not locked for both channel and power planning), before and after
// the run. std::invalid_argument for an empty start text.
void remember_radio_report_before_optimize(RadioReportMap& map,
                                           const std::string& optimize_start_date,
                                           const rrm::ApMap& aps);
void remember_radio_report_after_optimize(RadioReportMap& map,
                                          const std::string& optimize_start_date,
                                          const rrm::ApMap& aps);
// One report line, with its line feed.
void write_radio_report_line(std::ostream& out, const RadioReportMap::value_type& entry);
// Finishes or rolls back an interrupted clean-up of the domain's files
// first (finish_interrupted_rewrite); then appends the run's report lines,
// then its settings line, then its index line; each file in one write that
// is undone when it fails. A failure is
// logged, stops the save and raises event 18. std::invalid_argument for an
// empty domain, directory or start text.
void save_radio_report_to_files(const RadioReportMap& map, const std::string& domain_name,
                                const std::string& optimize_start_date,
                                const std::string& report_files_path,
                                const rrm::DomainConfig& domain_config);

// -------------------------------------------------------------- clean-up

// The files a clean-up of the domain may leave besides its three: the .tmp
// and .old copies of the index, settings and report files, then the done
// marker and, last, the start marker (report file + ".start_status"), so
// that a deletion in this order that is cut short still leaves the marker
// by which a leftover set is found again. std::invalid_argument as
// get_report_file_name.
std::vector<std::string> get_report_cleanup_file_names(const std::string& domain_name,
                                                       const std::string& report_files_path);
// The domain whose leftover report set a file of the reports folder shows:
// "report_idx_<domain>.txt" (its index file) or
// "report_<domain>.txt.start_status" / ".done_status" (the markers of a
// clean-up that was interrupted, perhaps after the index file was moved
// aside); none for any other name.
std::optional<std::string> report_set_domain_of(const std::string& file_name);

// "H:M" into minutes after midnight; 22 when it does not read as a time.
int parse_time_of_day(const std::string& text, int* minutes);
// UTC day stamp of a moment: year * 512 + day of the year.
int64_t utc_day_stamp(const struct tm& utc);
// The least time between two firings of the daily alarm on a clock that
// does not go back, when the wall clock shows an earlier UTC day than the
// last firing's: a day less the hour that a wall clock may be stepped back
// (a correction, a mistake). A wall clock stepped back an hour across
// midnight UTC made the alarm fire a second time.
constexpr int64_t kMinAlarmGapS = 23 * 3600;
// When the daily alarm last fired: its UTC day and its second on the clock
// that does not go back.
struct AlarmFired {
    int64_t utc_day = INT64_MIN;
    int64_t steady_s = INT64_MIN;
};
// The daily alarm at `now` (the wall clock) and `steady_now` (seconds of a
// clock that does not go back), against `last` (updated when it fires): it
// fires at the first call at or after the trigger time of a UTC day later
// than that of the last firing; of an earlier day (the wall clock went
// back) only kMinAlarmGapS or more after it. So a firing late in its day
// (the first check of a server started after the trigger) is followed by
// one at the trigger of the next day, not a real day later.
// 0, or 22 for a bad time text (Error record, event 17).
int check_report_alarm_clock(const std::string& time_utc, bool& fire, time_t now,
                             int64_t steady_now, AlarmFired& last);
// The same for the current time, with the process-wide last firing.
int check_report_alarm_clock_every_min(const std::string& time_utc, bool& fire);

// Lines dated this far ahead of `now`, or further, are dropped by the
// clean-up as written by a clock gone wrong; nearer ones are kept: the
// wall clock may have been stepped back since they were written, and they
// are the latest reports.
constexpr int64_t kFutureLineLimitS = 86400;

// Copies the lines of `filename` that are neither older than days_to_live
// days nor dated a day or more ahead to filename + ".tmp" (always created,
// truncated); `dropped` counts the others. The caller holds the domain's
// lock.
int copy_new_reports_from_one_file(time_t now, int days_to_live, const std::string& filename,
                                   int& dropped);
// What one copy did with the lines of its file.
struct CopyCounts {
    int kept = 0;
    int old = 0;         // older than days_to_live
    int ahead = 0;       // dated kFutureLineLimitS or more ahead
    int unreadable = 0;  // without a date
    int dropped() const { return old + ahead + unreadable; }
    // The dated lines from before this start, which began since_start_s
    // seconds ago (monotonic): see clock_fault.
    rrm::StartAges before_start{0, 0, 0};
};
int copy_new_reports_from_one_file(time_t now, int days_to_live, const std::string& filename,
                                   CopyCounts& counts, int64_t since_start_s = 0);
// Whether what a clean-up would do to a domain's index file tells of a
// wall clock gone wrong rather than of old runs: it would drop every dated
// line, or it finds lines dated a day or more ahead of the clock. (A clock
// set years back at start-up, before NTP set it right, dated every line
// ahead; one set years on made every line old. Either emptied the
// history.) Such a clean-up is skipped and the next one tries again.
// Also when it would drop every run from before this start, each already
// past days_to_live at this start, and the program has run less than that
// (rrm::StartAges): a clock far ahead at start-up dates the runs made
// since by itself, and they alone would be kept.
bool clock_fault(const CopyCounts& index);
// Finishes or rolls back a rewrite that a marker shows as interrupted.
int reports_recovery_procedure_in_domain(const std::string& domain_name,
                                         const std::string& files_path);
// The same for a caller that holds the domain's ReportFilesLock, with the
// clean-up's records: a Warning when a marker is found, an Error when the
// recovery fails. 0 when nothing was interrupted or it is recovered, else
// the recovery's code.
int finish_interrupted_rewrite(const std::string& domain_name, const std::string& files_path);
// Drops the old and future-dated lines of the domain's three report files,
// unless the index file shows a clock fault (clock_fault): then nothing is
// touched, with a Warning, and 0. 0, or the error code of the failed step
// (after its Error record).
int delete_old_reports_in_domain(const std::string& domain_name, int days_to_live,
                                 const std::string& files_path);
// The same at the wall clock's `now`, for a program that started
// since_start_s seconds ago on the monotonic clock.
int delete_old_reports_in_domain(const std::string& domain_name, int days_to_live,
                                 const std::string& files_path, time_t now,
                                 int64_t since_start_s);

// --------------------------------------------------------------- queries

// Under "report" of the writer: one stored report by id (start date-time +
// "," + domain). Failure: Error records and event 21.
int get_radio_report(rrm::JsonWriter& writer, const std::string& report_id,
                     const std::string& report_files_path);
// The newest report of a domain (the last index line). With domain_exists a
// domain without reports answers 0 and writes nothing. Failure: event 20.
int get_last_radio_report(rrm::JsonWriter& writer, const std::string& domain_name,
                          const std::string& report_files_path, bool domain_exists);
// "data": the domain's runs with date_start <= start < date_finish (texts
// "%Y-%m-%d,%H:%M:%S UTC"), then "count". Failure: event 19.
int get_radio_report_list(rrm::JsonWriter& writer, const std::string& domain_name,
                          const std::string& report_files_path, const std::string& date_start,
                          const std::string& date_finish, bool domain_exists);
// One radio entry of a report line into an object writer; the sum of the
// codes of the fields read (0 when all were good).
int read_all_report_fields_from_string(const std::string& line, rrm::JsonWriter& entry,
                                       std::string& text, int& number);

}  // namespace reports
