#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/files/table_file.h"
#include "storage/indexes/index_pages.h"

namespace brn {

class TBRNIndex;
class TBRNIndexKeyLayout;
class TBRNSparseBitmap;
class TBRNIndexPage;

// What the index file needs of its table beyond the common table-file host:
// the indexes in force (as key layouts, in the order of their header
// records), the page and cache sizes and the row file's extent (row
// pointers are checked against it). The table manager's file context
// implements it from the table's index definitions; tests use fakes.
// Called from the session's thread only.
class TBRNIndexFileHost {
 public:
  virtual ~TBRNIndexFileHost() = default;
  virtual int32_t GetIndexCount() = 0;
  // The key layout of index i (0 <= i < count); it stays valid while the
  // index is part of the table.
  virtual const TBRNIndexKeyLayout* GetIndexLayout(int32_t i) = 0;
  // Verification marks an index whose tree is damaged for rebuilding (and
  // clears the mark of a sound one).
  virtual void SetRebuildNeeded(int32_t i, bool value) = 0;
  virtual int32_t GetIndexPageSize() const = 0;
  virtual int32_t GetMaxIndexBufferSize() const = 0;
  // A System table keeps a smaller header area.
  virtual bool IsSystemTable() const = 0;
  // The last block of the table's row file (row pointers lie in 1 .. it).
  virtual int32_t GetRowFileLastBlock() = 0;
};

// The stored counters of one index.
struct TBRNIndexHeader {
  int32_t RootPage = 0;
  int32_t InternalPageCount = 0;  // type 1 pages; the root internal page is not counted
  int32_t InternalKeyCount = 0;   // items of type 1 pages
  int32_t LeafPageCount = 0;      // type 2 and 3 pages
  int32_t KeyCount = 0;           // leaf items: one per indexed row (per word and row)
};

using TBRNIndexHeaders = std::vector<TBRNIndexHeader>;

// The index file of a table: one B-tree per index in pages shared through
// one free list, a 20-byte header record per index, page allocation and
// counting, adding, emptying and dropping single indexes, and verification
// of the trees.
//
// Every page operation and counter acts on the current index (SelectIndex);
// a navigator selects its index before each operation. The page and key
// counts are kept by the page operations themselves. Root pages, links and
// counts read from the file are checked before use: damage raises 601, or is
// reported by verification, never an access outside the file.
//
// One manager serves one session's thread.
class TBRNIndexManager : public TBRNTableFileManager, public TBRNIndexPageHost {
 public:
  static constexpr int32_t kIndexRecordSize = 20;
  static constexpr int32_t kHeaderAreaSize = 8192;
  static constexpr int32_t kSystemHeaderAreaSize = 1024;
  static constexpr int32_t kMinCachePages = 16;

  TBRNIndexManager(TBRNTableFileHost* host, TBRNIndexFileHost* indexHost, TBRNFileManager* files);
  ~TBRNIndexManager() override;

  TBRNIndexFileHost* GetIndexHost() const { return indexHost_; }

  std::string GetFileExtension() const override;
  int32_t GetHeaderAreaSize() const override;
  // The common fields and one record per index of the table, rounded up to
  // a multiple of 8.
  int32_t GetHeaderRecordSize() const override;
  std::string GetBlockKindName() const override { return "index page"; }
  int32_t GetCacheCapacity() const override;
  int32_t GetBlockSize() const override;
  int32_t GetBufferSize() const override;

  // The current index: its number, its definition and its record.
  int32_t GetIndexNumber() const { return current_; }
  // Makes index i current (0 .. index count - 1); std::out_of_range else.
  void SelectIndex(int32_t i);
  // The definition of the current index (nullptr for an index without one)
  // and its key layout.
  TBRNIndex* GetCurrentIndex() const;
  const TBRNIndexKeyLayout* GetCurrentLayout() const;
  int32_t GetIndexCount() const { return int32_t(headers_.size()); }
  const TBRNIndexHeaders& GetHeaders() const { return headers_; }

