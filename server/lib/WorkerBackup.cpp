#include "WorkerBackup.h"

#include "JsonReader.h"

#include <cstddef>

namespace rrm {

WorkerBackup::WorkerBackup(const std::string& domain, RrmWorker& worker)
    : worker_(worker), name_(domain), head_(read_backup_head(worker))
{
}

bool WorkerBackup::for_each_ap(const std::function<void(const JsonReader& element)>& ap)
{
    std::string text;
    for (int list = 0; list < 3; ++list) {
        for (const MacAddress& mac : head_.lists[list]) {
            if (!read_backup_ap(worker_, list, mac, text))
                continue;
            // Parsed from its text, as a file's element is: the restore takes
            // what a file would give it (and reads a parsed value faster than
            // the one the element was made as).
            {
                const JsonReader element(text.c_str(), std::size_t{0});
                if (!element.is_null())
                    ap(element);
            }
            std::string().swap(text);
        }
    }
    return true;
}

}  // namespace rrm
