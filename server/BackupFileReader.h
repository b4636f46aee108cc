#pragma once
// A domain backup file read as a restore takes it, one AP at a time: the
// file is read through a buffer, never whole. open() checks that it is a
// regular file (a named pipe or a device would block a read, or never end)
// and scans it once: the text must be one JSON object, whose members are
// found by their places in the file without being kept (a repeated key:
// the last one counts, as files of earlier versions may repeat one). Its
// "name" and planning states are parsed then; for_each_ap reads the three
// AP lists from their places, each element parsed on its own and freed
// before the next is read. So a restore holds the buffer and one AP's text
// and parsed form besides what the restored domain keeps.

#include "DomainBackup.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class BackupFileReader : public rrm::DomainBackup {
public:
    static constexpr size_t kBuffer = 64 * 1024;

    BackupFileReader(const BackupFileReader&) = delete;
    BackupFileReader& operator=(const BackupFileReader&) = delete;
    ~BackupFileReader() override;

    // The reader of the file, or null with `error` saying why, as the Error
    // record of a file that is skipped ends: "Reading backup file <f>
    // failed: <reason>", "Backup file <f> is empty: not restored.", ...
    // The text is whole, the file is not kept open when it fails.
    static std::unique_ptr<BackupFileReader> open(const std::string& file, std::string& error);

    const std::string& name() const override { return name_; }
    int rrm_status() const override { return rrm_status_; }
    int fbt_status() const override { return fbt_status_; }
    std::optional<int64_t> daily_run_day() const override { return daily_run_day_; }
    // False, with error() saying why, when an element does not parse or a
    // list breaks off (the file changed since it was scanned, or was never
    // valid there).
    bool for_each_ap(const std::function<void(const rrm::JsonReader& element)>& ap) override;
    const std::string& error() const { return error_; }

    // The file read forward through a buffer (the scanner's input).
    class Input;

private:
    // The place of a member's value in the file: [begin, end).
    struct Span {
        off_t begin = -1;
        off_t end = -1;
    };

    BackupFileReader(int fd, std::string file);
    // The scan of open(); false with error_ set.
    bool scan();
    bool fail(const std::string& what);

    int fd_;
    const std::string file_;
    std::string name_;
    int rrm_status_ = 0;
    int fbt_status_ = 0;
    std::optional<int64_t> daily_run_day_;
    Span lists_[3];
    std::string error_;
};
