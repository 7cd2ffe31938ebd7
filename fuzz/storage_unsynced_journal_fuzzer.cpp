// The journal of unsynced writes as REPAIR's put-back reads it after a
// restart, with hostile contents: the input's bytes are the journal beside
// a mark, a rows file and an index file of the table T, and another
// table's file, in a folder of a file manager in memory. The put-back may
// end with an engine error or put back what its records name, but it never
// writes to a file of another table, never grows a file beyond what it
// held and the journal keeps, and never reads past a record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/files/memory_file_manager.h"
#include "foundation/text/exception.h"
#include "fuzz_support.h"
#include "storage/files/unsynced_mark.h"

using namespace brn;
using namespace brn::fuzz;

namespace {

void writeFile(TBRNFileManager& files, const std::string& name, const void* bytes, size_t size) {
  std::unique_ptr<TBRNFileStream> stream = files.CreateFile(name, false, false, false);
  if (size > 0) stream->Write(bytes, int32_t(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  TBRNMemoryFileManager files(nullptr);
  const std::string folder = "/mem/db/";
  const std::string rows = folder + "T.BRNTbl";
  const std::string mark = UnsyncedMarkName(rows + ".Undo");
  const std::vector<uint8_t> block(4096, 0x5A);
  writeFile(files, rows, block.data(), block.size());
  writeFile(files, folder + "T.BRNIdx", block.data(), 512);
  writeFile(files, folder + "U.BRNTbl", block.data(), block.size());
  writeFile(files, mark, "an earlier boot", 15);
  writeFile(files, UnsyncedJournalName(mark), data, size);
  try {
    PutBackUnsyncedEpoch(files, mark);
  } catch (const EBRNException&) {
    // A file error of the put-back: reported to REPAIR's caller.
  }
  const int64_t grown = int64_t(size) + 4096;
  if (files.GetFileSize(rows) > grown || files.GetFileSize(folder + "T.BRNIdx") > grown)
    Fail("a file grew beyond what it held and the journal keeps");
  if (files.GetFileSize(folder + "U.BRNTbl") != 4096) Fail("another table's file was written");
  return 0;
}
