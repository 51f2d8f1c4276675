// Moving a file into place, and swapping a file for a new one while the old
// one is kept under a backup name, such that the outcome is on the disk
// when the call returns: a power cut after the return can no longer bring
// back the old state. This is what the replacement of the installed
// executable and its rollback rest on.
//
// All paths must lie on one volume (file system); nothing is copied.
//  - Windows: `MoveFileExW` with MOVEFILE_REPLACE_EXISTING and
//    MOVEFILE_WRITE_THROUGH. The backup is a hard link to the old file
//    (`CreateHardLinkW`) made before the new one, given the old one's
//    access list, is moved over it, so the target's name never stands
//    empty; the new file and the backup are then flushed
//    (`FlushFileBuffers`). (`ReplaceFileW` renames the old file away and
//    the new one in, a moment apart; it is used only on a volume without
//    hard links.)
//  - Elsewhere: `rename`, with the moved file flushed before and the folders
//    concerned flushed after it (`fsync`); the backup is a hard link to the
//    old file made before the new one is renamed over it, so the target's
//    name never stands empty.
//
// Every failure is an `Error` whose text names the step and the path; a
// missing file (or folder on the way to it) is recognised by `errNotExist`
// (folder.h).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace sc {

// Moves file `from` to `to`, replacing `to` when it exists. `to` appears
// whole or not at all, and when the call returns the move and the file's
// content are on the disk. (folder.h's `ReplaceFile` is this move.)
Status MoveWriteThrough(const std::string& from, const std::string& to);

// Puts file `replacement` in the place (and under the name) of the existing
// file `target` (three paths naming three different files); the former `target` stays under the name `backup`, replacing
// a file of that name. Afterwards `replacement` no longer exists under its
// old name, and when the call returns both the new `target` and `backup` are
// on the disk. The new `target` keeps the old one's permission bits (on
// Windows its access list). Someone looking up `target` meanwhile finds the
// old file or the new one, never none.
//
// A missing `target` or `replacement` fails before anything is changed. A
// failure after that leaves `target` whole under its name (the old or the
// new file: never none) and may leave `backup` made; the caller then finds
// out which file `target` holds, as a rollback does.
Status ReplaceKeepingBackup(const std::string& target, const std::string& replacement, const std::string& backup);

// For tests: `observer` is called with each path (file or folder) whose
// flush to the disk by the two functions above succeeded, in the order of
// the flushes; an empty function (the default) turns it off. Install it
// while no other thread calls these functions.
void SetFlushObserverForTesting(std::function<void(const std::string& path)> observer);

}  // namespace sc