  // Counts the changes of the trees of this file (keys inserted or deleted
  // by any navigator, indexes emptied or dropped, the header read again). A
  // navigator's copy of a leaf taken before a change may name neighbours
  // that were split, merged or freed since: it finds its key in the tree
  // again instead of following those links.
  uint64_t GetTreeChangeCount() const { return treeChanges_; }
  // A change of the whole file (every tree may differ after it).
  void NoteTreeChange() {
    ++treeChanges_;
    fileChange_ = treeChanges_;
  }
  // A change of the current index's tree alone (a key inserted or deleted,
  // splits and merges included): the other indexes' trees keep their
  // stamps.
  void NoteIndexTreeChange() {
    ++treeChanges_;
    if (size_t(current_) >= indexChanges_.size()) indexChanges_.resize(size_t(current_) + 1, 0);
    indexChanges_[size_t(current_)] = treeChanges_;
  }
  // The change count as of the last change that may have changed the
  // current index's tree (its own or the whole file's): while it stays,
  // every page of that tree a navigator noted stands as it was.
  uint64_t GetIndexTreeStamp() const {
    const size_t i = size_t(current_);
    return i < indexChanges_.size() ? std::max(fileChange_, indexChanges_[i]) : fileChange_;
  }

  // Pages of the current index. A page handed out is pinned and bound to
  // the current index's layout (its counts checked: 601 when they do not
  // fit the page); ReleasePage gives it back. NewPageBuffer answers a
  // detached page that the caller owns, empty (no entry, no layout, no
  // bytes but an earlier copy's) until it takes a copy (AssignPage); it counts
  // nothing. It is one the calling thread kept (KeepPageBuffer) when there
  // is one: a navigator made per statement would otherwise allocate and
  // zero a page's room at its first copy and free it with the navigator,
  // large blocks whose allocation and free make the allocator merge its
  // lists of small freed blocks. GetPageChecked answers
  // nullptr with restart set when another writer changed the table (the
  // cache is then empty and nothing needs releasing); a page number outside
  // 1 .. last page raises 601.
  std::unique_ptr<TBRNIndexPage> NewPageBuffer();
  // Keeps a page NewPageBuffer answered (of any index file) for the calling
  // thread's next NewPageBuffer, a few at most; frees it past those. Reads
  // nothing of its index file, which may be gone already.
  static void KeepPageBuffer(std::unique_ptr<TBRNIndexPage> page) noexcept;
  TBRNIndexPage* GetPage(int32_t n);
  TBRNIndexPage* GetPageChecked(int32_t n, bool& restart);
  // GetPageChecked for a page that is only read while pinned (see
  // TBRNTableFileManager::GetBufferToRead): NotePageChange must come before
  // such a page changes.
  TBRNIndexPage* GetPageToRead(int32_t n, bool& restart);
  void NotePageChange(TBRNIndexPage* page) { NoteChange(page); }
  TBRNIndexPage* AllocatePage(uint8_t type);
  void FreePage(TBRNIndexPage* page);
  void ReleasePage(TBRNIndexPage* page);

  // Counters of the current index (the changes mark the header modified).
  int32_t GetRootPage() const { return header().RootPage; }
  void SetRootPage(int32_t page);
  int32_t GetInternalPageCount() const { return header().InternalPageCount; }
  int32_t GetInternalKeyCount() const { return header().InternalKeyCount; }
  void SetInternalKeyCount(int32_t count);
  int32_t GetLeafPageCount() const { return header().LeafPageCount; }
  int32_t GetKeyCount() const { return header().KeyCount; }
  void IncInternalPageCount(int32_t by = 1);
  void DecInternalPageCount(int32_t by = 1);
  void IncInternalKeyCount(int32_t by = 1);
  void DecInternalKeyCount(int32_t by = 1);
  void IncLeafPageCount(int32_t by = 1);
  void DecLeafPageCount(int32_t by = 1);
  void IncKeyCount(int32_t by = 1);
  int32_t GetAverageInternalKeys() const;
  int32_t GetAverageLeafKeys() const;
  // The bytes a read of n keys touches: whole leaf pages by the average fill.
  int64_t EstimateReadBytes(int32_t n) const;

