// Prints the backup files' host tag of this process: run by the tests in
// other namespaces (another host name, another pid namespace) than theirs.
#include "BackupFiles.h"

#include <cstdio>

int main()
{
    std::printf("%s\n", backup_files::host_tag().c_str());
    return 0;
}
