// Openings and deletes of the small files of a database folder that
// processes use without a lock in common: a table's flush and statement
// journals as recovery and the clean-up of commit records read them, and
// the commit records themselves.
//
// A delete (or rename) of an engine file holds it exclusively for the few
// calls it takes to examine it, and any opening holds it shared while it is
// open. So an opening meanwhile fails as a sharing violation, and a delete
// meanwhile fails as well, though the other side lets go of the file at
// once. A process that the scheduler stopped halfway can make that moment
// last: these calls wait it out, for a bounded time, instead of failing
// the work they serve with a file error.
#pragma once

#include <memory>
#include <string>

namespace brn {

class TBRNFileManager;
class TBRNFileStream;

// A shared opening of name (readOnly as asked); nullptr when the file is
// not there, or is gone before it could be opened. While the file is there
// but the opening fails, it is tried again after pauses that grow, for
// about two seconds; then the opening's file error is raised.
std::unique_ptr<TBRNFileStream> OpenUnlockedFile(TBRNFileManager& files, const std::string& name,
                                                 bool readOnly);

// A shared read-write opening of name, made empty when it is not there.
// The delete of another process may take the file between the look and
// the opening or the making: the opening is tried again as OpenUnlockedFile
// tries one, and then its file error is raised.
std::unique_ptr<TBRNFileStream> OpenOrCreateUnlockedFile(TBRNFileManager& files,
                                                         const std::string& name);

// Deletes name; nothing when it is gone already. While the file is there
// but the delete fails, it is tried again as OpenUnlockedFile tries an
// opening; then the delete's file error is raised.
void DeleteUnlockedFile(TBRNFileManager& files, const std::string& name);

}  // namespace brn
