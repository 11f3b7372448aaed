#include "controller/working_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace {

struct Noted {
    bool known = false;
    char path[PATH_MAX] = "";
    dev_t device = 0;
    ino_t inode = 0;
};
Noted noted;

}  // namespace

void rememberWorkingDirectory() {
    struct stat here {};
    noted.known = getcwd(noted.path, sizeof noted.path) != nullptr && noted.path[0] == '/' &&
                  stat(".", &here) == 0;
    if (!noted.known) {
        noted.path[0] = '\0';
        return;
    }
    noted.device = here.st_dev;
    noted.inode = here.st_ino;
}

PathNames workingDirectoryPath() {
    if (!noted.known) return PathNames::ThisDirectory;
    struct stat there {};
    if (stat(noted.path, &there) != 0) return PathNames::Nothing;
    return there.st_dev == noted.device && there.st_ino == noted.inode
               ? PathNames::ThisDirectory
               : PathNames::AnotherDirectory;
}

const char* workingDirectoryPathText() {
    return noted.path;
}