  // Index maintenance: the table's index list already holds the new index
  // (as its last one) for AddIndex and still holds the dropped one for
  // DropIndex. Each flushes with an operating-system flush (AddIndex only
  // with osFlush: without, the caller's copies stand under a swap mark that
  // names the new definition, which puts them back after any stop). Emptying and
  // dropping read neither the index's tree nor the free list: the free list
  // is rebuilt from every page that no other index's tree reaches, so links
  // left damaged by a cut-short flush are never followed. DropIndex answers
  // false when the user cancelled; nothing has changed then.
  void AddIndex(int32_t i, bool osFlush = true);
  void EmptyIndex(int32_t i);
  bool DropIndex(int32_t i);
  // After the file took another index file's contents (whose index records
  // are sources): index i keeps the tree of source record from[i], or starts
  // empty when from[i] is -1; the pages of every tree not kept go onto the
  // free list. from has one entry per index of the table.
  void KeepIndexes(const std::vector<int32_t>& from, const TBRNIndexHeaders& sources);
  // Called right before the file's contents are replaced by its ".Old"
  // copy, whose header lists the indexes the table lists now: forgets the
  // records of indexes added since, so that the header is read at the
  // copy's size.
  void FitHeadersToIndexes();

  // TBRNIndexPageHost: the pages count their keys into the current index.
  void ChangeLeafKeyCount(int32_t delta) override { IncKeyCount(delta); }
  void ChangeInternalKeyCount(int32_t delta) override { IncInternalKeyCount(delta); }

  bool VerifyHeader(bool& errorsFound, bool repair) override;
  bool VerifyContents(bool& errorsFound, bool repair) override;

 protected:
  void InitHeader() override;
  void ReadHeaderFields(TBRNMemoryStream& stream) override;
  // Positions copied in the last open are taken for stale, as after a read.
  void KeepHeldHeader() override { NoteTreeChange(); }
  void WriteHeaderFields(TBRNMemoryStream& stream, bool incrementCounter) override;
  void KeepHeaderFields(TBRNHeaderFieldImage& image) const override;
  // Positions copied before are taken for stale, as after a read.
  void PutBackHeaderFields(TBRNHeaderFieldImage& image) override;
  TBRNTableFileBuffer* CreateBuffer() override;
  // A bound page's used bytes: the page operations keep every byte past
  // its used end zero (a gap closed or a split clears what it leaves), and
  // a page read from the file holds what such a page wrote.
  int32_t GetImageBytes(const TBRNTableFileBuffer& buffer) const override;

 private:
  struct TreeCounts {
    int32_t InternalPages = 0;
    int32_t InternalKeys = 0;
    int32_t LeafPages = 0;
    int32_t LeafKeys = 0;
  };
  struct TreeWalk;

  TBRNIndexHeader& header();
  const TBRNIndexHeader& header() const;
  void sizeHeaders();
  int32_t tableIndexCount() const;
  TBRNIndexPage* bind(TBRNTableFileBuffer* buffer);
  struct PageSweep;
  // Zeroes record i and rebuilds the free list from the pages the other
  // indexes' trees do not reach (i -1: every index's tree is kept); false
  // when the user cancelled (cancellable only), before anything changed.
  bool releaseIndexPages(int32_t i, bool cancellable);
  // Sets the pages of the tree under page in used; false when cancelled.
  bool markTreePages(TBRNSparseBitmap& used, int32_t page, int32_t depth, PageSweep& sweep);
  // Pins block n, its header fields parsed; 601 when it cannot be read.
  TBRNTableFileBuffer* pinBlock(int32_t n);
  void verifyIndexTree(TreeWalk& walk, int32_t page, const TBRNIndexKey* parentKey, int32_t depth);
  std::string indexName(int32_t i);

  TBRNIndexFileHost* indexHost_;
  TBRNIndexHeaders headers_;
  int32_t current_ = 0;
  uint64_t treeChanges_ = 0;
  // The change count at the last change of the whole file, and at the last
  // change of each index's own tree (by index number; 0 before the first).
  uint64_t fileChange_ = 0;
  std::vector<uint64_t> indexChanges_;
};

}  // namespace brn
