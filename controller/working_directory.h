// The path the controller was started in, and whether it still names the
// directory the controller works in. A file system mounted over that path
// (or the directory renamed and another made in its place) leaves the
// controller in its own directory, which no path reaches any more: command
// files written by the path go to the other one. No inotify event tells of
// a mount, so the main loop looks at each rescan (docs/operation.md, "The
// idle wait").
#pragma once

// Notes the path (getcwd) and the directory (device and inode), at start-up.
void rememberWorkingDirectory();

enum class PathNames {
    ThisDirectory,     // the path leads here (or could not be noted: nothing to tell)
    AnotherDirectory,  // the path leads to another directory: mounted over, or replaced
    Nothing,           // no such path: the directory was renamed (it serves under its new
                       // name) or removed (the idle wait tells that)
};
// Where the path noted at start-up leads now. One stat of each.
PathNames workingDirectoryPath();
// The path noted, for messages ("" when none could be).
const char* workingDirectoryPathText();
